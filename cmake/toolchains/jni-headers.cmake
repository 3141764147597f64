# jni.h of the host's JDK (it is the same on every platform) with the
# jni_md.h of the target: our own for Windows and macOS, the JDK's own
# include/linux for a Linux target. Included by the toolchain files with
# QX5_JNI_MD_DIR set, or empty for the JDK's Linux one.
find_program(QX5_HOST_JAVAC javac)
if(NOT QX5_HOST_JAVAC)
  message(FATAL_ERROR "javac not found: install openjdk-17-jdk-headless (scripts/setup-deps)")
endif()
file(REAL_PATH "${QX5_HOST_JAVAC}" _qx5_javac)
cmake_path(GET _qx5_javac PARENT_PATH _qx5_jdk_bin)
cmake_path(GET _qx5_jdk_bin PARENT_PATH _qx5_jdk)
if(QX5_JNI_MD_DIR)
  set(QX5_JNI_INCLUDE_DIRS "${QX5_JNI_MD_DIR}" "${_qx5_jdk}/include"
      CACHE STRING "Include directories for jni.h and jni_md.h")
else()
  set(QX5_JNI_INCLUDE_DIRS "${_qx5_jdk}/include" "${_qx5_jdk}/include/linux"
      CACHE STRING "Include directories for jni.h and jni_md.h")
endif()
