/* The serial library's own JNI entry points beside the shared ones: the
 * connection code and the information bytes. getPortNames is in
 * jni_ports.cpp, over the platform's port enumeration. */
#include "jni_binding.h"
#include "qx5_remote.h"

namespace {

/* getQX6info as a byte-array transfer: its true becomes 1. */
int infoInto(int, unsigned char* buffer, int length)
{
    return getQX6info(buffer, length) ? 1 : 0;
}

} // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_tessaline_qx5_io_QX52Serial_getQX52InterfaceType(JNIEnv*, jobject)
{
    return getQX52InterfaceType();
}

JNIEXPORT jint JNICALL Java_com_tessaline_qx5_io_QX52Serial_getQX6info(JNIEnv* env, jobject,
                                                                       jbyteArray buffer,
                                                                       jint length)
{
    return qx5jniTransfer(env, 0, buffer, length, infoInto, 0);
}

} // extern "C"
