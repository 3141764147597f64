/* The serial library's build on the in-process virtual line
 * (simlib-inproc/libqx52serial.so), loaded as a program loads it: dlopen
 * with QX5SIM_SERIAL set, then its C functions and its JNI listing. Each
 * case is one configuration of the kind qx5 gives it: the port answers as
 * the remote of its configuration, over a line timed at 38400 8N2, and the
 * image file keeps the memory from one load to the next. */
#include "fake_jni.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

/* The memory of a virtual remote that no image fills: byte k of the memory. */
uint8_t patternByte(uint32_t offset)
{
    // The cast keeps the low 8 bits, so offset 0 gives 11 and offset 16 gives 603 - 512 = 91. 37
    // is odd, so 256 consecutive offsets give 256 different values and the sequence then starts
    // again.
    return static_cast<uint8_t>(offset * 37u + 11u);
}

/* One load of the library under a configuration; unloaded at the end. */
class Loaded {
  public:
    // The variables are set before dlopen because the configuration is taken during the load: the
    // reason for a refusal is read back before any library function is called. dlopen of a path
    // that is still loaded returns the copy already there without running its initialisers again,
    // so two objects with different configurations must not overlap.
    explicit Loaded(const char* configuration)
    {
        if (configuration)
            setenv("QX5SIM_SERIAL", configuration, 1);
        else
            unsetenv("QX5SIM_SERIAL");
        // Cleared so that a reason left by an earlier load in this process is not taken for this
        // one's.
        unsetenv("QX5SIM_SERIAL_ERROR");
        setenv("QX5SIM_ERRORS_TAKEN", "1", 1);
        // RTLD_LOCAL keeps the library's names out of the global scope, so they are reached
        // through dlsym on this handle.
        handle_ = dlopen(QX5_INPROC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr)
            ADD_FAILURE() << dlerror();
        const char* error = getenv("QX5SIM_SERIAL_ERROR");
        // Copied at once, since a later change to the environment may invalidate the pointer
        // getenv gave; no variable at all reads as the empty text.
        error_ = error ? error : "";
    }
    ~Loaded()
    {
        if (handle_)
            dlclose(handle_);
    }
    template <typename Fn>
    Fn fn(const char* name)
    {
        // Fn is not checked against the symbol, so each caller has to spell the function's exact
        // signature.
        void* f = handle_ ? dlsym(handle_, name) : nullptr;
        if (f == nullptr)
            ADD_FAILURE() << "no " << name;
        return reinterpret_cast<Fn>(f);
    }

    std::string open(const char* port)
    {
        const char* opened = fn<const char* (*)(const char*)>("openRemote")(port);
        // A null result becomes "<null>", which keeps a refused port apart from the empty text of
        // a scan that found nothing.
        return opened ? opened : "<null>";
    }
    int close()
    {
        return fn<int (*)()>("closeRemote")();
    }
    std::string signature()
    {
        const char* s = fn<const char* (*)()>("getRemoteSignature")();
        return s ? s : "<null>";
    }
    int address()
    {
        return fn<int (*)()>("getRemoteEepromAddress")();
    }
    int size()
    {
        return fn<int (*)()>("getRemoteEepromSize")();
    }
    int connection()
    {
        return fn<int (*)()>("getQX52InterfaceType")();
    }
    std::vector<uint8_t> read(int at, int length)
    {
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        const int got =
            fn<int (*)(int, unsigned char*, int)>("readRemote")(at, bytes.data(), length);
        // A short read is recorded as a failure and the full-length buffer is still returned,
        // zeros where nothing arrived, so callers may index up to the length they asked for.
        EXPECT_EQ(got, length) << "read at " << at;
        return bytes;
    }
    int write(int at, const std::vector<uint8_t>& bytes)
    {
        return fn<int (*)(int, const unsigned char*, int)>("writeRemote")(
            at, bytes.data(), static_cast<int>(bytes.size()));
    }
    std::vector<std::string> ports()
    {
        using List = jobjectArray (*)(JNIEnv*, jobject);
        jobjectArray names =
            fn<List>("Java_com_tessaline_qx5_io_QX52Serial_getPortNames")(jni_.env(), nullptr);
        // The null array gets a text of its own, so it cannot pass for the empty list some cases
        // expect.
        return names ? jni_.strings(names) : std::vector<std::string>{"<null array>"};
    }
    const std::string& error() const
    {
        return error_;
    }

  private:
    void* handle_ = nullptr;
    std::string error_;
    FakeJni jni_;
};

// One configuration and what the library must report for it. openWith and opened differ in the
// scanned case, where null goes in and the name of the port found comes out.
struct RemoteCase {
    const char* name;
    const char* configuration;
    const char* openWith; /* null: the library's scan */
    const char* opened;
    int connection;
    const char* signature;
    int start, size, page;
    bool commandSignature; /* the first 10 bytes hold the command remote's signature */
};

// GoogleTest finds this by argument-dependent lookup, so it stays in the struct's namespace;
// otherwise a case would be printed as raw bytes.
void PrintTo(const RemoteCase& c, std::ostream* os)
{
    *os << c.name;
}

class Remote : public testing::TestWithParam<RemoteCase> {};

/* Opens, describes, reads a stretch of the memory, writes its second page
 * with new bytes and reads them back, and closes. */
TEST_P(Remote, OpensReadsWritesAndVerifies)
{
    const RemoteCase& c = GetParam();
    Loaded lib(c.configuration);
    ASSERT_EQ(lib.error(), "");
    EXPECT_EQ(lib.open(c.openWith), c.opened);
    EXPECT_EQ(lib.connection(), c.connection);
    EXPECT_EQ(lib.signature(), c.signature);
    EXPECT_EQ(lib.address(), c.start);
    EXPECT_EQ(lib.size(), c.size);

    // The signature would break the comparison with the pattern in the first 10 bytes, so command
    // remotes are read from offset 16, where the first byte expected is 91.
    const int from = c.commandSignature ? 16 : 0;
    // The address includes the start of the memory, while the pattern counts from that start: with
    // start 0x800 the read begins at 0x810 and is compared from offset 16.
    const std::vector<uint8_t> head = lib.read(c.start + from, 256);
    for (int k = 0; k < 256; ++k)
        ASSERT_EQ(head[k], patternByte(from + k)) << "offset " << from + k;

    std::vector<uint8_t> page(static_cast<size_t>(c.page));
    // The new bytes run 0xA0, 0xA1, 0xA2 and so on; in a 512-byte page they repeat after 256, as
    // the cast drops the higher bits of k.
    for (size_t k = 0; k < page.size(); ++k)
        page[k] = static_cast<uint8_t>(0xA0 ^ k);
    const int second = c.start + c.page;
    EXPECT_EQ(lib.write(second, page), c.page);
    EXPECT_EQ(lib.read(second, c.page), page);
    // The first byte after the written page must still hold the pattern, which shows that the
    // write stopped at the page's end. For 512-byte pages that is offset 1024, value 11.
    EXPECT_EQ(lib.read(second + c.page, 16)[0], patternByte(2 * c.page)) << "the next page kept";
    EXPECT_EQ(lib.close(), 1);
}

// In the command rows the expected connection equals the wake option, and the id decides size and
// page: 8192 and 512 for M, 4096 and 128 for S. The names become part of the test names, so they
// keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Remote,
    testing::Values(RemoteCase{"packet_named", "/dev/ttyUSB0=packet", "/dev/ttyUSB0",
                               "/dev/ttyUSB0", 0x001, "QX6 VIRTUAL REMOTE", 0, 0x8000, 512, false},
                    RemoteCase{
                        "packet_a4_length_scanned_past_a_silent_port",
                        "/dev/ttyS0=silent;/dev/ttyUSB1=packet,adr=4,layout=length,sig=QX6ABC,"
                        "start=0x10000,size=0x4000",
                        nullptr, "/dev/ttyUSB1", 0x501, "QX6ABC", 0x10000, 0x4000, 512, false},
                    RemoteCase{"command_wake2_M", "/dev/ttyS1=command,wake=2,id=M", "/dev/ttyS1",
                               "/dev/ttyS1", 2, "VIRTUALM", 0, 8192, 512, true},
                    RemoteCase{"command_wake3_S", "/dev/ttyS1=command,wake=3,id=S", "/dev/ttyS1",
                               "/dev/ttyS1", 3, "VIRTUALS", 0, 4096, 128, true},
                    RemoteCase{"command_wake4_S", "/dev/ttyS1=command,wake=4,id=S", "/dev/ttyS1",
                               "/dev/ttyS1", 4, "VIRTUALS", 0, 4096, 128, true},
                    RemoteCase{"command_wake5_M", "/dev/ttyS1=command,wake=5,id=M,start=0x800",
                               "/dev/ttyS1", "/dev/ttyS1", 5, "VIRTUALM", 0x800, 8192, 512, true}),
    [](const testing::TestParamInfo<RemoteCase>& info) { return std::string(info.param.name); });

TEST(InprocLine, ListsTheConfiguredPortsInOrderOpensNoneThatCannotOpenAndNoneWithoutAConfiguration)
{
    {
        // The inner block unloads this copy before the load without a configuration below. The
        // busy port and the file are listed like the others; they fail at open.
        Loaded lib("/dev/ttyUSB3=packet;/dev/ttyS0=silent;/dev/cu.usbserial-QX5=command;"
                   "/dev/ttyS4=packet,busy=1;/dev/ttyS5=file");
        EXPECT_EQ(lib.ports(),
                  (std::vector<std::string>{"/dev/ttyUSB3", "/dev/ttyS0", "/dev/cu.usbserial-QX5",
                                            "/dev/ttyS4", "/dev/ttyS5"}));
        // Cleared so that a stale value cannot satisfy the check. The next open needs no clearing,
        // since a leftover ENOENT would not pass for EBUSY.
        errno = 0;
        EXPECT_EQ(lib.open("/dev/ttyUSB9"), "<null>") << "a name not configured";
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(lib.open("/dev/ttyS4"), "<null>") << "a port another program holds";
        EXPECT_EQ(errno, EBUSY);
        // The library reports this failure on standard output, so the capture has to surround the
        // call.
        testing::internal::CaptureStdout();
        EXPECT_EQ(lib.open("/dev/ttyS5"), "<null>") << "a name that is no terminal";
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Error ('Inappropriate ioctl for device') reading comm port '/dev/ttyS5' "
                  "attributes!\n");
    }
    Loaded none(nullptr);
    EXPECT_EQ(none.ports(), std::vector<std::string>{});
    // With nothing to scan the result is the empty text, not null.
    EXPECT_EQ(none.open(nullptr), "");
}

struct Refusal {
    const char* name;
    const char* configuration;
    const char* error;
};

void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << r.name;
}

class Refused : public testing::TestWithParam<Refusal> {};

/* A configuration it refuses leaves no ports at all, and its reason where
 * qx5 reads it. */
TEST_P(Refused, LeavesNoPortsAndSaysWhy)
{
    // A refused configuration does not make dlopen fail; the reason arrives through the
    // environment.
    Loaded lib(GetParam().configuration);
    EXPECT_EQ(lib.error(), GetParam().error);
    // The valid entries are dropped too: in "COM3=packet;COM4=modem" the faulty COM4 also takes
    // COM3 away.
    EXPECT_EQ(lib.ports(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, Refused,
    testing::Values(
        Refusal{"unknown_kind", "COM3=packet;COM4=modem", "'COM4=modem': unknown kind 'modem'"},
        Refusal{"no_value", "COM3", "'COM3': expected name=value"},
        Refusal{"bad_option", "COM3=command,wake=7", "'COM3=command,wake=7': bad option 'wake=7'"},
        Refusal{"fault_knob", "COM3=packet,corrupt=1",
                "'COM3=packet,corrupt=1': 'corrupt' is served only by the preloaded line (Linux)"},
        Refusal{"twice", "COM3=packet;COM3=silent", "'COM3=silent': COM3 is already virtual"},
        Refusal{"image_folder_missing", "COM3=packet,image=/nonexistent/remote.bin",
                "'COM3=packet,image=/nonexistent/remote.bin': image /nonexistent/remote.bin: no "
                "folder to keep it in (/nonexistent/)"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

class ImageFile : public testing::Test {
  protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the XXXXXX in place.
        char folder[] = "/tmp/qx5-inproc-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/remote.bin";
    }
    void TearDown() override
    {
        // The file goes first, as rmdir removes an empty folder and no other.
        std::remove(path_.c_str());
        rmdir(folder_.c_str());
    }
    std::vector<uint8_t> file() const
    {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::string folder_, path_;
};

/* The memory written in one load is there in the next, through the file,
 * and a file of another size than the memory is refused. */
TEST_F(ImageFile, KeepsTheMemoryFromOneLoadToTheNext)
{
    // size=2048 replaces the 4096 bytes an S remote has in the cases above, so the image must be
    // 2048 bytes long.
    const std::string configuration = "COM3=command,wake=3,id=S,size=2048,image=" + path_;
    const std::vector<uint8_t> page(128, 0x3C);
    {
        Loaded first(configuration.c_str());
        ASSERT_EQ(first.open("COM3"), "COM3");
        // Bytes 256 to 383, the third 128-byte page.
        ASSERT_EQ(first.write(256, page), 128);
        EXPECT_EQ(first.close(), 1);
    }
    const std::vector<uint8_t> saved = file();
    // Fatal, because the iterators below need the bytes to be there; a file that cannot be opened
    // reads as empty.
    ASSERT_EQ(saved.size(), 2048u);
    EXPECT_EQ(std::vector<uint8_t>(saved.begin() + 256, saved.begin() + 384), page);
    // Offset 400 lies 16 bytes past the written page and keeps the pattern: 400 * 37 + 11 = 14811,
    // low byte 219.
    EXPECT_EQ(saved[400], patternByte(400));
    {
        Loaded second(configuration.c_str());
        ASSERT_EQ(second.open("COM3"), "COM3");
        EXPECT_EQ(second.read(256, 128), page);
        EXPECT_EQ(second.close(), 1);
    }
    // The temporary text lives until the constructor returns, and setenv has copied it by then.
    Loaded smaller(("COM3=command,wake=3,id=S,size=1024,image=" + path_).c_str());
    EXPECT_EQ(smaller.error(), "'COM3=command,wake=3,id=S,size=1024,image=" + path_ + "': image " +
                                   path_ + " holds 2048 bytes, the memory 1024");
}

} // namespace
