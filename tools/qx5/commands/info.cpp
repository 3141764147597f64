// qx5 info: what the remote says of itself, and where it was found.
#include "commands.h"

#include "common.h"

namespace qx5 {

// Both outputs come from the one JSON object. With --json it is printed as it stands and the
// function ends there; otherwise the text takes the library's name, its version and the
// information line out of it and the rest from the remote itself.
int commandInfo(const Options& options)
{
    Remote remote = connectRemote(options);
    json j = remoteJson(remote);
    if (options.json) {
        emitJson(j);
        return EXIT_OK;
    }
    std::string text;
    text += "interface:   " + j["library"]["name"].get<std::string>() + " " +
            j["library"]["version"].get<std::string>() + " (" + remote.api.path + ")\n";
    text += "port:        " + remote.port + " (" + cableName(remote.api.cable) + " cable)\n";
    if (remote.api.cable == Cable::Serial)
        text += "connection:  " + std::to_string(remote.connection) + " (" +
                describeConnection(remote.connection) + ")\n";
    text += "signature:   " + remote.signature + "\n";
    // The order of these cases matters. An erased remote has the size of a single page, which the
    // last case would print as an ordinary memory, so it is tested first. A size block of 0xFF
    // bytes becomes -1 in the signed 32-bit size, which the second case catches before a range is
    // built from it.
    if (describesItselfErased(remote))
        text += "memory:      " + range(remote.start, remote.start + remote.size) +
                " only: the information block reads erased (all 0xFF), and the remote shows "
                "just the erase page that holds it; `qx5 write BACKUP` puts it back\n";
    else if (remote.size < 0)
        text += "memory:      from " + hex(remote.start) + ", size not reported (" +
                std::to_string(remote.size) + "): the size block at " + hex(remote.start) +
                " reads erased; `qx5 write BACKUP` puts it back\n";
    else
        text += "memory:      " + range(remote.start, remote.start + remote.size) + ", " +
                std::to_string(remote.size) + " bytes" +
                (remote.api.cable == Cable::Parallel ? " (the bus's 11-bit range; --size to change)"
                                                     : "") +
                "\n";
    text += "erase page:  " + remote.pageNote + "\n";
    if (remote.api.cable == Cable::Serial && isPacketConnection(remote.connection))
        text += "information: " + j["info"].get<std::string>() + "\n";
    emit(text);
    return EXIT_OK;
}

} // namespace qx5
