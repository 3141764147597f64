/* The JNI entry points over stand-in plain functions: each one holds its
 * library's call lock while the plain function runs and while the result
 * is converted for the host, and lets it go when it returns. Otherwise a
 * second host thread could rewrite a library text between the call and its
 * conversion. */
#include "fake_jni.h"
#include "jni_binding.h"
#include "qx5_lock.h"
#include "qx5_remote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/* lock queue length seen inside each stand-in and at each JNI call */
std::vector<std::string> heldAt;
// Filled when the queue length is anything but 1, so it must stay empty for the whole of an entry
// point.
std::vector<std::string> freeAt;

// The length counts the holder once, however often it has entered, plus the waiters. This test
// runs on one thread, so 1 means held and 0 means free.
void note(const std::string& where)
{
    (qx5CallQueueLength() == 1 ? heldAt : freeAt).push_back(where);
}

} // namespace

extern "C" {
const char* getInterfaceName(void)
{
    note("getInterfaceName");
    return "name";
}
const char* getInterfaceVersion(void)
{
    note("getInterfaceVersion");
    return "0.00";
}
const char* openRemote(const char*)
{
    note("openRemote");
    return "port";
}
int closeRemote(void)
{
    note("closeRemote");
    return 1;
}
const char* getRemoteSignature(void)
{
    note("getRemoteSignature");
    // The lone 0xE9 is not valid modified UTF-8, so this text needs a real conversion while the
    // lock is held.
    return "sig\xE9";
}
int getRemoteEepromAddress(void)
{
    note("getRemoteEepromAddress");
    return 0;
}
int getRemoteEepromSize(void)
{
    note("getRemoteEepromSize");
    return 0;
}
int readRemote(int, unsigned char*, int length)
{
    note("readRemote");
    return length;
}
int writeRemote(int, const unsigned char*, int length)
{
    note("writeRemote");
    return length;
}
int getQX52InterfaceType(void)
{
    note("getQX52InterfaceType");
    return 1;
}
bool getQX6info(unsigned char*, int)
{
    note("getQX6info");
    return true;
}

// The virtual machine finds native methods by this name pattern: Java, package, class and method
// joined by underscores. Both macros must match the exported names exactly or the test does not
// link.
#define P(method) Java_com_tessaline_qx5_io_QX5Parallel_##method
#define S(method) Java_com_tessaline_qx5_io_QX52Serial_##method
jstring P(getInterfaceName)(JNIEnv*, jobject);
jstring P(getInterfaceVersion)(JNIEnv*, jobject);
jstring P(openRemote)(JNIEnv*, jobject, jstring);
jint P(closeRemote)(JNIEnv*, jobject);
jstring P(getRemoteSignature)(JNIEnv*, jobject);
jint P(getRemoteEepromAddress)(JNIEnv*, jobject);
jint P(getRemoteEepromSize)(JNIEnv*, jobject);
jint P(readRemote)(JNIEnv*, jobject, jint, jbyteArray, jint);
jint P(writeRemote)(JNIEnv*, jobject, jint, jbyteArray, jint);
jint S(getQX52InterfaceType)(JNIEnv*, jobject);
jint S(getQX6info)(JNIEnv*, jobject, jbyteArray, jint);
}

namespace {

void nameEntry(FakeJni& j)
{
    P(getInterfaceName)(j.env(), nullptr);
}
void versionEntry(FakeJni& j)
{
    P(getInterfaceVersion)(j.env(), nullptr);
}
void scanEntry(FakeJni& j)
{
    // The null name takes the path that reads no characters; the named variant below adds the get
    // and release calls to those checked.
    P(openRemote)(j.env(), nullptr, nullptr);
}
void openNamedEntry(FakeJni& j)
{
    // The string is built directly in the fake and not through a logged JNI call, so making it
    // before the lock is taken adds nothing to freeAt. The byte arrays below rely on the same.
    P(openRemote)(j.env(), nullptr, j.string("278"));
}
void closeEntry(FakeJni& j)
{
    P(closeRemote)(j.env(), nullptr);
}
void signatureEntry(FakeJni& j)
{
    P(getRemoteSignature)(j.env(), nullptr);
}
void addressEntry(FakeJni& j)
{
    P(getRemoteEepromAddress)(j.env(), nullptr);
}
void sizeEntry(FakeJni& j)
{
    P(getRemoteEepromSize)(j.env(), nullptr);
}
void readEntry(FakeJni& j)
{
    P(readRemote)(j.env(), nullptr, 0, j.byteArray({1, 2}), 2);
}
void writeEntry(FakeJni& j)
{
    P(writeRemote)(j.env(), nullptr, 0, j.byteArray({1, 2}), 2);
}
void interfaceTypeEntry(FakeJni& j)
{
    S(getQX52InterfaceType)(j.env(), nullptr);
}
void infoEntry(FakeJni& j)
{
    S(getQX6info)(j.env(), nullptr, j.byteArray({0, 0}), 2);
}

TEST(EntryPoints, HoldTheCallLockThroughTheCallAndTheConversion)
{
    struct Case {
        const char* what;
        void (*call)(FakeJni&);
    } cases[] = {
        {"getInterfaceName", nameEntry},
        {"getInterfaceVersion", versionEntry},
        {"openRemote scan", scanEntry},
        {"openRemote named", openNamedEntry},
        {"closeRemote", closeEntry},
        {"getRemoteSignature", signatureEntry},
        {"getRemoteEepromAddress", addressEntry},
        {"getRemoteEepromSize", sizeEntry},
        {"readRemote", readEntry},
        {"writeRemote", writeEntry},
        {"getQX52InterfaceType", interfaceTypeEntry},
        {"getQX6info", infoEntry},
    };
    for (const Case& c : cases) {
        FakeJni jni;
        // With this hook every JNI call is noted too, which covers the conversion before and after
        // the plain function.
        jni.onCall = note;
        heldAt.clear();
        freeAt.clear();
        c.call(jni);
        // An entry point that called nothing would also leave freeAt empty, so this keeps the next
        // check from passing without evidence.
        EXPECT_FALSE(heldAt.empty()) << c.what;
        EXPECT_EQ(freeAt, std::vector<std::string>{}) << c.what << ": made without the lock";
        // A lock kept here would also spoil the later rows: the length would already be 1, and a
        // missing lock would look held.
        EXPECT_EQ(qx5CallQueueLength(), 0u) << c.what << ": lock kept after the return";
    }
}

} // namespace
