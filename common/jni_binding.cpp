/* The JNI conversions shared by both interface libraries. */
#include "jni_binding.h"

#include <stddef.h>

namespace {

bool continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

/* Length of the modified UTF-8 sequence at `p` (1 to 3 bytes), or 0 when
 * the bytes there are not one: a stray continuation byte, a cut or overlong
 * sequence, or a four-byte lead (modified UTF-8 writes characters beyond
 * the BMP as two three-byte surrogates). C0 80 is the encoding of U+0000. */
size_t modifiedUtf8Length(const unsigned char* p)
{
    if (p[0] < 0x80)
        return 1;
    if (p[0] == 0xC0)
        return p[1] == 0x80 ? 2 : 0;
    if (p[0] >= 0xC2 && p[0] <= 0xDF)
        return continuation(p[1]) ? 2 : 0;
    if ((p[0] & 0xF0) == 0xE0) {
        if (!continuation(p[1]) || !continuation(p[2]))
            return 0;
        return p[0] == 0xE0 && p[1] < 0xA0 ? 0 : 3;
    }
    return 0;
}

/* The text as modified UTF-8, cut at QX5_JNI_TEXT_MAX bytes of the text and
 * never inside a sequence. Sequences that are modified UTF-8 already (a name
 * the host gave, a directory entry) pass unchanged; every other byte is taken
 * as Latin-1 (remote memory may hold any byte) and sent as a two-byte
 * sequence. Returns `text` itself when it needs no change. */
const char* toModifiedUtf8(const char* text, char (&out)[2 * QX5_JNI_TEXT_MAX + 1])
{
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0, o = 0;
    bool same = true;
    while (in[i] != '\0') {
        const size_t n = modifiedUtf8Length(in + i);
        if (i + (n == 0 ? 1 : n) > QX5_JNI_TEXT_MAX) {
            same = false;
            break;
        }
        if (n == 0) {
            out[o++] = static_cast<char>(0xC0 | (in[i] >> 6));
            out[o++] = static_cast<char>(0x80 | (in[i] & 0x3F));
            same = false;
            ++i;
        } else {
            for (size_t k = 0; k < n; ++k)
                out[o++] = static_cast<char>(in[i++]);
        }
    }
    out[o] = '\0';
    return same ? text : out;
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
    /* the library has copied the name into its own buffer by now */
    env->ReleaseStringUTFChars(portName, name);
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
