// qx5 write: an image file into the remote's memory. In order: the file is
// read, the remote opened and a remote left half-written by an earlier write
// put right first; the write planned and checked before anything is sent;
// the memory as it was saved as a backup (never replacing a file); the pages
// sent, the self-describing ones last; read back; and on a failure the one
// command that puts the backup back.
#include "commands.h"
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>

#include "common.h"
#include "progress.h"
#include "write_plan.h"

namespace qx5 {

namespace {

// "<dir>/<base>-backup-<time>" for the input file; the caller adds ".bin" or
// "-<n>.bin" until a name is free.
std::string backupStem(const std::string& input)
{
    size_t slash = input.find_last_of(PATH_SEPARATORS);
    std::string dir = slash == std::string::npos ? "" : input.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0)
        base = base.substr(0, dot);
    return dir + base + "-backup-" + localTimestamp();
}

constexpr int BACKUP_NAME_TRIES = 1000;

std::string existingBackupText(const std::string& path)
{
    return "backup file " + path +
           " exists, and a backup is never replaced: name a new file with --backup, or leave "
           "--backup out for a fresh name";
}

std::string markedAsBackupNow(const std::string& path)
{
    markAsBackup(path);
    return path;
}

// Saves the backup under a name that no file has: --backup's, or the first
// free one of "<stem>.bin", "<stem>-2.bin", ... Each is created exclusively,
// so two writes started in the same second never share one. Returns the name.
std::string saveBackup(const Options& options, const std::string& contents)
{
    std::string error;
    if (!options.backup.empty()) {
        if (!writeFileExclusively(options.backup, contents, error))
            throw Failure(
                EXIT_FILE,
                (fileExists(options.backup) ? existingBackupText(options.backup) : error) +
                    "; nothing was sent");
        return markedAsBackupNow(options.backup);
    }
    const std::string stem = backupStem(options.file);
    for (int n = 1; n <= BACKUP_NAME_TRIES; ++n) {
        const std::string name = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".bin";
        if (writeFileExclusively(name, contents, error))
            return markedAsBackupNow(name);
        if (!fileExists(name))
            throw Failure(EXIT_FILE, error + "; nothing was sent");
    }
    throw Failure(EXIT_FILE, "no free backup name beside " + options.file + "; nothing was sent");
}

// What a write sends: the pages the file touches, from `from` to `to`, as
// they are wanted (the memory now with the file laid over it) and the runs
// of pages that differ (all of them with --full).
struct WritePlan {
    int64_t from = 0, to = 0;
    std::vector<uint8_t> wanted;
    std::vector<uint8_t> now; // the memory as it is, where known (else zeros)
    bool nowKnown = false;
    std::vector<Run> runs;
    int64_t bytes = 0;
};

// Refuses, before anything is sent, a file the remote cannot be written with.
void requireWritable(const Remote& remote, const Image& image, const std::string& file)
{
    requireInside(remote, image, file);
    if (remote.alignment <= 0)
        throw Failure(EXIT_TRANSFER, "the remote on " + remote.port +
                                         " reported no page size, so it cannot be written; "
                                         "nothing was sent");
    const int64_t start = remote.start, end = remote.start + remote.size;
    const int64_t lo = static_cast<int64_t>(image.lowest());
    const int64_t hi = static_cast<int64_t>(image.highest());
    if ((lo - start) % remote.alignment != 0 || (hi != end && (hi - start) % remote.alignment != 0))
        throw Failure(EXIT_FILE, file + " holds " + range(lo, hi) +
                                     ", but this remote is written in whole pages of " +
                                     std::to_string(remote.alignment) + " bytes from " +
                                     hex(start) + "; nothing was sent");
}

WritePlan planWrite(Remote& remote, const Image& image, const std::vector<uint8_t>& backup,
                    const Options& options)
{
    const int64_t start = remote.start, end = remote.start + remote.size;
    const int64_t unit = remote.diffUnit;
    const int64_t lo = static_cast<int64_t>(image.lowest());
    const int64_t hi = static_cast<int64_t>(image.highest());
    WritePlan plan;
    plan.from = start + (lo - start) / unit * unit;
    plan.to = start + (hi - start + unit - 1) / unit * unit;
    const int64_t inMemoryTo = std::min(plan.to, end);
    // The memory as it is now: from the backup, else read, unless every byte
    // is about to be written anyway and the information block's place is
    // known (a packet remote's block is then checked where the library read
    // it; without the line watch it is looked for in the memory as it is).
    std::vector<uint8_t> now;
    const bool blockUnplaced = remote.api.cable == Cable::Serial &&
                               isPacketConnection(remote.connection) && !remote.blockAddress;
    bool needNow =
        !options.full || image.hasHoles() || plan.from != lo || inMemoryTo != hi || blockUnplaced;
    plan.nowKnown = needNow || !backup.empty();
    if (!backup.empty())
        now.assign(backup.begin() + (plan.from - start), backup.begin() + (inMemoryTo - start));
    else if (needNow)
        now = readSpan(remote, plan.from, inMemoryTo - plan.from, "compare", options);
    else
        now.assign(inMemoryTo - plan.from, 0);
    if (plan.to > inMemoryTo) {
        // The last page reaches past the reported size: keep what is there.
        std::vector<uint8_t> tail = readSpan(remote, end, plan.to - end, "read", options);
        now.insert(now.end(), tail.begin(), tail.end());
    }
    plan.wanted = now;
    plan.now = now;
    for (const Segment& s : image.segments)
        std::copy(s.bytes.begin(), s.bytes.end(), plan.wanted.begin() + (s.address - plan.from));
    plan.runs = runsToWrite(now, plan.wanted, plan.from, static_cast<int>(unit), options.full);
    for (const Run& r : plan.runs)
        plan.bytes += r.length;
    return plan;
}

// The address width of a packet remote's information block (2 or 4 bytes).
int blockAddressWidth(const Remote& remote)
{
    return remote.connection == QX52_CONN_QX6_SIG_A4 || remote.connection == QX52_CONN_QX6_LEN_A4
               ? 4
               : 2;
}

bool signatureFirstBlock(const Remote& remote)
{
    return remote.connection == QX52_CONN_QX6_SIG || remote.connection == QX52_CONN_QX6_SIG_A4;
}

// The bytes the library reads of a block: signature-first 26 characters and
// nine values; length-prefixed at most 96.
size_t blockLength(const Remote& remote)
{
    return signatureFirstBlock(remote) ? static_cast<size_t>(QX52_SIG_FIRST_VALUES) +
                                             static_cast<size_t>(QX52_SIG_FIRST_VALUE_COUNT) *
                                                 static_cast<size_t>(blockAddressWidth(remote))
                                       : static_cast<size_t>(QX52_LEN_PREFIXED_MAX);
}

// Where `bytes` hold the information block that discovery read: the
// signature the library reports followed by its values (signature-first
// layout), or the six signature characters after a length below 64 KiB
// (length-prefixed). Offsets into `bytes`.
std::vector<size_t> blockOffsets(const Remote& remote, const std::vector<uint8_t>& bytes)
{
    std::vector<size_t> found;
    if (remote.api.cable != Cable::Serial || !isPacketConnection(remote.connection))
        return found;
    const bool signatureFirst = signatureFirstBlock(remote);
    const size_t a = static_cast<size_t>(blockAddressWidth(remote));
    const size_t textAt = signatureFirst ? QX52_SIG_FIRST_SIGNATURE : QX52_LEN_PREFIXED_SIGNATURE,
                 length = blockLength(remote);
    const std::string& text = remote.rawSignature;
    for (size_t at = 0; !text.empty() && at + length <= bytes.size(); ++at) {
        bool match = signatureFirst || (bytes[at + QX52_LEN_PREFIXED_LENGTH] == 0 &&
                                        bytes[at + QX52_LEN_PREFIXED_LENGTH + 1] == 0);
        for (size_t k = 0; match && k < text.size(); ++k)
            match = (bytes[at + textAt + k] & QX52_INFO_CHAR_MASK) == static_cast<uint8_t>(text[k]);
        if (match && signatureFirst)
            match = std::equal(remote.info.begin(),
                               remote.info.begin() + QX52_SIG_FIRST_VALUE_COUNT * a,
                               bytes.begin() + static_cast<long>(at + QX52_SIG_FIRST_VALUES));
        if (match)
            found.push_back(at);
    }
    return found;
}

// Where the information block sits: where `bytes` (the memory from `from`)
// hold the block that discovery read, and where the library read it, when
// that lies inside `bytes`.
std::vector<int64_t> blockAddresses(const Remote& remote, const std::vector<uint8_t>& bytes,
                                    int64_t from)
{
    std::vector<int64_t> blocks;
    for (size_t at : blockOffsets(remote, bytes))
        blocks.push_back(from + static_cast<int64_t>(at));
    const int64_t to = from + static_cast<int64_t>(bytes.size());
    if (remote.blockAddress && *remote.blockAddress >= from && *remote.blockAddress < to &&
        std::find(blocks.begin(), blocks.end(), *remote.blockAddress) == blocks.end())
        blocks.push_back(*remote.blockAddress);
    return blocks;
}

// Pages whose bytes the remote describes itself with: on a packet remote the
// first page (the size block sits at the first memory address) and the pages
// of the information block (blockAddresses). Writing one of them changes
// what the next open learns.
std::vector<int64_t> describingPages(const Remote& remote, const std::vector<uint8_t>& now,
                                     int64_t from)
{
    std::vector<int64_t> pages;
    if (remote.api.cable != Cable::Serial || !isPacketConnection(remote.connection))
        return pages;
    const int64_t unit = std::max(remote.alignment, 1);
    auto pageOf = [&](int64_t address) {
        return remote.start + (address - remote.start) / unit * unit;
    };
    pages.push_back(remote.start);
    const int64_t length = static_cast<int64_t>(blockLength(remote));
    for (int64_t block : blockAddresses(remote, now, from))
        for (int64_t p = pageOf(block); p < block + length; p += unit)
            if (std::find(pages.begin(), pages.end(), p) == pages.end())
                pages.push_back(p);
    return pages;
}

// A byte of the memory by its address; -1 where it is not known.
using ByteAt = std::function<int(int64_t)>;

// What the library's discovery would make of the information block at
// `block`, read through `byteAt`.
struct Description {
    enum Kind { Usable, Erased, Unreachable, Unknown } kind = Unknown;
    int64_t start = 0, size = 0; // size as the library keeps it, a signed 32-bit value
    int page = 512;
    std::string why; // Unreachable and Unknown: the reason
    // The library's page: a memory smaller than one shows its size as its page.
    bool samePages(const Remote& remote) const
    {
        return page == remote.alignment || (remote.alignment == remote.size && page >= remote.size);
    }
    bool same(const Remote& remote) const
    {
        return kind == Usable && start == remote.start && size == remote.size && samePages(remote);
    }
    // Holds [from, to) as the library lets it be written (whole pages from the start).
    bool lets(int64_t from, int64_t to) const
    {
        if (kind == Erased)
            return from >= start && to <= start + size;
        if (kind != Usable || size <= 0)
            return false;
        return from >= start && to <= start + (size + page - 1) / page * page;
    }
    std::string text() const
    {
        if (kind == Erased)
            return "erased";
        return size <= 0 ? "empty (a size of " + std::to_string(size) + ")"
                         : range(start, start + size);
    }
};

constexpr uint64_t MEMORY_ADDRESS_MAX = QX52_MEMORY_ADDRESS_MAX;

Description describedBy(const Remote& remote, int64_t block, const ByteAt& byteAt)
{
    Description d;
    bool known = true;
    auto at = [&](int64_t address) {
        const int b = byteAt(address);
        if (b < 0 && known) {
            known = false;
            d.why = "the bytes at " + hex(static_cast<uint64_t>(address)) + " are not known";
        }
        return b < 0 ? 0 : b;
    };
    auto value = [&](int64_t address, int width) {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i)
            v = v << 8 | static_cast<uint64_t>(at(address + i));
        return v;
    };
    int a = blockAddressWidth(remote);
    // The size block's connection does not tell its width: the first
    // address the block gave is beside the marker, where the width puts it.
    if (remote.connection == QX52_CONN_QX6_SIZEBLOCK &&
        value(block + QX52_LEN_PREFIXED_MARKED_FIRST_A4, 4) ==
            static_cast<uint64_t>(remote.start) &&
        value(block + QX52_LEN_PREFIXED_MARKED_FIRST_A2, 4) != static_cast<uint64_t>(remote.start))
        a = 4;
    const bool signatureFirst = (value(block, 4) & 0xFFFF) != 0;
    if (signatureFirst) {
        const int count = a == 4 ? QX52_SIG_FIRST_READ_A4 : QX52_SIG_FIRST_READ_A2;
        bool erased = true;
        for (int k = 0; k < count; ++k)
            erased = at(block + k) == 0xFF && erased;
        const int64_t values = block + QX52_SIG_FIRST_VALUES;
        const uint64_t first = value(values + QX52_SIG_FIRST_FIRST_ADDRESS * a, a),
                       last = value(values + QX52_SIG_FIRST_LAST_ADDRESS * a, a);
        d.page = qx52PageSizeForModel(at(block + QX52_SIG_FIRST_SIGNATURE) & QX52_INFO_CHAR_MASK);
        if (!known)
            return d;
        if (erased) {
            d.kind = Description::Erased;
            d.start = block / 512 * 512;
            d.size = 512;
            d.page = 512;
            return d;
        }
        const uint64_t size = (last - first + 1) & 0xFFFFFFFF;
        d.start = static_cast<int64_t>(first);
        d.size = static_cast<int32_t>(static_cast<uint32_t>(size));
        d.kind = Description::Unreachable;
        if (first > MEMORY_ADDRESS_MAX)
            d.why = "its first address " + hex(first) + " lies above 0xFFFFF";
        else if (size > MEMORY_ADDRESS_MAX)
            d.why = "its last address " + hex(last) + " lies below its first, " + hex(first);
        else
            d.kind = Description::Usable;
        return d;
    }
    // Length-prefixed: the library reads at most 96 bytes, and takes those
    // past the block's own length as zeros.
    const uint64_t length =
        std::min<uint64_t>(value(block + QX52_LEN_PREFIXED_LENGTH, QX52_LEN_PREFIXED_LENGTH_WIDTH),
                           QX52_LEN_PREFIXED_MAX);
    auto inBlock = [&](int64_t offset, int width) {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i)
            v = v << 8 | (static_cast<uint64_t>(offset + i) < length
                              ? static_cast<uint64_t>(at(block + offset + i))
                              : 0);
        return v;
    };
    d.page = qx52PageSizeForModel(
        static_cast<int>(inBlock(QX52_LEN_PREFIXED_SIGNATURE, 1) & QX52_INFO_CHAR_MASK));
    const uint64_t size = inBlock(a == 4 ? QX52_LEN_PREFIXED_SIZE_A4 : QX52_LEN_PREFIXED_SIZE_A2,
                                  QX52_SIZE_FIELD_WIDTH);
    const bool marked = (size & QX52_SIZE_MARKER) == QX52_SIZE_MARKER;
    const uint64_t first =
        marked ? inBlock(a == 4 ? QX52_LEN_PREFIXED_MARKED_FIRST_A4
                                : QX52_LEN_PREFIXED_MARKED_FIRST_A2,
                         QX52_SIZE_FIELD_WIDTH)
               : inBlock(a == 4 ? QX52_LEN_PREFIXED_FIRST_A4 : QX52_LEN_PREFIXED_FIRST_A2, a);
    d.start = static_cast<int64_t>(first);
    d.kind = Description::Unreachable;
    if (first > MEMORY_ADDRESS_MAX) {
        d.why = "its first address " + hex(first) + " lies above 0xFFFFF";
        return d;
    }
    // The size block at the first address holds the size.
    const uint64_t taken =
        marked ? value(static_cast<int64_t>(first) + QX52_SIZE_BLOCK_SIZE, QX52_SIZE_FIELD_WIDTH)
               : size;
    d.size = static_cast<int32_t>(static_cast<uint32_t>(taken));
    d.kind = known ? Description::Usable : Description::Unknown;
    return d;
}

// Refuses, before anything is sent, a write after which the remote would not
// describe a memory that holds the file and the memory as it was, in the
// same pages (the information block where the memory holds it now, and on
// connection 768 the size block at the first address): such a remote would
// answer no further command, refuse the backup, or be erased in other
// units. --force lets a description through that still holds the pages
// that describe the remote, so that the backup can be written back. A new
// description that is let through is returned.
std::optional<Description> requireDescribedAfter(const Remote& remote, const WritePlan& plan,
                                                 const std::vector<uint8_t>& backup,
                                                 const Options& options)
{
    if (remote.api.cable != Cable::Serial || !isPacketConnection(remote.connection))
        return std::nullopt;
    const ByteAt after = [&](int64_t address) -> int {
        if (address >= plan.from && address < plan.to)
            return plan.wanted[static_cast<size_t>(address - plan.from)];
        if (address >= remote.start && address - remote.start < static_cast<int64_t>(backup.size()))
            return backup[static_cast<size_t>(address - remote.start)];
        return -1;
    };
    // Without the memory as it is (--no-backup --full), the block is where
    // the library read it (and, as before, looked for where the file holds it).
    const std::vector<int64_t> blocks =
        blockAddresses(remote, plan.nowKnown ? plan.now : plan.wanted, plan.from);
    const int64_t length = static_cast<int64_t>(blockLength(remote));
    std::optional<Description> changed;
    auto judge = [&](const Description& d, int64_t from, int64_t to, const std::string& what) {
        if (d.same(remote))
            return;
        const std::string old = range(remote.start, remote.start + remote.size);
        std::string reason;
        if (d.kind == Description::Unreachable)
            reason = what + " that the library does not take (" + d.why +
                     "): no command would reach the remote";
        else if (d.kind == Description::Unknown)
            reason = "qx5 cannot tell what " + what + " would describe (" + d.why + ")";
        else if (d.kind == Description::Erased)
            reason = what + " erased (all 0xFF)";
        else
            reason = what + " that describes the memory as " + d.text() + " in pages of " +
                     std::to_string(d.page) + " bytes, not as " + old + " in pages of " +
                     std::to_string(remote.alignment);
        const bool restorable =
            d.lets(from, to) && from >= remote.start && to <= remote.start + remote.size;
        if (!restorable)
            throw Failure(EXIT_FILE,
                          options.file + " would leave " + reason +
                              (d.kind == Description::Usable || d.kind == Description::Erased
                                   ? "; the library would then let no write reach " +
                                         range(from, to) + " to put the memory back"
                                   : "") +
                              "; nothing was sent");
        // A larger memory in the same pages still holds the file and the backup.
        const bool covers = d.kind == Description::Usable && d.samePages(remote) &&
                            d.start <= remote.start &&
                            d.start + d.size >= remote.start + remote.size;
        if (!covers && !options.force)
            throw Failure(EXIT_FILE, options.file + " would leave " + reason +
                                         "; --force writes it all the same (those pages last); "
                                         "nothing was sent");
        changed = d;
    };
    for (int64_t block : blocks) {
        const bool touched = block < plan.to && plan.from < block + length;
        if (!touched)
            continue;
        const Description d = describedBy(remote, block, after);
        const int64_t unit = d.kind == Description::Usable ? d.page : 512;
        const int64_t base = d.kind == Description::Usable ? d.start : 0;
        const int64_t from = block >= base ? base + (block - base) / unit * unit : block;
        const int64_t to = from + (block + length - from + unit - 1) / unit * unit;
        judge(d, from, to, "an information block at " + hex(static_cast<uint64_t>(block)));
    }
    if (remote.connection == QX52_CONN_QX6_SIZEBLOCK &&
        plan.from < remote.start + QX52_SIZE_BLOCK_COUNT && remote.start < plan.to) {
        Description d;
        d.kind = Description::Usable;
        d.start = remote.start;
        d.page = remote.alignment;
        uint64_t size = 0;
        for (int i = QX52_SIZE_BLOCK_SIZE; i < QX52_SIZE_BLOCK_COUNT; ++i)
            size = size << 8 | static_cast<uint64_t>(std::max(after(remote.start + i), 0));
        d.size = static_cast<int32_t>(static_cast<uint32_t>(size));
        judge(d, remote.start, remote.start + remote.alignment,
              "a size block at " + hex(static_cast<uint64_t>(remote.start)));
    }
    return changed;
}

// What a failed write says about getting the memory back: the text that
// ends its message, the backup and the command that writes it back.
struct Kept {
    std::string text;
    std::string backup;
    std::string restore;
};

[[noreturn]] void failWrite(int code, const std::string& what, const Kept& kept)
{
    throw Failure(code, what + kept.text, kept.backup, kept.restore);
}

// Sends the plan's runs in the remote's write units.
void sendPlan(Remote& remote, const WritePlan& plan, const Kept& kept, const Options& options)
{
    Progress bar("write", static_cast<uint64_t>(plan.bytes), Progress::wanted(options.quiet));
    int64_t done = 0;
    std::vector<int64_t> describing = describingPages(remote, plan.now, plan.from);
    for (int64_t p : describingPages(remote, plan.wanted, plan.from))
        describing.push_back(p);
    for (const Chunk& c : writeOrder(plan.runs, remote.writeChunk, remote.alignment, describing)) {
        if (interrupted()) {
            bar.finish();
            failWrite(EXIT_TRANSFER,
                      "write interrupted at " + hex(c.address) + " on " + remote.port, kept);
        }
        const unsigned char* bytes = plan.wanted.data() + (c.address - plan.from);
        int put = -1;
        for (int attempt = 1; attempt <= TRANSFER_ATTEMPTS && put != c.length; ++attempt) {
            if (attempt > 1 && interruptedAgain())
                break;
            if (attempt > 1)
                note(options, "write at " + hex(c.address) + " failed; sending it again (" +
                                  std::to_string(attempt) + " of " +
                                  std::to_string(TRANSFER_ATTEMPTS) + ")");
            put = remote.api.writeRemote(static_cast<int>(c.address), bytes, c.length);
            takeLibraryLines(options);
        }
        if (put != c.length) {
            bar.finish();
            failWrite(EXIT_TRANSFER, "write failed at " + hex(c.address) + " on " + remote.port,
                      kept);
        }
        done += c.length;
        bar.update(static_cast<uint64_t>(done));
    }
}

// Reads back what was written and names the first byte that differs.
void verifyPlan(Remote& remote, const WritePlan& plan, const Kept& kept, const Options& options)
{
    for (const Run& r : plan.runs) {
        std::vector<uint8_t> back;
        try {
            back = readSpan(remote, r.address, r.length, "read-back", options);
        } catch (const Failure& f) {
            failWrite(f.code, f.what(), kept);
        }
        auto at =
            std::mismatch(back.begin(), back.end(), plan.wanted.begin() + (r.address - plan.from));
        if (at.first == back.end())
            continue;
        char values[64];
        std::snprintf(values, sizeof values, " (wrote 0x%02X, read 0x%02X)", *at.second, *at.first);
        failWrite(EXIT_MISMATCH,
                  "verify after write failed: first difference at " +
                      hex(r.address + (at.first - back.begin())) + values,
                  kept);
    }
}

// A word as a shell reads it back unchanged.
std::string shellWord(const std::string& word)
{
    if (!word.empty() &&
        word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789_/.,=:+-@%") == std::string::npos)
        return word;
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A file name as qx5 reads it back as a file, not as an option.
std::string fileWord(const std::string& name)
{
    return shellWord(!name.empty() && name[0] == '-' ? "./" + name : name);
}

// The one command that writes `file` to this remote (a binary file at
// `address`, when that is not where the remote will say its memory starts).
std::string restoreCommand(const Options& options, const Remote& remote, const std::string& file,
                           std::optional<int64_t> address = std::nullopt)
{
    std::string command = "qx5";
    if (options.simulate)
        command += options.simSpec.empty() ? " --simulate"
                                           : " " + shellWord("--simulate=" + options.simSpec);
    if (!options.simImage.empty())
        command += " --sim-image " + fileWord(options.simImage);
    command += std::string(" --cable ") + cableName(remote.api.cable) + " --port " +
               shellWord(remote.port);
    if (remote.api.cable == Cable::Parallel && options.parallelSize != 2048)
        command += " --size " + std::to_string(options.parallelSize);
    command += " write " + fileWord(file);
    if (address)
        command += " --address " + hex(static_cast<uint64_t>(*address));
    return command;
}

// The largest erase page of any remote; bounds the search for the page of a
// remote that reports no size.
constexpr int64_t LARGEST_PAGE = 2048;

// Writes the file's bytes of [start, start + length) before anything else;
// `refusal` says what is wrong with the remote when the file does not hold
// them. Counts the bytes in `written`.
void putBack(Remote& remote, const Image& image, int64_t start, int length,
             const std::string& refusal, int64_t& written, const Options& options)
{
    const int64_t end = start + length;
    const Segment* holder = nullptr;
    for (const Segment& s : image.segments)
        if (s.address <= start && s.end() >= static_cast<uint64_t>(end))
            holder = &s;
    if (length <= 0 || holder == nullptr)
        throw Failure(EXIT_FILE, refusal + ", and " + options.file + " does not hold " +
                                     range(start, end) + " to put it back; nothing was sent");
    const std::string again = "; write " + options.file + " again once the cause is mended: " +
                              restoreCommand(options, remote, options.file, options.address);
    if (interrupted())
        throw Failure(EXIT_TRANSFER,
                      "write interrupted at " + hex(start) + " on " + remote.port + again);
    const unsigned char* bytes = holder->bytes.data() + (start - holder->address);
    int put = -1;
    for (int attempt = 1; attempt <= TRANSFER_ATTEMPTS && put != length; ++attempt) {
        if (attempt > 1 && interruptedAgain())
            break;
        put = remote.api.writeRemote(static_cast<int>(start), bytes, length);
        takeLibraryLines(options);
    }
    if (put != length)
        throw Failure(EXIT_TRANSFER,
                      "write failed at " + hex(start) + " on " + remote.port + again);
    written += length;
}

// Opens the remote again, to learn the geometry that pages just put back give.
Remote reopen(Remote remote, const Options& options)
{
    Options again = options;
    again.cable = Cable::Serial;
    again.port = remote.port;
    remote.close();
    return connectRemote(again);
}

// Writes the file's bytes of [start, start + length), the page whose erased
// bytes left the library without the remote's geometry, before anything
// else, then opens the remote again to learn the geometry the page puts
// back. `refusal` says what reads erased when the file does not hold the
// page; `what` heads the note.
Remote putBackFirst(Remote remote, const Image& image, int64_t start, int length,
                    const std::string& refusal, const std::string& what, int64_t& written,
                    const Options& options)
{
    const Segment* holder = nullptr;
    for (const Segment& s : image.segments)
        if (s.address <= start && s.end() >= static_cast<uint64_t>(start + length))
            holder = &s;
    if (holder != nullptr)
        note(options, what + ": " + range(start, start + length) + " is written from " +
                          options.file + " first");
    putBack(remote, image, start, length, refusal, written, options);
    return reopen(std::move(remote), options);
}

// A packet remote whose size comes from the size block at its first address
// reports no size when that block reads erased (a write of the first page cut
// between its erase and its rewrite). The library still lets the first page
// be written: the file's first page goes there first.
Remote restoreSizeBlock(Remote remote, const Image& image, int64_t& written, const Options& options)
{
    const int page = learnPageSize(remote.api, remote.start, LARGEST_PAGE);
    const int64_t start = remote.start;
    const std::string refusal = "the remote on " + remote.port +
                                " reports no memory size: its size block at " + hex(start) +
                                " reads erased";
    return putBackFirst(std::move(remote), image, start, page, refusal,
                        "the size block at " + hex(start) + " reads erased", written, options);
}
// A packet remote whose information block reads erased (a write cut between
// the erase of the block's page and that page's first block) shows only that
// page as its memory: the file's bytes of it go there first.
Remote restoreInformationPage(Remote remote, const std::string& contents, int64_t& written,
                              const Options& options)
{
    const std::string refusal =
        "the remote on " + remote.port + " describes itself erased: " + erasedText(remote);
    int64_t base = remote.start;
    if (options.address) {
        base = *options.address;
    } else if (chooseFormat(options) == Format::Binary) {
        const std::optional<int64_t> found =
            binaryBaseOnErased(contents, remote.connection, remote.start, remote.size);
        if (!found)
            throw Failure(EXIT_FILE, refusal + "; it no longer says where its memory starts, and " +
                                         options.file +
                                         " holds no information block that places it (a backup "
                                         "qx5 made does): give --address; nothing was sent");
        base = *found;
    }
    const Image image = parseInputAt(options, contents, base);
    const int64_t start = remote.start;
    const int length = static_cast<int>(remote.size);
    return putBackFirst(std::move(remote), image, start, length, refusal,
                        "the information block in " + range(start, start + length) +
                            " reads erased",
                        written, options);
}

// A packet remote that a forced write left describing another memory than
// the file's (a smaller one, or one that starts elsewhere) still holds the
// pages that describe it: when the file describes there a memory that holds
// it, the file's bytes of those pages go there first, and the remote is
// opened again.
Remote restoreDescription(Remote remote, const std::string& contents, int64_t& written,
                          const Options& options)
{
    if (remote.api.cable != Cable::Serial || !isPacketConnection(remote.connection) ||
        remote.size <= 0 || remote.size > static_cast<int64_t>(MEMORY_ADDRESS_MAX) ||
        remote.alignment <= 0)
        return remote;
    const uint64_t start = static_cast<uint64_t>(remote.start), end = start + remote.size;
    Image image = parseInput(options, contents, remote);
    if (image.lowest() >= start && image.highest() <= end)
        return remote;
    if (!options.address && chooseFormat(options) == Format::Binary)
        if (const auto base =
                binaryBaseOnErased(contents, remote.connection, remote.start, remote.size);
            base && *base != remote.start)
            image = parseInputAt(options, contents, *base);
    const std::vector<uint8_t> now = readSpan(remote, remote.start, remote.size, "read", options);
    const ByteAt inFile = [&](int64_t address) -> int {
        for (const Segment& s : image.segments)
            if (address >= s.address && static_cast<uint64_t>(address) < s.end())
                return s.bytes[static_cast<size_t>(address - s.address)];
        return -1;
    };
    const std::vector<size_t> blocks = blockOffsets(remote, now);
    if (blocks.empty() && remote.connection != QX52_CONN_QX6_SIZEBLOCK)
        return remote;
    for (size_t at : blocks) {
        const Description d = describedBy(remote, remote.start + static_cast<int64_t>(at), inFile);
        if (d.kind != Description::Usable || static_cast<uint64_t>(d.start) > image.lowest() ||
            static_cast<uint64_t>(d.start + d.size) < image.highest())
            return remote;
    }
    std::vector<int64_t> pages = describingPages(remote, now, remote.start);
    std::sort(pages.begin(), pages.end());
    std::string list;
    for (int64_t p : pages) {
        if (inFile(p) < 0 || inFile(p + remote.alignment - 1) < 0)
            return remote;
        list += (list.empty() ? "" : ", ") + range(p, p + remote.alignment);
    }
    const std::string refusal = "the remote on " + remote.port + " describes its memory as " +
                                range(remote.start, remote.start + remote.size);
    note(options, refusal + ", " + options.file + " holds " +
                      range(image.lowest(), image.highest()) + ": " + list +
                      " (where the remote "
                      "describes itself) " +
                      (pages.size() == 1 ? "is" : "are") + " written from " + options.file +
                      " first");
    for (int64_t p : pages)
        putBack(remote, image, p, remote.alignment, refusal, written, options);
    return reopen(std::move(remote), options);
}

// A file to write that is itself a backup (a binary image of the whole
// memory that qx5 saved as one, or whose name says so): a failure then names
// it, the memory before the first write of the chain, and not this write's
// backup of a half-written memory.
bool isBackupBeingPutBack(const Options& options, const Image& image, const Remote& remote)
{
    std::string base = options.file.substr(options.file.find_last_of(PATH_SEPARATORS) + 1);
    std::transform(base.begin(), base.end(), base.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const bool named = base.find("backup") != std::string::npos;
    return chooseFormat(options) == Format::Binary && (named || markedAsBackup(options.file)) &&
           !image.hasHoles() && image.lowest() == static_cast<uint64_t>(remote.start) &&
           image.highest() == static_cast<uint64_t>(remote.start + remote.size);
}

// `described`: what the remote will describe instead of what it shows now.
// The command that puts the backup back then writes a description that
// differs from that one (--force), places a binary backup where the memory
// started (--address), and reads nothing beyond the backup's range when the
// remote will describe more than it showed, which it may not hold
// (--no-backup).
Kept keptFor(const Options& options, const Remote& remote, const Image& image,
             const std::string& backupPath, const std::optional<Description>& described)
{
    std::optional<int64_t> restoreAt;
    std::string extra;
    if (described) {
        extra = " --force";
        if (described->kind == Description::Usable && described->start != remote.start)
            restoreAt = remote.start;
        if (described->kind == Description::Usable &&
            (described->start < remote.start ||
             described->start + described->size > remote.start + remote.size))
            extra += " --no-backup";
    }
    Kept kept;
    if (backupPath.empty()) {
        kept.text = "; no backup was made (--no-backup): write the file again with: " +
                    restoreCommand(options, remote, options.file, options.address) +
                    (options.force ? " --force" : "") + " --no-backup";
    } else if (isBackupBeingPutBack(options, image, remote)) {
        kept.backup = options.file;
        kept.restore = restoreCommand(options, remote, options.file);
        kept.text = "; the memory as it was before the first write is in " + options.file +
                    ", the backup this write puts back (" + backupPath +
                    " holds the memory as this write found it); put it back with: " + kept.restore;
    } else {
        kept.backup = backupPath;
        kept.restore = restoreCommand(options, remote, backupPath, restoreAt) + extra;
        kept.text =
            "; the memory as it was is in " + backupPath + "; put it back with: " + kept.restore;
    }
    return kept;
}

// The summary of a write that went through; `written` counts the pages put
// back before the plan too.
void reportWrite(const Remote& remote, const WritePlan& plan, int64_t written,
                 const std::string& backupPath, const Kept& kept,
                 const std::optional<Description>& described, const Options& options)
{
    if (options.json) {
        json j = {{"file", options.file},
                  {"backup", backupPath.empty() ? json(nullptr) : json(backupPath)},
                  {"restore", kept.restore.empty() ? json(nullptr) : json(kept.restore)},
                  {"bytesWritten", written},
                  {"runs", json::array()},
                  {"verified", !options.noVerify},
                  {"remote", remoteJson(remote)}};
        for (const Run& r : plan.runs)
            j["runs"].push_back({{"address", r.address}, {"length", r.length}});
        if (described)
            j["describes"] = {{"start", described->start}, {"size", described->size}};
        emitJson(j);
        return;
    }
    const int64_t unit = remote.diffUnit;
    note(options, "wrote " + std::to_string(written) + " bytes in " +
                      std::to_string((written + unit - 1) / unit) + " of " +
                      std::to_string((plan.to - plan.from) / unit) + " pages of " +
                      std::to_string(unit) + " bytes to " + remote.signature + " on " +
                      remote.port +
                      (options.noVerify ? " (not verified)" : ", read back and verified"));
    if (described)
        note(options, "the remote now describes its memory as " + described->text() +
                          (kept.restore.empty() ? " (no backup was made)"
                                                : "; put the backup back with: " + kept.restore));
}

} // namespace

int commandWrite(const Options& options)
{
    if (!options.noBackup && !options.backup.empty()) {
        // Refused before the remote is opened: an existing file is never a backup's place.
        if (sameFile(options.backup, options.file))
            throw Failure(EXIT_USAGE,
                          "--backup names the input file " + options.file + "; nothing was sent");
        if (fileExists(options.backup))
            throw Failure(EXIT_FILE, existingBackupText(options.backup) + "; nothing was sent");
    }
    const std::string contents = readInput(options);
    Remote remote = connectRemote(options);
    int64_t putBackBytes = 0;
    if (describesItselfErased(remote)) {
        const std::string page = range(remote.start, remote.start + remote.size);
        remote = restoreInformationPage(std::move(remote), contents, putBackBytes, options);
        if (describesItselfErased(remote))
            throw Failure(EXIT_FILE, options.file + "'s bytes of " + page +
                                         " were written, but the remote on " + remote.port +
                                         " still describes itself erased: " + options.file +
                                         " holds no information block there");
    }
    remote = restoreDescription(std::move(remote), contents, putBackBytes, options);
    const Image image = parseInput(options, contents, remote);
    if (remote.api.cable == Cable::Serial && remote.connection == QX52_CONN_QX6_SIZEBLOCK &&
        remote.size <= 0)
        remote = restoreSizeBlock(std::move(remote), image, putBackBytes, options);
    requireWritable(remote, image, options.file);

    // What is read before the first page goes out: a failure there leaves the memory as it was.
    std::vector<uint8_t> backup;
    WritePlan plan;
    try {
        if (!options.noBackup)
            backup = readSpan(remote, remote.start, remote.size, "backup", options);
        plan = planWrite(remote, image, backup, options);
    } catch (const Failure& f) {
        throw Failure(f.code, f.what() + std::string("; nothing was written"));
    }
    const std::optional<Description> described =
        requireDescribedAfter(remote, plan, backup, options);
    std::string backupPath;
    if (!options.noBackup) {
        Image whole;
        whole.segments.push_back({static_cast<uint32_t>(remote.start), backup});
        backupPath = saveBackup(options, renderImage(whole, Format::Binary));
        note(options, "backup of the memory as it was: " + backupPath);
    }
    const Kept kept = keptFor(options, remote, image, backupPath, described);
    sendPlan(remote, plan, kept, options);
    if (!options.noVerify)
        verifyPlan(remote, plan, kept, options);

    reportWrite(remote, plan, plan.bytes + putBackBytes, backupPath, kept, described, options);
    return EXIT_OK;
}

} // namespace qx5
