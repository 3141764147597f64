# macOS 11, arm64 slice of the universal serial library.
set(QX5_MACOS_ARCH aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake")
