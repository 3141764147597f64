/* Machine-dependent JNI types and markers for the Windows builds (mingw-w64,
 * i686 and x86_64). On i686 native methods use the stdcall convention, so
 * their export names are decorated as _name@argbytes; x86_64 has one
 * convention and plain names. The DLL takes those names
 * from its .def file: JNIEXPORT stays empty, because a dllexport attribute
 * would add a second export under the linker's own spelling of each name. */
#ifndef QX5_JNI_MD_WIN32_H
#define QX5_JNI_MD_WIN32_H

#define JNIEXPORT
#define JNIIMPORT
#define JNICALL __stdcall

typedef int jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
