/* QX52Serial.dll on the in-process virtual line (simlib\QX52Serial.dll),
 * loaded as qx5.exe loads it for --simulate: QX5SIM_SERIAL set, then
 * LoadLibrary and the plain functions. Each configuration is a fresh load;
 * the image file keeps the memory from one load to the next. Nothing here
 * or in the DLL opens a port of the system.
 *   qx5_inproc_wintest <the DLL>    exit status 0 when every check passed */
#include "wintest_check.h"

#include <windows.h>

#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const char* dllPath = nullptr;

// The byte expected at an offset counted from the start of the remote's memory, not at an address.
// The cast keeps the low eight bits: offset 16 gives 603, which becomes 0x5B. The sequence repeats
// every 256 bytes, so any multiple of 256 gives 0x0B.
uint8_t patternByte(uint32_t offset)
{
    return static_cast<uint8_t>(offset * 37u + 11u);
}

// A null value and an empty one both pass "NAME=" to _putenv, which on Windows removes the
// variable instead of setting it to empty text.
void setVariable(const char* name, const char* value)
{
    const std::string setting = std::string(name) + "=" + (value ? value : "");
    _putenv(setting.c_str());
}

/* One load of the DLL under a configuration (null: none); unloaded at the end. */
struct Loaded {
    HMODULE module = nullptr;
    std::string error;
    // These stay null until looked up, which is what usable() tests, and they are valid only while
    // the module is loaded.
    const char* (*openRemote)(const char*) = nullptr;
    int (*closeRemote)() = nullptr;
    const char* (*getRemoteSignature)() = nullptr;
    int (*getRemoteEepromAddress)() = nullptr;
    int (*getRemoteEepromSize)() = nullptr;
    int (*readRemote)(int, unsigned char*, int) = nullptr;
    int (*writeRemote)(int, const unsigned char*, int) = nullptr;
    int (*getQX52InterfaceType)() = nullptr;
    bool (*serialPortLike)(const char*) = nullptr;

    // The variables are set before LoadLibrary because the configuration is taken during the load.
    // The error variable is removed first, so a reason left by an earlier load cannot be mistaken
    // for this one's.
    explicit Loaded(const char* configuration)
    {
        setVariable("QX5SIM_SERIAL", configuration);
        setVariable("QX5SIM_SERIAL_ERROR", nullptr);
        setVariable("QX5SIM_ERRORS_TAKEN", "1");
        module = LoadLibraryA(dllPath);
        CHECK(module != nullptr);
        // With every pointer still null and the error text empty, usable() is false and the
        // destructor has nothing to free.
        if (module == nullptr)
            return;
        const char* e = getenv("QX5SIM_SERIAL_ERROR");
        error = e ? e : "";
        openRemote = lookUp<decltype(openRemote)>(module, "openRemote");
        closeRemote = lookUp<decltype(closeRemote)>(module, "closeRemote");
        getRemoteSignature = lookUp<decltype(getRemoteSignature)>(module, "getRemoteSignature");
        getRemoteEepromAddress =
            lookUp<decltype(getRemoteEepromAddress)>(module, "getRemoteEepromAddress");
        getRemoteEepromSize = lookUp<decltype(getRemoteEepromSize)>(module, "getRemoteEepromSize");
        readRemote = lookUp<decltype(readRemote)>(module, "readRemote");
        writeRemote = lookUp<decltype(writeRemote)>(module, "writeRemote");
        getQX52InterfaceType =
            lookUp<decltype(getQX52InterfaceType)>(module, "getQX52InterfaceType");
        serialPortLike = lookUp<decltype(serialPortLike)>(module, "serialPortLike");
    }
    // Objects must not overlap in time: a second LoadLibrary of a loaded DLL only raises its
    // reference count, and the new configuration would not get a fresh load. The tests therefore
    // put each object in a scope of its own.
    ~Loaded()
    {
        if (module)
            FreeLibrary(module);
    }
    bool usable() const
    {
        return module && openRemote && closeRemote && getRemoteSignature &&
               getRemoteEepromAddress && getRemoteEepromSize && readRemote && writeRemote &&
               getQX52InterfaceType && serialPortLike;
    }
    // A short or failed read is recorded as a failed check, yet the vector keeps the full length
    // with zeros where nothing arrived, so callers may index it freely.
    std::vector<uint8_t> read(int at, int length)
    {
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        CHECK(readRemote(at, bytes.data(), length) == length);
        return bytes;
    }
};

struct RemoteCase {
    const char* name;
    const char* configuration;
    const char* openWith; /* null: the DLL's scan */
    // The exact text openRemote must return: the port as the caller spelled it, or the one the
    // scan found.
    const char* opened;
    int connection;
    const char* signature;
    // All three are in bytes; page is also the length of the single write the test makes.
    int start, size, page;
    bool commandSignature; /* the first 10 bytes hold the command remote's signature */
};

// The name doubles as the group name on the command line. In the scanned case COM1 never answers,
// so the scan must go on and report COM4.
const RemoteCase remoteCases[] = {
    {"packet by name", "COM3=packet", "COM3", "COM3", 0x001, "QX6 VIRTUAL REMOTE", 0, 0x8000, 512,
     false},
    {"packet 4-byte addresses, length-prefixed, scanned past a silent port",
     "COM1=silent;COM4=packet,adr=4,layout=length,sig=QX6ABC,start=0x10000,size=0x4000", nullptr,
     "COM4", 0x501, "QX6ABC", 0x10000, 0x4000, 512, false},
    {"command wake 2", "COM2=command,wake=2,id=M", "COM2", "COM2", 2, "VIRTUALM", 0, 8192, 512,
     true},
    {"command wake 3", "COM2=command,wake=3,id=S", "\\\\.\\com2", "\\\\.\\com2", 3, "VIRTUALS", 0,
     4096, 128, true},
    {"command wake 4", "COM2=command,wake=4,id=S", "COM2", "COM2", 4, "VIRTUALS", 0, 4096, 128,
     true},
    {"command wake 5", "COM2=command,wake=5,id=M,start=0x800", "COM2", "COM2", 5, "VIRTUALM", 0x800,
     8192, 512, true},
};

/* Opens, describes, reads a stretch, writes the second page and reads it back. */
void begin(const char* group)
{
    currentGroup = group;
    std::printf("== %s\n", group);
    // Flushed so that the group's name is already visible if the DLL crashes or hangs in it.
    std::fflush(stdout);
}

void remote(const RemoteCase& c)
{
    begin(c.name);
    Loaded lib(c.configuration);
    if (!lib.usable())
        return;
    CHECK_TEXT(lib.error.c_str(), "");
    CHECK_TEXT(lib.openRemote(c.openWith), c.opened);
    CHECK(lib.getQX52InterfaceType() == c.connection);
    CHECK_TEXT(lib.getRemoteSignature(), c.signature);
    CHECK(lib.getRemoteEepromAddress() == c.start);
    CHECK(lib.getRemoteEepromSize() == c.size);
    // A command remote's signature overwrites the start of the pattern, so the comparison begins
    // at 16. With start 0x800 the read is at 0x810, and its first byte must be patternByte(16).
    const int from = c.commandSignature ? 16 : 0;
    const std::vector<uint8_t> head = lib.read(c.start + from, 256);
    bool pattern = true;
    for (int k = 0; k < 256; ++k)
        pattern = pattern && head[k] == patternByte(from + k);
    CHECK(pattern);
    std::vector<uint8_t> page(static_cast<size_t>(c.page));
    for (size_t k = 0; k < page.size(); ++k)
        page[k] = static_cast<uint8_t>(0xA0 ^ k);
    // Writing the second page leaves the signature in the first one alone. For start 0x10000 and
    // page 512 it covers 0x10200 to 0x103FF.
    const int second = c.start + c.page;
    CHECK(lib.writeRemote(second, page.data(), c.page) == c.page);
    CHECK(lib.read(second, c.page) == page);
    // The byte just after the written page must still hold the pattern, which shows that the write
    // did not run over its end.
    CHECK(lib.read(second + c.page, 16)[0] == patternByte(2 * c.page));
    CHECK(lib.closeRemote() == 1);
}

void namesAndRefusals()
{
    begin("names and refusals");
    {
        Loaded lib("COM3=packet");
        if (!lib.usable())
            return;
        CHECK(lib.serialPortLike("COM3") && lib.serialPortLike("\\\\.\\COM12"));
        CHECK(!lib.serialPortLike("/dev/cu.usbserial-QX5") && !lib.serialPortLike("COMX"));
        // A named port missing from the configuration gives null, whereas a scan that finds
        // nothing, below, gives empty text.
        CHECK(lib.openRemote("COM4") == nullptr);
    }
    {
        Loaded none(nullptr);
        if (none.usable())
            CHECK_TEXT(none.openRemote(nullptr), "");
    }
    {
        // One bad entry refuses the whole text, so even the well-formed COM3 cannot be opened.
        Loaded refused("COM3=packet;COM4=modem");
        CHECK_TEXT(refused.error.c_str(), "'COM4=modem': unknown kind 'modem'");
        if (refused.usable())
            CHECK_TEXT(refused.openRemote("COM3"), nullptr);
    }
    /* the folder of a Windows path, where the image would be kept */
    Loaded noFolder("COM3=packet,image=C:\\qx5-nowhere\\remote.bin");
    CHECK_TEXT(noFolder.error.c_str(), "'COM3=packet,image=C:\\qx5-nowhere\\remote.bin': image "
                                       "C:\\qx5-nowhere\\remote.bin: no folder to keep it in "
                                       "(C:\\qx5-nowhere\\)");
}

// A file that cannot be opened gives an empty vector, which the callers' size checks then catch.
// Binary mode matters: text mode on Windows would alter line ends and stop at a 0x1A byte.
std::vector<uint8_t> fileBytes(const std::string& path)
{
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return bytes;
    unsigned char chunk[1024];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

void imageAcrossLoads()
{
    begin("image across loads");
    char folder[MAX_PATH];
    GetTempPathA(sizeof folder, folder);
    const std::string path = std::string(folder) + "qx5-inproc-remote.bin";
    // An image left by an interrupted run would otherwise supply the first load's memory.
    DeleteFileA(path.c_str());
    const std::string configuration = "COM3=command,wake=3,id=S,size=2048,image=" + path;
    const std::vector<uint8_t> page(128, 0x3C);
    {
        Loaded first(configuration.c_str());
        if (!first.usable())
            return;
        CHECK_TEXT(first.openRemote("COM3"), "COM3");
        CHECK(first.writeRemote(256, page.data(), 128) == 128);
        CHECK(first.closeRemote() == 1);
    }
    const std::vector<uint8_t> saved = fileBytes(path);
    CHECK(saved.size() == 2048);
    // The size is tested again because the iterators would run past the end of a shorter file.
    CHECK(saved.size() == 2048 &&
          std::vector<uint8_t>(saved.begin() + 256, saved.begin() + 384) == page);
    {
        Loaded second(configuration.c_str());
        if (second.usable()) {
            CHECK_TEXT(second.openRemote("COM3"), "COM3");
            CHECK(second.read(256, 128) == page);
            CHECK(second.closeRemote() == 1);
        }
    }
    {
        /* a write left pending at FreeLibrary still reaches the file */
        Loaded third(configuration.c_str());
        // There is deliberately no closeRemote here: the destructor's FreeLibrary is what has to
        // save the write.
        if (third.usable()) {
            const std::vector<uint8_t> other(128, 0x0F);
            CHECK_TEXT(third.openRemote("COM3"), "COM3");
            CHECK(third.writeRemote(512, other.data(), 128) == 128);
        }
    }
    const std::vector<uint8_t> after = fileBytes(path);
    // Offset 512 shows the third load's write, and 256 that the first load's page survived it.
    CHECK(after.size() == 2048 && after[512] == 0x0F && after[256] == 0x3C);
    DeleteFileA(path.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::printf("usage: qx5_inproc_wintest <simlib\\QX52Serial.dll> [group]\n");
        return 2;
    }
    dllPath = argv[1];
    const std::string only = argc > 2 ? argv[2] : "";
    // Commas around both texts make only whole names match: "names,image" selects "image", but
    // "name" selects nothing. An empty selection runs everything.
    auto chosen = [&](const char* group) {
        return only.empty() ||
               ("," + only + ",").find("," + std::string(group) + ",") != std::string::npos;
    };
    for (const RemoteCase& c : remoteCases)
        if (chosen(c.name))
            remote(c);
    if (chosen("names"))
        namesAndRefusals();
    if (chosen("image"))
        imageAcrossLoads();
    std::printf("%d passed, %d failed\n", passed, failed);
    // A selection that matches no group makes no checks, and that counts as failure too.
    return failed == 0 && passed > 0 ? 0 : 1;
}
