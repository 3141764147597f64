/* QX5Parallel.dll as shipped, run under wine against the stand-in driver
 * library (inpout32.dll on the virtual port). The DLL is loaded at run time
 * and every function is looked up by its export name, the JNI entry points
 * by their decorated stdcall names, as a 32-bit JVM would. The debug trace
 * is captured in-process: OutputDebugStringA raises DBG_PRINTEXCEPTION_C,
 * which a vectored handler records and dismisses. */
#include <windows.h>

#include <jni.h>

#include "wintest_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

void checkList(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
               const char* what, int line)
{
    if (actual == expected) {
        check(true, what, line);
        return;
    }
    std::string message = std::string(what) + " differs:\n  expected:";
    for (const std::string& s : expected)
        message += " [" + s + "]";
    message += "\n  actual:  ";
    for (const std::string& s : actual)
        message += " [" + s + "]";
    check(false, message.c_str(), line);
}

#define CHECK_LIST(actual, ...)                                                                    \
    checkList((actual), std::vector<std::string> __VA_ARGS__, #actual, __LINE__)

/* ---- the debug trace ---- */

std::vector<std::string> traced;

LONG CALLBACK onDebugText(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    if (r->ExceptionCode != DBG_PRINTEXCEPTION_C || r->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const size_t bound = static_cast<size_t>(r->ExceptionInformation[0]);
    const char* text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
    traced.emplace_back(text, text ? strnlen(text, bound) : 0);
    return EXCEPTION_CONTINUE_EXECUTION;
}

/* ---- the library under test ---- */

HMODULE dll;

struct Plain : PlainApi {
    bool (*testIsInpOutDriverOpen)();
} plain;

typedef jstring(JNICALL* TextEntry)(JNIEnv*, jclass);
typedef jint(JNICALL* IntEntry)(JNIEnv*, jclass);
typedef jstring(JNICALL* OpenEntry)(JNIEnv*, jclass, jstring);
typedef jint(JNICALL* TransferEntry)(JNIEnv*, jclass, jint, jbyteArray, jint);
typedef jobjectArray(JNICALL* ListEntry)(JNIEnv*, jclass);
typedef jboolean(JNICALL* BoolEntry)(JNIEnv*, jclass);

struct Native {
    TextEntry getInterfaceName, getInterfaceVersion, getRemoteSignature;
    IntEntry closeRemote, getRemoteEepromAddress, getRemoteEepromSize;
    OpenEntry openRemote;
    TransferEntry readRemote, writeRemote;
    ListEntry getPortNames;
    BoolEntry testIsInpOutDriverOpen;
} native;

#define JNI_NAME(method, bytes) "_Java_com_tessaline_qx5_io_QX5Parallel_" #method "@" #bytes

void bind()
{
    bindPlain(dll, plain);
    plain.testIsInpOutDriverOpen =
        lookUp<decltype(plain.testIsInpOutDriverOpen)>(dll, "_Z22testIsInpOutDriverOpenv");

    native.getInterfaceName = lookUp<TextEntry>(dll, JNI_NAME(getInterfaceName, 8));
    native.getInterfaceVersion = lookUp<TextEntry>(dll, JNI_NAME(getInterfaceVersion, 8));
    native.getRemoteSignature = lookUp<TextEntry>(dll, JNI_NAME(getRemoteSignature, 8));
    native.closeRemote = lookUp<IntEntry>(dll, JNI_NAME(closeRemote, 8));
    native.getRemoteEepromAddress = lookUp<IntEntry>(dll, JNI_NAME(getRemoteEepromAddress, 8));
    native.getRemoteEepromSize = lookUp<IntEntry>(dll, JNI_NAME(getRemoteEepromSize, 8));
    native.openRemote = lookUp<OpenEntry>(dll, JNI_NAME(openRemote, 12));
    native.readRemote = lookUp<TransferEntry>(dll, JNI_NAME(readRemote, 20));
    native.writeRemote = lookUp<TransferEntry>(dll, JNI_NAME(writeRemote, 20));
    native.getPortNames = lookUp<ListEntry>(dll, JNI_NAME(getPortNames, 8));
    native.testIsInpOutDriverOpen = lookUp<BoolEntry>(dll, JNI_NAME(testIsInpOutDriverOpen, 8));
}

/* ---- the stand-in driver: the virtual port behind ordinals 1-3 ---- */

struct Standin {
    int (*configure)(const char*, char*);
    unsigned char* (*memory)(int*);
    int (*firstTouch)(unsigned short*, int);
    unsigned long (*accesses)();
    const char* (*wire)();
    void (*clear)();
} standin;

void bindStandin()
{
    HMODULE m = GetModuleHandleA("inpout32.dll");
    if (m == nullptr) {
        std::printf("FAILED: inpout32.dll was not loaded with QX5Parallel.dll\n");
        ++failed;
        return;
    }
    standin.configure = lookUp<decltype(standin.configure)>(m, "standinConfigure");
    standin.memory = lookUp<decltype(standin.memory)>(m, "standinMemory");
    standin.firstTouch = lookUp<decltype(standin.firstTouch)>(m, "standinFirstTouch");
    standin.accesses = lookUp<decltype(standin.accesses)>(m, "standinAccesses");
    standin.wire = lookUp<decltype(standin.wire)>(m, "standinWire");
    standin.clear = lookUp<decltype(standin.clear)>(m, "standinClear");
}

const char SIGNATURE[] = "QX5TEST1";
const char SIGNATURE_HEX[] = "5158355445535431";

/* A fresh model, the trace emptied. */
void setUp(const std::string& config)
{
    char error[128] = "";
    if (!standin.configure(config.c_str(), error)) {
        std::printf("FAILED: stand-in refused \"%s\": %s\n", config.c_str(), error);
        ++failed;
    }
    traced.clear();
}

/* The remote's memory filled with a pattern that differs from page to page. */
void fillPattern()
{
    int size = 0;
    unsigned char* m = standin.memory(&size);
    for (int i = 0; i < size; ++i)
        m[i] = static_cast<unsigned char>(i * 7 + (i >> 4));
    std::memcpy(m + 2, SIGNATURE, 8);
}

/* Base addresses in the order the library first touched them. */
std::vector<std::string> basesTouched()
{
    unsigned short ports[64];
    const int n = standin.firstTouch(ports, 64);
    std::vector<std::string> bases;
    for (int i = 0; i < n && i < 64; ++i) {
        char text[8];
        std::snprintf(text, sizeof text, "%X", ports[i] & ~1u);
        if (bases.empty() || bases.back() != text)
            bases.push_back(text);
    }
    return bases;
}

/* Data bytes of each completed page write on the wire: a write header
 * acknowledged, the word address, data bytes, then a stop. */
std::vector<std::string> pageWrites()
{
    std::vector<std::string> tokens;
    const std::string wire = standin.wire();
    for (size_t at = 0; at < wire.size();) {
        size_t end = wire.find(' ', at);
        if (end == std::string::npos)
            end = wire.size();
        if (end > at)
            tokens.push_back(wire.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::string> pages;
    for (size_t i = 0; i + 2 < tokens.size(); ++i) {
        const std::string& head = tokens[i + 1];
        const bool writeHeader = head.size() == 4 && head[0] == '>' && head[3] == '+' &&
                                 (std::strtol(head.substr(1, 2).c_str(), nullptr, 16) & 1) == 0;
        if (tokens[i] != "S" || !writeHeader)
            continue;
        size_t j = i + 3;
        int data = 0;
        while (j < tokens.size() && tokens[j][0] == '>') {
            ++data;
            ++j;
        }
        if (j < tokens.size() && tokens[j] == "P" && data > 0)
            pages.push_back(std::to_string(data));
    }
    return pages;
}

/* ---- a JNI environment of our own ---- */

struct Object {
    std::string text;              // a String
    std::vector<jbyte> bytes;      // a byte[]
    std::vector<jobject> elements; // an Object[]
    bool isClass = false;
};

std::deque<Object> heap;
int utfHeld = 0;
int bytesHeld = 0;
bool failStringChars = false;
JNINativeInterface_ table;
JNIEnv_ env;

Object& deref(jobject o)
{
    return *reinterpret_cast<Object*>(o);
}

jobject newObject()
{
    heap.emplace_back();
    return reinterpret_cast<jobject>(&heap.back());
}

jstring newString(const char* text)
{
    jobject o = newObject();
    deref(o).text = text;
    return static_cast<jstring>(o);
}

jbyteArray newBytes(int length, jbyte fill)
{
    jobject o = newObject();
    deref(o).bytes.assign(length, fill);
    return static_cast<jbyteArray>(o);
}

jstring JNICALL fakeNewStringUTF(JNIEnv*, const char* utf)
{
    return newString(utf);
}

const char* JNICALL fakeGetStringUTFChars(JNIEnv*, jstring s, jboolean* isCopy)
{
    if (failStringChars)
        return nullptr;
    if (isCopy)
        *isCopy = JNI_TRUE;
    ++utfHeld;
    /* a copy of its own, so the library cannot keep the host's text */
    char* copy = new char[deref(s).text.size() + 1];
    std::strcpy(copy, deref(s).text.c_str());
    return copy;
}

void JNICALL fakeReleaseStringUTFChars(JNIEnv*, jstring, const char* chars)
{
    --utfHeld;
    std::memset(const_cast<char*>(chars), 'X', std::strlen(chars));
    delete[] chars;
}

jsize JNICALL fakeGetArrayLength(JNIEnv*, jarray a)
{
    return static_cast<jsize>(deref(a).bytes.size());
}

jbyte* JNICALL fakeGetByteArrayElements(JNIEnv*, jbyteArray a, jboolean* isCopy)
{
    if (isCopy)
        *isCopy = JNI_TRUE;
    ++bytesHeld;
    std::vector<jbyte>& b = deref(a).bytes;
    jbyte* copy = new jbyte[b.size() + 1];
    std::memcpy(copy, b.data(), b.size());
    return copy;
}

void JNICALL fakeReleaseByteArrayElements(JNIEnv*, jbyteArray a, jbyte* elements, jint mode)
{
    --bytesHeld;
    if (mode == 0 || mode == JNI_COMMIT) {
        std::vector<jbyte>& b = deref(a).bytes;
        std::memcpy(b.data(), elements, b.size());
    }
    if (mode != JNI_COMMIT)
        delete[] elements;
}

jclass JNICALL fakeFindClass(JNIEnv*, const char* name)
{
    if (std::strcmp(name, "java/lang/String") != 0)
        return nullptr;
    jobject o = newObject();
    deref(o).isClass = true;
    return static_cast<jclass>(o);
}

jobjectArray JNICALL fakeNewObjectArray(JNIEnv*, jsize length, jclass, jobject init)
{
    jobject o = newObject();
    deref(o).elements.assign(length, init);
    return static_cast<jobjectArray>(o);
}

void JNICALL fakeSetObjectArrayElement(JNIEnv*, jobjectArray a, jsize index, jobject value)
{
    std::vector<jobject>& e = deref(a).elements;
    if (index >= 0 && static_cast<size_t>(index) < e.size())
        e[index] = value;
}

void JNICALL fakeDeleteLocalRef(JNIEnv*, jobject) {}

void JNICALL unexpectedJniCall()
{
    std::printf("FAILED: the library called a JNI function the binding does not use\n");
    std::fflush(stdout);
    ExitProcess(3);
}

void makeEnv()
{
    void(JNICALL * trap)() = unexpectedJniCall;
    void** slot = reinterpret_cast<void**>(&table);
    for (size_t i = 0; i < sizeof table / sizeof(void*); ++i)
        slot[i] = reinterpret_cast<void*>(trap);
    table.NewStringUTF = fakeNewStringUTF;
    table.GetStringUTFChars = fakeGetStringUTFChars;
    table.ReleaseStringUTFChars = fakeReleaseStringUTFChars;
    table.GetArrayLength = fakeGetArrayLength;
    table.GetByteArrayElements = fakeGetByteArrayElements;
    table.ReleaseByteArrayElements = fakeReleaseByteArrayElements;
    table.FindClass = fakeFindClass;
    table.NewObjectArray = fakeNewObjectArray;
    table.SetObjectArrayElement = fakeSetObjectArrayElement;
    table.DeleteLocalRef = fakeDeleteLocalRef;
    env.functions = &table;
}

const char* textOf(jstring s)
{
    return s ? deref(s).text.c_str() : nullptr;
}

/* ---- the tests ---- */

void beforeAnyOpen()
{
    currentGroup = "before any open";
    setUp("port=378,sig=" + std::string(SIGNATURE_HEX));
    unsigned char buffer[8] = {};
    CHECK(plain.readRemote(2, buffer, 8) == -5);
    CHECK(plain.writeRemote(2, buffer, 8) == -5);
    CHECK_TEXT(plain.getRemoteSignature(), nullptr);
    CHECK(plain.closeRemote() == 1);
    CHECK(standin.accesses() == 0);
}

void constants()
{
    currentGroup = "texts and constants";
    CHECK_TEXT(plain.getInterfaceName(), "QX5 Parallel");
    CHECK_TEXT(plain.getInterfaceVersion(), "0.12");
    CHECK_TEXT(textOf(native.getInterfaceName(&env, nullptr)), "QX5 Parallel");
    CHECK_TEXT(textOf(native.getInterfaceVersion(&env, nullptr)), "0.12");
    for (int opened = 0; opened < 2; ++opened) {
        if (opened) {
            setUp("port=378,sig=" + std::string(SIGNATURE_HEX));
            CHECK_TEXT(plain.openRemote(nullptr), "378");
        }
        CHECK(plain.getRemoteEepromSize() == -1);
        CHECK(plain.getRemoteEepromAddress() == 0);
        CHECK(native.getRemoteEepromSize(&env, nullptr) == -1);
        CHECK(native.getRemoteEepromAddress(&env, nullptr) == 0);
    }
}

void scan()
{
    currentGroup = "scan";
    struct Case {
        const char* config;
        const char* found;
        std::vector<std::string> probed;
    } cases[] = {
        {"port=378", "378", {"378"}},
        {"port=278", "278", {"378", "278"}},
        {"port=3BC", "3BC", {"378", "278", "3BC"}},
        {"port=278,cable=0", nullptr, {"378", "278", "3BC"}},
        {"port=378,eeprom=0", nullptr, {"378", "278", "3BC"}},
    };
    for (const Case& c : cases) {
        setUp(std::string(c.config) + ",sig=" + SIGNATURE_HEX);
        checkText(plain.openRemote(nullptr), c.found, c.config, __LINE__);
        checkList(basesTouched(), c.probed, c.config, __LINE__);
    }
}

void traceOfScan()
{
    currentGroup = "trace of a successful scan";
    setUp("port=378,sig=" + std::string(SIGNATURE_HEX));
    CHECK_TEXT(plain.openRemote(nullptr), "378");
    CHECK_LIST(traced, {"Attempting to open remote on parallel port", "Scanning port:", "0378",
                        "InpOut driver is open", "RemoteIf_check returns:", "0000",
                        "Attempting to read remote signature",
                        "Reading remote, address and length:", "0002", "0008",
                        "Number of chars returned:", "0008", "Signature is:", SIGNATURE,
                        "Port opened successfully"});
}

void namedPort()
{
    currentGroup = "named port";
    setUp("port=278,sig=" + std::string(SIGNATURE_HEX));
    char name[] = "0x278";
    const char* inUse = plain.openRemote(name);
    CHECK_TEXT(inUse, "0x278");
    CHECK(inUse != name);
    CHECK(traced.size() >= 3 && traced[1] == "Specified port:" && traced[2] == "0x278");
    CHECK_LIST(basesTouched(), {"278"});

    setUp("port=278,sig=" + std::string(SIGNATURE_HEX));
    CHECK_TEXT(plain.openRemote("378"), nullptr);
}

void signatureAndReads()
{
    currentGroup = "signature and reads";
    setUp("port=378,size=2048");
    fillPattern();
    CHECK_TEXT(plain.openRemote(nullptr), "378");
    CHECK_TEXT(plain.getRemoteSignature(), SIGNATURE);
    unsigned char eight[8] = {};
    CHECK(plain.readRemote(2, eight, 8) == 8);
    CHECK(std::memcmp(eight, SIGNATURE, 8) == 0);

    int size = 0;
    const unsigned char* image = standin.memory(&size);
    std::vector<unsigned char> all(size, 0);
    CHECK(plain.readRemote(0, all.data(), size) == size);
    CHECK(std::memcmp(all.data(), image, size) == 0);
    traced.clear();
    CHECK(plain.readRemote(0x7F0, all.data(), 0x10) == 0x10);
    CHECK_LIST(traced, {"Reading remote, address and length:", "07F0", "0010",
                        "Number of chars returned:", "0010"});
}

void pageWritesOnTheModel()
{
    currentGroup = "page writes";
    setUp("port=378,sig=" + std::string(SIGNATURE_HEX));
    CHECK_TEXT(plain.openRemote(nullptr), "378");
    unsigned char data[40];
    for (int i = 0; i < 40; ++i)
        data[i] = static_cast<unsigned char>(0xA0 + i);
    standin.clear();
    traced.clear();
    CHECK(plain.writeRemote(0x0E, data, 40) == 40);
    CHECK_LIST(pageWrites(), {"2", "16", "16", "6"});
    CHECK(traced.empty());
    int size = 0;
    const unsigned char* image = standin.memory(&size);
    CHECK(std::memcmp(image + 0x0E, data, 40) == 0);
    CHECK(image[0x0D] == 0xFF && image[0x0E + 40] == 0xFF);
}

void failures()
{
    currentGroup = "failures";
    /* the EEPROM stops answering after the open */
    setUp("port=378,sig=" + std::string(SIGNATURE_HEX));
    CHECK_TEXT(plain.openRemote(nullptr), "378");
    std::string again = "port=378,eeprom=0";
    setUp(again);
    unsigned char buffer[16] = {};
    CHECK(plain.readRemote(0, buffer, 16) == -5);
    CHECK(traced.size() >= 2 && traced[traced.size() - 2] == "Number of chars returned:" &&
          traced.back() == "FFFB");
    CHECK(plain.writeRemote(0, buffer, 16) == -5);
    CHECK_TEXT(plain.getRemoteSignature(), nullptr);

    /* a data byte refused in the second page: the first page stays written */
    setUp("port=378,sig=" + std::string(SIGNATURE_HEX));
    CHECK_TEXT(plain.openRemote(nullptr), "378");
    setUp("port=378,nackdata=20");
    unsigned char data[32];
    std::memset(data, 0x5A, sizeof data);
    CHECK(plain.writeRemote(0x100, data, 32) == -5);
    int size = 0;
    const unsigned char* image = standin.memory(&size);
    CHECK(std::memcmp(image + 0x100, data, 16) == 0);

    /* closed: transfers refused without a port access, with the texts that
     * these calls always trace */
    CHECK(plain.closeRemote() == 1);
    standin.clear();
    traced.clear();
    CHECK(plain.readRemote(0x7F0, buffer, 16) == -5);
    CHECK(plain.writeRemote(0, buffer, 16) == -5);
    CHECK_TEXT(plain.getRemoteSignature(), nullptr);
    CHECK(plain.readRemote(0, nullptr, 16) == -5);
    CHECK(standin.accesses() == 0);
    CHECK_LIST(traced, {"Reading remote, address and length:", "07F0", "0010",
                        "Number of chars returned:", "FFFB", "Attempting to read remote signature",
                        "Reading remote, address and length:", "0002", "0008",
                        "Number of chars returned:", "FFFB", "Reading remote, address and length:",
                        "0000", "0010", "Number of chars returned:", "FFFB"});
}

/* Two threads of the host transfer while a third reads the signature: each
 * call runs whole, on the DLL's call lock. */
struct RoundTrips {
    int address;
    unsigned char seed;
    int good;
};

DWORD WINAPI roundTrips(LPVOID arg)
{
    RoundTrips& r = *static_cast<RoundTrips*>(arg);
    std::vector<unsigned char> image(0x200), back(0x200);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(r.seed + i * 13);
    for (int round = 0; round < 3; ++round) {
        std::fill(back.begin(), back.end(), 0);
        r.good += plain.writeRemote(r.address, image.data(), 0x200) == 0x200 &&
                  plain.readRemote(r.address, back.data(), 0x200) == 0x200 && back == image;
    }
    return 0;
}

void plainThreads()
{
    currentGroup = "calls from three threads";
    setUp("port=378,sig=" + std::string(SIGNATURE_HEX));
    CHECK_TEXT(plain.openRemote(nullptr), "378");
    RoundTrips a = {0x100, 0x11, 0}, b = {0x500, 0x77, 0};
    HANDLE ta = CreateThread(nullptr, 0, roundTrips, &a, 0, nullptr);
    HANDLE tb = CreateThread(nullptr, 0, roundTrips, &b, 0, nullptr);
    int signatures = 0;
    for (int i = 0; i < 10; ++i) {
        const char* read = plain.getRemoteSignature();
        signatures += read != nullptr && std::strcmp(read, SIGNATURE) == 0;
    }
    CHECK(ta != nullptr && tb != nullptr);
    if (ta != nullptr) {
        WaitForSingleObject(ta, INFINITE);
        CloseHandle(ta);
    }
    if (tb != nullptr) {
        WaitForSingleObject(tb, INFINITE);
        CloseHandle(tb);
    }
    CHECK(a.good == 3);
    CHECK(b.good == 3);
    CHECK(signatures == 10);
}

void driverNotOpen()
{
    currentGroup = "driver not open";
    setUp("port=378,driver=0,sig=" + std::string(SIGNATURE_HEX));
    CHECK(!plain.testIsInpOutDriverOpen());
    CHECK(native.testIsInpOutDriverOpen(&env, nullptr) == JNI_FALSE);
    CHECK_TEXT(plain.openRemote(nullptr), nullptr);
    CHECK_LIST(traced,
               {"Attempting to open remote on parallel port", "Scanning port:", "0378",
                "InpOut driver not open", "Scanning port:", "0278", "InpOut driver not open",
                "Scanning port:", "03BC", "InpOut driver not open"});
    CHECK(standin.accesses() == 0);

    setUp("port=378,sig=" + std::string(SIGNATURE_HEX));
    CHECK(plain.testIsInpOutDriverOpen());
    CHECK(native.testIsInpOutDriverOpen(&env, nullptr) == JNI_TRUE);
}

void jniEntries()
{
    currentGroup = "JNI entry points";
    jobjectArray ports = native.getPortNames(&env, nullptr);
    CHECK(ports != nullptr);
    if (ports) {
        std::vector<std::string> names;
        for (jobject o : deref(ports).elements)
            names.push_back(o ? textOf(static_cast<jstring>(o)) : "(null)");
        CHECK_LIST(names, {"378", "278", "3BC"});
    }

    setUp("port=278");
    fillPattern();
    CHECK_TEXT(textOf(native.openRemote(&env, nullptr, newString("278"))), "278");
    CHECK(utfHeld == 0);
    CHECK_TEXT(textOf(native.getRemoteSignature(&env, nullptr)), SIGNATURE);
    CHECK_TEXT(textOf(native.openRemote(&env, nullptr, nullptr)), "278");

    jbyteArray read = newBytes(64, 0);
    CHECK(native.readRemote(&env, nullptr, 0x40, read, 64) == 64);
    int size = 0;
    const unsigned char* image = standin.memory(&size);
    CHECK(std::memcmp(deref(read).bytes.data(), image + 0x40, 64) == 0);

    jbyteArray written = newBytes(20, 0x33);
    CHECK(native.writeRemote(&env, nullptr, 0x200, written, 20) == 20);
    CHECK(std::memcmp(image + 0x200, deref(written).bytes.data(), 20) == 0);
    CHECK(native.writeRemote(&env, nullptr, 0x200, written, 21) == -5);
    CHECK(bytesHeld == 0);

    /* copied back also when the transfer fails part way */
    setUp("port=278,eeprom=0");
    jbyteArray failing = newBytes(8, 0x11);
    CHECK(native.readRemote(&env, nullptr, 0, failing, 8) == -5);
    CHECK(bytesHeld == 0);

    failStringChars = true;
    setUp("port=278,sig=" + std::string(SIGNATURE_HEX));
    CHECK(native.openRemote(&env, nullptr, newString("278")) == nullptr);
    CHECK(standin.accesses() == 0 && traced.empty());
    failStringChars = false;

    CHECK(native.closeRemote(&env, nullptr) == 1);
}

/* Several host threads reading through the JNI entry points at once: the
 * DLL's call lock lets one in at a time, so every read is whole. */
struct Reader {
    jbyteArray array;
    int address;
    int wrong;
};

DWORD WINAPI readMany(LPVOID arg)
{
    Reader* r = static_cast<Reader*>(arg);
    int size = 0;
    const unsigned char* image = standin.memory(&size);
    for (int k = 0; k < 15; ++k) {
        const int address = (r->address + k * 48) % (size - 64);
        if (native.readRemote(&env, nullptr, address, r->array, 64) != 64 ||
            std::memcmp(deref(r->array).bytes.data(), image + address, 64) != 0)
            ++r->wrong;
    }
    return 0;
}

void jniThreads()
{
    currentGroup = "threads";
    setUp("port=278");
    fillPattern();
    CHECK_TEXT(textOf(native.openRemote(&env, nullptr, newString("278"))), "278");
    constexpr int THREADS = 3;
    Reader readers[THREADS];
    HANDLE handles[THREADS];
    for (int t = 0; t < THREADS; ++t) {
        readers[t] = Reader{newBytes(64, 0), 0x100 * t + 5, 0}; /* made before the threads run */
        handles[t] = CreateThread(nullptr, 0, readMany, &readers[t], 0, nullptr);
        CHECK(handles[t] != nullptr);
    }
    CHECK(WaitForMultipleObjects(THREADS, handles, TRUE, 60000) == WAIT_OBJECT_0);
    for (int t = 0; t < THREADS; ++t) {
        CHECK(readers[t].wrong == 0);
        CloseHandle(handles[t]);
    }
    CHECK(bytesHeld == 0);
    CHECK(native.closeRemote(&env, nullptr) == 1);
}

} // namespace

int main(int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "QX5Parallel.dll";
    AddVectoredExceptionHandler(1, onDebugText);
    makeEnv();
    dll = LoadLibraryA(path);
    if (dll == nullptr) {
        std::printf("FAILED: cannot load %s (error %lu)\n", path, GetLastError());
        std::printf("0 passed, 1 failed\n");
        return 1;
    }
    bind();
    bindStandin();
    if (failed == 0) {
        beforeAnyOpen();
        constants();
        scan();
        traceOfScan();
        namedPort();
        signatureAndReads();
        pageWritesOnTheModel();
        failures();
        plainThreads();
        driverNotOpen();
        jniEntries();
        jniThreads();
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
