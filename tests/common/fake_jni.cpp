/* The fake JNIEnv: a function table whose entries log and act on fake objects. */
#include "fake_jni.h"

#include <cstring>
#include <stdexcept>

// One type serves all kinds of object, and kind tells which of the fields are in use. A JNI handle
// is simply the address of such an object.
struct FakeJni::Object {
    enum Kind { Class, String, ByteArray, ObjectArray } kind;
    std::string utf;
    std::vector<unsigned char> bytes;
    std::vector<jobject> items;
    std::vector<jbyte> elements; /* the copy handed out by GetByteArrayElements */
    bool deleted = false;
};

namespace {
// The table's functions are static and find their fake through this pointer, which the constructor
// sets and the destructor clears. A second fake alive at the same time would take over the calls
// of the first.
FakeJni* active = nullptr;
}

struct FakeJniCalls {
    static FakeJni& fake()
    {
        return *active;
    }

    static void log(const std::string& call)
    {
        // The entry is stored before any failure switch is looked at, so a failed call appears in
        // the log as well.
        fake().calls.push_back(call);
        if (fake().onCall)
            fake().onCall(call);
    }

    static FakeJni::Object* obj(jobject o)
    {
        // Throwing turns a null handle into a failed test with a message instead of a crash.
        if (o == nullptr)
            throw std::logic_error("null object handed to JNI");
        return reinterpret_cast<FakeJni::Object*>(o);
    }

    static jobject make(FakeJni::Object::Kind kind)
    {
        auto o = std::make_unique<FakeJni::Object>();
        o->kind = kind;
        jobject handle = reinterpret_cast<jobject>(o.get());
        // The fake owns the object until it is destroyed. The handle stays valid when the vector
        // grows, because only the owning pointers move.
        fake().objects_.push_back(std::move(o));
        return handle;
    }

    static jclass JNICALL FindClass(JNIEnv*, const char* name)
    {
        log(std::string("FindClass ") + name);
        if (fake().failFindClass)
            return nullptr;
        return static_cast<jclass>(make(FakeJni::Object::Class));
    }

    static void JNICALL DeleteLocalRef(JNIEnv*, jobject o)
    {
        // Deleting only sets a flag and a null reference is accepted. The object stays readable,
        // so a test can still look at strings whose references were dropped.
        log("DeleteLocalRef");
        if (o != nullptr)
            obj(o)->deleted = true;
    }

    /* Modified UTF-8 as a virtual machine checks it: one-byte characters,
     * two- and three-byte sequences with continuation bytes 10xxxxxx. */
    static bool modifiedUtf8(const char* text)
    {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
            // The lead byte gives the number of continuation bytes: 0xC3 gives 1 and 0xE2 gives 2.
            // A stray 0x80 or a four-byte lead such as 0xF0 gives -1 and is rejected.
            const int more = *p < 0x80 ? 0 : (*p & 0xE0) == 0xC0 ? 1 : (*p & 0xF0) == 0xE0 ? 2 : -1;
            if (more < 0)
                return false;
            ++p;
            // The terminating zero is not a continuation byte, so a sequence cut by the end fails
            // here before anything past the text is read.
            for (int k = 0; k < more; ++k, ++p)
                if ((*p & 0xC0) != 0x80)
                    return false;
        }
        return true;
    }

    static jstring JNICALL NewStringUTF(JNIEnv*, const char* utf)
    {
        log(std::string("NewStringUTF ") + utf);
        if (!modifiedUtf8(utf))
            throw std::logic_error("NewStringUTF given bytes that are not modified UTF-8");
        // The count is compared before it goes up, so the first call has index 0 and the default
        // of -1 never matches.
        if (fake().newStringCalls_++ == fake().failNewStringUTFAt)
            return nullptr;
        jobject s = make(FakeJni::Object::String);
        obj(s)->utf = utf;
        return static_cast<jstring>(s);
    }

    static const char* JNICALL GetStringUTFChars(JNIEnv*, jstring s, jboolean* isCopy)
    {
        log("GetStringUTFChars");
        if (isCopy != nullptr)
            throw std::logic_error("copy flag expected to be null");
        if (fake().failGetStringUTFChars)
            return nullptr;
        // This points into the object's own text, not at a copy, which lets the release check
        // compare addresses.
        return obj(s)->utf.c_str();
    }

    static void JNICALL ReleaseStringUTFChars(JNIEnv*, jstring s, const char* chars)
    {
        log("ReleaseStringUTFChars");
        if (chars != obj(s)->utf.c_str())
            throw std::logic_error("released characters that were not handed out");
    }

    static jsize JNICALL GetArrayLength(JNIEnv*, jarray a)
    {
        log("GetArrayLength");
        FakeJni::Object* o = obj(a);
        return static_cast<jsize>(o->kind == FakeJni::Object::ByteArray ? o->bytes.size()
                                                                        : o->items.size());
    }

    static jobjectArray JNICALL NewObjectArray(JNIEnv*, jsize n, jclass cls, jobject init)
    {
        log("NewObjectArray " + std::to_string(n));
        if (obj(cls)->kind != FakeJni::Object::Class || init != nullptr)
            throw std::logic_error("NewObjectArray wants a class and a null initial element");
        if (fake().failNewObjectArray)
            return nullptr;
        jobject a = make(FakeJni::Object::ObjectArray);
        // Slots start as null, so one that was never filled shows up as "<null>" in strings.
        obj(a)->items.assign(static_cast<size_t>(n), nullptr);
        return static_cast<jobjectArray>(a);
    }

    static void JNICALL SetObjectArrayElement(JNIEnv*, jobjectArray a, jsize i, jobject v)
    {
        log("SetObjectArrayElement " + std::to_string(i));
        // at throws on an index outside the array instead of writing past it.
        obj(a)->items.at(static_cast<size_t>(i)) = v;
    }

    static jbyte* JNICALL GetByteArrayElements(JNIEnv*, jbyteArray a, jboolean* isCopy)
    {
        log("GetByteArrayElements");
        if (isCopy != nullptr)
            throw std::logic_error("copy flag expected to be null");
        if (fake().failGetByteArrayElements)
            return nullptr;
        FakeJni::Object* o = obj(a);
        /* always a copy, so a missing copy-back shows */
        o->elements.assign(o->bytes.begin(), o->bytes.end());
        o->elements.push_back(0); /* never a zero-sized allocation */
        return o->elements.data();
    }

    static void JNICALL ReleaseByteArrayElements(JNIEnv*, jbyteArray a, jbyte* elements, jint mode)
    {
        log("ReleaseByteArrayElements " + std::to_string(mode));
        FakeJni::Object* o = obj(a);
        if (elements != o->elements.data())
            throw std::logic_error("released elements that were not handed out");
        // Mode 0 copies back and then drops the copy, JNI_COMMIT copies back and keeps it, and
        // JNI_ABORT drops it without copying. The size comes from bytes, so the extra element is
        // never copied.
        if ((mode == 0 || mode == JNI_COMMIT) &&
            !o->bytes.empty()) /* an empty vector has no data() */
            std::memcpy(o->bytes.data(), elements, o->bytes.size());
        if (mode != JNI_COMMIT)
            o->elements.clear();
    }
};

FakeJni::FakeJni()
{
    std::memset(&table_, 0, sizeof table_); /* any call not faked crashes the test at once */
    table_.FindClass = FakeJniCalls::FindClass;
    table_.DeleteLocalRef = FakeJniCalls::DeleteLocalRef;
    table_.NewStringUTF = FakeJniCalls::NewStringUTF;
    table_.GetStringUTFChars = FakeJniCalls::GetStringUTFChars;
    table_.ReleaseStringUTFChars = FakeJniCalls::ReleaseStringUTFChars;
    table_.GetArrayLength = FakeJniCalls::GetArrayLength;
    table_.NewObjectArray = FakeJniCalls::NewObjectArray;
    table_.SetObjectArrayElement = FakeJniCalls::SetObjectArrayElement;
    table_.GetByteArrayElements = FakeJniCalls::GetByteArrayElements;
    table_.ReleaseByteArrayElements = FakeJniCalls::ReleaseByteArrayElements;
    // The C++ JNIEnv methods call through this pointer, so code under test lands in the fake
    // without any change.
    env_.functions = &table_;
    active = this;
}

FakeJni::~FakeJni()
{
    active = nullptr;
}

jstring FakeJni::string(const char* utf)
{
    // Going straight to make skips both the log and the string counter, so failNewStringUTFAt
    // counts only strings made by the code under test.
    jobject s = FakeJniCalls::make(Object::String);
    FakeJniCalls::obj(s)->utf = utf;
    return static_cast<jstring>(s);
}

jbyteArray FakeJni::byteArray(std::vector<unsigned char> bytes)
{
    jobject a = FakeJniCalls::make(Object::ByteArray);
    FakeJniCalls::obj(a)->bytes = std::move(bytes);
    return static_cast<jbyteArray>(a);
}

std::string FakeJni::text(jobject s) const
{
    // A null handle throws here, so a test that expects a string should check for null first to
    // get a clearer failure.
    return FakeJniCalls::obj(s)->utf;
}

std::vector<unsigned char> FakeJni::bytes(jobject a) const
{
    return FakeJniCalls::obj(a)->bytes;
}

std::vector<std::string> FakeJni::strings(jobject a) const
{
    std::vector<std::string> out;
    for (jobject item : FakeJniCalls::obj(a)->items)
        out.push_back(item == nullptr ? "<null>" : FakeJniCalls::obj(item)->utf);
    return out;
}

size_t FakeJni::liveLocalRefs() const
{
    size_t n = 0;
    // Strings and arrays made by the test itself count as live too, as do class references.
    for (const auto& o : objects_)
        n += o->deleted ? 0 : 1;
    return n;
}
