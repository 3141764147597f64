// The write's arithmetic, apart from the remote it is sent to: which pages
// differ, in what order they go out, and where a binary file starts on a
// remote that no longer says where its memory does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common.h"

namespace qx5 {

// The units of [from, to) whose desired content differs (all with `full`),
// joined into runs; one-byte units join across gaps of fewer than 16 bytes.
std::vector<Run> runsToWrite(const std::vector<uint8_t>& now, const std::vector<uint8_t>& wanted,
                             int64_t from, int unit, bool full);

// One write call: [address, address + length), a whole number of pages.
struct Chunk {
    int64_t address;
    int length;
};

// The plan's runs cut into write calls, the calls that touch a describing
// page last: until then a failure leaves the remote's self-description as it
// was, so the backup can be written back.
// Calls of at most `writeChunk` bytes; `page`: the erase page, which the
// describing pages (their first addresses) span.
std::vector<Chunk> writeOrder(const std::vector<Run>& runs, int writeChunk, int page,
                              const std::vector<int64_t>& describing);

// Where a binary file starts on a remote whose information block reads
// erased, which no longer says where its memory starts: the file's own
// information block tells, at a place inside the page the remote shows. A
// backup qx5 made is the whole memory its block describes (that first
// address, a size of the file's length), in either layout. Nullopt when no
// place fits, or more than one. `connection`, `start`, `size`: the remote's
// connection code and the memory it shows.
std::optional<int64_t> binaryBaseOnErased(const std::string& contents, int connection,
                                          int64_t start, int64_t size);

} // namespace qx5
