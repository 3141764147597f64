#include "write_plan.h"

#include <algorithm>

#include "qx52_protocol.h"

namespace qx5 {

std::vector<Run> runsToWrite(const std::vector<uint8_t>& now, const std::vector<uint8_t>& wanted,
                             int64_t from, int unit, bool full)
{
    std::vector<Run> runs;
    const int64_t length = static_cast<int64_t>(wanted.size());
    const int64_t joinGap = unit == 1 ? 16 : 0;
    for (int64_t k = 0; k < length; k += unit) {
        int64_t n = std::min<int64_t>(unit, length - k);
        if (!full && std::equal(wanted.begin() + k, wanted.begin() + k + n, now.begin() + k))
            continue;
        if (!runs.empty() && from + k - (runs.back().address + runs.back().length) <= joinGap)
            runs.back().length = from + k + n - runs.back().address;
        else
            runs.push_back({from + k, n});
    }
    return runs;
}

std::vector<Chunk> writeOrder(const std::vector<Run>& runs, int writeChunk, int page,
                              const std::vector<int64_t>& describing)
{
    std::vector<Chunk> chunks;
    for (const Run& r : runs)
        for (int64_t k = 0; k < r.length; k += writeChunk)
            chunks.push_back(
                {r.address + k, static_cast<int>(std::min<int64_t>(writeChunk, r.length - k))});
    const int64_t unit = std::max(page, 1);
    auto describes = [&](const Chunk& c) {
        for (int64_t p : describing)
            if (p < c.address + c.length && c.address < p + unit)
                return true;
        return false;
    };
    std::stable_partition(chunks.begin(), chunks.end(),
                          [&](const Chunk& c) { return !describes(c); });
    return chunks;
}

std::optional<int64_t> binaryBaseOnErased(const std::string& contents, int connection,
                                          int64_t start, int64_t size)
{
    const size_t n = contents.size();
    // only a signature-first block reads erased to the library
    const int a = connection == QX52_CONN_QX6_SIG_A4 ? 4 : 2;
    auto value = [&](size_t at, int width) {
        uint64_t v = 0;
        for (int i = 0; i < width; ++i)
            v = v << 8 | static_cast<uint8_t>(contents[at + static_cast<size_t>(i)]);
        return v;
    };
    std::optional<int64_t> found;
    bool ambiguous = false;
    auto consider = [&](size_t at, uint64_t first, uint64_t described) {
        const uint64_t place = first + at;
        if (described != n || first > QX52_MEMORY_ADDRESS_MAX ||
            place < static_cast<uint64_t>(start) || place >= static_cast<uint64_t>(start + size))
            return;
        ambiguous = ambiguous || (found && *found != static_cast<int64_t>(first));
        found = static_cast<int64_t>(first);
    };
    // Signature-first: the signature, then the values (first and last
    // address among them); length-prefixed: a length whose high half is
    // zero, then the first address and the size (or the size block's marker)
    // at fixed offsets.
    const size_t values = QX52_SIG_FIRST_VALUES,
                 signatureFirst = values + QX52_SIG_FIRST_VALUE_COUNT * static_cast<size_t>(a),
                 sizeAt = a == 4 ? QX52_LEN_PREFIXED_SIZE_A4 : QX52_LEN_PREFIXED_SIZE_A2,
                 lengthPrefixed = sizeAt + QX52_SIZE_FIELD_WIDTH;
    for (size_t at = 0; at + signatureFirst <= n; ++at) {
        const bool zeroLength = contents[at + QX52_LEN_PREFIXED_LENGTH] == 0 &&
                                contents[at + QX52_LEN_PREFIXED_LENGTH + 1] == 0;
        if (!zeroLength) {
            const uint64_t first = value(at + values + QX52_SIG_FIRST_FIRST_ADDRESS * a, a),
                           last = value(at + values + QX52_SIG_FIRST_LAST_ADDRESS * a, a);
            if (last >= first)
                consider(at, first, last - first + 1);
            continue;
        }
        if (at + lengthPrefixed > n)
            continue;
        const uint64_t described = value(at + sizeAt, QX52_SIZE_FIELD_WIDTH);
        if ((described & QX52_SIZE_MARKER) != QX52_SIZE_MARKER) {
            const size_t firstAt = a == 4 ? QX52_LEN_PREFIXED_FIRST_A4 : QX52_LEN_PREFIXED_FIRST_A2;
            consider(at, value(at + firstAt, a), described);
        } else {
            const size_t firstAt =
                a == 4 ? QX52_LEN_PREFIXED_MARKED_FIRST_A4 : QX52_LEN_PREFIXED_MARKED_FIRST_A2;
            consider(at, value(at + firstAt, QX52_SIZE_FIELD_WIDTH),
                     value(QX52_SIZE_BLOCK_SIZE, QX52_SIZE_FIELD_WIDTH));
        }
    }
    return ambiguous ? std::nullopt : found;
}

} // namespace qx5
