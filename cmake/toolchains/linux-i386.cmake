# Linux i386 with g++-multilib (-m32): 32-bit builds of both libraries,
# loaded by Debian's 32-bit JVM. The JDK's Linux jni_md.h serves 32 bits too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(QX5_JVM32_HOME /usr/lib/jvm/java-17-openjdk-i386 CACHE PATH "32-bit JVM that loads the i386 builds")

set(QX5_JNI_MD_DIR "")
include("${CMAKE_CURRENT_LIST_DIR}/jni-headers.cmake")
set(QX5_JAVA_EXE "${QX5_JVM32_HOME}/bin/java" CACHE FILEPATH "java that runs the JVM tests")
