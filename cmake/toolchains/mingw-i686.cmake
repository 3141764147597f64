# Windows 32-bit (i686) with Debian's mingw-w64: the QX5Parallel.dll and
# QX52Serial.dll builds (the parallel one also needs the port driver library).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QX5_MINGW_TRIPLE i686-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw.cmake")
