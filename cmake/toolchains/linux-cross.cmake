# What the Linux ARM builds share; the including toolchain file sets
# CMAKE_SYSTEM_PROCESSOR, QX5_CROSS_TRIPLE (the GNU triple), QX5_DEB_ARCH
# (Debian's name of the architecture) and QX5_QEMU_ARCH (qemu-user's).
# Libraries and packages are found in Debian's multiarch directories of the
# target; the tests and the build's own helper runs go through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QX5_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QX5_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QX5_CROSS_TRIPLE})
set(QX5_DEB_ARCH ${QX5_DEB_ARCH} CACHE STRING "Debian architecture of the packages")

# pkg-config of the target's libraries only (libserialport for qx5)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${QX5_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# qemu-user, static (scripts/setup-cross unpacks it into build/x-qemu): a
# static emulator takes no LD_PRELOAD of its own, so the environment reaches
# the emulated program, whose loader preloads the ARM libraries named there.
# A test that starts another ARM program, from a host script or from an ARM
# program, runs under qemu-user.sh (QX5_QEMU_NAMESPACE) instead.
get_filename_component(_qx5_src "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(QX5_QEMU_DIR "${_qx5_src}/build/x-qemu" CACHE PATH "Where the static qemu-user binaries are")
set(CMAKE_CROSSCOMPILING_EMULATOR "${QX5_QEMU_DIR}/qemu-${QX5_QEMU_ARCH}-static")
set(QX5_QEMU_NAMESPACE "${CMAKE_CURRENT_LIST_DIR}/qemu-user.sh;${QX5_QEMU_DIR}")

# The arm64 JVM for the JVM tests (unpacked by scripts/setup-cross); the
# JNI headers are the host JDK's, whose include/linux serves every Linux.
set(QX5_JVM_ARM_HOME "${_qx5_src}/build/x-jdk-${QX5_DEB_ARCH}/usr/lib/jvm/java-17-openjdk-${QX5_DEB_ARCH}"
  CACHE PATH "JVM of the target that loads the builds")
set(QX5_JNI_MD_DIR "")
include("${CMAKE_CURRENT_LIST_DIR}/jni-headers.cmake")
set(QX5_JAVA_EXE "${QX5_JVM_ARM_HOME}/bin/java" CACHE FILEPATH "java that runs the JVM tests")
