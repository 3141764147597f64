#include "image_file.h"

#include <errno.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

namespace qx5 {

namespace {

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The bytes of a record's hexadecimal body; false on an odd count or a non-digit.
bool hexBytes(const std::string& text, size_t from, std::vector<uint8_t>& out)
{
    out.clear();
    if ((text.size() - from) % 2 != 0)
        return false;
    for (size_t k = from; k < text.size(); k += 2) {
        int hi = hexDigit(text[k]), lo = hexDigit(text[k + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Collects bytes by address while parsing; then merges them into segments.
class Collector {
  public:
    bool put(uint64_t address, const uint8_t* bytes, size_t count, std::string& conflict)
    {
        for (size_t k = 0; k < count; ++k) {
            uint64_t a = address + k;
            if (a > 0xFFFFFFFFull) {
                conflict = "address beyond 32 bits";
                return false;
            }
            auto [it, added] = cells_.emplace(static_cast<uint32_t>(a), bytes[k]);
            if (!added && it->second != bytes[k]) {
                char text[80];
                std::snprintf(text, sizeof text, "address 0x%X is given two different values",
                              static_cast<unsigned>(a));
                conflict = text;
                return false;
            }
        }
        return true;
    }
    Image image() const
    {
        Image result;
        for (const auto& [address, value] : cells_) {
            if (result.segments.empty() || result.segments.back().end() != address)
                result.segments.push_back({address, {}});
            result.segments.back().bytes.push_back(value);
        }
        return result;
    }

  private:
    std::map<uint32_t, uint8_t> cells_;
};

std::vector<std::string> lines(const std::string& contents)
{
    std::vector<std::string> out;
    size_t from = 0;
    while (from < contents.size()) {
        size_t end = contents.find('\n', from);
        if (end == std::string::npos)
            end = contents.size();
        std::string line = contents.substr(from, end - from);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        out.push_back(line);
        from = end + 1;
    }
    return out;
}

std::string lineError(size_t number, const std::string& why)
{
    return "line " + std::to_string(number) + ": " + why;
}

bool parseIntelHex(const std::string& contents, Collector& cells, std::string& error)
{
    uint64_t upper = 0;     // from an extended segment (02) or linear (04) address record
    bool segmented = false; // 02: offsets wrap inside the 64 KiB segment
    bool ended = false;
    size_t number = 0;
    std::vector<uint8_t> b;
    for (const std::string& line : lines(contents)) {
        ++number;
        if (line.empty())
            continue;
        if (ended)
            return (error = lineError(number, "data after the end-of-file record"), false);
        if (line[0] != ':' || !hexBytes(line, 1, b) || b.size() < 5)
            return (error = lineError(number, "not an Intel HEX record"), false);
        if (b[0] + 5u != b.size())
            return (error = lineError(number, "record length does not match its byte count"),
                    false);
        uint8_t sum = 0;
        for (uint8_t v : b)
            sum = static_cast<uint8_t>(sum + v);
        if (sum != 0)
            return (error = lineError(number, "bad check byte"), false);
        const unsigned offset = b[1] << 8 | b[2];
        const uint8_t* data = b.data() + 4;
        switch (b[3]) {
        case 0x00: {
            // Under a segment address the bytes past offset 0xFFFF go on at
            // the segment's start, as the 8086 addresses them.
            const size_t first = segmented ? std::min<size_t>(b[0], 0x10000 - offset) : b[0];
            if (!cells.put(upper + offset, data, first, error) ||
                !cells.put(upper, data + first, b[0] - first, error))
                return (error = lineError(number, error), false);
            break;
        }
        case 0x01: ended = true; break;
        case 0x02:
        case 0x04:
            if (b[0] != 2)
                return (error = lineError(number, "address record of a wrong length"), false);
            upper = static_cast<uint64_t>(data[0] << 8 | data[1]) << (b[3] == 0x02 ? 4 : 16);
            segmented = b[3] == 0x02;
            break;
        case 0x03:
        case 0x05: break; // start addresses mean nothing to a memory image
        default: return (error = lineError(number, "unknown record type"), false);
        }
    }
    if (!ended)
        return (error = "no end-of-file record (the file is cut short)", false);
    return true;
}

bool parseSRecord(const std::string& contents, Collector& cells, std::string& error)
{
    // A file cut at a line boundary reads as a whole one, so it must end with
    // a termination record (S7, S8, S9), or with a count record that agrees
    // (tools leave the termination out when there is no start address).
    size_t number = 0, dataRecords = 0;
    bool ended = false, countedWhole = false;
    std::vector<uint8_t> b;
    for (const std::string& line : lines(contents)) {
        ++number;
        if (line.empty())
            continue;
        if (ended)
            return (error = lineError(number, "data after the termination record"), false);
        if (line.size() < 4 || (line[0] != 'S' && line[0] != 's') || !hexBytes(line, 2, b) ||
            b.size() < 2 || b[0] + 1u != b.size())
            return (error = lineError(number, "not an S-record"), false);
        uint8_t sum = 0;
        for (uint8_t v : b)
            sum = static_cast<uint8_t>(sum + v);
        if (sum != 0xFF)
            return (error = lineError(number, "bad check byte"), false);
        const char type = line[1];
        int addressBytes = 0;
        switch (type) {
        case '0': continue; // header
        case '5':
        case '6': addressBytes = type == '5' ? 2 : 3; break;
        case '1':
        case '9': addressBytes = 2; break;
        case '2':
        case '8': addressBytes = 3; break;
        case '3':
        case '7': addressBytes = 4; break;
        default: return (error = lineError(number, "unknown record type"), false);
        }
        if (b.size() < static_cast<size_t>(addressBytes) + 2)
            return (error = lineError(number, "record too short for its address"), false);
        uint64_t address = 0;
        for (int k = 0; k < addressBytes; ++k)
            address = address << 8 | b[1 + k];
        if (type == '5' || type == '6') {
            if (address != (dataRecords & (type == '5' ? 0xFFFF : 0xFFFFFF)))
                return (error = lineError(number,
                                          "the count record says " + std::to_string(address) +
                                              " data records, the file holds " +
                                              std::to_string(dataRecords) + " (is it cut short?)"),
                        false);
            countedWhole = true;
            continue;
        }
        if (type >= '7') {
            ended = true;
            continue;
        }
        ++dataRecords;
        countedWhole = false;
        const size_t count = b.size() - 2 - addressBytes;
        if (!cells.put(address, b.data() + 1 + addressBytes, count, error))
            return (error = lineError(number, error), false);
    }
    if (!ended && !countedWhole)
        return (error = "no termination record (S7, S8 or S9) and no count record after the "
                        "last data record: the file may be cut short",
                false);
    return true;
}

void appendHexByte(std::string& out, unsigned value)
{
    static const char digits[] = "0123456789ABCDEF";
    out += digits[(value >> 4) & 0xF];
    out += digits[value & 0xF];
}

// One record: the bytes given, then the check byte that `check` computes.
template <typename Check>
void appendRecord(std::string& out, const char* lead, const std::vector<uint8_t>& bytes,
                  Check check)
{
    out += lead;
    for (uint8_t v : bytes)
        appendHexByte(out, v);
    appendHexByte(out, check(bytes));
    out += '\n';
}

constexpr size_t BYTES_PER_RECORD = 16;

std::string renderIntelHex(const Image& image)
{
    auto check = [](const std::vector<uint8_t>& bytes) {
        unsigned sum = 0;
        for (uint8_t v : bytes)
            sum += v;
        return (0x100 - (sum & 0xFF)) & 0xFF;
    };
    std::string out;
    uint32_t upper = 0;
    for (const Segment& s : image.segments) {
        for (size_t k = 0; k < s.bytes.size();) {
            uint32_t address = s.address + static_cast<uint32_t>(k);
            if ((address >> 16) != upper) {
                upper = address >> 16;
                appendRecord(out, ":",
                             {0x02, 0x00, 0x00, 0x04, static_cast<uint8_t>(upper >> 8),
                              static_cast<uint8_t>(upper)},
                             check);
            }
            // A record never crosses a 64 KiB boundary.
            size_t count = std::min({BYTES_PER_RECORD, s.bytes.size() - k,
                                     static_cast<size_t>(0x10000 - (address & 0xFFFF))});
            std::vector<uint8_t> r = {static_cast<uint8_t>(count),
                                      static_cast<uint8_t>(address >> 8),
                                      static_cast<uint8_t>(address), 0x00};
            r.insert(r.end(), s.bytes.begin() + k, s.bytes.begin() + k + count);
            appendRecord(out, ":", r, check);
            k += count;
        }
    }
    out += ":00000001FF\n";
    return out;
}

std::string renderSRecord(const Image& image)
{
    auto check = [](const std::vector<uint8_t>& bytes) {
        unsigned sum = 0;
        for (uint8_t v : bytes)
            sum += v;
        return ~sum & 0xFF;
    };
    const uint64_t top = image.empty() ? 0 : image.highest() - 1;
    const int width = top <= 0xFFFF ? 2 : top <= 0xFFFFFF ? 3 : 4;
    const char* data = width == 2 ? "S1" : width == 3 ? "S2" : "S3";
    const char* end = width == 2 ? "S9" : width == 3 ? "S8" : "S7";
    std::string out;
    appendRecord(out, "S0", {0x06, 0x00, 0x00, 'q', 'x', '5'}, check);
    size_t records = 0;
    for (const Segment& s : image.segments) {
        for (size_t k = 0; k < s.bytes.size(); k += BYTES_PER_RECORD) {
            size_t count = std::min(BYTES_PER_RECORD, s.bytes.size() - k);
            uint32_t address = s.address + static_cast<uint32_t>(k);
            std::vector<uint8_t> r = {static_cast<uint8_t>(count + width + 1)};
            for (int i = width - 1; i >= 0; --i)
                r.push_back(static_cast<uint8_t>(address >> (8 * i)));
            r.insert(r.end(), s.bytes.begin() + k, s.bytes.begin() + k + count);
            appendRecord(out, data, r, check);
            ++records;
        }
    }
    if (records <= 0xFFFF)
        appendRecord(out, "S5",
                     {0x03, static_cast<uint8_t>(records >> 8), static_cast<uint8_t>(records)},
                     check);
    std::vector<uint8_t> r = {static_cast<uint8_t>(width + 1)};
    r.insert(r.end(), width, 0x00);
    appendRecord(out, end, r, check);
    return out;
}

} // namespace

std::optional<Format> formatFromFileName(const std::string& path)
{
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::nullopt;
    return formatFromName(path.substr(dot + 1));
}

std::optional<Format> formatFromName(const std::string& name)
{
    std::string n = lower(name);
    if (n == "bin" || n == "raw" || n == "binary")
        return Format::Binary;
    if (n == "hex" || n == "ihex" || n == "intel")
        return Format::IntelHex;
    if (n == "srec" || n == "s19" || n == "mot" || n == "s-record")
        return Format::SRecord;
    return std::nullopt;
}

const char* formatName(Format format)
{
    switch (format) {
    case Format::Binary: return "binary";
    case Format::IntelHex: return "Intel HEX";
    case Format::SRecord: return "S-record";
    }
    return "?";
}

uint64_t Image::lowest() const
{
    return segments.empty() ? 0 : segments.front().address;
}

uint64_t Image::highest() const
{
    return segments.empty() ? 0 : segments.back().end();
}

size_t Image::byteCount() const
{
    size_t n = 0;
    for (const Segment& s : segments)
        n += s.bytes.size();
    return n;
}

bool parseImage(const std::string& contents, Format format, uint32_t binaryBase, Image& image,
                std::string& error)
{
    image = Image{};
    if (format == Format::Binary) {
        if (!contents.empty())
            image.segments.push_back(
                {binaryBase, std::vector<uint8_t>(contents.begin(), contents.end())});
        return true;
    }
    Collector cells;
    bool ok = format == Format::IntelHex ? parseIntelHex(contents, cells, error)
                                         : parseSRecord(contents, cells, error);
    if (ok)
        image = cells.image();
    return ok;
}

std::string renderImage(const Image& image, Format format)
{
    switch (format) {
    case Format::IntelHex: return renderIntelHex(image);
    case Format::SRecord: return renderSRecord(image);
    case Format::Binary: break;
    }
    std::string out;
    for (const Segment& s : image.segments)
        out.append(s.bytes.begin(), s.bytes.end());
    return out;
}

bool readWholeFile(const std::string& path, std::string& contents, std::string& error)
{
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    contents.clear();
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        contents.append(chunk, n);
        if (contents.size() > (64u << 20)) {
            std::fclose(in);
            error = path + " is larger than any remote's memory";
            return false;
        }
    }
    bool failed = std::ferror(in);
    std::fclose(in);
    if (failed)
        error = "cannot read " + path;
    return !failed;
}

} // namespace qx5
