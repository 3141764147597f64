# Windows 64-bit (x86_64) with Debian's mingw-w64: the 64-bit QX52Serial.dll
# build.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(QX5_MINGW_TRIPLE x86_64-w64-mingw32)
include("${CMAKE_CURRENT_LIST_DIR}/mingw.cmake")
