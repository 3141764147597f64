/* getPortNames, macOS: a count pass over /dev, then a fill pass that lists
 * the candidates in the directory's order, at most as many as were counted
 * (an entry that vanished between the passes leaves its slot null). */
#include "jni_binding.h"
#include "ports.h"

extern "C" JNIEXPORT jobjectArray JNICALL
Java_com_tessaline_qx5_io_QX52Serial_getPortNames(JNIEnv* env, jobject)
{
    QX5_ONE_CALLER_AT_A_TIME;
    char path[128];
    jsize count = 0;
    if (DIR* dir = serialDevOpen()) {
        while (serialDevNext(dir, path))
            ++count;
        serialDevClose(dir);
    }
    jobjectArray names = qx5jniNewStringArray(env, count);
    if (names == nullptr)
        return nullptr;
    if (count == 0)
        return names;
    DIR* dir = serialDevOpen();
    if (dir == nullptr)
        return names;
    jsize index = 0;
    while (index < count && serialDevNext(dir, path)) {
        if (!qx5jniStoreText(env, names, index++, path)) {
            serialDevClose(dir);
            env->DeleteLocalRef(names);
            return nullptr;
        }
    }
    serialDevClose(dir);
    return names;
}
