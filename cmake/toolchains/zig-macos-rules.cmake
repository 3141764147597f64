# Link rules of the macOS builds, read after CMake's Darwin platform rules:
# shared libraries are linked by ld64.lld directly (see zig-macos.cmake).
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm64")
  set(_qx5_ld_arch arm64)
else()
  set(_qx5_ld_arch x86_64)
endif()
foreach(lang C CXX)
  set(CMAKE_${lang}_CREATE_SHARED_LIBRARY
    "<CMAKE_LINKER> -dylib -arch ${_qx5_ld_arch} -platform_version macos 11.0 11.0 <LINK_FLAGS> -o <TARGET> -install_name <TARGET_INSTALLNAME_DIR><TARGET_SONAME> <OBJECTS> <LINK_LIBRARIES> \"${QX5_MACOS_LIBSYSTEM}\"")
  set(CMAKE_${lang}_LINK_LIBRARY_USING_WHOLE_ARCHIVE "-force_load <LIB_ITEM>")
  set(CMAKE_${lang}_LINK_LIBRARY_USING_WHOLE_ARCHIVE_SUPPORTED TRUE)
endforeach()
