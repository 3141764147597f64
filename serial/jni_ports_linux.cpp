/* getPortNames, Linux: a probe pass over the device table, then a fill pass
 * that lists the entries that opened, in table order. */
#include "jni_binding.h"
#include "ports.h"

extern "C" JNIEXPORT jobjectArray JNICALL
Java_com_tessaline_qx5_io_QX52Serial_getPortNames(JNIEnv* env, jobject)
{
    QX5_ONE_CALLER_AT_A_TIME;
    int count;
    const unsigned mask = serialProbePorts(&count);
    jobjectArray names = qx5jniNewStringArray(env, count);
    if (names == nullptr)
        return nullptr;
    jsize index = 0;
    for (int k = 0; portNames[k] != nullptr; ++k) {
        if ((mask & (1u << k)) == 0)
            continue;
        if (!qx5jniStoreText(env, names, index++, portNames[k])) {
            env->DeleteLocalRef(names);
            return nullptr;
        }
    }
    return names;
}
