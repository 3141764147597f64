// The pieces every command uses.
#include "common.h"

#include <algorithm>
#include <cstdio>

#include "progress.h"

namespace qx5 {

// Shared helpers for output, image files and the remote's memory. An image passes through them in
// order: readInput checks the format and takes the contents, parseInput places the data once the
// remote's start is known, and requireInside compares it with the memory. readSpan goes the other
// way and returns the complete span or nothing. Trouble leaves as a Failure carrying the exit
// code, so callers need not test results.
void emit(const std::string& text)
{
    std::fputs(text.c_str(), out());
    std::fflush(out());
}

void emitJson(const json& j)
{
    // The replace handler turns bytes that are not valid UTF-8 into the replacement character;
    // with the default handler dump would throw on them.
    emit(j.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

std::string range(uint64_t from, uint64_t to) // to: one past the end
{
    // An empty range shows its own address twice. Subtracting 1 there would give an end below the
    // start, or wrap around at 0.
    return hex(from) + "-" + hex(to == from ? to : to - 1);
}

Format chooseFormat(const Options& options)
{
    // A given --format wins over the file name, and an unknown one is an error, never a fall back
    // to the name.
    if (!options.format.empty()) {
        if (auto f = formatFromName(options.format))
            return *f;
        throw Failure(EXIT_USAGE, "unknown format '" + options.format + "' (bin, hex or srec)");
    }
    if (auto f = formatFromFileName(options.file))
        return *f;
    throw Failure(EXIT_USAGE, "cannot tell the format of " + options.file +
                                  " from its name: use .bin, .hex or .srec, or --format");
}

std::string readInput(const Options& options)
{
    // Called only for its throw: an unusable format fails before the file is touched.
    chooseFormat(options);
    std::string contents, error;
    if (!readWholeFile(options.file, contents, error))
        throw Failure(EXIT_FILE, error);
    return contents;
}

// A binary file goes at `base`.
Image parseInputAt(const Options& options, const std::string& contents, int64_t base)
{
    Image image;
    std::string error;
    if (!parseImage(contents, chooseFormat(options), static_cast<uint32_t>(base), image, error))
        throw Failure(EXIT_FILE, options.file + ": " + error);
    if (image.empty())
        throw Failure(EXIT_FILE, options.file + " holds no data");
    return image;
}

Image parseInput(const Options& options, const std::string& contents, const Remote& remote)
{
    return parseInputAt(options, contents, options.address.value_or(remote.start));
}

// A packet remote whose information block reads erased (all 0xFF) describes
// itself with a signature of DEL characters (and as 1 byte at 0xFFFF).
bool describesItselfErased(const Remote& remote)
{
    // The empty test is needed because find_first_not_of also returns npos for an empty signature,
    // which would then count as erased.
    return remote.api.cable == Cable::Serial && isPacketConnection(remote.connection) &&
           !remote.rawSignature.empty() &&
           remote.rawSignature.find_first_not_of('\x7F') == std::string::npos;
}

// What such a remote shows as its memory: the erase page that holds the block.
std::string erasedText(const Remote& remote)
{
    return "its information block reads erased (all 0xFF), so it shows only " +
           range(remote.start, remote.start + remote.size) + ", the erase page that holds it";
}

void requireInside(const Remote& remote, const Image& image, const std::string& file)
{
    // Comes before the range test, which would otherwise blame the file for lying outside the one
    // page such a remote shows.
    if (describesItselfErased(remote))
        throw Failure(EXIT_TRANSFER, "the remote on " + remote.port +
                                         " describes itself erased: " + erasedText(remote) +
                                         "; `qx5 write BACKUP` puts it back; nothing was sent");
    const uint64_t end = remote.start + remote.size;
    // highest() is one past the last byte, so an image may end exactly at `end`: with start 0 and
    // size 0x800, 0x800 passes and 0x801 is refused.
    if (image.lowest() < static_cast<uint64_t>(remote.start) || image.highest() > end)
        throw Failure(EXIT_FILE, file + " holds " + range(image.lowest(), image.highest()) +
                                     ", outside the memory " + range(remote.start, end) +
                                     "; nothing was sent");
}

// Reads [address, address + length) in the remote's chunks, with progress.
std::vector<uint8_t> readSpan(Remote& remote, int64_t address, int64_t length, const char* stage,
                              const Options& options)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    Progress bar(stage, static_cast<uint64_t>(length), Progress::wanted(options.quiet));
    for (int64_t done = 0; done < length;) {
        if (interrupted()) {
            bar.finish();
            throw Failure(EXIT_TRANSFER, std::string(stage) + " interrupted at " +
                                             hex(address + done) + " on " + remote.port);
        }
        // The last chunk may be shorter: 300 bytes in chunks of 128 go as 128, 128 and 44.
        int chunk = static_cast<int>(std::min<int64_t>(remote.readChunk, length - done));
        int got = -1;
        // A short read counts as failed too; the next attempt reads the whole chunk again to the
        // same place in the buffer.
        for (int attempt = 1; attempt <= TRANSFER_ATTEMPTS && got != chunk; ++attempt) {
            // Leaves got different from chunk, so an interrupt between attempts ends in the
            // failure below.
            if (attempt > 1 && interruptedAgain())
                break;
            got =
                remote.api.readRemote(static_cast<int>(address + done), bytes.data() + done, chunk);
            takeLibraryLines(options);
        }
        if (got != chunk) {
            bar.finish();
            throw Failure(EXIT_TRANSFER, std::string(stage) + " failed at " + hex(address + done) +
                                             " on " + remote.port);
        }
        done += chunk;
        bar.update(static_cast<uint64_t>(done));
    }
    return bytes;
}

json remoteJson(const Remote& remote)
{
    json j;
    j["cable"] = cableName(remote.api.cable);
    j["library"] = {{"path", remote.api.path},
                    {"name", copyText(remote.api.getInterfaceName())},
                    {"version", copyText(remote.api.getInterfaceVersion())}};
    j["port"] = remote.port;
    j["signature"] = remote.signature;
    j["start"] = remote.start;
    j["size"] = remote.size;
    j["pageSize"] = remote.alignment;
    if (remote.api.cable == Cable::Serial) {
        j["connection"] = remote.connection;
        j["informationErased"] = describesItselfErased(remote);
        j["protocol"] = describeConnection(remote.connection);
        std::string info;
        for (uint8_t b : remote.info) {
            // Two hex digits and the closing NUL fit; the bytes 0x01 0xFF become "01FF".
            char t[4];
            std::snprintf(t, sizeof t, "%02X", b);
            info += t;
        }
        j["info"] = info;
    }
    return j;
}

} // namespace qx5
