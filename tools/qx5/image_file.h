// Memory images on disk: raw binary, Intel HEX and Motorola S-record, and the
// safe way of writing any output file (temporary name, then rename).
// Addresses in HEX and S-record files are the remote's own addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace qx5 {

enum class Format { Binary, IntelHex, SRecord };

// ".bin", ".hex"/".ihex", ".srec"/".s19"/".mot" (any case); nullopt otherwise.
std::optional<Format> formatFromFileName(const std::string& path);
// "bin", "hex", "srec" (and the extension names); nullopt otherwise.
std::optional<Format> formatFromName(const std::string& name);
const char* formatName(Format format);

// A run of bytes at consecutive addresses.
struct Segment {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
    uint64_t end() const
    {
        return address + static_cast<uint64_t>(bytes.size());
    }
};

// Bytes by address: segments sorted, not overlapping, adjacent ones merged.
struct Image {
    std::vector<Segment> segments;
    bool empty() const
    {
        return segments.empty();
    }
    uint64_t lowest() const;
    uint64_t highest() const; // one past the last byte
    size_t byteCount() const;
    bool hasHoles() const
    {
        return segments.size() > 1;
    }
};

// Parses file contents. Binary goes at `binaryBase`. False with `error`
// (naming the line) on a malformed record, a bad check byte, or two records
// that give one address different values.
bool parseImage(const std::string& contents, Format format, uint32_t binaryBase, Image& image,
                std::string& error);
// The text or bytes of a file holding `image`.
std::string renderImage(const Image& image, Format format);

bool readWholeFile(const std::string& path, std::string& contents, std::string& error);
// The file writes (fileExists, writeFileSafely, ...) are the platform's: platform.h.

} // namespace qx5
