# Linux armhf (32-bit ARMv7, hard float) with Debian's cross compiler
# g++-arm-linux-gnueabihf and the armhf libraries of Debian's multiarch:
# the same builds as linux-arm64.cmake. 64-bit file offsets and inode
# numbers, as the 64-bit builds have them: a 32-bit readdir fails on a
# directory whose inode numbers pass 32 bits (a 64-bit kernel's tmpfs, or
# qemu-user on this machine).
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QX5_CROSS_TRIPLE arm-linux-gnueabihf)
set(QX5_DEB_ARCH armhf)
set(QX5_QEMU_ARCH arm)
include("${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake")
