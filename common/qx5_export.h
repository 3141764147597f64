/* Export marker of the plain functions of both interface libraries.
 * Everything is built with hidden visibility; only what carries QX5_EXPORT
 * (and the JNI entry points, through JNIEXPORT) leaves the shared object.
 * The Windows DLL takes its export names from a .def file instead, so the
 * marker adds nothing there and no mingw-style aliases appear. */
#ifndef QX5_EXPORT_H
#define QX5_EXPORT_H

#if defined(_WIN32)
#define QX5_EXPORT
#else
#define QX5_EXPORT __attribute__((visibility("default")))
#endif

#endif
