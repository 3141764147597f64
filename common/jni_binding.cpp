/* The JNI conversions shared by both interface libraries. */
#include "jni_binding.h"

#include <stddef.h>
#include <string.h>

namespace {

/* Modified UTF-8 of a Latin-1 text, cut at QX5_JNI_TEXT_MAX characters.
 * Returns `text` itself when it is plain ASCII and short enough. */
const char* toModifiedUtf8(const char* text, char (&out)[2 * QX5_JNI_TEXT_MAX + 1])
{
    size_t n = 0;
    bool ascii = true;
    for (; text[n] != '\0' && n < QX5_JNI_TEXT_MAX; ++n)
        if (static_cast<unsigned char>(text[n]) >= 0x80)
            ascii = false;
    if (ascii && text[n] == '\0')
        return text;
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out[o++] = static_cast<char>(c);
        } else {
            out[o++] = static_cast<char>(0xC0 | (c >> 6));
            out[o++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out[o] = '\0';
    return out;
}

} // namespace

jstring qx5jniText(JNIEnv* env, const char* text)
{
    if (text == nullptr)
        return nullptr;
    char buffer[2 * QX5_JNI_TEXT_MAX + 1];
    return env->NewStringUTF(toModifiedUtf8(text, buffer));
}

jstring qx5jniOpenRemote(JNIEnv* env, jstring portName, const char* (*open)(const char*))
{
    if (portName == nullptr)
        return qx5jniText(env, open(nullptr));
    const char* name = env->GetStringUTFChars(portName, nullptr);
    if (name == nullptr)
        return nullptr;
    const char* inUse = open(name);
    /* The library's copy of the host's own name is modified UTF-8 already;
     * read as Latin-1 it would come back double-encoded. */
    const bool echoed = inUse != nullptr && strcmp(inUse, name) == 0;
    /* the library has copied the name into its own buffer by now */
    env->ReleaseStringUTFChars(portName, name);
    if (echoed)
        return env->NewStringUTF(inUse);
    return qx5jniText(env, inUse);
}

jint qx5jniTransfer(JNIEnv* env, jint address, jbyteArray array, jint length,
                    Qx5jniTransfer transfer, jint failure)
{
    if (array == nullptr || length > env->GetArrayLength(array))
        return failure;
    jbyte* elements = env->GetByteArrayElements(array, nullptr);
    if (elements == nullptr)
        return failure;
    const int result = transfer(address, reinterpret_cast<unsigned char*>(elements), length);
    env->ReleaseByteArrayElements(array, elements, 0);
    return result;
}

jobjectArray qx5jniNewStringArray(JNIEnv* env, jsize count)
{
    jclass stringClass = env->FindClass("java/lang/String");
    if (stringClass == nullptr)
        return nullptr;
    jobjectArray array = env->NewObjectArray(count, stringClass, nullptr);
    env->DeleteLocalRef(stringClass);
    return array;
}

bool qx5jniStoreText(JNIEnv* env, jobjectArray array, jsize index, const char* text)
{
    jstring s = qx5jniText(env, text);
    if (s == nullptr)
        return false;
    env->SetObjectArrayElement(array, index, s);
    /* a long port list must not outgrow the frame's local references */
    env->DeleteLocalRef(s);
    return true;
}

jobjectArray qx5jniStringArray(JNIEnv* env, const char* const* names, jsize count)
{
    jobjectArray array = qx5jniNewStringArray(env, count);
    if (array == nullptr)
        return nullptr;
    for (jsize i = 0; i < count; ++i) {
        if (!qx5jniStoreText(env, array, i, names[i])) {
            env->DeleteLocalRef(array);
            return nullptr;
        }
    }
    return array;
}
