/* QX52Serial.dll as shipped, run under wine with its COM ports on virtual
 * serial lines (tests/cross/wine_serial.sh): every call of the library goes
 * through wine's communications code (CreateFile, SetCommState,
 * EscapeCommFunction, SetCommBreak, PurgeComm, ReadFile, WriteFile) to a
 * pty whose modem lines and break the virtual line emulates. The DLL is
 * loaded at run time, its functions looked up by their export names (the
 * 32-bit JNI names decorated for stdcall), and the JNI entry points driven
 * through the fake JNIEnv. The lines, as the test's QX5SIM_SERIAL gives them
 * (tests/cross/CMakeLists.txt): the remotes of the table `remotes` below, one
 * of each connection code, and the faults of `faults` and `outOfStep`. */
#include <windows.h>

#include "fake_jni.h"
#include "wintest_check.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

/* ---- the library under test ---- */

HMODULE dll;

struct Plain : PlainApi {
    int (*resetRemote)();
    int (*getQX52InterfaceType)();
    bool (*getQX6info)(unsigned char*, int);
    bool (*serialPortLike)(const char*);
} plain;

struct Native {
    jstring(JNICALL* getInterfaceName)(JNIEnv*, jclass);
    jstring(JNICALL* getInterfaceVersion)(JNIEnv*, jclass);
    jobjectArray(JNICALL* getPortNames)(JNIEnv*, jclass);
    jstring(JNICALL* openRemote)(JNIEnv*, jclass, jstring);
    jint(JNICALL* closeRemote)(JNIEnv*, jclass);
    jstring(JNICALL* getRemoteSignature)(JNIEnv*, jclass);
    jint(JNICALL* getRemoteEepromAddress)(JNIEnv*, jclass);
    jint(JNICALL* getRemoteEepromSize)(JNIEnv*, jclass);
    jint(JNICALL* readRemote)(JNIEnv*, jclass, jint, jbyteArray, jint);
    jint(JNICALL* writeRemote)(JNIEnv*, jclass, jint, jbyteArray, jint);
    jint(JNICALL* getQX52InterfaceType)(JNIEnv*, jclass);
    jint(JNICALL* getQX6info)(JNIEnv*, jclass, jbyteArray, jint);
} native;

#ifdef _WIN64
#define JNI_NAME(method, bytes) "Java_com_tessaline_qx5_io_QX52Serial_" #method
#else
#define JNI_NAME(method, bytes) "_Java_com_tessaline_qx5_io_QX52Serial_" #method "@" #bytes
#endif

#define PLAIN(f) plain.f = lookUp<decltype(plain.f)>(dll, #f)
#define NATIVE(f, bytes) native.f = lookUp<decltype(native.f)>(dll, JNI_NAME(f, bytes))

void bind()
{
    bindPlain(dll, plain);
    PLAIN(resetRemote);
    PLAIN(getQX52InterfaceType);
    PLAIN(getQX6info);
    PLAIN(serialPortLike);
    NATIVE(getInterfaceName, 8);
    NATIVE(getInterfaceVersion, 8);
    NATIVE(getPortNames, 8);
    NATIVE(openRemote, 12);
    NATIVE(closeRemote, 8);
    NATIVE(getRemoteSignature, 8);
    NATIVE(getRemoteEepromAddress, 8);
    NATIVE(getRemoteEepromSize, 8);
    NATIVE(readRemote, 20);
    NATIVE(writeRemote, 20);
    NATIVE(getQX52InterfaceType, 8);
    NATIVE(getQX6info, 16);
}

/* The virtual remotes' memory when nothing was written: byte k of memory is
 * (k * 37 + 11) & 0xFF; a command remote's first 10 bytes are 0x12 0xED
 * "VIRTUAL" and its identity letter. */
std::vector<unsigned char> defaultImage(int size, char identity)
{
    std::vector<unsigned char> image(static_cast<size_t>(size));
    for (int k = 0; k < size; ++k)
        image[static_cast<size_t>(k)] = static_cast<unsigned char>((k * 37 + 11) & 0xFF);
    if (identity != 0) {
        const unsigned char head[10] = {0x12, 0xED, 'V', 'I', 'R',
                                        'T',  'U',  'A', 'L', static_cast<unsigned char>(identity)};
        std::memcpy(image.data(), head, sizeof head);
    }
    return image;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/* ---- the groups ---- */

void contract()
{
    FakeJni jni; /* one fake at a time: each group has its own */
    currentGroup = "contract";
    CHECK_TEXT(plain.getInterfaceName(), "QX5.X Serial");
    CHECK_TEXT(plain.getInterfaceVersion(), "0.23");
    CHECK(jni.text(native.getInterfaceName(jni.env(), nullptr)) == "QX5.X Serial");
    CHECK(jni.text(native.getInterfaceVersion(jni.env(), nullptr)) == "0.23");
    CHECK(plain.closeRemote() == 0); /* nothing open */
}

void portNames()
{
    currentGroup = "serialPortLike";
    struct {
        const char* name;
        bool like;
    } const cases[] = {
        {"COM1", true},       {"com7", true},         {"COM10", true}, {"\\\\.\\COM3", true},
        {"/dev/ttyS0", true}, {"COM", false},         {"COMX", false}, {"COM1:", false},
        {"LPT1", false},      {"\\\\.\\LPT1", false}, {"", false},     {"/dev/cua0", false},
    };
    for (const auto& c : cases)
        check(plain.serialPortLike(c.name) == c.like,
              std::string("serialPortLike(") + show(c.name) + ")", __LINE__);
    CHECK(!plain.serialPortLike(nullptr));
}

void listing()
{
    FakeJni jni; /* one fake at a time: each group has its own */
    currentGroup = "getPortNames";
    /* the device map's ports in the order of their numbers, not of their texts */
    const std::vector<std::string> expected = {
        "COM1",  "COM2",  "COM3",  "COM4",  "COM5",  "COM6",  "COM7",  "COM8",  "COM9",  "COM10",
        "COM11", "COM12", "COM13", "COM14", "COM15", "COM16", "COM17", "COM18", "COM19", "COM20"};
    jobjectArray names = native.getPortNames(jni.env(), nullptr);
    CHECK(names != nullptr);
    if (names != nullptr)
        CHECK(jni.strings(names) == expected);
    jni.failNewStringUTFAt = 20 + 2; /* the third name of the next list cannot be made */
    CHECK(native.getPortNames(jni.env(), nullptr) == nullptr);
}

struct RemoteCase {
    const char* port;
    int connection;
    const char* signature; /* null: not checked */
    int address, size;
    char identity;            /* command remotes: the identity letter in memory */
    bool sizeBlock;           /* the size block (0, 0, size big-endian) in the first 6 bytes */
    int writeAt, writeLength; /* a page-aligned write, read back */
};

/* One remote of each connection code: the packet layouts and address sizes,
 * the command remotes of each wake sequence. */
const RemoteCase remotes[] = {
    {"COM1", 0x001, "3WINE01", 0x1000, 4096, 0, false, 0x1100, 256},
    {"COM9", 0x101, "6SIGA4", 0x4000, 4096, 0, false, 0x4800, 2048},
    {"COM12", 0x300, nullptr, 0x2000, 8192, 0, true, 0x2800, 2048},
    {"COM11", 0x401, nullptr, 0x0800, 2048, 0, false, 0x0900, 128},
    {"COM3", 0x501, nullptr, 0x2000, 8192, 0, false, 0x2800, 2048},
    {"COM7", 2, nullptr, 0, 1024, 'S', false, 0x80, 128},
    {"COM2", 3, nullptr, 0, 2048, 'M', false, 0x200, 512},
    {"COM8", 4, nullptr, 0, 512, 'e', false, 0x40, 32},
    {"COM10", 5, nullptr, 0, 1024, 'e', false, 0x40, 32},
};

void openReadWrite()
{
    FakeJni jni; /* one fake at a time: each group has its own */
    for (const RemoteCase& r : remotes) {
        currentGroup = r.port;
        jstring used = native.openRemote(jni.env(), nullptr, jni.string(r.port));
        CHECK(used != nullptr && jni.text(used) == r.port);
        if (used == nullptr)
            continue;
        CHECK(native.getQX52InterfaceType(jni.env(), nullptr) == r.connection);
        CHECK(native.getRemoteEepromAddress(jni.env(), nullptr) == r.address);
        CHECK(native.getRemoteEepromSize(jni.env(), nullptr) == r.size);
        if (r.signature)
            CHECK_TEXT(plain.getRemoteSignature(), r.signature);

        std::vector<unsigned char> image = defaultImage(r.size, r.identity);
        if (r.sizeBlock) {
            const unsigned char block[6] = {0,
                                            0,
                                            0,
                                            0,
                                            static_cast<unsigned char>(r.size >> 8),
                                            static_cast<unsigned char>(r.size)};
            std::memcpy(image.data(), block, sizeof block);
        }
        jbyteArray whole = jni.byteArray(std::vector<unsigned char>(image.size()));
        CHECK(native.readRemote(jni.env(), nullptr, r.address, whole, r.size) == r.size);
        CHECK(jni.bytes(whole) == image);

        std::vector<unsigned char> data(static_cast<size_t>(r.writeLength));
        for (size_t k = 0; k < data.size(); ++k)
            data[k] = static_cast<unsigned char>(0xA5 ^ k);
        CHECK(native.writeRemote(jni.env(), nullptr, r.writeAt, jni.byteArray(data),
                                 r.writeLength) == r.writeLength);
        jbyteArray back = jni.byteArray(std::vector<unsigned char>(data.size()));
        CHECK(native.readRemote(jni.env(), nullptr, r.writeAt, back, r.writeLength) ==
              r.writeLength);
        CHECK(jni.bytes(back) == data);

        /* outside the memory: refused, nothing sent */
        CHECK(plain.readRemote(r.address + r.size, image.data(), 1) == -1);
        CHECK(native.closeRemote(jni.env(), nullptr) == 1);
        CHECK(plain.closeRemote() == 0);
    }
}

void scan()
{
    FakeJni jni; /* one fake at a time: each group has its own */
    currentGroup = "scan";
    /* nothing remembered yet: the first port of the map that answers, COM1,
     * which the next scan tries first */
    CHECK_TEXT(plain.openRemote(nullptr), "COM1");
    CHECK(plain.getQX52InterfaceType() == 0x001);
    CHECK(plain.closeRemote() == 1);
    CHECK(jni.text(native.openRemote(jni.env(), nullptr, nullptr)) == "COM1");
    CHECK(plain.closeRemote() == 1);
}

void faults()
{
    currentGroup = "faults";
    /* no port of that name */
    CHECK(plain.openRemote("COM21") == nullptr);
    /* a silent port: every probe and wake sequence, then nothing */
    CHECK(plain.openRemote("COM4") == nullptr);
    CHECK(plain.getQX52InterfaceType() == 0);
    CHECK(plain.closeRemote() == 0);
    /* RTS cannot be set: the probe fails at once and the port is closed */
    CHECK(plain.openRemote("COM5") == nullptr);
    CHECK(plain.closeRemote() == 0);
    /* the adapter vanishes in a transfer: the read fails, the close reports
     * the settings as not restored and lets the port go */
    CHECK_TEXT(plain.openRemote("COM6"), "COM6");
    std::vector<unsigned char> buffer(4096);
    CHECK(plain.readRemote(0x1000, buffer.data(), 4096) == -1);
    CHECK(plain.closeRemote() == 0);
    CHECK(plain.closeRemote() == 0);
    /* breaks cannot be sent: a command remote's wake sequence fails */
    CHECK(plain.openRemote("COM13") == nullptr);
    CHECK(plain.closeRemote() == 0);
    /* a remote that stopped reading: the first write finds no room, gives up
     * within its bound and the open fails */
    CHECK(plain.openRemote("COM14") == nullptr);
    CHECK(plain.closeRemote() == 0);
    /* every reply after discovery has a wrong check byte: reads fail, the
     * port stays usable and closes */
    CHECK_TEXT(plain.openRemote("COM15"), "COM15");
    CHECK(plain.readRemote(0x1000, buffer.data(), 256) == -1);
    CHECK(plain.readRemote(0x1000, buffer.data(), 1) == -1);
    CHECK(plain.closeRemote() == 1);
    /* a port that is open refuses a second open, named or scanned */
    CHECK_TEXT(plain.openRemote("COM1"), "COM1");
    CHECK(plain.openRemote("COM2") == nullptr);
    CHECK(plain.closeRemote() == 1);
}

/* Replies out of step with their requests, on lines whose fifth reply (the
 * first after the open's four) is late or whose fifth request is never
 * heard: the transfer that meets the fault fails, and the next one
 * resynchronises the line and gets its own bytes. */
void outOfStep()
{
    currentGroup = "out of step";
    const std::vector<unsigned char> image = defaultImage(4096, 0);
    std::vector<unsigned char> buffer(256);
    /* COM19: the reply to the first block of the read comes 500 ms late */
    CHECK_TEXT(plain.openRemote("COM19"), "COM19");
    CHECK(plain.readRemote(0x1000, buffer.data(), 128) == -1);
    CHECK(plain.readRemote(0x1100, buffer.data(), 256) == 256);
    CHECK(std::equal(buffer.begin(), buffer.end(), image.begin() + 0x100));
    CHECK(plain.readRemote(0x1000, buffer.data(), 256) == 256);
    CHECK(std::equal(buffer.begin(), buffer.end(), image.begin()));
    CHECK(plain.closeRemote() == 1);
    /* COM20: the remote never hears the first request of the write */
    std::vector<unsigned char> lost(128, 0x3C), data(128), back(128);
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = static_cast<unsigned char>(0x5A ^ k);
    CHECK_TEXT(plain.openRemote("COM20"), "COM20");
    CHECK(plain.writeRemote(0x1000, lost.data(), 128) == -1);
    CHECK(plain.writeRemote(0x1200, data.data(), 128) == 128);
    CHECK(plain.readRemote(0x1200, back.data(), 128) == 128);
    CHECK(back == data);
    CHECK(plain.readRemote(0x1000, back.data(), 128) == 128);
    CHECK(std::equal(back.begin(), back.end(), image.begin()));
    CHECK(plain.closeRemote() == 1);
}

/* Waits (5 s at most) for the line log at `logPath` to show the hang-up. */
bool hungUp(const std::string& logPath)
{
    for (int k = 0; k < 250; ++k) {
        if (fileText(logPath).find(" hangup\n") != std::string::npos)
            return true;
        ::Sleep(20);
    }
    return false;
}

double secondsSince(const LARGE_INTEGER& start)
{
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart - start.QuadPart) / frequency.QuadPart;
}

/* A call on the unplugged port: its failure value, and its end within 8 s
 * (a read's longest wait, 6 s, and the settling before a failure, 2 s; a
 * write's 2 s plus a millisecond per byte is shorter). */
#define DEAD_CALL(call, failure)                                                                   \
    do {                                                                                           \
        LARGE_INTEGER start;                                                                       \
        QueryPerformanceCounter(&start);                                                           \
        const bool failedAsDocumented = (call) == (failure);                                       \
        const double seconds = secondsSince(start);                                                \
        check(failedAsDocumented, #call " == " #failure, __LINE__);                                \
        check(seconds < 8.0, #call " took " + std::to_string(seconds) + " s", __LINE__);           \
        std::printf("  %s: %.3f s\n", #call, seconds);                                             \
    } while (0)

/* What the library prints while `call` runs: the DLL writes to the C
 * runtime's standard output, msvcrt's, which this program shares. */
template <typename Call>
std::string printedBy(Call call)
{
    const char* path = "Z:\\tmp\\qx5-printed.txt";
    std::fflush(stdout);
    const int saved = _dup(1);
    const int file = _open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (saved < 0 || file < 0 || _dup2(file, 1) != 0) {
        call();
        return "(standard output could not be captured)";
    }
    _close(file);
    call();
    std::fflush(stdout);
    _dup2(saved, 1);
    _close(saved);
    return fileText(path);
}

const char* const restoreMessage = "') restoring serial port settings!\n";

/* `who` let a dead port go as closeRemote does: it printed the restore
 * message, and the line's log shows the handle closed after `logBefore`. */
void expectLetGo(const char* who, const std::string& printed, const std::string& log,
                 size_t logBefore, int line)
{
    check(printed.find(restoreMessage) != std::string::npos,
          std::string(who) + " printed the restore message; it printed:\n" + printed, line);
    const std::string after = fileText(log).substr(logBefore);
    check(after.find(" close\n") != std::string::npos,
          std::string("the dead port's handle was closed by ") + who + "; the log after it:\n" +
              after,
          line);
}

/* The adapter unplugged while the host holds its port between calls (the
 * line hangs up once it has been quiet for a second after the open): calls on
 * the dead port fail, and the next openRemote lets the port go as
 * closeRemote would (its handle is closed: the line log shows it) before
 * it opens. COM16's adapter comes back as COM17, reached by name; COM18's
 * dead port meets a scan, which tries the dead name first and then finds
 * COM1. The logs are the lines' own (tests/cross/CMakeLists.txt). */
void unplugged()
{
    currentGroup = "unplugged";
    const std::string log16 = "Z:\\tmp\\qx5-com16.log", log18 = "Z:\\tmp\\qx5-com18.log";
    std::vector<unsigned char> buffer(512), page(512, 0x5A);

    CHECK_TEXT(plain.openRemote("COM16"), "COM16");
    CHECK(plain.readRemote(0x1000, buffer.data(), 16) == 16);
    CHECK(hungUp(log16));
    DEAD_CALL(plain.readRemote(0x1000, buffer.data(), 256), -1);
    DEAD_CALL(plain.writeRemote(0x1200, page.data(), 512), -1);
    DEAD_CALL(plain.readRemote(0x1000, buffer.data(), 1), -1);
    const size_t beforeOpen = fileText(log16).size();
    const char* reopened = nullptr;
    const std::string printed = printedBy([&] { reopened = plain.openRemote("COM17"); });
    CHECK_TEXT(reopened, "COM17");
    expectLetGo("the open", printed, log16, beforeOpen, __LINE__);
    CHECK(plain.getQX52InterfaceType() == 0x101);
    CHECK(plain.getRemoteEepromAddress() == 0x4000);
    CHECK(plain.readRemote(0x4000, buffer.data(), 512) == 512);
    CHECK(buffer == std::vector<unsigned char>(defaultImage(512, 0)));
    CHECK(plain.closeRemote() == 1);
    CHECK(plain.closeRemote() == 0);
    /* The unplugged adapter's name no longer opens a port. Windows has no
     * such device any more (ERROR_FILE_NOT_FOUND); wine, whose link to the
     * line now leads nowhere, still hands out a handle, on which every
     * communications call fails with ERROR_INVALID_FUNCTION, so the open
     * fails at reading the port's settings and holds nothing. */
    CHECK(plain.openRemote("COM16") == nullptr);
    CHECK(plain.closeRemote() == 0);

    CHECK_TEXT(plain.openRemote("COM18"), "COM18");
    CHECK(plain.getQX52InterfaceType() == 3);
    CHECK(hungUp(log18));
    DEAD_CALL(plain.getRemoteSignature(), nullptr);
    DEAD_CALL(plain.resetRemote(), 0);
    const size_t beforeScan = fileText(log18).size();
    const char* found = nullptr;
    const std::string printed18 = printedBy([&] { found = plain.openRemote(nullptr); });
    CHECK_TEXT(found, "COM1");
    expectLetGo("the scan", printed18, log18, beforeScan, __LINE__);
    CHECK(plain.getQX52InterfaceType() == 0x001);
    CHECK(plain.readRemote(0x1000, buffer.data(), 16) == 16);
    CHECK(plain.closeRemote() == 1);
    CHECK(plain.closeRemote() == 0);
}

/* A port someone else holds. Windows refuses a second open of a COM port
 * with ERROR_ACCESS_DENIED; wine lets it through (its server checks no
 * sharing on a device), so the system's two refusals are made here on
 * files, which the library opens by their full names as it opens a port:
 * one the test holds without sharing (ERROR_SHARING_VIOLATION, what wine's
 * server answers) and a folder (ERROR_ACCESS_DENIED). Either is a
 * port in use, errno EBUSY, unlike a port that does not exist (ENOENT). */
void heldPort()
{
    currentGroup = "held port";
    const char* sharedNot = "\\\\?\\Z:\\tmp\\held-port";
    HANDLE holder = CreateFileA(sharedNot, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(holder != INVALID_HANDLE_VALUE);
    /* a folder opened as a file: the system's ERROR_ACCESS_DENIED */
    const char* denied = "\\\\?\\Z:\\tmp";
    struct {
        const char* port;
        DWORD systemError;
        int error;
    } const cases[] = {
        {sharedNot, ERROR_SHARING_VIOLATION, EBUSY},
        {denied, ERROR_ACCESS_DENIED, EBUSY},
        {"COM21", ERROR_FILE_NOT_FOUND, ENOENT},
    };
    for (const auto& c : cases) {
        errno = 0;
        check(plain.openRemote(c.port) == nullptr, std::string("openRemote(") + c.port + ")",
              __LINE__);
        const DWORD systemError = GetLastError();
        const int error = errno;
        check(systemError == c.systemError && error == c.error,
              std::string(c.port) + ": system error " + std::to_string(systemError) + ", errno " +
                  std::to_string(error),
              __LINE__);
        CHECK(plain.closeRemote() == 0);
    }
    if (holder != INVALID_HANDLE_VALUE)
        CloseHandle(holder);

    /* the library's own handle on COM1 does not keep wine's second open
     * out, so only the library's open after the port is let go is checked */
    CHECK_TEXT(plain.openRemote("COM1"), "COM1");
    CHECK(plain.closeRemote() == 1);
}

/* FreeLibrary with a remote open: the remote is told to stop and the port's
 * handle is closed (its line log shows the stop request and the close after
 * the open), the port's settings are those it had before the open, and a
 * new load opens it again (wine would let a new open through a leaked
 * handle too: it does not keep a COM port to one handle). `logPath` is COM1's line log; the DLL must not be
 * loaded by anything else, or FreeLibrary would not unload it. */
void unloadWithRemoteOpen(const char* dllPath, const std::string& logPath)
{
    currentGroup = "unload";
    HANDLE port = CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(port != INVALID_HANDLE_VALUE);
    if (port == INVALID_HANDLE_VALUE)
        return;
    DCB before = {};
    before.DCBlength = sizeof before;
    CHECK(GetCommState(port, &before));
    before.BaudRate = CBR_19200;
    before.StopBits = ONESTOPBIT;
    CHECK(SetCommState(port, &before));
    CloseHandle(port);

    dll = LoadLibraryA(dllPath);
    CHECK(dll != nullptr);
    if (dll == nullptr)
        return;
    bind();
    CHECK_TEXT(plain.openRemote("COM1"), "COM1");
    unsigned char bytes[16];
    CHECK(plain.readRemote(0x1000, bytes, sizeof bytes) == sizeof bytes);
    const size_t logMark = fileText(logPath).size();
    CHECK(FreeLibrary(dll));
    CHECK(GetModuleHandleA(dllPath) == nullptr);
    dll = nullptr;

    const std::string after = fileText(logPath).substr(logMark);
    check(after.find("host 00 02 52 50") != std::string::npos,
          "the stop request was sent at unload; the log after the open:\n" + after, __LINE__);
    check(after.find(" close\n") != std::string::npos,
          "the port's handle was closed at unload; the log after the open:\n" + after, __LINE__);
    port = CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    CHECK(port != INVALID_HANDLE_VALUE);
    if (port != INVALID_HANDLE_VALUE) {
        DCB restored = {};
        restored.DCBlength = sizeof restored;
        CHECK(GetCommState(port, &restored));
        CHECK(restored.BaudRate == CBR_19200);
        CHECK(restored.StopBits == ONESTOPBIT);
        CloseHandle(port);
    }

    dll = LoadLibraryA(dllPath);
    CHECK(dll != nullptr);
    if (dll == nullptr)
        return;
    bind();
    CHECK_TEXT(plain.openRemote("COM1"), "COM1");
    CHECK(plain.readRemote(0x1000, bytes, sizeof bytes) == sizeof bytes);
    CHECK(plain.closeRemote() == 1);
}

/* FreeLibrary while another thread is inside a call: an open of the silent
 * COM4, which tries every probe and wake sequence and fails. The unload
 * waits in DllMain, under the loader lock, for that call to end and leave
 * the DLL (nothing the call does, nor its way out, takes the loader lock),
 * then finds nothing to close; the call returns its true result. */
struct SlowOpen {
    const char* (*openRemote)(const char*);
    volatile LONG calling;
    const char* result;
};

DWORD WINAPI slowOpen(LPVOID arg)
{
    SlowOpen& s = *static_cast<SlowOpen*>(arg);
    InterlockedExchange(&s.calling, 1);
    s.result = s.openRemote("COM4");
    return 0;
}

void unloadDuringACall(const char* dllPath)
{
    currentGroup = "unload during a call";
    dll = LoadLibraryA(dllPath);
    CHECK(dll != nullptr);
    if (dll == nullptr)
        return;
    bind();
    SlowOpen s = {plain.openRemote, 0, "not returned"};
    HANDLE caller = CreateThread(nullptr, 0, slowOpen, &s, 0, nullptr);
    CHECK(caller != nullptr);
    if (caller == nullptr)
        return;
    while (InterlockedCompareExchange(&s.calling, 1, 1) == 0)
        Sleep(1);
    Sleep(200);
    CHECK(FreeLibrary(dll));
    /* the call is over: its failed open has let COM4 go */
    HANDLE port = CreateFileA("\\\\.\\COM4", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    check(port != INVALID_HANDLE_VALUE, "COM4 still held when FreeLibrary returned", __LINE__);
    if (port != INVALID_HANDLE_VALUE)
        CloseHandle(port);
    CHECK(GetModuleHandleA(dllPath) == nullptr);
    dll = nullptr;
    CHECK(WaitForSingleObject(caller, 30000) == WAIT_OBJECT_0);
    CHECK(s.result == nullptr);
    CloseHandle(caller);
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    const char* path = argc > 1 ? argv[1] : "QX52Serial.dll";
    dll = LoadLibraryA(path);
    if (dll == nullptr) {
        std::printf("FAILED: cannot load %s (error %lu)\n", path, GetLastError());
        return 1;
    }
    bind();
    if (failed == 0) {
        contract();
        portNames();
        listing();
        scan();
        openReadWrite();
        faults();
        outOfStep();
        unplugged();
        heldPort();
        FreeLibrary(dll);
        if (argc > 2) {
            unloadWithRemoteOpen(path, std::string("Z:") + argv[2]);
            if (dll != nullptr)
                FreeLibrary(dll);
            unloadDuringACall(path);
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
