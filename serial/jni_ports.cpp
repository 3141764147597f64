/* getPortNames: a count pass over the platform's candidates, then a fill
 * pass that lists them in their order, at most as many as were counted (a
 * candidate that vanished between the passes leaves its slot null). */
#include "jni_binding.h"
#include "ports.h"
#include "qx5_lock.h"

extern "C" JNIEXPORT jobjectArray JNICALL
Java_com_tessaline_qx5_io_QX52Serial_getPortNames(JNIEnv* env, jobject)
{
    QX5_ONE_CALLER_AT_A_TIME;
    const jsize count = serialListCount();
    jobjectArray names = qx5jniNewStringArray(env, count);
    if (names == nullptr)
        return nullptr;
    if (count == 0 || !serialListBegin())
        return names;
    char name[QX52_PORT_NAME_SIZE];
    jsize index = 0;
    while (index < count && serialListNext(name)) {
        if (!qx5jniStoreText(env, names, index++, name)) {
            serialListEnd();
            env->DeleteLocalRef(names);
            return nullptr;
        }
    }
    serialListEnd();
    return names;
}
