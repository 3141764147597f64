// What the commands share: their output, the choice and reading of an image
// file, the remote's memory read in its chunks, and the remote as JSON. Each
// command lives in a file of its own beside this one.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connect.h"
#include "image_file.h"
#include "tool.h"

namespace qx5 {

using nlohmann::json;

// The tool's own output, flushed.
void emit(const std::string& text);
void emitJson(const json& j);

// "0x0000-0x07FF" of [from, to) (to: one past the end).
std::string range(uint64_t from, uint64_t to);

// --format's, or the one the file's name tells; a usage failure otherwise.
Format chooseFormat(const Options& options);
// The file's contents are read before the remote is opened; a binary file's
// place is known only once the remote is, so it is parsed after.
std::string readInput(const Options& options);
// A binary file goes at `base`.
Image parseInputAt(const Options& options, const std::string& contents, int64_t base);
// A binary file goes at --address, or where the remote's memory starts.
Image parseInput(const Options& options, const std::string& contents, const Remote& remote);

// A packet remote whose information block reads erased (all 0xFF) describes
// itself with a signature of DEL characters (and as 1 byte at 0xFFFF).
bool describesItselfErased(const Remote& remote);
// What such a remote shows as its memory: the erase page that holds the block.
std::string erasedText(const Remote& remote);
// Refuses, before anything is sent, a file that lies outside the memory.
void requireInside(const Remote& remote, const Image& image, const std::string& file);

// A refused request or a lost reply fails one call; while the session lasts
// the library still knows the remote's geometry, so the call is sent again
// (after a failed exchange the library has already waited for the line to
// fall quiet). A vanished port fails each attempt at once.
constexpr int TRANSFER_ATTEMPTS = 3;

// Reads [address, address + length) in the remote's chunks, with progress.
std::vector<uint8_t> readSpan(Remote& remote, int64_t address, int64_t length, const char* stage,
                              const Options& options);

json remoteJson(const Remote& remote);

// A run of memory: [address, address + length).
struct Run {
    int64_t address;
    int64_t length;
};

} // namespace qx5
