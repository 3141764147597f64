/* Conversions shared by the JNI entry points of both libraries.
 * Each entry point converts its arguments with these, calls the plain
 * function and converts the result. A failing JNI call makes the helper
 * return null (or the failure value) at once and leaves the virtual
 * machine's pending exception to the host; nothing here clears or raises one. */
#ifndef QX5_JNI_BINDING_H
#define QX5_JNI_BINDING_H

#include <jni.h>

/* Every JNI entry point starts with QX5_ONE_CALLER_AT_A_TIME: the lock is
 * held while the plain function runs and while its text or bytes are
 * converted, so no other caller rewrites them in between. */
#include "qx5_lock.h"

/* Longest library text converted for the host (port names are shorter). */
enum { QX5_JNI_TEXT_MAX = 255 };

/* A library text as a host string. Null gives null. NewStringUTF requires
 * modified UTF-8: sequences that are modified UTF-8 already pass unchanged
 * (a port name the host gave comes back as it gave it); every other byte
 * 0x80-0xFF is taken as Latin-1 and sent as a two-byte sequence, because
 * remote memory may hold any byte. */
jstring qx5jniText(JNIEnv* env, const char* text);

/* openRemote through the host: a null name scans, otherwise the name's
 * characters are handed to the plain function and released after it. */
jstring qx5jniOpenRemote(JNIEnv* env, jstring portName, const char* (*open)(const char*));

/* Runs a plain transfer on the elements of a host byte array and copies them
 * back (mode 0) whatever the transfer returned. A null array, a length beyond
 * the array, or elements that cannot be had give `failure` without calling
 * the plain function. */
typedef int (*Qx5jniTransfer)(int address, unsigned char* buffer, int length);
jint qx5jniTransfer(JNIEnv* env, jint address, jbyteArray array, jint length,
                    Qx5jniTransfer transfer, jint failure);

/* A new String[count], or null when the class or the array cannot be made. */
jobjectArray qx5jniNewStringArray(JNIEnv* env, jsize count);

/* Stores a host string of `text` at `index`; false when the string cannot
 * be made (the caller returns null then). */
bool qx5jniStoreText(JNIEnv* env, jobjectArray array, jsize index, const char* text);

/* A String[] of the first `count` names of a table, in table order;
 * null on any JNI failure. */
jobjectArray qx5jniStringArray(JNIEnv* env, const char* const* names, jsize count);

#endif
