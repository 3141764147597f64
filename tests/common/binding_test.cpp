/* The JNI conversions shared by both libraries, on a fake JNIEnv that
 * records every call and fails any of them on demand. */
#include "fake_jni.h"
#include "jni_binding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using ::testing::ElementsAre;

namespace {

/* A stand-in plain function: remembers its argument, returns a set text. */
struct OpenStub {
    // These members are static because open is passed as a bare function pointer with no context
    // argument. They outlive each test, so a test calls reset before it uses the stub.
    static inline const char* result = nullptr;
    static inline std::string seen;
    static inline bool called = false;
    static inline bool sawNull = false;
    static const char* open(const char* name)
    {
        called = true;
        // Null is recorded apart because seen cannot hold it: a null name and an empty one both
        // leave seen empty.
        sawNull = name == nullptr;
        seen = name ? name : "";
        return result;
    }
    static void reset(const char* r)
    {
        result = r;
        seen.clear();
        called = false;
        sawNull = false;
    }
};

TEST(TextResult, NullGivesNullWithoutAnyCall)
{
    FakeJni jni;
    EXPECT_EQ(qx5jniText(jni.env(), nullptr), nullptr);
    EXPECT_TRUE(jni.calls.empty());
}

TEST(TextResult, ConvertsLatin1ToModifiedUtf8)
{
    // A byte from 0x80 up becomes two bytes, 0xC0 plus its top two bits and 0x80 plus its low six:
    // 0xE9 gives 0xC3 0xA9. In the last row 0xC1 starts no valid sequence and 0xC2 has only the
    // terminator after it, so both are converted one by one.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"378", "378"},
        {"", ""},
        {"QX5.X Serial", "QX5.X Serial"},
        {"\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
        {"\x80\x7F\xFF", "\xC2\x80\x7F\xC3\xBF"},
        {"URC\xC1\xC2", "URC\xC3\x81\xC3\x82"},
    };
    for (const Case& c : cases) {
        FakeJni jni;
        jstring s = qx5jniText(jni.env(), c.in);
        ASSERT_NE(s, nullptr) << c.in;
        EXPECT_EQ(jni.text(s), c.out) << c.in;
    }
}

/* A text that is modified UTF-8 already (a port name the host gave, a
 * directory entry) goes back as it is; only bytes that are not part of a
 * sequence are read as Latin-1. */
TEST(TextResult, ModifiedUtf8PassesUnchangedAndOnlyOtherBytesAreConverted)
{
    // A failed sequence costs only its first byte, and reading resumes at the next one. In 0xE2
    // 0x82 x, the lead lacks its second continuation byte and becomes 0xC3 0xA2, then 0x82 stands
    // alone and becomes 0xC2 0x82, and x stays.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/dev/ttyUSB\xC3\xA9", "/dev/ttyUSB\xC3\xA9"},           /* e-acute */
        {"/dev/tty\xE2\x82\xAC", "/dev/tty\xE2\x82\xAC"},         /* euro sign */
        {"\xED\xA0\xBD\xED\xB8\x80", "\xED\xA0\xBD\xED\xB8\x80"}, /* surrogate pair */
        {"a\xC0\x80"
         "b",
         "a\xC0\x80"
         "b"},                                /* U+0000 */
        {"\xC3\xA9\xFF", "\xC3\xA9\xC3\xBF"}, /* valid, then a stray byte */
        {"ab\xC3", "ab\xC3\x83"},             /* sequence cut by the end */
        {"\xE2\x82"
         "x",
         "\xC3\xA2\xC2\x82x"},                                    /* cut inside */
        {"\xC1\xBF", "\xC3\x81\xC2\xBF"},                         /* overlong */
        {"\xE0\x80\x80", "\xC3\xA0\xC2\x80\xC2\x80"},             /* overlong */
        {"\xF0\x9F\x98\x80", "\xC3\xB0\xC2\x9F\xC2\x98\xC2\x80"}, /* four-byte lead */
    };
    for (const Case& c : cases) {
        FakeJni jni;
        jstring s = qx5jniText(jni.env(), c.in);
        ASSERT_NE(s, nullptr) << c.in;
        EXPECT_EQ(jni.text(s), c.out) << c.in;
    }
}

TEST(TextResult, CutNeverSplitsASequence)
{
    FakeJni jni;
    // The two-byte character would end one byte past the limit, so it is dropped whole. Keeping
    // just its lead would hand NewStringUTF a broken sequence, which the fake answers with an
    // exception.
    const std::string text = std::string(QX5_JNI_TEXT_MAX - 1, 'a') + "\xC3\xA9";
    EXPECT_EQ(jni.text(qx5jniText(jni.env(), text.c_str())),
              std::string(QX5_JNI_TEXT_MAX - 1, 'a'));
    // Here the three-byte character ends exactly at the limit and must survive, which catches a
    // cut made too early.
    const std::string fits = std::string(QX5_JNI_TEXT_MAX - 3, 'a') + "\xE2\x82\xAC";
    EXPECT_EQ(jni.text(qx5jniText(jni.env(), fits.c_str())), fits);
}

TEST(TextResult, LongTextIsCutAtTheLimitNeverOverrun)
{
    FakeJni jni;
    std::string ascii(1000, 'a');
    EXPECT_EQ(jni.text(qx5jniText(jni.env(), ascii.c_str())).size(), size_t(QX5_JNI_TEXT_MAX));
    std::string high(1000, '\xFF');
    std::string got = jni.text(qx5jniText(jni.env(), high.c_str()));
    // The limit counts bytes read, not bytes written. Each 0xFF grows to two, so the result is
    // twice the limit, and a buffer for it needs that much plus the terminator.
    EXPECT_EQ(got.size(), size_t(2 * QX5_JNI_TEXT_MAX));
    EXPECT_EQ(got.substr(0, 2), "\xC3\xBF");
}

TEST(TextResult, FailedStringCreationGivesNull)
{
    FakeJni jni;
    // The index is 0-based, so 0 fails the first string made.
    jni.failNewStringUTFAt = 0;
    EXPECT_EQ(qx5jniText(jni.env(), "378"), nullptr);
}

TEST(OpenRemoteBinding, NullNameScansWithoutTouchingTheString)
{
    FakeJni jni;
    OpenStub::reset("278");
    jstring r = qx5jniOpenRemote(jni.env(), nullptr, OpenStub::open);
    EXPECT_TRUE(OpenStub::sawNull);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(jni.text(r), "278");
    // The single entry shows that no characters were asked for or released, since a null name has
    // none.
    EXPECT_THAT(jni.calls, ElementsAre("NewStringUTF 278"));
}

TEST(OpenRemoteBinding, NameReachesThePlainFunctionAndIsReleasedBeforeTheResultIsMade)
{
    FakeJni jni;
    static const char inUse[] = "0x378";
    OpenStub::reset(inUse);
    jstring r = qx5jniOpenRemote(jni.env(), jni.string("0x378"), OpenStub::open);
    EXPECT_EQ(OpenStub::seen, "0x378");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(jni.text(r), "0x378");
    // ElementsAre also fixes the order and the count: one get, one release, and only then the new
    // string. The host's characters are thus given back even if making the result fails.
    EXPECT_THAT(jni.calls,
                ElementsAre("GetStringUTFChars", "ReleaseStringUTFChars", "NewStringUTF 0x378"));
}

/* The library returns its own copy of the name in use: a name the host
 * wrote with characters beyond ASCII must come back unchanged, while a
 * library text of its own still goes through the Latin-1 conversion. */
TEST(OpenRemoteBinding, CopyOfTheHostsNameComesBackAsWrittenAndOtherTextsAreConverted)
{
    // strcpy checks no bounds, so a name added to the rows must stay under 32 bytes with its
    // terminator. The longest now takes 12.
    static char copy[32];
    struct Case {
        const char* name;
        const char* libraryText;
        const char* host;
    } cases[] = {
        {"0x378", nullptr, "0x378"},
        {"378\xC3\xA9", nullptr, "378\xC3\xA9"},                   /* 378 e-acute */
        {"/dev/tty\xE2\x82\xAC", nullptr, "/dev/tty\xE2\x82\xAC"}, /* a euro sign */
        {"378", "37\xE9", "37\xC3\xA9"},
    };
    for (const Case& c : cases) {
        FakeJni jni;
        // A null libraryText means that the stub answers with a copy of the name. The copy has its
        // own address, so the binding cannot recognise it by comparing pointers with the
        // characters it passed in.
        if (c.libraryText == nullptr) {
            std::strcpy(copy, c.name);
            OpenStub::reset(copy);
        } else {
            // The 0xE9 in this text is a three-byte lead with nothing after it, so it is read as
            // Latin-1.
            OpenStub::reset(c.libraryText);
        }
        jstring r = qx5jniOpenRemote(jni.env(), jni.string(c.name), OpenStub::open);
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(jni.text(r), c.host) << c.name;
    }
}

/* A scan reopens the port remembered from the host's earlier open: that
 * copy of the host's name must come back as the host wrote it too. */
TEST(OpenRemoteBinding, ScanGivesTheRememberedHostNameBackAsWritten)
{
    static char remembered[32];
    std::strcpy(remembered, "/dev/ttyUSB\xC3\xA9");
    FakeJni jni;
    OpenStub::reset(remembered);
    // With a null name there is nothing to compare the result with, so the text has to pass
    // through on the strength of its own bytes.
    jstring r = qx5jniOpenRemote(jni.env(), nullptr, OpenStub::open);
    EXPECT_TRUE(OpenStub::sawNull);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(jni.text(r), "/dev/ttyUSB\xC3\xA9");
}

TEST(OpenRemoteBinding, FailedOpenGivesNullString)
{
    FakeJni jni;
    OpenStub::reset(nullptr);
    EXPECT_EQ(qx5jniOpenRemote(jni.env(), jni.string("/dev/ttyUSB0"), OpenStub::open), nullptr);
    // The name is released although the open failed, and no string is made from the null result.
    EXPECT_THAT(jni.calls, ElementsAre("GetStringUTFChars", "ReleaseStringUTFChars"));
}

TEST(OpenRemoteBinding, UnreadableNameReturnsNullWithoutCallingThePlainFunction)
{
    FakeJni jni;
    jni.failGetStringUTFChars = true;
    OpenStub::reset("378");
    EXPECT_EQ(qx5jniOpenRemote(jni.env(), jni.string("378"), OpenStub::open), nullptr);
    // Passing the null characters on would turn a failed read of the name into a scan, and a port
    // nobody asked for could be opened.
    EXPECT_FALSE(OpenStub::called);
    // No release follows, because nothing was handed out.
    EXPECT_THAT(jni.calls, ElementsAre("GetStringUTFChars"));
}

/* A transfer that writes a pattern into the first half and then fails,
 * as a read that stops part way does. */
struct TransferStub {
    static inline int calls = 0;
    static inline int lastAddress = 0;
    static inline int lastLength = 0;
    static inline std::vector<unsigned char> seen;
    static int partialRead(int address, unsigned char* buffer, int length)
    {
        ++calls;
        lastAddress = address;
        lastLength = length;
        // For a length of 8 this writes 0xA0 to 0xA3 into bytes 0 to 3 and leaves bytes 4 to 7 as
        // they were.
        for (int i = 0; i < length / 2; ++i)
            buffer[i] = static_cast<unsigned char>(0xA0 + i);
        return -5;
    }
    static int write(int address, unsigned char* buffer, int length)
    {
        ++calls;
        lastAddress = address;
        lastLength = length;
        // A length of zero or less records nothing. Without the clamp, -3 would form a range that
        // ends before it starts.
        seen.assign(buffer, buffer + (length > 0 ? length : 0));
        return length;
    }
    // The last address and length are not cleared, so they mean something only once calls has gone
    // up.
    static void reset()
    {
        calls = 0;
        seen.clear();
    }
};

TEST(TransferBinding, BytesWrittenByTheLibraryReachTheArrayAlsoWhenItFails)
{
    FakeJni jni;
    TransferStub::reset();
    jbyteArray a = jni.byteArray(std::vector<unsigned char>(8, 0x11));
    // The final argument is the value returned on refusal, here the same -5 that the stub returns.
    // The result alone therefore cannot show that the stub ran; the recorded address and the
    // changed bytes do.
    EXPECT_EQ(qx5jniTransfer(jni.env(), 0x40, a, 8, TransferStub::partialRead, -5), -5);
    EXPECT_EQ(TransferStub::lastAddress, 0x40);
    EXPECT_EQ(TransferStub::lastLength, 8);
    // The second half still holds 0x11, so the stub was given the array's real contents and not a
    // blank buffer.
    EXPECT_THAT(jni.bytes(a), ElementsAre(0xA0, 0xA1, 0xA2, 0xA3, 0x11, 0x11, 0x11, 0x11));
    EXPECT_THAT(jni.calls, ElementsAre("GetArrayLength", "GetByteArrayElements",
                                       "ReleaseByteArrayElements 0"));
}

TEST(TransferBinding, WriteSeesTheArrayAndStillReleasesIt)
{
    FakeJni jni;
    TransferStub::reset();
    jbyteArray a = jni.byteArray({1, 2, 3, 4, 5});
    EXPECT_EQ(qx5jniTransfer(jni.env(), 0, a, 5, TransferStub::write, -1), 5);
    EXPECT_THAT(TransferStub::seen, ElementsAre(1, 2, 3, 4, 5));
    // Mode 0 copies the elements back and frees them. It is used for a write as well, which leaves
    // the array unchanged because the stub only reads.
    EXPECT_EQ(jni.calls.back(), "ReleaseByteArrayElements 0");
}

TEST(TransferBinding, LengthsUpToTheArrayPassAndNonPositiveOnesReachTheLibrary)
{
    // The array holds 6 bytes, so 6 is the largest length accepted. Only lengths beyond the array
    // are refused by the binding; 0 and -3 are left for the library to judge.
    for (int length : {0, -3, 4, 6}) {
        FakeJni jni;
        TransferStub::reset();
        jbyteArray a = jni.byteArray(std::vector<unsigned char>(6, 0));
        // The refusal value -1 differs from all four lengths, so getting the length back proves
        // that the stub answered.
        EXPECT_EQ(qx5jniTransfer(jni.env(), 0, a, length, TransferStub::write, -1), length);
        EXPECT_EQ(TransferStub::calls, 1) << length;
        EXPECT_EQ(TransferStub::lastLength, length);
    }
}

TEST(TransferBinding, RefusedWithoutCallingTheLibrary)
{
    // The expected log shows how far each refusal gets. A null array stops before any JNI call, 7
    // is one more than the 6 bytes present, and unavailable elements leave nothing to release.
    struct Case {
        const char* what;
        bool nullArray;
        int length;
        bool failElements;
        std::vector<std::string> calls;
    } cases[] = {
        {"null array", true, 4, false, {}},
        {"length beyond the array", false, 7, false, {"GetArrayLength"}},
        {"elements unavailable", false, 4, true, {"GetArrayLength", "GetByteArrayElements"}},
    };
    for (const Case& c : cases) {
        FakeJni jni;
        TransferStub::reset();
        jni.failGetByteArrayElements = c.failElements;
        jbyteArray a = c.nullArray ? nullptr : jni.byteArray(std::vector<unsigned char>(6, 0));
        EXPECT_EQ(qx5jniTransfer(jni.env(), 0, a, c.length, TransferStub::write, -5), -5) << c.what;
        EXPECT_EQ(TransferStub::calls, 0) << c.what;
        EXPECT_EQ(jni.calls, c.calls) << c.what;
    }
}

const char* const names[] = {"378", "278", "3BC"};

TEST(StringArrayBinding, NamesInOrderAndNoLocalReferenceLeftBehind)
{
    FakeJni jni;
    jobjectArray a = qx5jniStringArray(jni.env(), names, 3);
    ASSERT_NE(a, nullptr);
    EXPECT_THAT(jni.strings(a), ElementsAre("378", "278", "3BC"));
    // The class reference goes as soon as the array exists, and each string's reference as soon as
    // it is stored, since the array then keeps the string alive. Local references therefore do not
    // pile up as the list grows.
    EXPECT_THAT(jni.calls,
                ElementsAre("FindClass java/lang/String", "NewObjectArray 3", "DeleteLocalRef",
                            "NewStringUTF 378", "SetObjectArrayElement 0", "DeleteLocalRef",
                            "NewStringUTF 278", "SetObjectArrayElement 1", "DeleteLocalRef",
                            "NewStringUTF 3BC", "SetObjectArrayElement 2", "DeleteLocalRef"));
    EXPECT_EQ(jni.liveLocalRefs(), 1u); /* the array itself */
}

TEST(StringArrayBinding, NoNamesGiveAnEmptyArrayNotNull)
{
    FakeJni jni;
    jobjectArray a = qx5jniStringArray(jni.env(), names, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(jni.strings(a).empty());
}

TEST(StringArrayBinding, AnyFailedJniCallGivesNullAtOnce)
{
    // stringsMade counts attempts, because the fake logs a call before failing it: index 2 gives
    // two strings and a third, failed entry. An index of -1 fails none.
    struct Case {
        const char* what;
        bool findClass, newArray;
        int failString;
        size_t stringsMade;
    } cases[] = {
        {"class lookup", true, false, -1, 0},
        {"array creation", false, true, -1, 0},
        {"first string", false, false, 0, 1},
        {"third string", false, false, 2, 3},
    };
    for (const Case& c : cases) {
        FakeJni jni;
        jni.failFindClass = c.findClass;
        jni.failNewObjectArray = c.newArray;
        jni.failNewStringUTFAt = c.failString;
        EXPECT_EQ(qx5jniStringArray(jni.env(), names, 3), nullptr) << c.what;
        size_t made = 0;
        // rfind with position 0 matches only at the start, so this is a prefix test that adds 0 or
        // 1.
        for (const std::string& call : jni.calls)
            made += call.rfind("NewStringUTF", 0) == 0;
        EXPECT_EQ(made, c.stringsMade) << c.what;
        if (c.findClass) {
            EXPECT_EQ(jni.calls.size(), 1u);
        }
        // Nothing may stay behind on failure, not even the half-filled array. In the third string
        // case the class, the array and two strings were created, and all four must be deleted.
        EXPECT_EQ(jni.liveLocalRefs(), 0u) << c.what;
    }
}

} // namespace
