# What both Windows builds with Debian's mingw-w64 share; the including
# toolchain file sets QX5_MINGW_TRIPLE and CMAKE_SYSTEM_PROCESSOR. The runtime
# is linked statically so the DLLs need only system DLLs. The JNI markers
# are the 32-bit build's for both: stdcall means nothing on x86_64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${QX5_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QX5_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${QX5_MINGW_TRIPLE}-windres)
set(QX5_DLLTOOL ${QX5_MINGW_TRIPLE}-dlltool CACHE STRING "Import-library tool")
set(CMAKE_FIND_ROOT_PATH /usr/${QX5_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

set(QX5_JNI_MD_DIR "${CMAKE_CURRENT_LIST_DIR}/../jni/win32")
include("${CMAKE_CURRENT_LIST_DIR}/jni-headers.cmake")
