# Linux arm64 (aarch64) with Debian's cross compiler g++-aarch64-linux-gnu
# and the arm64 libraries of Debian's multiarch (dpkg --add-architecture
# arm64): both libraries (the parallel one on the kernel's parallel-port
# device only), the virtual hardware, qx5 and the tests, which run under
# qemu-user (qemu-user.sh).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QX5_CROSS_TRIPLE aarch64-linux-gnu)
set(QX5_DEB_ARCH arm64)
set(QX5_QEMU_ARCH aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake")
