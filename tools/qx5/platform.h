// The facts of the system qx5 runs on, behind one seam: loading a library,
// the executable's place, the libraries' output caught on the side, signals,
// safe file writes, the terminal, and the child processes of the concurrent
// probe. One file per system implements it (platform_posix.cpp with
// platform_linux.cpp or platform_macos.cpp; platform_windows.cpp), and CMake
// picks them; the port listing's facts are behind ports.h the same way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qx5 {

// The libraries' file names, and where they lie relative to the executable's
// folder ("/../lib/" installed and in the build tree; "/" on Windows, where
// the DLLs sit beside qx5.exe).
extern const char SERIAL_LIBRARY_FILE[];
extern const char PARALLEL_LIBRARY_FILE[];
extern const char LIBRARY_FOLDER[];
extern const char VIRTUAL_LINE_FILE[];
extern const char PATH_SEPARATORS[]; // "/", or "\\/" on Windows

// Loads a library with its symbols kept to itself; null with `error` set.
void* openLibrary(const std::string& path, std::string& error);
void* librarySymbol(void* library, const char* name);
void closeLibrary(void* library);
// A JNI entry point's exported name: as it stands, or decorated as 32-bit
// Windows exports stdcall functions ("_name@8" for `argumentBytes` 8).
std::string jniSymbolName(const char* name, int argumentBytes);

std::string executablePath();
std::string canonicalPath(const std::string& path); // `path` when it cannot be resolved
bool isRegularFile(const std::string& path);
// Why `path` (a library beside qx5) cannot be looked at, in the user's
// words; "" when it simply is not there.
std::string whyUnreachable(const std::string& path);

// --simulate. The simulator builds of the libraries keep the shipped file
// names in a folder of their own, looked for in this order relative to the
// executable's folder (null-terminated; Linux "/../lib/qx5/" installed and
// "/../simlib/" in the build tree, Windows "/simlib/" beside qx5.exe, macOS
// "/../simlib/").
extern const char* const SIMULATOR_FOLDERS[];
// Where the serial cable's virtual line lives: false on Linux, where it is
// VIRTUAL_LINE_FILE preloaded under the shipped library into qx5 started
// again; true where it is inside a simulator build of the serial library
// that qx5 loads from SIMULATOR_FOLDERS as it does the parallel one.
extern const bool SERIAL_SIMULATOR_IS_LIBRARY;
// The serial HARDWARE description of a plain --simulate: a packet remote on a port the
// library's scan reaches ("/dev/ttyUSB0=packet", "COM3=packet").
extern const char DEFAULT_SERIAL_SIMULATION[];
// With the preloaded line: whether it is loaded into this process; qx5 then
// starts itself again with it (never returns on success).
bool virtualLineLoaded();
[[noreturn]] void startAgainWithVirtualLine(const std::string& linePiece, char** argv);

// The process's stdout moved aside, so that the libraries' messages are
// caught; `own` gets a stream to the real stdout. False when it cannot be.
bool divertStdout(FILE*& own);
// What the libraries printed since the last call.
std::string takeDivertedOutput();
// A stream that keeps what is written to it (with --json), and what it
// holds so far; null where none can be made.
FILE* textStream();
std::string textStreamContents(FILE* stream);

// The environment qx5 passes to the simulators and to itself started again.
void setVariable(const char* name, const char* value);
void unsetVariable(const char* name);
// A variable's value, "" when unset: on Windows also one that a library set
// in the process's environment without the C runtime's copy.
std::string variable(const char* name);

// Ctrl-C, a closed terminal or console, and SIGTERM call `onSignal` each
// time (a plain flag setter), and nothing else happens.
void catchInterruptSignals(void (*onSignal)());
// A probe child leaves these signals to its parent.
void ignoreInterruptSignals();

// A lock and a background thread of qx5's own (mingw's C++ library has no
// std::thread, std::mutex or std::lock_guard there).
class Lock {
  public:
    Lock();
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void lock();
    void unlock();

  private:
    void* impl_;
};
// Holds a Lock for its scope.
class Hold {
  public:
    explicit Hold(Lock& lock) : lock_(lock)
    {
        lock_.lock();
    }
    ~Hold()
    {
        lock_.unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    Lock& lock_;
};
// Runs `run(arg)` on a new thread; null when none could be started.
void* startThread(void (*run)(void*), void* arg);
void joinThread(void* thread);
void sleepMs(int ms);

bool stderrIsTerminal();
int terminalColumns(); // 0 when unknown
void writeStderr(const std::string& text);

// "20270104-105959" in local time.
std::string localTimestamp();

// Files. Contents go to a temporary file beside `path`, flushed to disk,
// that then takes the name: a reader never sees half a file.
bool fileExists(const std::string& path);
// Why no new file can be made in the folder `folder` (ending in its
// separator, or "."), in the system's words; "" when one can, or when
// `folder` is no folder.
std::string folderUnwritable(const std::string& folder);
// Both names reach one file (the same inode), or both are spelt the same.
bool sameFile(const std::string& a, const std::string& b);
// Creates `path` with `contents` (temporary file, flushed, then linked to the
// name): fails, leaving the existing file as it is, when `path` exists
// ("<path> exists" in `error`).
bool writeFileExclusively(const std::string& path, const std::string& contents, std::string& error);
// Writes `contents` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`; refuses an existing `path` unless `force`. A failure
// leaves nothing behind.
bool writeFileSafely(const std::string& path, const std::string& contents, bool force,
                     std::string& error);
// A backup carries a mark of its own where the file system keeps one, so
// that a write of it is known as a backup put back whatever its name.
void markAsBackup(const std::string& path);
bool markedAsBackup(const std::string& path);

// A child process: qx5 run again with `args` (after the executable), its
// stdout a pipe to the parent, stdin empty.
struct ChildProcess {
    intptr_t process = -1; // pid, or the process handle
    intptr_t output = -1;  // the pipe's read end
};
bool startSelf(const std::vector<std::string>& args, ChildProcess& child);
// Waits up to `timeoutMs` until one of `children` has output or has ended;
// `ready[i]` says which. False on an error other than an interruption.
bool waitForOutput(const std::vector<ChildProcess*>& children, int timeoutMs,
                   std::vector<bool>& ready);
// Bytes of the child's output; 0 at its end (or on an error).
long readOutput(ChildProcess& child, char* buffer, size_t size);
// Closes the pipe and waits for the child to end; with `kill` ends it first.
void endChild(ChildProcess& child, bool kill);

} // namespace qx5
