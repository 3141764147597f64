/* Remote operations of the parallel library on the virtual port: scan
 * order, named ports, signature, settle-wrapped transfers, close, and the
 * refusals that must not touch a port. */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hexword.h"
#include "virtual_port.h"

namespace {

using Remote = VirtualPort;

// Only the base differs from a default Config, so a probe of any other base gets no answer.
vport::Config cableOn(uint16_t base)
{
    vport::Config c;
    c.base = base;
    return c;
}

TEST_F(Remote, ScanTriesTheStandardPortsInOrderAndNamesTheOneThatAnswered)
{
    // `touched` lists ports in the order they are first accessed. Each probe reaches base and base
    // + 1, so a cable at 0x278 gives 378, 379, 278, 279: the scan gives up on 0x378 before moving
    // on and stops at the first answer. 0x2BC is not one of the scanned bases, so that row runs
    // through all three and fails.
    struct Case {
        uint16_t cable;
        const char* found;
        std::vector<uint16_t> touched;
    };
    const Case cases[] = {
        {0x378, "378", {0x378, 0x379}},
        {0x278, "278", {0x378, 0x379, 0x278, 0x279}},
        {0x3BC, "3BC", {0x378, 0x379, 0x278, 0x279, 0x3BC, 0x3BD}},
        {0x2BC, nullptr, {0x378, 0x379, 0x278, 0x279, 0x3BC, 0x3BD}},
    };
    for (const Case& c : cases) {
        // A failed open leaves an earlier port's grant in place, so each row has to start closed.
        // Otherwise a grant from the row before could be mistaken for one kept by a failed probe.
        closeRemote();
        configure(cableOn(c.cable));
        const char* found = openRemote(nullptr);
        // EXPECT_STREQ takes two null pointers as equal, so the row where nothing answers needs no
        // separate check.
        EXPECT_STREQ(found, c.found) << std::hex << c.cable;
        EXPECT_EQ(vport::firstTouch(), c.touched) << std::hex << c.cable;
        if (c.found) {
            EXPECT_EQ(vport::dataRegister(), 7) << "interface left on";
            EXPECT_TRUE(vport::granted(c.cable));
            EXPECT_EQ(lp_baseport, c.cable);
        } else {
            EXPECT_FALSE(vport::anyGranted()) << "a failed probe kept its grant";
            // A failed scan does not restore the base: it stays at the last port tried.
            EXPECT_EQ(lp_baseport, 0x3BC);
        }
    }
}

TEST_F(Remote, NamedPortIsParsedAsHexAndTheLibrarysCopyOfTheNameIsReturned)
{
    struct Case {
        const char* name;
        uint16_t base;
    };
    // Leading blanks, an optional 0x, either letter case and trailing non-digits are all accepted:
    // "278zz" opens 0x278. A named base need not be one of the three scanned ones, as 0xABCD
    // shows. Nineteen characters is the longest name taken; the next test has the twenty-character
    // refusal.
    const Case cases[] = {
        {"0x378", 0x378}, {"378", 0x378},   {" 278", 0x278},
        {"3bc", 0x3BC},   {"278zz", 0x278}, {"0000000000000000378", 0x378}, /* 19 characters */
        {"ABCD", 0xABCD},
    };
    for (const Case& c : cases) {
        closeRemote();
        configure(cableOn(c.base));
        char caller[32];
        std::strcpy(caller, c.name);
        const char* inUse = openRemote(caller);
        ASSERT_NE(inUse, nullptr) << c.name;
        EXPECT_NE(inUse, caller);
        // Overwriting the caller's array shows that the returned text does not live there; had the
        // library kept the caller's pointer, the comparison below would meet x's.
        std::memset(caller, 'x', sizeof caller - 1);
        EXPECT_STREQ(inUse, c.name);
        EXPECT_EQ(lp_baseport, c.base) << c.name;
    }
}

TEST_F(Remote, NameWithoutAUsableBaseAddressIsRefusedWithoutTouchingAnyPort)
{
    const std::string tooLong(20, '3');
    // Each name fails for its own reason: no digits, a value of zero, FFFF whose base + 1 no
    // longer fits 16 bits, values above 16 bits, a negative value, and 18 digits that overflow
    // even 64 bits though the length is allowed. The two twenty-character names fail on length,
    // and the first of them would otherwise mean 0x378.
    const char* names[] = {"",
                           "zz",
                           "0",
                           "0x",
                           "FFFF",
                           "10000",
                           "-378",
                           "123456789ABCDEF012",
                           "00000000000000000378",
                           tooLong.c_str()};
    // A marker value: a refused name must leave the base as it was, whereas a name that parses
    // moves the base even if its probe then fails.
    lp_baseport = 0x278;
    for (const char* name : names) {
        EXPECT_EQ(openRemote(name), nullptr) << name;
        EXPECT_EQ(vport::accesses(), 0u) << name;
        EXPECT_FALSE(vport::anyGranted()) << name;
        EXPECT_EQ(lp_baseport, 0x278) << name;
    }
}

TEST_F(Remote, NamedPortWithoutRemoteFailsAndReleasesItsGrant)
{
    // The cable sits on a standard port, yet naming another one must not fall back to a scan; only
    // 0x278 and 0x279 may be touched.
    configure(cableOn(0x378));
    EXPECT_EQ(openRemote("278"), nullptr);
    EXPECT_EQ(vport::firstTouch(), (std::vector<uint16_t>{0x278, 0x279}));
    EXPECT_FALSE(vport::anyGranted());
    EXPECT_EQ(lp_baseport, 0x278);
}

TEST_F(Remote, WhenTheGrantIsRefusedNoPortIsTouched)
{
    vport::Config config;
    config.grantRefused = true;
    configure(config);
    EXPECT_EQ(openRemote(nullptr), nullptr);
    EXPECT_EQ(openRemote("378"), nullptr);
    EXPECT_EQ(vport::accesses(), 0u);
    EXPECT_FALSE(vport::anyGranted());
    EXPECT_EQ(readRemote(0, vport::memory(), 1), -5);
    EXPECT_EQ(vport::accesses(), 0u);
}

TEST_F(Remote, SignatureIsTheEightBytesFromAddressTwoUnfiltered)
{
    // Values above 0x7F are included to show that nothing is masked or replaced, and no byte is
    // zero, so strlen sees all eight.
    const unsigned char bytes[8] = {'R', 'C', 0xC9, 0x80, 'x', 0xFF, '7', '1'};
    vport::load(2, bytes, 8);
    ASSERT_STREQ(openRemote(nullptr), "378");
    const char* sig = getRemoteSignature();
    ASSERT_NE(sig, nullptr);
    EXPECT_EQ(std::strlen(sig), 8u);
    unsigned char read[8];
    EXPECT_EQ(readRemote(2, read, 8), 8);
    EXPECT_EQ(std::memcmp(sig, read, 8), 0);
    EXPECT_EQ(std::memcmp(sig, bytes, 8), 0);

    // The signature starts at address 2, so cell 5 is its fourth character and three remain before
    // the terminator.
    vport::memory()[5] = 0; /* a zero byte shortens the text */
    EXPECT_EQ(std::strlen(getRemoteSignature()), 3u);

    // With the memory gone the result must be null, not the text left from the earlier successful
    // read.
    vport::config().eeprom = false;
    EXPECT_EQ(getRemoteSignature(), nullptr);
}

TEST_F(Remote, EveryTransferEnablesSettlesAndDisablesAlsoWhenItFails)
{
    ASSERT_STREQ(openRemote("378"), "378");
    const unsigned char data[2] = {0xAB, 0xCD};
    unsigned char buffer[2] = {};
    struct Case {
        const char* what;
        int (*run)(const unsigned char*, unsigned char*);
        int result;
        const char* wire;
        bool nackWord;
    };
    // In the wire text, S and P are start and stop, > and < are bytes sent and received, and + or
    // - tells whether the byte was acknowledged. The write goes out as two transfers, AB at 1F and
    // CD at 20, each followed by an A0 poll for completion. The read restarts with A1 and leaves
    // its last byte unacknowledged. When the address byte 1F is refused, the transfer goes
    // straight to D. Row order matters: the read expects what the write stored.
    const Case cases[] = {
        {"write", [](const unsigned char* d, unsigned char*) { return writeRemote(0x1F, d, 2); }, 2,
         "E W10 S >A0+ >1F+ >AB+ P S >A0+ P S >A0+ >20+ >CD+ P S >A0+ P D", false},
        {"read", [](const unsigned char*, unsigned char* b) { return readRemote(0x1F, b, 2); }, 2,
         "E W10 S >A0+ >1F+ S >A1+ <AB+ <CD- P D", false},
        {"read of nothing",
         [](const unsigned char*, unsigned char* b) { return readRemote(0x1F, b, 0); }, 0,
         "E W10 D", false},
        {"failed read",
         [](const unsigned char*, unsigned char* b) { return readRemote(0x1F, b, 2); }, -5,
         "E W10 S >A0+ >1F- D", true},
        {"failed write",
         [](const unsigned char* d, unsigned char*) { return writeRemote(0x1F, d, 2); }, -5,
         "E W10 S >A0+ >1F- D", true},
    };
    for (const Case& c : cases) {
        vport::config().nackWordAddress = c.nackWord;
        startAfresh();
        EXPECT_EQ(c.run(data, buffer), c.result) << c.what;
        EXPECT_EQ(vport::wire(), c.wire) << c.what;
        EXPECT_EQ(vport::dataRegister(), 7) << c.what;
    }
    // These bytes come from the second row; the empty and failed reads after it must have left the
    // buffer alone.
    EXPECT_EQ(buffer[0], 0xAB);
    EXPECT_EQ(buffer[1], 0xCD);
}

TEST_F(Remote, WholeMemoryRoundTripsAndAddressesBeyondElevenBitsWrap)
{
    vport::Config config;
    config.busyPolls = 3;
    configure(config);
    ASSERT_STREQ(openRemote(nullptr), "378");
    std::vector<unsigned char> image(2048), back(2048);
    // i * 7 alone repeats every 256 bytes, so the block number is added: cells 0, 256 and 512 hold
    // 0, 1 and 2. A transfer that lost the upper address bits would therefore not compare equal.
    for (int i = 0; i < 2048; ++i)
        image[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
    EXPECT_EQ(writeRemote(0, image.data(), 2048), 2048);
    EXPECT_EQ(cells(0, 2048), std::vector<uint8_t>(image.begin(), image.end()));
    // 0x800 is 2048, the first address past eleven bits, and wraps to 0, so this reads back the
    // image just written there.
    EXPECT_EQ(readRemote(0x800, back.data(), 2048), 2048);
    EXPECT_EQ(back, image);
}

TEST_F(Remote, WithNoPortOpenTransfersAndSignatureAreRefusedWithoutAPortAccess)
{
    unsigned char buffer[4] = {};
    auto refused = [&](const char* when) {
        vport::clearCounters();
        EXPECT_EQ(readRemote(0, buffer, 4), -5) << when;
        EXPECT_EQ(writeRemote(0, buffer, 4), -5) << when;
        EXPECT_EQ(getRemoteSignature(), nullptr) << when;
        EXPECT_EQ(closeRemote(), 1) << when;
        EXPECT_EQ(vport::accesses(), 0u) << when;
    };
    refused("before any open");
    /* the texts these calls always trace, with the refusal's result */
    vport::trace().clear();
    EXPECT_EQ(readRemote(0x3A5, buffer, 3), -5);
    EXPECT_EQ(getRemoteSignature(), nullptr);
    EXPECT_EQ(writeRemote(0, buffer, 4), -5);
    // FFFB is -5 in 16 bits. The signature goes through the same read path with address 2 and
    // length 8, hence the second group, while the refused write adds no text.
    const std::vector<std::string> traced = {
        "Reading remote, address and length:", "03A5", "0003",
        "Number of chars returned:",           "FFFB", "Attempting to read remote signature",
        "Reading remote, address and length:", "0002", "0008",
        "Number of chars returned:",           "FFFB"};
    EXPECT_EQ(vport::trace(), traced);
    EXPECT_EQ(vport::accesses(), 0u);
    ASSERT_STREQ(openRemote("378"), "378");
    EXPECT_EQ(closeRemote(), 1);
    EXPECT_FALSE(vport::anyGranted());
    refused("after close");
    vport::config().cable = false;
    EXPECT_EQ(openRemote(nullptr), nullptr);
    refused("after a failed open");
}

TEST_F(Remote, NullBufferWithAPositiveLengthIsRefusedWithoutAPortAccess)
{
    ASSERT_STREQ(openRemote("378"), "378");
    struct Case {
        const char* what;
        int (*run)();
        int result;
    };
    // A length of zero or less is returned unchanged, and the null pointer does not matter then.
    const Case cases[] = {
        {"read", [] { return readRemote(0x10, nullptr, 4); }, -5},
        {"write", [] { return writeRemote(0x10, nullptr, 4); }, -5},
        {"read of nothing", [] { return readRemote(0x10, nullptr, 0); }, 0},
        {"write of nothing", [] { return writeRemote(0x10, nullptr, -1); }, -1},
    };
    for (const Case& c : cases) {
        startAfresh();
        EXPECT_EQ(c.run(), c.result) << c.what;
        // Only refusals are held to zero accesses, because an empty read still switches the
        // interface on and off.
        if (c.result == -5) {
            EXPECT_EQ(vport::accesses(), 0u) << c.what;
        }
        EXPECT_EQ(vport::memory()[0x10], 0xFF) << c.what;
    }
}

TEST_F(Remote, OpenGivenTheNameItReturnedOpensThatPortAgain)
{
    configure(cableOn(0x278));
    const char* inUse = openRemote("00278");
    ASSERT_STREQ(inUse, "00278");
    /* the very buffer, and a tail of it */
    EXPECT_EQ(openRemote(inUse), inUse);
    EXPECT_STREQ(inUse, "00278");
    // Here source and destination overlap inside the library's own buffer: "0278" has to move down
    // one place to its start, so the name must be copied in a way that tolerates overlap.
    EXPECT_EQ(openRemote(inUse + 1), inUse);
    EXPECT_STREQ(inUse, "0278");
    EXPECT_EQ(lp_baseport, 0x278);
}

TEST_F(Remote, FailedSecondOpenKeepsTheFirstGrantButRefusesTransfersOnTheNewPort)
{
    ASSERT_STREQ(openRemote("378"), "378");
    EXPECT_EQ(openRemote("278"), nullptr);
    EXPECT_TRUE(vport::granted(0x378));
    unsigned char buffer[1];
    vport::clearCounters();
    // Holding a grant for 0x378 is not enough: the last open failed, so transfers are refused
    // until an open succeeds.
    EXPECT_EQ(readRemote(0, buffer, 1), -5);
    EXPECT_EQ(vport::accesses(), 0u);
}

/* A second open whose grant the system refuses: the earlier port stays
 * granted, but lp_baseport names the refused one now, so nothing may touch it. */
TEST_F(Remote, SecondOpenWhoseGrantIsRefusedLeavesNoTransferToTheRefusedPort)
{
    ASSERT_STREQ(openRemote("378"), "378");
    // Set after the first open, so that only the second request for a grant is turned down.
    vport::config().grantRefused = true;
    EXPECT_EQ(openRemote("278"), nullptr);
    EXPECT_EQ(lp_baseport, 0x278);
    EXPECT_TRUE(vport::granted(0x378));
    unsigned char buffer[4] = {};
    vport::clearCounters();
    EXPECT_EQ(readRemote(0, buffer, 4), -5);
    EXPECT_EQ(writeRemote(0, buffer, 4), -5);
    EXPECT_EQ(getRemoteSignature(), nullptr);
    EXPECT_EQ(vport::accesses(), 0u);
}

/* A host that reads the signature on one thread while two others transfer:
 * each call runs whole, so every result is complete and correct. */
TEST_F(Remote, CallsFromThreeThreadsAtOnceEachRunWhole)
{
    const char sig[] = "THREADS1";
    vport::load(2, sig, 8);
    ASSERT_STREQ(openRemote("378"), "378");
    // A start gate: each thread counts itself in and spins until all three have arrived, so the
    // calls really overlap. The 3 must match the number of threads calling together(), or the test
    // hangs.
    std::atomic<int> ready{0};
    auto together = [&] {
        ++ready;
        while (ready.load() < 3) {}
    };
    auto roundTrips = [&](int address, unsigned char seed, int& good) {
        std::vector<unsigned char> image(0x300), back(0x300);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<unsigned char>(seed + i * 13);
        together();
        for (int round = 0; round < 3; ++round) {
            // Cleared each round so that a read which delivered nothing cannot pass on the
            // previous round's data.
            std::fill(back.begin(), back.end(), 0);
            good += writeRemote(address, image.data(), 0x300) == 0x300 &&
                    readRemote(address, back.data(), 0x300) == 0x300 && back == image;
        }
    };
    int goodA = 0, goodB = 0, signatures = 0;
    // The ranges 0x100-0x3FF and 0x500-0x7FF overlap neither each other nor the signature at 2-9,
    // so each thread's result is fixed however the calls interleave. Each counter has a single
    // writer and is read only after join, so plain ints are enough.
    std::thread a(roundTrips, 0x100, 0x11, std::ref(goodA));
    std::thread b(roundTrips, 0x500, 0x77, std::ref(goodB));
    std::thread c([&] {
        together();
        for (int i = 0; i < 20; ++i) {
            const char* read = getRemoteSignature();
            signatures += read != nullptr && std::string(read) == sig;
        }
    });
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(goodA, 3);
    EXPECT_EQ(goodB, 3);
    EXPECT_EQ(signatures, 20);
    EXPECT_EQ(vport::dataRegister(), 7) << "interface left on";
}

TEST_F(Remote, NameVersionAndFixedGeometry)
{
    EXPECT_STREQ(getInterfaceName(), "QX5 Parallel");
    EXPECT_STREQ(getInterfaceVersion(), "0.02");
    // The first pass runs before any open and the second after one; the geometry must not depend
    // on it.
    for (int open = 0; open < 2; ++open) {
        EXPECT_EQ(getRemoteEepromAddress(), 0);
        EXPECT_EQ(getRemoteEepromSize(), 0);
        openRemote(nullptr);
    }
}

TEST_F(Remote, TraceOfAScanAndOfAFailedReadInOrder)
{
    const char sig[] = "SIG-0042";
    vport::load(2, sig, 8);
    // Opening reads the signature itself, which is why a complete read trace is nested before the
    // success text.
    ASSERT_STREQ(openRemote(nullptr), "378");
    /* the back end's driver texts come between "0378" and "RemoteIf_check returns:" */
    const std::vector<std::string> scan = {"Attempting to open remote on parallel port",
                                           "Scanning port:",
                                           "0378",
                                           "RemoteIf_check returns:",
                                           "0000",
                                           "Attempting to read remote signature",
                                           "Reading remote, address and length:",
                                           "0002",
                                           "0008",
                                           "Number of chars returned:",
                                           "0008",
                                           "Signature is:",
                                           "SIG-0042",
                                           "Port opened successfully"};
    EXPECT_EQ(vport::trace(), scan);

    vport::trace().clear();
    vport::config().eeprom = false;
    unsigned char buffer[3];
    EXPECT_EQ(readRemote(0x3A5, buffer, 3), -5);
    const std::vector<std::string> read = {"Reading remote, address and length:", "03A5", "0003",
                                           "Number of chars returned:", "FFFB"};
    EXPECT_EQ(vport::trace(), read);

    /* a named port is traced before it is looked at, a long name cut to 19 */
    struct Named {
        const char* name;
        const char* shown;
    };
    for (const Named& n : {Named{"0x378", "0x378"}, Named{"zz", "zz"},
                           Named{"00000000000000000000378", "0000000000000000000"}}) {
        vport::trace().clear();
        openRemote(n.name);
        // Fatal on purpose: the slice below would run past the end of a shorter trace.
        ASSERT_GE(vport::trace().size(), 3u) << n.name;
        EXPECT_EQ(std::vector<std::string>(vport::trace().begin(), vport::trace().begin() + 3),
                  (std::vector<std::string>{"Attempting to open remote on parallel port",
                                            "Specified port:", n.shown}));
    }

    struct Case {
        int value;
        const char* text;
    };
    // Four upper-case digits of the low 16 bits: small values are padded, -5 becomes FFFB and
    // 0x12345 loses its top digit.
    for (const Case& c :
         {Case{0x378, "0378"}, Case{8, "0008"}, Case{-5, "FFFB"}, Case{0x12345, "2345"}})
        EXPECT_STREQ(hexWord(c.value), c.text);
}

/* A host that opens again and again and never clears the trace, as the
 * simulator build's host does: the trace keeps its newest texts in order
 * and stays within its bound. */
TEST_F(Remote, TheTraceOfALongRunningHostStaysBounded)
{
    vport::trace().clear();
    size_t largest = 0;
    std::string last;
    // Each refused open adds three texts, so 40000 of them produce 120000, far beyond the bound.
    for (int i = 0; i < 40000; ++i) {
        last = "g" + std::to_string(i); /* no hex digit: refused before any probe */
        EXPECT_EQ(openRemote(last.c_str()), nullptr);
        largest = std::max(largest, vport::trace().size());
    }
    EXPECT_LE(largest, 16384u);
    const std::vector<std::string>& trace = vport::trace();
    // Trimming may not empty the trace: at least half the bound must remain.
    ASSERT_GE(trace.size(), 8192u);
    EXPECT_EQ(trace.back(), last);
    // With three texts per open, the previous name stands three places before the last one, which
    // shows that trimming left no gap at the end.
    EXPECT_EQ(trace[trace.size() - 4], "g39998");
    EXPECT_EQ(trace[trace.size() - 2], "Specified port:");
}

} // namespace
