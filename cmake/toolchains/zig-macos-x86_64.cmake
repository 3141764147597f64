# macOS 11, x86_64 slice of the universal serial library.
set(QX5_MACOS_ARCH x86_64)
include("${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake")
