# Install rules of the Linux builds, the package files for consumers
# (pkg-config, find_package(QX5Remote)) and the CPack settings of the Debian
# package and the .tar.gz. Included last from the top-level CMakeLists.txt,
# so every target it names exists. Nothing of the tests or benchmarks is
# installed; of the virtual hardware only what `qx5 --simulate` loads.
#
#   bin/qx5                          the command-line tool
#   lib/libqx5parallel.so            the names the host loads (no version suffix)
#   lib/libqx52serial.so
#   lib/libqx5parallel               link under the parallel build's recorded name
#   lib/qx5/                         virtual hardware for `qx5 --simulate`
#   lib/pkgconfig/, lib/cmake/QX5Remote/
#   include/qx5/                     the plain API header
#   share/java/qx5remote-<version>.jar   the Java host classes (and qx5remote.jar)
#   share/doc/qx5/, share/man/man1/qx5.1.gz
if(WIN32 OR APPLE OR (CMAKE_CROSSCOMPILING AND NOT QX5_DEB_ARCH))
  # The Windows DLL and the macOS library ship as archives that scripts/package
  # assembles from the cross builds' artifacts; of the Linux cross builds the
  # ARM ones (their toolchains name QX5_DEB_ARCH) are packaged as the native one.
  return()
endif()

set(QX5_INSTALL_BINDIR bin)
set(QX5_INSTALL_LIBDIR lib)
set(QX5_INSTALL_SIMDIR lib/qx5)
set(QX5_INSTALL_INCLUDEDIR include)
set(QX5_INSTALL_CMAKEDIR lib/cmake/QX5Remote)
set(QX5_INSTALL_PKGCONFIGDIR lib/pkgconfig)
set(QX5_INSTALL_JAVADIR share/java)
set(QX5_INSTALL_DOCDIR share/doc/qx5)
set(QX5_INSTALL_MANDIR share/man/man1)

set(qx5_lib_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(qx5_exe_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(qx5_pkg "${CMAKE_BINARY_DIR}/packaging")
set(qx5_pkg_src "${PROJECT_SOURCE_DIR}/packaging")
find_program(QX5_GZIP gzip REQUIRED)
file(MAKE_DIRECTORY "${qx5_pkg}")

# --- the libraries, their header and the CMake package ----------------------
# The header is a target of its own so that a consumer of the CMake package
# may use it without a library; both library targets carry its directory.
add_library(qx5remote_headers INTERFACE)
set_target_properties(qx5remote_headers PROPERTIES EXPORT_NAME headers)
target_include_directories(qx5remote_headers INTERFACE
  "$<INSTALL_INTERFACE:${QX5_INSTALL_INCLUDEDIR}>")
install(TARGETS qx5remote_headers EXPORT QX5RemoteTargets)
install(FILES "${PROJECT_SOURCE_DIR}/common/qx5_remote.h" "${PROJECT_SOURCE_DIR}/common/qx5_export.h"
  DESTINATION "${QX5_INSTALL_INCLUDEDIR}/qx5" COMPONENT qx5)

set(qx5_components)
foreach(lib qx5parallel qx52serial)
  if(TARGET ${lib})
    install(TARGETS ${lib} EXPORT QX5RemoteTargets
      LIBRARY DESTINATION "${QX5_INSTALL_LIBDIR}" PERMISSIONS ${qx5_lib_mode} COMPONENT qx5
      INCLUDES DESTINATION "${QX5_INSTALL_INCLUDEDIR}")
    list(APPEND qx5_components ${lib})
  endif()
endforeach()

# The Linux parallel build records the name "libqx5parallel" (no suffix): a
# program linked against it asks the loader for a file of that name, so one
# is installed beside the library. The serial build records no name: its
# consumers ask for the file they were linked against, libqx52serial.so.
if(TARGET qx5parallel)
  file(CREATE_LINK libqx5parallel.so "${qx5_pkg}/libqx5parallel" SYMBOLIC)
  install(FILES "${qx5_pkg}/libqx5parallel" DESTINATION "${QX5_INSTALL_LIBDIR}" COMPONENT qx5)
endif()

include(CMakePackageConfigHelpers)
install(EXPORT QX5RemoteTargets NAMESPACE QX5Remote::
  DESTINATION "${QX5_INSTALL_CMAKEDIR}" COMPONENT qx5)
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/QX5RemoteConfig.cmake.in"
  "${qx5_pkg}/QX5RemoteConfig.cmake" INSTALL_DESTINATION "${QX5_INSTALL_CMAKEDIR}")
write_basic_package_version_file("${qx5_pkg}/QX5RemoteConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${qx5_pkg}/QX5RemoteConfig.cmake" "${qx5_pkg}/QX5RemoteConfigVersion.cmake"
  DESTINATION "${QX5_INSTALL_CMAKEDIR}" COMPONENT qx5)

# One pkg-config file per library: both export the same plain functions, so
# a program links one of them. Both find their prefix from their own place.
foreach(lib ${qx5_components})
  if(lib STREQUAL qx5parallel)
    set(QX5_PC_DESCRIPTION "QX5 remote interface on a parallel-port cable")
  else()
    set(QX5_PC_DESCRIPTION "QX5 remote interface on a serial or USB-serial cable")
  endif()
  set(QX5_PC_LIBRARY ${lib})
  configure_file("${PROJECT_SOURCE_DIR}/cmake/qx5remote.pc.in" "${qx5_pkg}/${lib}.pc" @ONLY)
  install(FILES "${qx5_pkg}/${lib}.pc" DESTINATION "${QX5_INSTALL_PKGCONFIGDIR}" COMPONENT qx5)
endforeach()

# --- what `qx5 --simulate` loads, found relative to bin/qx5 -----------------
if(TARGET qx5 AND TARGET qx5parallel_sim)
  install(TARGETS qx5parallel_sim LIBRARY DESTINATION "${QX5_INSTALL_SIMDIR}"
    PERMISSIONS ${qx5_lib_mode} COMPONENT qx5)
endif()
if(TARGET qx5 AND TARGET qx5vserial_preload)
  install(TARGETS qx5vserial_preload LIBRARY DESTINATION "${QX5_INSTALL_SIMDIR}"
    PERMISSIONS ${qx5_lib_mode} COMPONENT qx5)
endif()

# --- the tool and its manual page ---------------------------------------------
if(TARGET qx5)
  install(TARGETS qx5 RUNTIME DESTINATION "${QX5_INSTALL_BINDIR}" PERMISSIONS ${qx5_exe_mode} COMPONENT qx5)
  find_program(QX5_HELP2MAN help2man)
  if(QX5_HELP2MAN)
    set(man "${qx5_pkg}/qx5.1")
    # help2man runs the tool for its help text: a cross build's under its emulator
    set(qx5_run "$<TARGET_FILE:qx5>")
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      set(qx5_run "${qx5_pkg}/emulated/qx5")
      list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
      file(GENERATE OUTPUT "${qx5_run}"
        CONTENT "#!/bin/sh\nexec \"${emulator}\" \"$<TARGET_FILE:qx5>\" \"$@\"\n"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
    endif()
    add_custom_command(OUTPUT "${man}.gz"
      COMMAND "${QX5_HELP2MAN}" --no-info --no-discard-stderr
              "--name=back up, restore, verify and diagnose a universal remote control"
              "--version-string=${PROJECT_VERSION}" "--include=${qx5_pkg_src}/qx5.h2m"
              --output "${man}" "${qx5_run}"
      COMMAND "${QX5_GZIP}" -9nf "${man}"
      DEPENDS qx5 "${qx5_pkg_src}/qx5.h2m"
      COMMENT "Manual page of qx5 from its help text")
    add_custom_target(qx5_man ALL DEPENDS "${man}.gz")
    install(FILES "${man}.gz" DESTINATION "${QX5_INSTALL_MANDIR}" COMPONENT qx5)
  else()
    message(WARNING "help2man missing (scripts/setup-deps installs them): qx5 is installed without its manual page")
  endif()
endif()

# --- the Java host classes as a jar ---------------------------------------------
# Only the host classes (not the JVM tests or the demo), compiled for Java 8
# so that older hosts load them too; the file carries the version, the link
# beside it does not (as jars under share/java go).
if(QX5_JAVA)
  cmake_path(GET QX5_JAVAC_EXE PARENT_PATH _qx5_jdk_bin)
  find_program(QX5_JAR_EXE jar HINTS "${_qx5_jdk_bin}" REQUIRED)
  file(GLOB_RECURSE qx5_host_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/java/src/*.java")
  set(jar "${qx5_pkg}/qx5remote-${PROJECT_VERSION}.jar")
  set(classes "${qx5_pkg}/jar-classes")
  add_custom_command(OUTPUT "${jar}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${classes}"
    COMMAND "${QX5_JAVAC_EXE}" --release 8 -Xlint:all,-options -Werror -d "${classes}" ${qx5_host_sources}
    COMMAND "${QX5_JAR_EXE}" --create --file "${jar}" -C "${classes}" .
    DEPENDS ${qx5_host_sources}
    COMMENT "Jar of the Java host classes")
  add_custom_target(qx5_jar ALL DEPENDS "${jar}")
  install(FILES "${jar}" DESTINATION "${QX5_INSTALL_JAVADIR}" COMPONENT qx5)
  file(CREATE_LINK "qx5remote-${PROJECT_VERSION}.jar" "${qx5_pkg}/qx5remote.jar" SYMBOLIC)
  install(FILES "${qx5_pkg}/qx5remote.jar" DESTINATION "${QX5_INSTALL_JAVADIR}" COMPONENT qx5)
endif()

# --- documents ------------------------------------------------------------------
# copyright and changelog.gz are the names a Debian package's documents need.
add_custom_command(OUTPUT "${qx5_pkg}/changelog.gz"
  COMMAND "${QX5_GZIP}" -9nc "${qx5_pkg_src}/changelog" > "${qx5_pkg}/changelog.gz"
  DEPENDS "${qx5_pkg_src}/changelog"
  COMMENT "Compressing the changelog")
add_custom_target(qx5_changelog ALL DEPENDS "${qx5_pkg}/changelog.gz")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
  "${qx5_pkg_src}/copyright" "${qx5_pkg}/changelog.gz"
  DESTINATION "${QX5_INSTALL_DOCDIR}" COMPONENT qx5)

# Only in the Debian package (cpack's project file picks the components).
install(FILES "${qx5_pkg_src}/lintian-overrides" DESTINATION share/lintian/overrides
  RENAME qx5 COMPONENT deb EXCLUDE_FROM_ALL)

# --- CPack: the Debian package and the .tar.gz ------------------------------------
set(CPACK_PACKAGE_NAME qx5)
set(CPACK_PACKAGE_VENDOR "the QX5 developers")
set(CPACK_PACKAGE_CONTACT "QX5 developers <qx5@tessaline.com>" CACHE STRING "Maintainer of the packages")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "interface libraries and tool for QX5 universal remote controls")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_FILE_NAME "qx5-${PROJECT_VERSION}-Linux-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(QX5_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${QX5_DEB_ARCH}")
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# the jar needs a JVM; the libraries and the tool do not
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-jre-headless | java8-runtime-headless")
set(CPACK_PACKAGE_DESCRIPTION_FILE "${qx5_pkg_src}/description")
# dpkg's ldconfig trigger refreshes the loader's cache (the ldconfig call
# cpack adds to postinst and postrm does the same again)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${qx5_pkg_src}/triggers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
configure_file("${PROJECT_SOURCE_DIR}/cmake/Qx5CPackProject.cmake.in" "${qx5_pkg}/CPackProject.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${qx5_pkg}/CPackProject.cmake")
include(CPack)
