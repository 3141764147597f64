/* Fuzz target: the JNI entry points of the serial library, on the fake
 * JNIEnv (tests/common/fake_jni.*) and the virtual line, with hostile
 * arguments: null and odd strings, null arrays, lengths past the array or
 * negative, any address, and any JNI call failing on demand.
 *
 * Oracles: the sanitizers; the fake's own checks of every JNI call (it
 * throws on a misuse: a null object, a copy flag, bytes that are not
 * modified UTF-8, elements released that were not handed out); every
 * element array obtained is released; a refused transfer leaves the array
 * untouched; bytes past `length` never change; a successful read carries
 * the remote's bytes; a name given by the host comes back as it was given. */
#include "fake_jni.h"
#include "fuzz_oracle.h"
#include "serial_model.h"

#include "qx5_remote.h"
#include "serial_state.h"

#include <jni.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

// Pastes the method onto the JNI export prefix, so that the declarations below and the calls in
// the steps name the same symbols.
#define QX5_NATIVE(method) Java_com_tessaline_qx5_io_QX52Serial_##method

extern "C" {
// Declared by hand with C linkage: the linker matches the name alone, so a parameter list that
// differs from the library's would still link.
jstring JNICALL QX5_NATIVE(getInterfaceName)(JNIEnv*, jobject);
jstring JNICALL QX5_NATIVE(getInterfaceVersion)(JNIEnv*, jobject);
jstring JNICALL QX5_NATIVE(openRemote)(JNIEnv*, jobject, jstring);
jint JNICALL QX5_NATIVE(closeRemote)(JNIEnv*, jobject);
jstring JNICALL QX5_NATIVE(getRemoteSignature)(JNIEnv*, jobject);
jint JNICALL QX5_NATIVE(getRemoteEepromAddress)(JNIEnv*, jobject);
jint JNICALL QX5_NATIVE(getRemoteEepromSize)(JNIEnv*, jobject);
jint JNICALL QX5_NATIVE(readRemote)(JNIEnv*, jobject, jint, jbyteArray, jint);
jint JNICALL QX5_NATIVE(writeRemote)(JNIEnv*, jobject, jint, jbyteArray, jint);
jint JNICALL QX5_NATIVE(getQX52InterfaceType)(JNIEnv*, jobject);
jint JNICALL QX5_NATIVE(getQX6info)(JNIEnv*, jobject, jbyteArray, jint);
jobjectArray JNICALL QX5_NATIVE(getPortNames)(JNIEnv*, jobject);
}

namespace {

/* the remote sits on a name a host may give in any script (modified UTF-8) */
const char* const REMOTE_PATHS[2] = {"/dev/ttyUSB0", "/dev/ttyUSB\xC3\xA9"};
// Set by addRemote for each input; hostName and the scan check in step read it, so they follow the
// path chosen for that input.
const char* REMOTE_PATH = REMOTE_PATHS[0];
const uint32_t MEM_START = 0x1000, MEM_SIZE = 0x800, PAGE = 512;

// Writes the low `width` bytes of v with the highest first, filling from the back: 0x17FF at 36
// puts 0xFF in b[37], then 0x17 in b[36]. b must already hold at + width bytes.
void putBe(std::vector<uint8_t>& b, size_t at, uint32_t v, int width)
{
    for (int k = width - 1; k >= 0; --k, v >>= 8)
        b[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v);
}

/* A packet remote, signature-first, 2-byte addresses, on /dev/ttyUSB0;
 * a silent terminal on /dev/ttyS0. */
void addRemote(uint8_t seed)
{
    REMOTE_PATH = REMOTE_PATHS[seed & 1];
    model::RemoteSetup r;
    r.kind = model::Kind::Packet;
    r.flash = true;
    r.adrLen = 2;
    r.pageSize = PAGE;
    r.memStart = MEM_START;
    r.memSize = MEM_SIZE;
    r.storage.resize(MEM_SIZE);
    // 13 is odd, so the pattern runs through 256 different values before it repeats, and a read
    // that is off by a few bytes does not match.
    for (size_t k = 0; k < MEM_SIZE; ++k)
        r.storage[k] = static_cast<uint8_t>(k * 13 + seed);
    r.infoAddress = 0xFF00;
    r.infoBlock.assign(96, 0);
    // 0xC9 followed by 'L', and 0xFF anywhere, are not modified UTF-8, so these bytes cannot go to
    // a JNI string call as they are. The 14 characters are padded with spaces to 26.
    const char sig[] = "A\xC9LAN REMOTE \xFF";
    for (size_t k = 0; k < 26; ++k)
        r.infoBlock[k] = k < sizeof sig - 1 ? static_cast<uint8_t>(sig[k]) : ' ';
    // The two-byte fields follow the 26 signature bytes: field 4, at offset 34, holds the first
    // address, 0x1000, and field 5, at 36, the last one, 0x17FF, inclusive.
    putBe(r.infoBlock, 26 + 4 * 2, MEM_START, 2);
    putBe(r.infoBlock, 26 + 5 * 2, MEM_START + MEM_SIZE - 1, 2);
    model::RemoteSetup silent;
    silent.kind = model::Kind::Silent;
    model::addDevice("/dev/ttyS0", silent, false);
    model::addDevice(REMOTE_PATH, r, true);
}

// Run before and after each input, because the library's state outlives a call: a port left open
// would otherwise carry into the next input, and a failure could not be replayed from its own
// bytes.
void resetLibrary()
{
    model::dropDescriptors();
    qx52ResetState();
}

/* A host string: the remote's path, odd and long names, and any code
 * points (as a virtual machine would hand them over, modified UTF-8). */
std::string hostName(model::Stream& in)
{
    // One byte picks both the kind (how % 6) and, by its top bit, a variant. 0x84 is 132, so kind
    // 0 with the bit set: the accented path, even when the remote sits on the plain one.
    const uint8_t how = in.next();
    switch (how % 6) {
    case 0: return (how & 0x80) ? REMOTE_PATHS[1] : REMOTE_PATH;
    case 1: return "/dev/ttyS0";
    case 2: return "";
    // Here how % 6 is 3, so the lengths run from 103 to 157 in steps of six.
    case 3: return std::string(100 + how % 60, 'x');
    default: break;
    }
    std::string s = (how & 0x80) ? "/dev/" : "";
    const int n = in.next() % 40;
    for (int k = 0; k < n; ++k) {
        // Values up to 0x8FF reach the one-, two- and three-byte forms and stay below the
        // surrogates: 0xE9 becomes C3 A9, 0x800 becomes E0 A0 80. As zero is written in two bytes,
        // c_str() is never cut short.
        const unsigned c = in.next16() % 0x900;
        if (c != 0 && c < 0x80) {
            s.push_back(static_cast<char>(c));
        } else if (c < 0x800) { /* U+0000 too, as C0 80 */
            s.push_back(static_cast<char>(0xC0 | (c >> 6)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xE0 | (c >> 12)));
            s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return s;
}

// Failures are switched on only when the top three bits are all set, 32 of the 256 values; the low
// five bits then choose which. 0xE0 itself still fails nothing.
void setFailures(FakeJni& jni, model::Stream& in)
{
    const uint8_t f = in.next();
    if ((f & 0xE0) != 0xE0)
        return; /* most calls: no JNI failure */
    jni.failFindClass = (f & 0x01) != 0;
    jni.failNewObjectArray = (f & 0x02) != 0;
    jni.failGetStringUTFChars = (f & 0x04) != 0;
    jni.failGetByteArrayElements = (f & 0x08) != 0;
    jni.failNewStringUTFAt = (f & 0x10) ? in.next() % 4 : -1;
}

// rfind with position 0 tests only the start of each recorded call, so a name further along in an
// entry does not count.
int count(const FakeJni& jni, const char* prefix)
{
    return static_cast<int>(
        std::count_if(jni.calls.begin(), jni.calls.end(),
                      [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

// Compares the calls recorded on this jni, so it belongs right after the native call. A failed
// GetByteArrayElements hands out nothing; it counts as 0, and a release after it is reported too.
void checkReleases(const FakeJni& jni, const char* what)
{
    const int obtained = jni.failGetByteArrayElements ? 0 : count(jni, "GetByteArrayElements");
    if (obtained != count(jni, "ReleaseByteArrayElements"))
        fuzzOracleFail("%s did not release the elements it obtained", what);
    if (count(jni, "GetStringUTFChars") != count(jni, "ReleaseStringUTFChars") &&
        !jni.failGetStringUTFChars)
        fuzzOracleFail("%s did not release the characters it obtained", what);
}

// which is 0 for readRemote, 1 for writeRemote and 2 for getQX6info. The order of the draws from
// `in` is the input format: moving one changes what saved inputs mean.
void transfer(model::Stream& in, int which)
{
    FakeJni jni;
    setFailures(jni, in);
    const size_t arrayLength = in.next16() % 700;
    // From -40 to 759, against arrays of 0 to 699 bytes, so both negative and overlong lengths
    // occur.
    const int length = static_cast<int>(in.next16() % 800) - 40;
    // From 0xF00 to 0x18FF, which is 0x100 bytes beyond the remote's memory on either side.
    const int address = static_cast<int>(MEM_START) + static_cast<int>(in.next16() % 0xA00) - 0x100;
    const bool nullArray = in.next() == 0xFF;
    std::vector<unsigned char> initial(arrayLength);
    for (size_t k = 0; k < arrayLength; ++k)
        initial[k] = static_cast<unsigned char>(k * 5 + 1);
    jbyteArray array = nullArray ? nullptr : jni.byteArray(initial);
    const char* what = which == 0 ? "readRemote" : which == 1 ? "writeRemote" : "getQX6info";
    jint result;
    if (which == 0)
        result = QX5_NATIVE(readRemote)(jni.env(), nullptr, address, array, length);
    else if (which == 1)
        result = QX5_NATIVE(writeRemote)(jni.env(), nullptr, address, array, length);
    else
        result = QX5_NATIVE(getQX6info)(jni.env(), nullptr, array, length);
    checkReleases(jni, what);
    // A length of 11 on a 10-byte array must be refused with -1, or with 0 by getQX6info. A
    // negative length is not counted here; the branch for length <= 0 below covers it.
    const bool refused = nullArray || static_cast<long>(length) > static_cast<long>(arrayLength) ||
                         jni.failGetByteArrayElements;
    const jint failure = which == 2 ? 0 : -1;
    if (refused && result != failure)
        fuzzOracleFail("%s refused with %d", what, result);
    if (nullArray)
        return;
    const std::vector<unsigned char> after = jni.bytes(array);
    if (refused || length <= 0) {
        if (after != initial)
            fuzzOracleFail("%s changed an array it refused or was given no length for", what);
        if (!refused && which != 2 && result > 0)
            fuzzOracleFail("%s of %d bytes returned %d", what, length, result);
        return;
    }
    // With length 100 and 300 bytes in the array, indexes 100 to 299 must still hold the initial
    // pattern.
    for (size_t k = static_cast<size_t>(std::max(length, 0)); k < arrayLength; ++k)
        if (after[k] != initial[k])
            fuzzOracleFail("%s changed byte %zu of the array, past its length %d", what, k, length);
    // An accepted array must give 1, whether or not an earlier step opened a remote.
    if (which == 2 && result != 1)
        fuzzOracleFail("getQX6info returned %d", result);
    // Only a full-length read is compared; a short or failed one is not judged here. A range for
    // which remoteBytes returns false counts as a failure, and memcmp is then skipped.
    if (which == 0 && result == length && length > 0) {
        std::vector<uint8_t> want;
        if (!model::remoteBytes(static_cast<uint32_t>(address), static_cast<uint32_t>(length),
                                want) ||
            memcmp(want.data(), after.data(), static_cast<size_t>(length)) != 0)
            fuzzOracleFail("readRemote succeeded with bytes the remote does not hold");
    }
}

void openNamed(model::Stream& in)
{
    FakeJni jni;
    setFailures(jni, in);
    const std::string name = hostName(in);
    const bool nullName = (in.next() & 0x0F) == 0x0F;
    jstring host = nullName ? nullptr : jni.string(name.c_str());
    jstring result = QX5_NATIVE(openRemote)(jni.env(), nullptr, host);
    checkReleases(jni, "openRemote");
    // After this failure the one recorded call must be GetStringUTFChars itself, and the result
    // null. A null name is left out, as it gives the library no characters to fetch.
    if (jni.failGetStringUTFChars && !nullName) {
        if (result != nullptr || jni.calls.size() != 1)
            fuzzOracleFail("openRemote went on after GetStringUTFChars failed");
        return;
    }
    if (getenv("QX5_FUZZ_TRACE"))
        fprintf(stderr, "openRemote(%s) -> %s\n", nullName ? "null" : name.c_str(),
                result ? jni.text(result).c_str() : "null");
    if (result == nullptr)
        return;
    // Compared byte for byte, so an accented name must return in the same encoding. An empty
    // result is accepted, and a null name leaves nothing to compare with.
    const std::string back = jni.text(result);
    if (!nullName && !back.empty() && back != name)
        fuzzOracleFail("openRemote(\"%s\") came back as \"%s\"", name.c_str(), back.c_str());
}

void portNames(model::Stream& in)
{
    FakeJni jni;
    setFailures(jni, in);
    jobjectArray names = QX5_NATIVE(getPortNames)(jni.env(), nullptr);
    // A chosen NewStringUTF index counts as a failure even if the list is too short to reach it,
    // so null is then accepted. It is also accepted while hSerial is not -1.
    const bool failed = jni.failFindClass || jni.failNewObjectArray || jni.failNewStringUTFAt >= 0;
    if (names == nullptr) {
        if (!failed && hSerial == -1)
            fuzzOracleFail("getPortNames gave null without a JNI failure");
        return;
    }
    for (const std::string& s : jni.strings(names))
        if (s == "<null>")
            fuzzOracleFail("getPortNames left an empty slot");
    // The limit is fixed and does not grow with the number of names.
    if (jni.liveLocalRefs() > 4)
        fuzzOracleFail("getPortNames kept %zu local references", jni.liveLocalRefs());
}

// The results are ignored: a fault shows as an exception from the fake or a sanitizer report. The
// six calls share one jni and thus the same injected failures.
void texts(model::Stream& in)
{
    FakeJni jni;
    setFailures(jni, in);
    QX5_NATIVE(getInterfaceName)(jni.env(), nullptr);
    QX5_NATIVE(getInterfaceVersion)(jni.env(), nullptr);
    QX5_NATIVE(getRemoteSignature)(jni.env(), nullptr);
    QX5_NATIVE(getRemoteEepromAddress)(jni.env(), nullptr);
    QX5_NATIVE(getRemoteEepromSize)(jni.env(), nullptr);
    QX5_NATIVE(getQX52InterfaceType)(jni.env(), nullptr);
}

// Each step makes a fresh FakeJni but the library keeps its state, so a transfer can follow an
// open, a close or neither.
void step(model::Stream& in)
{
    const uint8_t op = in.next();
    if (getenv("QX5_FUZZ_TRACE"))
        fprintf(stderr, "op %u at %zu\n", op % 8, in.pos);
    switch (op % 8) {
    case 0: openNamed(in); break;
    case 1: {
        FakeJni jni;
        jstring result = QX5_NATIVE(openRemote)(jni.env(), nullptr, nullptr);
        const std::string back = result != nullptr ? jni.text(result) : std::string();
        if (getenv("QX5_FUZZ_TRACE"))
            fprintf(stderr, "openRemote(null) -> %s\n", back.c_str());
        // A null or empty result passes as no remote found. fuzzOracleKnown is asked only once a
        // different name has come back.
        if (!back.empty() && back != REMOTE_PATH &&
            !fuzzOracleKnown(KNOWN_TEXT_REENCODED, "a remembered port name came back re-encoded"))
            fuzzOracleFail("a scan came back with \"%s\", the remote is on \"%s\"", back.c_str(),
                           REMOTE_PATH);
        break;
    }
    case 2: transfer(in, 0); break;
    case 3: transfer(in, 1); break;
    case 4: transfer(in, 2); break;
    case 5: portNames(in); break;
    case 6: texts(in); break;
    default: {
        FakeJni jni;
        QX5_NATIVE(closeRemote)(jni.env(), nullptr);
        if (!jni.calls.empty())
            fuzzOracleFail("closeRemote made a JNI call");
        break;
    }
    }
}

} // namespace

// The model gets the same stream as the steps, so any bytes it takes shift what later steps read.
// At least one step runs even on empty input, and at most 24 do; the last close meets whatever
// state they left.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    model::Stream in{data, size, 0};
    resetLibrary();
    model::HostFaults host;
    model::reset(&in, host);
    addRemote(in.next());
    try {
        for (int steps = 0; steps < 24 && (in.more() || steps == 0); ++steps)
            step(in);
        FakeJni jni;
        QX5_NATIVE(closeRemote)(jni.env(), nullptr);
    } catch (const std::exception& e) {
        // Catches what the fake throws on a misused call, so that it is reported as an oracle
        // failure with its message.
        fuzzOracleFail("a JNI call was misused: %s", e.what());
    }
    resetLibrary();
    return 0;
}
