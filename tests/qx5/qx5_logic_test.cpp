/* The tool's arithmetic without the tool: the image codecs (Intel HEX and
 * S-record, written and read back, and texts written by hand), which pages a
 * write sends and in what order, and where a binary backup goes on a remote
 * whose information block reads erased. */
#include "commands/write_plan.h"
#include "image_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qx5;

namespace {

Segment segment(uint32_t address, size_t length, unsigned seed)
{
    Segment s;
    s.address = address;
    for (size_t k = 0; k < length; ++k)
        s.bytes.push_back(static_cast<uint8_t>(k * 13 + seed));
    return s;
}

bool sameImage(const Image& a, const Image& b)
{
    if (a.segments.size() != b.segments.size())
        return false;
    for (size_t k = 0; k < a.segments.size(); ++k)
        if (a.segments[k].address != b.segments[k].address ||
            a.segments[k].bytes != b.segments[k].bytes)
            return false;
    return true;
}

struct ImageCase {
    const char* name;
    Image image;
};

std::vector<ImageCase> imageCases()
{
    return {
        {"one_segment_at_zero", {{segment(0x0000, 300, 1)}}},
        {"odd_start_and_length", {{segment(0x1003, 37, 2)}}},
        {"holes", {{segment(0x0100, 16, 3), segment(0x0200, 1, 4), segment(0x0400, 64, 5)}}},
        /* past 64 KiB: extended addresses in HEX, wider records in S-records */
        {"across_64k", {{segment(0xFFF0, 64, 6)}}},
        {"above_16m", {{segment(0x01000000, 40, 7)}}},
    };
}

TEST(ImageCodecs, WhatIsWrittenReadsBackAsTheSameImage)
{
    for (const ImageCase& c : imageCases())
        for (Format f : {Format::IntelHex, Format::SRecord, Format::Binary}) {
            if (f == Format::Binary && c.image.hasHoles())
                continue;
            const std::string text = renderImage(c.image, f);
            Image back;
            std::string error;
            const uint32_t base = f == Format::Binary ? c.image.segments[0].address : 0;
            ASSERT_TRUE(parseImage(text, f, base, back, error))
                << c.name << " " << formatName(f) << ": " << error;
            EXPECT_TRUE(sameImage(back, c.image)) << c.name << " " << formatName(f);
        }
}

TEST(ImageCodecs, ReadsRecordsWrittenByOtherTools)
{
    struct {
        const char* name;
        Format format;
        const char* text;
        uint32_t address;
        std::vector<uint8_t> bytes;
    } const cases[] = {
        /* a data record, an extended linear address (0x0001xxxx), the end */
        {"hex_extended_linear",
         Format::IntelHex,
         ":0400100001020304E2\n:020000040001F9\n:02000000AABB99\n:00000001FF\n",
         0x10,
         {1, 2, 3, 4}},
        {"hex_crlf",
         Format::IntelHex,
         ":0300200011223377\r\n:00000001FF\r\n",
         0x20,
         {0x11, 0x22, 0x33}},
        {"srec_s1",
         Format::SRecord,
         "S0030000FC\nS1060100A1B2C3E2\nS9030000FC\n",
         0x0100,
         {0xA1, 0xB2, 0xC3}},
        {"srec_s2", Format::SRecord, "S206012345070881\nS804000000FB\n", 0x012345, {0x07, 0x08}},
    };
    for (const auto& c : cases) {
        Image image;
        std::string error;
        ASSERT_TRUE(parseImage(c.text, c.format, 0, image, error)) << c.name << ": " << error;
        ASSERT_FALSE(image.empty()) << c.name;
        EXPECT_EQ(image.segments[0].address, c.address) << c.name;
        EXPECT_EQ(image.segments[0].bytes, c.bytes) << c.name;
    }
    /* the HEX case's second record lands at 0x00010000 */
    Image image;
    std::string error;
    ASSERT_TRUE(parseImage(cases[0].text, Format::IntelHex, 0, image, error));
    ASSERT_EQ(image.segments.size(), 2u);
    EXPECT_EQ(image.segments[1].address, 0x10000u);
    EXPECT_EQ(image.segments[1].bytes, (std::vector<uint8_t>{0xAA, 0xBB}));
}

TEST(ImageCodecs, RefusesBadCheckBytesAndConflictingRecords)
{
    struct {
        const char* name;
        Format format;
        const char* text;
        const char* errorNames; /* what the error must name */
    } const cases[] = {
        {"hex_bad_check", Format::IntelHex, ":0300200011223378\n:00000001FF\n", "line 1"},
        {"hex_conflict", Format::IntelHex, ":0100200011CE\n:0100200022BD\n:00000001FF\n", "line 2"},
        {"srec_bad_check", Format::SRecord, "S1060100A1B2C3E3\n", "line 1"},
        {"hex_not_a_record", Format::IntelHex, ":0300200011223377\nhello\n", "line 2"},
    };
    for (const auto& c : cases) {
        Image image;
        std::string error;
        EXPECT_FALSE(parseImage(c.text, c.format, 0, image, error)) << c.name;
        EXPECT_NE(error.find(c.errorNames), std::string::npos) << c.name << ": " << error;
    }
    /* the same value twice is no conflict */
    Image image;
    std::string error;
    EXPECT_TRUE(parseImage(":0100200011CE\n:0100200011CE\n:00000001FF\n", Format::IntelHex, 0,
                           image, error))
        << error;
}

/* ---- write planning ---- */

TEST(WritePlanning, SendsOnlyTheUnitsThatDifferJoinedIntoRuns)
{
    const std::vector<uint8_t> now(8 * 128, 0xFF);
    std::vector<uint8_t> wanted = now;
    wanted[1 * 128 + 5] = 0; /* pages 1 and 2 together, then page 5 */
    wanted[2 * 128] = 0;
    wanted[5 * 128 + 127] = 0;
    const std::vector<qx5::Run> runs = runsToWrite(now, wanted, 0x1000, 128, false);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].address, 0x1000 + 128);
    EXPECT_EQ(runs[0].length, 2 * 128);
    EXPECT_EQ(runs[1].address, 0x1000 + 5 * 128);
    EXPECT_EQ(runs[1].length, 128);

    const std::vector<qx5::Run> all = runsToWrite(now, wanted, 0x1000, 128, true);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].length, 8 * 128);
    EXPECT_TRUE(runsToWrite(now, now, 0x1000, 128, false).empty());

    /* one-byte units (EEPROM): bytes a few apart share a run, far apart not */
    std::vector<uint8_t> bytes = now;
    bytes[10] = 1;
    bytes[14] = 2;
    bytes[200] = 3;
    const std::vector<qx5::Run> eeprom = runsToWrite(now, bytes, 0, 1, false);
    ASSERT_EQ(eeprom.size(), 2u);
    EXPECT_EQ(eeprom[0].address, 10);
    EXPECT_EQ(eeprom[0].length, 5);
    EXPECT_EQ(eeprom[1].address, 200);
    EXPECT_EQ(eeprom[1].length, 1);

    /* a last unit cut short by the end of the span */
    std::vector<uint8_t> shortNow(300, 0xFF), shortWanted(300, 0xFF);
    shortWanted[299] = 0;
    const std::vector<qx5::Run> tail = runsToWrite(shortNow, shortWanted, 0, 128, false);
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].address, 256);
    EXPECT_EQ(tail[0].length, 44);
}

TEST(WritePlanning, CutsRunsIntoCallsAndSendsTheDescribingPagesLast)
{
    /* pages of 512, calls of 128: the first page and the one at 0x1800
     * describe the remote */
    const std::vector<qx5::Run> runs = {{0x1000, 1024}, {0x1800, 512}, {0x2000, 256}};
    const std::vector<Chunk> chunks = writeOrder(runs, 128, 512, {0x1000, 0x1800});
    std::vector<int64_t> order;
    for (const Chunk& c : chunks) {
        EXPECT_EQ(c.length, 128);
        order.push_back(c.address);
    }
    const std::vector<int64_t> expected = {0x1200, 0x1280, 0x1300, 0x1380, 0x2000, 0x2080, 0x1000,
                                           0x1080, 0x1100, 0x1180, 0x1800, 0x1880, 0x1900, 0x1980};
    EXPECT_EQ(order, expected);
    /* a run shorter than a call, and no describing page */
    const std::vector<Chunk> one = writeOrder({{0x40, 20}}, 128, 1, {});
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].address, 0x40);
    EXPECT_EQ(one[0].length, 20);
}

/* ---- a binary backup on an erased remote ----
 * The blocks as the remotes lay them out: signature-first, 26 characters
 * and nine address-sized values (the fifth the first address, the sixth
 * the last); length-prefixed with 2-byte addresses, the block's length at
 * 2, the signature at 6, the first address at 50 and the size at 72, or
 * beside the size marker the first address at 47 and the size in the size
 * block (0, 0, size) at the memory's start. Connection 1: 2-byte
 * addresses, 257: 4-byte. */

void put(std::string& file, size_t at, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        file[at + static_cast<size_t>(i)] = static_cast<char>(value >> (8 * (width - 1 - i)));
}

/* A backup of `size` bytes of a signature-first remote whose memory starts
 * at `first`, its block at `blockAt` in the file. */
std::string signatureFirstBackup(uint64_t first, size_t size, size_t blockAt, int width)
{
    std::string file(size, '\xFF');
    const std::string text = width == 4 ? "6REMOTE" : "3REMOTE";
    file.replace(blockAt, text.size(), text);
    const size_t values = blockAt + 26;
    put(file, values + 4 * width, first, width);
    put(file, values + 5 * width, first + size - 1, width);
    return file;
}

TEST(BinaryOnErasedRemote, StartsWhereTheFilesOwnBlockSaysInThePageTheRemoteShows)
{
    /* the remote shows the erase page holding its block: 128 bytes at 0x1100 */
    const std::string backup = signatureFirstBackup(0x1000, 4096, 0x100, 2);
    EXPECT_EQ(binaryBaseOnErased(backup, 1, 0x1100, 128), 0x1000);
    /* the block the file gives would lie outside the page shown */
    EXPECT_EQ(binaryBaseOnErased(backup, 1, 0x1800, 128), std::nullopt);
    /* a file of another size than its block describes */
    EXPECT_EQ(binaryBaseOnErased(backup.substr(0, 2048), 1, 0x1100, 128), std::nullopt);
    /* 4-byte addresses */
    const std::string wide = signatureFirstBackup(0x10000, 8192, 0x800, 4);
    EXPECT_EQ(binaryBaseOnErased(wide, 257, 0x10800, 2048), 0x10000);
    EXPECT_EQ(binaryBaseOnErased(wide, 1, 0x10800, 2048), std::nullopt);
    /* two blocks in the page that disagree: no place is sure */
    std::string two = backup;
    const std::string other = signatureFirstBackup(0x1000 - 0x40, 4096, 0x140, 2);
    two.replace(0x140, 64, other, 0x140, 64);
    EXPECT_EQ(binaryBaseOnErased(two, 1, 0x1100, 128), std::nullopt);
}

TEST(BinaryOnErasedRemote, ReadsLengthPrefixedBlocksAndTheSizeBlock)
{
    const size_t size = 8192, blockAt = 0x200;
    std::string file(size, '\xFF');
    put(file, blockAt + 2, 96, 4);
    file.replace(blockAt + 6, 6, "ALPHA1");
    put(file, blockAt + 72, size, 4);
    put(file, blockAt + 50, 0x4000, 2);
    EXPECT_EQ(binaryBaseOnErased(file, 1, 0x4200, 512), 0x4000);

    /* the size marker: the first address beside it, the size in the size
     * block at the file's start */
    std::string marked = file;
    put(marked, blockAt + 72, 0xFFFFFFFF, 4);
    put(marked, blockAt + 47, 0x2000, 4);
    put(marked, 0, 0, 2);
    put(marked, 2, size, 4);
    EXPECT_EQ(binaryBaseOnErased(marked, 1, 0x2200, 512), 0x2000);
    put(marked, 2, size / 2, 4);
    EXPECT_EQ(binaryBaseOnErased(marked, 1, 0x2200, 512), std::nullopt);
}

} // namespace
