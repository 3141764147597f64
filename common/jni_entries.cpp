/* The JNI entry points that both libraries share, compiled once per library
 * with QX5_JNI_CLASS naming the host class and QX5_TRANSFER_FAILURE the
 * library's failure count. The port list and the library's extra methods
 * are defined beside the library. Each entry point holds the call lock for
 * the whole call, so the library's text is converted before another
 * caller can rewrite its buffer. */
#include "jni_binding.h"
#include "qx5_remote.h"

#if !defined(QX5_JNI_CLASS) || !defined(QX5_TRANSFER_FAILURE)
#error "QX5_JNI_CLASS and QX5_TRANSFER_FAILURE must be defined"
#endif

#define QX5_JNI_PASTE(cls, method) Java_com_tessaline_qx5_io_##cls##_##method
#define QX5_JNI_NAME(cls, method) QX5_JNI_PASTE(cls, method)
#define QX5_JNI(method) QX5_JNI_NAME(QX5_JNI_CLASS, method)

namespace {

int readInto(int address, unsigned char* buffer, int length)
{
    return readRemote(address, buffer, length);
}

int writeFrom(int address, unsigned char* buffer, int length)
{
    return writeRemote(address, buffer, length);
}

} // namespace

extern "C" {

JNIEXPORT jstring JNICALL QX5_JNI(getInterfaceName)(JNIEnv* env, jobject)
{
    QX5_ONE_CALLER_AT_A_TIME;
    return qx5jniText(env, getInterfaceName());
}

JNIEXPORT jstring JNICALL QX5_JNI(getInterfaceVersion)(JNIEnv* env, jobject)
{
    QX5_ONE_CALLER_AT_A_TIME;
    return qx5jniText(env, getInterfaceVersion());
}

JNIEXPORT jstring JNICALL QX5_JNI(openRemote)(JNIEnv* env, jobject, jstring portName)
{
    QX5_ONE_CALLER_AT_A_TIME;
    return qx5jniOpenRemote(env, portName, openRemote);
}

JNIEXPORT jint JNICALL QX5_JNI(closeRemote)(JNIEnv*, jobject)
{
    QX5_ONE_CALLER_AT_A_TIME;
    return closeRemote();
}

JNIEXPORT jstring JNICALL QX5_JNI(getRemoteSignature)(JNIEnv* env, jobject)
{
    QX5_ONE_CALLER_AT_A_TIME;
    return qx5jniText(env, getRemoteSignature());
}

JNIEXPORT jint JNICALL QX5_JNI(getRemoteEepromAddress)(JNIEnv*, jobject)
{
    QX5_ONE_CALLER_AT_A_TIME;
    return getRemoteEepromAddress();
}

JNIEXPORT jint JNICALL QX5_JNI(getRemoteEepromSize)(JNIEnv*, jobject)
{
    QX5_ONE_CALLER_AT_A_TIME;
    return getRemoteEepromSize();
}

JNIEXPORT jint JNICALL QX5_JNI(readRemote)(JNIEnv* env, jobject, jint address, jbyteArray buffer,
                                           jint length)
{
    QX5_ONE_CALLER_AT_A_TIME;
    return qx5jniTransfer(env, address, buffer, length, readInto, QX5_TRANSFER_FAILURE);
}

JNIEXPORT jint JNICALL QX5_JNI(writeRemote)(JNIEnv* env, jobject, jint address, jbyteArray buffer,
                                            jint length)
{
    QX5_ONE_CALLER_AT_A_TIME;
    return qx5jniTransfer(env, address, buffer, length, writeFrom, QX5_TRANSFER_FAILURE);
}

} // extern "C"
