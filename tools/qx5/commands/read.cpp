// qx5 read: the memory, or a range of it, into an image file that is
// written safely (never half a file under the name).
#include "commands.h"
#include <algorithm>

#include "common.h"

namespace qx5 {

// What can be refused without the remote, a bad format or an existing file, is refused before it
// is opened. All bytes are in memory before the file is written, so a failed read leaves no new
// file behind.
int commandRead(const Options& options)
{
    Format format = chooseFormat(options);
    if (!options.force && fileExists(options.file))
        throw Failure(EXIT_FILE, options.file + " exists (use --force to replace it)");
    Remote remote = connectRemote(options);
    const int64_t end = remote.start + remote.size;
    const int64_t address = options.address.value_or(remote.start);
    // Without --length the read runs to the end of the memory: from 0x8000 to 0x10000 with
    // --address 0xC000 that is 0x4000 bytes.
    const int64_t length = options.length.value_or(end - address);
    // An address at or past the end gives a default length of zero or less and is refused here, as
    // is a remote with a negative size. The message raises such a length to 0 so that its range
    // does not run backwards.
    if (address < remote.start || length <= 0 || address + length > end)
        throw Failure(EXIT_USAGE, "the range " +
                                      range(address, address + std::max<int64_t>(length, 0)) +
                                      " is not inside the memory " + range(remote.start, end));
    // Only a note: the read goes on, and the image then holds bytes of the one erased page.
    if (describesItselfErased(remote))
        note(options, "the remote on " + remote.port + " describes itself erased: " +
                          erasedText(remote) + "; `qx5 write BACKUP` puts it back");
    std::vector<uint8_t> bytes = readSpan(remote, address, length, "read", options);
    Image image;
    image.segments.push_back({static_cast<uint32_t>(address), std::move(bytes)});
    std::string error;
    if (!writeFileSafely(options.file, renderImage(image, format), options.force, error))
        throw Failure(EXIT_FILE, error);
    if (options.json)
        emitJson({{"file", options.file},
                  {"format", formatName(format)},
                  {"start", address},
                  {"length", length},
                  {"remote", remoteJson(remote)}});
    else
        note(options, "read " + std::to_string(length) + " bytes (" +
                          range(address, address + length) + ") of " + remote.signature + " on " +
                          remote.port + " into " + options.file + " (" + formatName(format) + ")");
    return EXIT_OK;
}

} // namespace qx5
