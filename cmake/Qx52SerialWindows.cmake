# QX52Serial.dll, the Windows builds of the serial library (32-bit and
# 64-bit): the same core on the Win32 communications API (line_windows.cpp)
# with the COM ports of the system's serial device map (ports_windows.cpp).
# Included from serial/CMakeLists.txt, so its relative paths are in serial/.
# The record of the port's settings comes from windows/termios.h. Exports
# come from the .def file alone: the 32-bit one keeps the JNI entry points'
# stdcall names (_name@argbytes), the 64-bit one has plain names, as each
# JVM looks them up.
add_library(qx52serial_core STATIC ${qx52serial_portable} line_windows.cpp ports_windows.cpp
  latency_windows.cpp)
target_include_directories(qx52serial_core BEFORE PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/windows")
target_include_directories(qx52serial_core PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(qx52serial_core PUBLIC qx5_common qx5_lock advapi32)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(qx52serial_def QX52Serial.def)
else()
  set(qx52serial_def QX52Serial64.def)
endif()
add_library(qx52serial SHARED jni_serial.cpp jni_ports.cpp dll_windows.cpp ${qx52serial_def})
target_link_libraries(qx52serial PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,qx52serial_core>")
qx5_add_jni_entries(qx52serial QX52Serial -1)
set_target_properties(qx52serial PROPERTIES PREFIX "" OUTPUT_NAME QX52Serial)
target_link_options(qx52serial PRIVATE -Wl,--no-undefined)
