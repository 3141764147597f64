// qx5 verify: the memory against an image file, range by range.
#include "commands.h"

#include "common.h"

namespace qx5 {

// Compares only the bytes the file holds; gaps between its segments are not read. The file is read
// before the remote is opened but parsed after, since placing its bytes takes the remote.
// Differences are collected over the whole file and do not stop the run, so the report is
// complete.
int commandVerify(const Options& options)
{
    const std::string contents = readInput(options);
    Remote remote = connectRemote(options);
    // Such a remote shows only the page of its block, and that page reads
    // erased: no memory a file holds is there.
    if (describesItselfErased(remote))
        throw Failure(EXIT_MISMATCH, options.file + " differs from the memory of the remote on " +
                                         remote.port + ": " + erasedText(remote) +
                                         "; `qx5 write BACKUP` puts it back");
    const Image image = parseInput(options, contents, remote);
    // Has to come before the loop, which reads at the file's addresses without checking them
    // again.
    requireInside(remote, image, options.file);
    std::vector<Run> differ;
    for (const Segment& s : image.segments) {
        std::vector<uint8_t> now =
            readSpan(remote, s.address, static_cast<int64_t>(s.bytes.size()), "verify", options);
        for (size_t k = 0; k < now.size(); ++k) {
            if (now[k] == s.bytes[k])
                continue;
            int64_t address = s.address + static_cast<int64_t>(k);
            // A byte right after the last run makes it longer, any other starts a new one:
            // differences at 0x100, 0x101 and 0x103 give a run of 2 at 0x100 and a run of 1 at
            // 0x103. The test goes by address, so a run also continues across two segments that
            // touch.
            if (!differ.empty() && differ.back().address + differ.back().length == address)
                ++differ.back().length;
            else
                differ.push_back({address, 1});
        }
    }
    if (options.json) {
        json j = {
            {"file", options.file}, {"match", differ.empty()}, {"differences", json::array()}};
        for (const Run& r : differ)
            j["differences"].push_back({{"address", r.address}, {"length", r.length}});
        // The error key is there only on a mismatch; "match" is always present.
        if (!differ.empty())
            j["error"] = options.file + " differs from the memory in " +
                         std::to_string(differ.size()) +
                         (differ.size() == 1 ? " range" : " ranges");
        emitJson(j);
    } else {
        std::string text;
        for (const Run& r : differ)
            text += "differs: " + range(r.address, r.address + r.length) + " (" +
                    std::to_string(r.length) + (r.length == 1 ? " byte" : " bytes") + ")\n";
        emit(text);
        note(options, differ.empty() ? options.file + " matches the memory of " + remote.signature +
                                           " on " + remote.port
                                     : options.file + " differs from the memory in " +
                                           std::to_string(differ.size()) +
                                           (differ.size() == 1 ? " range" : " ranges"));
    }
    // A mismatch is returned and not thrown, because the report is already out by now. The erased
    // remote above has no ranges to list and is thrown with the same code.
    return differ.empty() ? EXIT_OK : EXIT_MISMATCH;
}

} // namespace qx5
