// Finding and opening a remote: a named port, or the concurrent probe of every
// candidate port followed by one open by name; the serial cable first, then
// the parallel one. What is learnt on the way (geometry, page size) is kept
// in Remote for the commands.
#pragma once

#include <optional>

#include "qx52_protocol.h"
#include "remote_lib.h"
#include "tool.h"

namespace qx5 {

struct Remote {
    RemoteApi api;
    std::string port;
    std::string signature;
    std::string rawSignature; // as the library gave it (serial packet remotes: 7-bit text)
    int64_t start = 0;
    int64_t size = 0;
    int connection = 0; // serial connection code
    std::vector<uint8_t> info;
    // Where the library's discovery read the information block, as the line
    // watch saw the request go out (the library does not say); unknown
    // where there is no watch.
    std::optional<int64_t> blockAddress;
    // Writing: the remote is written in whole units of `alignment` bytes from
    // the memory start (the erase page); `diffUnit` is what a diff write
    // compares; 0 alignment: the remote cannot be written at all.
    int alignment = 1;
    int diffUnit = 16;
    std::string pageNote;
    int readChunk = 128;
    int writeChunk = 128;
    bool open = false;

    Remote() = default;
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;
    Remote(Remote&& other) noexcept;
    Remote& operator=(Remote&& other) noexcept; // closes this one first
    ~Remote();
    int close(); // closeRemote's result, 0 when nothing was open
};

// Throws Failure(EXIT_NO_REMOTE, ...) when nothing answers.
Remote connectRemote(const Options& options);

// Loads a cable's library (the simulator's under --simulate); throws Failure.
RemoteApi loadLibrary(const Options& options, Cable cable);

// --simulate=HARDWARE for the parallel cable with grant=0: the virtual port is not granted.
bool simulatedGrantRefused(const Options& options);

// The signature as text fit for a terminal: the remote's bytes are not
// filtered by the parallel library, so anything outside printable ASCII shows as '?'.
std::string printableSignature(const char* text);

// "packet protocol, 2-byte addresses, signature-first information block" ...
std::string describeConnection(int code);
bool isPacketConnection(int code);

// The erase page of an open serial remote, learnt without traffic: a
// zero-length write is refused exactly where the address is not a whole
// number of pages from the start. 0 when every write is refused.
int learnPageSize(const RemoteApi& api, int64_t start, int64_t size);

} // namespace qx5
