# QX5Parallel.dll, the 32-bit Windows build of the parallel library:
# the same core on the InpOut back end, with the trace, the Windows values,
# DllMain and the driver test. Included from parallel/CMakeLists.txt, so its
# relative paths are in parallel/.
# Exports come from QX5Parallel.def alone; the driver library is imported
# by ordinal through an import library made here from inpout32.def.
set(qx5_inpout_def "${CMAKE_CURRENT_SOURCE_DIR}/inpout32.def")
set(qx5_inpout_lib "${CMAKE_CURRENT_BINARY_DIR}/libinpout32.a")
add_custom_command(OUTPUT "${qx5_inpout_lib}"
  COMMAND "${QX5_DLLTOOL}" -m i386 -d "${qx5_inpout_def}" -l "${qx5_inpout_lib}"
  DEPENDS "${qx5_inpout_def}"
  COMMENT "Import library of inpout32.dll (ordinals 1, 2, 3)")
add_custom_target(qx5_inpout_imports DEPENDS "${qx5_inpout_lib}")

add_library(qx5parallel SHARED port_windows.cpp trace_windows.cpp dll_windows.cpp QX5Parallel.def)
target_link_libraries(qx5parallel PRIVATE qx5parallel_core qx5parallel_hexword
  qx5parallel_platform_windows qx5parallel_jni "${qx5_inpout_lib}")
add_dependencies(qx5parallel qx5_inpout_imports)
qx5_add_jni_entries(qx5parallel QX5Parallel -5)
set_target_properties(qx5parallel PROPERTIES PREFIX "" OUTPUT_NAME QX5Parallel)
target_link_options(qx5parallel PRIVATE -Wl,--no-undefined)
