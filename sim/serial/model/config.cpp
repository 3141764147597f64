// The text configuration of one virtual line and the defaults of each
// remote kind: what the pty simulator's configure() and the in-process line
// both read, so one entry means the same remote on either.
#include "remote_model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vserial {

namespace {

// A folder that is to receive the image file: written into (and on POSIX
// entered). Windows' access() knows no search permission.
// Windows also separates folders with '\\'.
#ifdef _WIN32
constexpr int FOLDER_ACCESS = W_OK;
// Handed to find_last_of, which treats it as a set of characters: in C:/sim\line.img the last
// separator is the backslash, so the folder is C:/sim\.
constexpr const char* FOLDER_SEPARATORS = "/\\";
#else
constexpr int FOLDER_ACCESS = W_OK | X_OK;
constexpr const char* FOLDER_SEPARATORS = "/";
#endif

// Smallest multiple of unit that holds value: 1000 with unit 512 gives 1511 / 512 = 2 units, so
// 1024. A unit of 0 or 1 returns the value as it is, which also keeps the division from a zero
// divisor.
uint32_t roundUp(uint32_t value, uint32_t unit)
{
    return unit <= 1 ? value : (value + unit - 1) / unit * unit;
}

// Reads the whole text as an unsigned number and writes *out only on success, so a caller's preset
// value survives a refusal. Base 0 lets the text choose its radix: "0x10" is 16 and "010" is 8.
bool number(const std::string& text, uint64_t* out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // *end is nonzero when characters follow the digits, as in "12k". The minus test is needed
    // because strtoull accepts "-1" and wraps it to the largest value without an error.
    if (errno || *end || text[0] == '-')
        return false;
    *out = v;
    return true;
}

// Reads when a fault strikes: "*" gives always(), "3" gives nth(3) and "3+" gives from(3).
// Counting starts at 1, so 0 is refused.
bool trigger(const std::string& text, Trigger* out)
{
    if (text == "*") {
        *out = Trigger::always();
        return true;
    }
    // The emptiness test must come first, since back() on an empty string is undefined. A lone "+"
    // leaves an empty text for number(), which refuses it.
    bool later = !text.empty() && text.back() == '+';
    uint64_t n;
    // The upper bound keeps n within int for the casts below.
    if (!number(later ? text.substr(0, text.size() - 1) : text, &n) || n == 0 || n > 1000000000)
        return false;
    *out = later ? Trigger::from(static_cast<int>(n)) : Trigger::nth(static_cast<int>(n));
    return true;
}

} // namespace

// Fills in the defaults of the kind and checks what cannot work.
bool resolveConfig(DeviceConfig& c, std::string* error)
{
    // Returns false so that each check can report and leave in one statement; error may be null
    // when the caller wants no reason.
    auto bad = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    // Zero, an empty signature and MemoryKind::Default mean "not set" and are filled in here. The
    // silent and file kinds match neither branch and keep their fields as given.
    if (c.kind == Kind::Packet) {
        if (c.adrLen != 2 && c.adrLen != 4)
            return bad("adrLen must be 2 or 4");
        // Has to be settled before the page size, which is chosen by the signature's first
        // character.
        if (c.signature.empty())
            c.signature = c.layout == Layout::SignatureFirst ? "QX6 VIRTUAL REMOTE" : "QX6VRT";
        // A signature beginning with '3' gives 128-byte pages and one with '6' gives 2048. Both
        // default signatures begin with 'Q' and so get 512.
        if (!c.pageSize)
            c.pageSize = c.signature[0] == '3' ? 128 : c.signature[0] == '6' ? 2048 : 512;
        if (!c.memSize)
            c.memSize = c.adrLen == 4 ? 0x10000 : 0x8000;
        if (c.memory == MemoryKind::Default)
            c.memory = MemoryKind::Flash;
        // Exclusive end of the memory, counted in whole pages and in 64 bits so that an end of
        // exactly 0x100000000 can be held and compared. With two address bytes, start 0x8000 and
        // size 0x8000 end at 0x10000 and pass; one page further is refused. The rounding serves
        // this check alone: memSize keeps its configured value.
        uint64_t end = uint64_t(c.memStart) + roundUp(c.memSize, c.pageSize);
        if (end > (c.adrLen == 2 ? 0x10000ull : 0x100000000ull))
            return bad("memory does not fit the address width");
        // An info address of 0 counts as unset here, so the block goes to the start of the memory.
        if (c.infoInMemory && !c.infoAddress)
            c.infoAddress = c.memStart;
        // The 96 bytes must lie wholly inside: for memory from 0 to 0x8000 the highest address
        // accepted is 0x7FA0. The ull suffix widens the sum, so an address near the top of 32 bits
        // cannot wrap past the test.
        if (c.infoInMemory && (c.infoAddress < c.memStart || c.infoAddress + 96ull > end))
            return bad("infomem=1 needs info=N inside the memory, 96 bytes before its end");
    } else if (c.kind == Kind::Command) {
        if (c.wake < 2 || c.wake > 5)
            return bad("wake must be a connection code 2..5");
        // The identity letter selects the memory defaults: 'M' is flash with 512-byte pages and
        // 8192 bytes, 'S' is flash with 128-byte pages and 4096 bytes, and others are EEPROM with
        // single-byte pages and 2048 bytes. Each applies only where the configuration left the
        // field unset.
        bool flashKind = c.identity == 'M' || c.identity == 'S';
        if (c.memory == MemoryKind::Default)
            c.memory = flashKind ? MemoryKind::Flash : MemoryKind::Eeprom;
        if (!c.pageSize)
            c.pageSize = c.identity == 'M' ? 512 : c.identity == 'S' ? 128 : 1;
        if (!c.memSize)
            c.memSize = c.identity == 'M' ? 8192 : c.identity == 'S' ? 4096 : 2048;
        if (uint64_t(c.memStart) + roundUp(c.memSize, c.pageSize) > 0x10000)
            return bad("memory does not fit 16-bit addresses");
    }
    // Tested for every kind, since an adapter can stand in front of any remote. parseEntry already
    // limits latency=, so this catches values set in other ways.
    if (c.adapter && (c.latencyTimerMs < 1 || c.latencyTimerMs > 255))
        return bad("the latency timer runs from 1 to 255 ms");
    return true;
}

// Loads an existing image into bytes. A path that stat cannot find is no failure: missing is set,
// bytes keeps what the caller put there and the result is true, provided the folder could take the
// file later. On failure why holds the reason, and bytes may hold part of the file.
bool loadImageFile(const std::string& path, std::vector<uint8_t>& bytes, bool& missing,
                   std::string& why)
{
    struct stat st;
    missing = ::stat(path.c_str(), &st) != 0;
    if (missing) {
        // The folder keeps its trailing separator, so "/line.img" yields "/" and not an empty
        // name; a bare file name yields ".".
        const size_t slash = path.find_last_of(FOLDER_SEPARATORS);
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        // Checked at load so that an unusable folder is reported at once rather than when the
        // image is to be written.
        if (::access(folder.c_str(), FOLDER_ACCESS) != 0)
            return why = "image " + path + ": no folder to keep it in (" + folder + ")", false;
        return true;
    }
    if (!S_ISREG(st.st_mode))
        return why = "image " + path + " is not a file", false;
    FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        return why = "image " + path + " cannot be read", false;
    bytes.clear();
    unsigned char chunk[4096];
    // fread returns 0 both at the end of the file and on an error; ferror, asked before the stream
    // is closed, tells the two apart.
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    const bool ok = !std::ferror(in);
    std::fclose(in);
    if (!ok)
        return why = "image " + path + " cannot be read", false;
    return true;
}

// Empty parts between separators are kept: "a,,b" gives three parts, "a," gives one and an empty
// text gives none.
std::vector<std::string> splitText(const std::string& text, char separator)
{
    // As getline would cut it: a part after the last separator only when it
    // is not empty.
    std::vector<std::string> parts;
    size_t begin = 0;
    for (size_t at; (at = text.find(separator, begin)) != std::string::npos; begin = at + 1)
        parts.push_back(text.substr(begin, at - begin));
    if (begin < text.size())
        parts.push_back(text.substr(begin));
    return parts;
}

// Parses one "NAME=kind[,key=value...]" entry into out. Defaults are not filled in and fields are
// not checked against each other; that is resolveConfig's work, to be done afterwards. Options
// apply from left to right, so a repeated key overwrites the earlier value. After a refusal out
// may be partly filled.
bool parseEntry(const std::string& entry, LineEntry* out, std::string* error)
{
    auto bad = [&](const std::string& why) {
        if (error)
            *error = "'" + entry + "': " + why;
        return false;
    };
    size_t eq = entry.find('=');
    if (eq == std::string::npos)
        return bad("expected name=value");
    out->name = entry.substr(0, eq);
    // Only the first '=' ends the name, and each option is again cut at its own first '='. A value
    // may therefore contain '=' but not a comma.
    std::vector<std::string> items = splitText(entry.substr(eq + 1), ',');
    if (items.empty())
        return bad("missing kind");
    DeviceConfig& c = out->config;
    Faults& faults = out->faults;
    const std::string& kind = items[0];
    if (kind == "packet")
        c.kind = Kind::Packet;
    else if (kind == "command")
        c.kind = Kind::Command;
    else if (kind == "silent")
        c.kind = Kind::Silent;
    else if (kind == "file")
        c.kind = Kind::NotTerminal;
    else
        return bad("unknown kind '" + kind + "'");
    for (size_t i = 1; i < items.size(); ++i) {
        size_t at = items[i].find('=');
        std::string key = items[i].substr(0, at);
        // Noted before the value is judged, in the order written and with duplicates, so a caller
        // can tell which options were given.
        out->keys.push_back(key);
        std::string value = at == std::string::npos ? "" : items[i].substr(at + 1);
        uint64_t n = 0;
        bool isNumber = number(value, &n);
        // Flags use a limit of 1, so they take 0 or 1. An option without '=' has an empty value,
        // which is no number: a bare "pace" is refused, not read as on.
        auto needNumber = [&](uint64_t limit) { return isNumber && n <= limit; };
        if (key == "pace" && needNumber(1))
            c.pacing = n;
        else if (key == "adapter" && needNumber(1))
            c.adapter = n;
        else if (key == "latency" && isNumber && n >= 1 && n <= 255) {
            // Giving a latency implies an adapter; a later adapter=0 in the same entry switches it
            // off again.
            c.adapter = true;
            c.latencyTimerMs = static_cast<int>(n);
        } else if (key == "lowlatency" && needNumber(1))
            c.lowLatency = n;
        else if (key == "serialcalls" && value == "ok")
            c.serialCalls = SerialCalls::Supported;
        else if (key == "serialcalls" && value == "enotty")
            c.serialCalls = SerialCalls::NoSuchCall;
        else if (key == "serialcalls" && value == "einval")
            c.serialCalls = SerialCalls::Invalid;
        else if (key == "serialcalls" && value == "eperm")
            c.serialCalls = SerialCalls::SetRefused;
        else if (key == "start" && needNumber(0xFFFFFFFF))
            c.memStart = static_cast<uint32_t>(n);
        else if (key == "size" && needNumber(0xFFFFFFFF))
            c.memSize = static_cast<uint32_t>(n);
        else if (key == "page" && needNumber(0x1000000))
            c.pageSize = static_cast<uint32_t>(n);
        else if (key == "memory" && value == "flash")
            c.memory = MemoryKind::Flash;
        else if (key == "memory" && value == "eeprom")
            c.memory = MemoryKind::Eeprom;
        else if (key == "fill" && needNumber(255))
            c.image.assign(0x100000, static_cast<uint8_t>(n));
        else if (key == "delay" && needNumber(10000000))
            c.replyDelayUs = static_cast<int>(n);
        else if (key == "log" && !value.empty())
            out->logPath = value;
        else if (key == "image" && !value.empty())
            out->imagePath = value;
        else if (key == "stopread" && needNumber(1))
            faults.stopReading = n;
        else if (key == "holdout" && needNumber(1))
            faults.holdOutput = n;
        else if (key == "stuck" && needNumber(1))
            faults.stuckOutput = n;
        else if (key == "glitch" && needNumber(1))
            faults.glitch = n;
        else if (key == "drop" && trigger(value, &faults.drop)) {
        } else if (key == "pause" || key == "trickle" || key == "extra") {
            // T:ms for trickle, T:after:ms for pause, T[:ms] for extra
            std::vector<uint64_t> args;
            // For "3:10:200" the trigger is nth(3), then the loop collects 10 and 200: a pause
            // after 10 bytes lasting 200 ms.
            size_t colon = value.find(':');
            Trigger* t = key == "pause"     ? &faults.pause
                         : key == "trickle" ? &faults.trickle
                                            : &faults.extra;
            bool ok = trigger(value.substr(0, colon), t);
            // Each round reads the number between this colon and the next, or up to the end. An
            // empty part, as in "3:", fails in number() and ends the loop. The limit of 100000
            // keeps the casts to int exact.
            while (ok && colon != std::string::npos) {
                size_t next = value.find(':', colon + 1);
                uint64_t v = 0;
                ok = number(value.substr(colon + 1, next == std::string::npos ? std::string::npos
                                                                              : next - colon - 1),
                            &v) &&
                     v <= 100000;
                args.push_back(v);
                colon = next;
            }
            const size_t want = key == "pause" ? 2 : 1;
            // pause needs exactly two numbers and trickle exactly one, while extra may have none.
            // This also guards the args indexing below.
            if (!ok || args.size() > want || (key != "extra" && args.size() != want))
                return bad("bad value of " + key);
            if (key == "pause") {
                faults.pauseAfterBytes = static_cast<int>(args[0]);
                faults.pauseMs = static_cast<int>(args[1]);
            } else if (key == "trickle") {
                faults.trickleMs = static_cast<int>(args[0]);
            } else if (!args.empty()) {
                // Without a number, extra keeps the delay already in faults.
                faults.extraDelayMs = static_cast<int>(args[0]);
            }
        } else if (key == "busy" && needNumber(1))
            out->held = n;
        else if (key == "heldbreak" && needNumber(1))
            c.heldBreak = n;
        else if (key == "link" && needNumber(1))
            c.link = n;
        else if (key == "adr" && isNumber && (n == 2 || n == 4))
            c.adrLen = static_cast<int>(n);
        else if (key == "layout" && value == "sig")
            c.layout = Layout::SignatureFirst;
        else if (key == "layout" && value == "length")
            c.layout = Layout::LengthPrefixed;
        else if (key == "sig")
            c.signature = value;
        else if (key == "info" && needNumber(0xFFFFFFFF))
            c.infoAddress = static_cast<uint32_t>(n);
        else if (key == "blocklen" && needNumber(0xFFFFFFFF))
            c.blockLength = static_cast<uint32_t>(n);
        else if (key == "marker" && needNumber(1))
            c.sizeMarker = n;
        else if (key == "infomem" && needNumber(1))
            c.infoInMemory = n;
        else if (key == "wake" && isNumber && n >= 2 && n <= 5)
            c.wake = static_cast<int>(n);
        else if (key == "id" && value.size() == 1)
            c.identity = value[0];
        else if (key == "patient" && needNumber(1))
            c.patientRequests = n;
        else if (key == "corrupt" && trigger(value, &faults.corruptCheck)) {
        } else if (key == "fail" && trigger(value, &faults.failStatus)) {
        } else if (key == "failmodemget" && trigger(value, &faults.failModemGet)) {
        } else if (key == "failmodemset" && trigger(value, &faults.failModemSet)) {
        } else if (key == "failbreak" && trigger(value, &faults.failBreak)) {
        } else if (key == "failtcsetattr" && trigger(value, &faults.failTcsetattr)) {
        } else if (key == "vanish" && needNumber(1u << 30))
            faults.vanishAfterBytes = static_cast<long>(n);
        else if (key == "vanishidle" && isNumber && n >= 1 && n <= 3600000)
            faults.vanishIdleMs = static_cast<int>(n);
        else if (key == "truncate" || key == "replydelay" || key == "shortwrite") {
            // One optional number may follow the trigger: "2+:5" strikes from the second time on
            // with the value 5. For truncate and shortwrite it defaults to 1, but replydelay must
            // state its milliseconds. A second colon is refused because "5:6" is no number.
            size_t colon = value.find(':');
            Trigger* t = key == "truncate"     ? &faults.truncate
                         : key == "shortwrite" ? &faults.shortWrite
                                               : &faults.delay;
            uint64_t extra = key == "replydelay" ? 0 : 1;
            if (!trigger(value.substr(0, colon), t) ||
                (colon != std::string::npos && !number(value.substr(colon + 1), &extra)) ||
                (key == "replydelay" && colon == std::string::npos) || extra > 100000)
                return bad("bad value of " + key);
            if (key == "truncate")
                faults.truncateTo = static_cast<int>(extra);
            else if (key == "shortwrite")
                faults.shortWriteTo = static_cast<int>(extra);
            else
                faults.delayMs = static_cast<int>(extra);
        } else {
            // Reached by an unknown key and also by a known one whose value failed its condition,
            // since the key and its value are tested together in most branches. The branches with
            // empty bodies do their work in that condition, where trigger() stores the result.
            return bad("bad option '" + items[i] + "'");
        }
    }
    return true;
}

} // namespace vserial
