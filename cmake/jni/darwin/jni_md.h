/* Machine-dependent JNI types and markers for the 64-bit macOS builds
 * (x86_64 and arm64, LP64). The libraries are built with hidden
 * visibility; JNIEXPORT makes a native method one of the dylib's exports. */
#ifndef QX5_JNI_MD_DARWIN_H
#define QX5_JNI_MD_DARWIN_H

#define JNIEXPORT __attribute__((visibility("default")))
#define JNIIMPORT __attribute__((visibility("default")))
#define JNICALL

typedef int jint;
typedef long jlong;
typedef signed char jbyte;

#endif
