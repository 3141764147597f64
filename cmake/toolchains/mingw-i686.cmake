# Windows 32-bit (i686) with Debian's mingw-w64: the QX5Parallel.dll and
# QX52Serial.dll builds. The runtime is linked statically so the DLLs need
# only system DLLs (and the parallel one the port driver library).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(QX5_DLLTOOL i686-w64-mingw32-dlltool CACHE STRING "Import-library tool")
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

set(QX5_JNI_MD_DIR "${CMAKE_CURRENT_LIST_DIR}/../jni/win32")
include("${CMAKE_CURRENT_LIST_DIR}/jni-headers.cmake")
