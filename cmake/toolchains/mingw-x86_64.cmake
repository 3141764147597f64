# Windows 64-bit (x86_64) with Debian's mingw-w64: the 64-bit QX52Serial.dll
# build. The runtime is linked statically so the DLL needs only system DLLs.
# The JNI markers are the 32-bit build's: stdcall means nothing on x86_64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(QX5_DLLTOOL x86_64-w64-mingw32-dlltool CACHE STRING "Import-library tool")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

set(QX5_JNI_MD_DIR "${CMAKE_CURRENT_LIST_DIR}/../jni/win32")
include("${CMAKE_CURRENT_LIST_DIR}/jni-headers.cmake")
