// qx5 reset: the remote back in its normal mode.
#include "commands.h"

#include "common.h"

namespace qx5 {

int commandReset(const Options& options)
{
    Remote remote = connectRemote(options);
    // closeRemote sends the reset sequence that the connection code calls for
    // (serial) and releases the port; the parallel cable leaves the remote in
    // normal mode after every transfer.
    std::string port = remote.port;
    int released = remote.close();
    takeLibraryLines(options);
    if (released != 1)
        throw Failure(EXIT_TRANSFER, "could not return the remote on " + port + " to normal mode");
    if (options.json)
        emitJson({{"port", port}, {"reset", true}});
    else
        note(options, "the remote on " + port + " is back in its normal mode");
    return EXIT_OK;
}

} // namespace qx5
