# JNI headers: the JDK's own on a native build; a cross build sets
# QX5_JNI_INCLUDE_DIRS itself (jni.h plus a jni_md.h for its target).
if(NOT QX5_JNI_INCLUDE_DIRS)
  find_program(QX5_JAVAC javac)
  if(NOT QX5_JAVAC)
    message(FATAL_ERROR "javac not found: install openjdk-17-jdk-headless (scripts/setup-deps)")
  endif()
  file(REAL_PATH "${QX5_JAVAC}" _javac)
  cmake_path(GET _javac PARENT_PATH _jdk_bin)
  cmake_path(GET _jdk_bin PARENT_PATH QX5_JDK_HOME)
  set(QX5_JDK_HOME "${QX5_JDK_HOME}" CACHE PATH "JDK used for headers and the JVM tests")
  set(QX5_JNI_INCLUDE_DIRS "${QX5_JDK_HOME}/include" "${QX5_JDK_HOME}/include/linux"
      CACHE STRING "Include directories for jni.h and jni_md.h")
endif()

# Adds the JNI entry points shared by both libraries to `target`, for the
# host class `cls` and the library's transfer failure value.
# An ELF library's calls to its own exported functions (an entry point to
# the plain function it wraps, one plain function to another) are bound
# inside the library at link time: otherwise the dynamic linker may bind
# them to a function of the same name in the host or in the other library.
# A PE DLL and a Mach-O dylib (two-level namespace) bind them so already.
function(qx5_add_jni_entries target cls failure)
  target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/common/jni_entries.cpp")
  target_compile_definitions(${target} PRIVATE
    QX5_JNI_CLASS=${cls} QX5_TRANSFER_FAILURE=${failure})
  target_link_libraries(${target} PRIVATE qx5_jni_binding)
  if(NOT WIN32 AND NOT APPLE)
    target_link_options(${target} PRIVATE "LINKER:-Bsymbolic")
  endif()
endfunction()
