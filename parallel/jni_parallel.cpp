/* The parallel library's own JNI entry point: the fixed port list, built
 * here without probing any port. */
#include "jni_binding.h"
#include "parallel_state.h"

extern "C" JNIEXPORT jobjectArray JNICALL
Java_com_tessaline_qx5_io_QX5Parallel_getPortNames(JNIEnv* env, jobject)
{
    QX5_ONE_CALLER_AT_A_TIME;
    return qx5jniStringArray(env, portNames, PORT_COUNT);
}
