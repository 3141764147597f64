#include "library_ports.h"

#include <jni.h>

#include <cstring>
#include <deque>
#include <string>

namespace qx5 {

namespace {

// Objects handed out to the library: a class token, strings and one array.
struct Heap {
    int stringClass = 0;
    std::deque<std::string> strings;
    std::deque<std::vector<std::string*>> arrays;
};

// The heap of the listing under way (one at a time: the tool has one thread).
Heap* currentHeap = nullptr;

Heap& heapOf(JNIEnv*)
{
    return *currentHeap;
}

jclass JNICALL findClass(JNIEnv* env, const char* name)
{
    if (std::strcmp(name, "java/lang/String") != 0)
        return nullptr;
    return reinterpret_cast<jclass>(&heapOf(env).stringClass);
}

jobjectArray JNICALL newObjectArray(JNIEnv* env, jsize length, jclass, jobject)
{
    if (length < 0)
        return nullptr;
    Heap& heap = heapOf(env);
    heap.arrays.emplace_back(static_cast<size_t>(length), nullptr);
    return reinterpret_cast<jobjectArray>(&heap.arrays.back());
}

jstring JNICALL newStringUTF(JNIEnv* env, const char* text)
{
    if (text == nullptr)
        return nullptr;
    Heap& heap = heapOf(env);
    heap.strings.emplace_back(text);
    return reinterpret_cast<jstring>(&heap.strings.back());
}

void JNICALL setObjectArrayElement(JNIEnv*, jobjectArray array, jsize index, jobject value)
{
    auto* elements = reinterpret_cast<std::vector<std::string*>*>(array);
    if (index >= 0 && static_cast<size_t>(index) < elements->size())
        (*elements)[index] = reinterpret_cast<std::string*>(value);
}

void JNICALL deleteLocalRef(JNIEnv*, jobject) {}

} // namespace

bool libraryPortNames(void* getPortNamesEntry, std::vector<std::string>& names)
{
    names.clear();
    if (getPortNamesEntry == nullptr)
        return false;
    Heap heap;
    JNINativeInterface_ functions{};
    functions.FindClass = findClass;
    functions.NewObjectArray = newObjectArray;
    functions.NewStringUTF = newStringUTF;
    functions.SetObjectArrayElement = setObjectArrayElement;
    functions.DeleteLocalRef = deleteLocalRef;
    JNIEnv env{};
    env.functions = &functions;
    currentHeap = &heap;
    using Entry = jobjectArray(JNICALL*)(JNIEnv*, jclass);
    jobjectArray result = reinterpret_cast<Entry>(getPortNamesEntry)(&env, nullptr);
    currentHeap = nullptr;
    if (result == nullptr)
        return false;
    for (std::string* name : *reinterpret_cast<std::vector<std::string*>*>(result))
        if (name != nullptr)
            names.push_back(*name);
    return true;
}

} // namespace qx5
