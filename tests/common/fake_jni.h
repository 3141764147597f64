/* A JNIEnv of our own for tests: just the calls the entry points make,
 * a log of them in order, and switches that make each one fail the way a
 * virtual machine does (null result). Strings and arrays are plain C++
 * objects owned by the fake. One fake is active at a time. */
#ifndef QX5_FAKE_JNI_H
#define QX5_FAKE_JNI_H

#include <jni.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class FakeJni {
  public:
    FakeJni();
    ~FakeJni();
    FakeJni(const FakeJni&) = delete;
    FakeJni& operator=(const FakeJni&) = delete;

    JNIEnv* env()
    {
        return &env_;
    }

    /* failure switches */
    bool failFindClass = false;
    bool failNewObjectArray = false;
    bool failGetStringUTFChars = false;
    bool failGetByteArrayElements = false;
    int failNewStringUTFAt = -1; /* 0-based index of the NewStringUTF call that fails */

    /* every JNI call made, e.g. "NewStringUTF 378", "ReleaseByteArrayElements 0" */
    std::vector<std::string> calls;
    /* called with each entry of `calls` as it is made, when set */
    std::function<void(const std::string&)> onCall;

    jstring string(const char* utf);
    jbyteArray byteArray(std::vector<unsigned char> bytes);
    std::string text(jobject s) const;                 /* the modified UTF-8 of a fake string */
    std::vector<unsigned char> bytes(jobject a) const; /* contents of a fake byte array */
    std::vector<std::string> strings(jobject a) const; /* a String[]; "<null>" for empty slots */
    size_t liveLocalRefs() const;                      /* created and not deleted */

    struct Object;

  private:
    JNIEnv env_;
    JNINativeInterface_ table_;
    std::vector<std::unique_ptr<Object>> objects_;
    int newStringCalls_ = 0;

    friend struct FakeJniCalls;
};

#endif
