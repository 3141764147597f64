// What every part of qx5 shares: the options of one invocation, the exit
// codes, the error that ends a command, and the two output streams (the
// tool's own stdout, and the libraries' messages caught on the side).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote_lib.h"

namespace qx5 {

enum ExitCode {
    EXIT_OK = 0,
    EXIT_USAGE = 1,
    EXIT_NO_REMOTE = 2,
    EXIT_TRANSFER = 3,
    EXIT_MISMATCH = 4,
    EXIT_FILE = 5,
};

// Ends the command: main prints "qx5: <message>" on stderr and exits with `code`
// (with --json also the result object on stdout, naming the backup and the
// command that puts it back when a write made one).
struct Failure : std::runtime_error {
    Failure(int exitCode, const std::string& message) : std::runtime_error(message), code(exitCode)
    {
    }
    Failure(int exitCode, const std::string& message, const std::string& backupFile,
            const std::string& restoreWith)
        : std::runtime_error(message), code(exitCode), backup(backupFile), restore(restoreWith)
    {
    }
    int code;
    std::string backup;  // the memory as it was, when one was saved
    std::string restore; // the one command that puts it back
};

struct Options {
    std::optional<Cable> cable;
    std::string port;
    bool simulate = false;
    std::string simSpec; // empty: the default remote of each cable
    std::string simImage;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    int parallelSize = 2048; // the parallel library reports no size
    // Command arguments.
    std::string file;
    std::string format;
    bool force = false; // read: replace FILE; write: a description that does not cover the memory
    std::optional<int64_t> address, length;
    std::string backup;
    bool noBackup = false;
    bool full = false;
    bool noVerify = false;
};

// The tool's own standard output; the libraries' stdout goes elsewhere.
FILE* out();
// Moves the process's stdout aside so that the libraries' messages are caught.
void catchLibraryOutput();
// Ends the run: a failure's message on stderr; with --json the one result
// object on stdout (what the command printed, with "exitCode", and on a
// failure "error", "backup" and "restore"). Returns `code`.
int finish(int code, const Failure* failure);
// The library messages caught since the last call, one text per line; with
// -v they are also shown on stderr.
std::vector<std::string> takeLibraryLines(const Options& options);
// "qx5: <text>" on stderr unless quiet.
void note(const Options& options, const std::string& text);

std::string hex(uint64_t value); // "0x1A00"

// "378", "0x278", "3BC": a parallel port's base address, as the parallel
// library takes it; any other name belongs to the serial cable.
bool isParallelBase(const std::string& name);

// SIGINT, SIGTERM and SIGHUP only raise a flag, however many arrive:
// transfers stop at the next block and the remote is closed properly (reset
// sequence, port settings restored). A second one also stops retries.
void catchInterrupts();
bool interrupted();
bool interruptedAgain(); // two or more signals

} // namespace qx5
