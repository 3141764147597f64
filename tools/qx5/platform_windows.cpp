// The platform seam on Windows: LoadLibrary, the console's control events
// taken as signals (Ctrl-C and Ctrl-Break as SIGINT, a closed console as
// SIGHUP), the libraries' output caught in a temporary file, files written
// beside their place, flushed and moved into it without replacing, and the
// probe's children started with CreateProcess over a pipe. --simulate
// loads the simulator DLLs from simlib\ beside qx5.exe.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform.h"

namespace qx5 {

const char SERIAL_LIBRARY_FILE[] = "QX52Serial.dll";
const char PARALLEL_LIBRARY_FILE[] = "QX5Parallel.dll";
const char LIBRARY_FOLDER[] = "/";
const char VIRTUAL_LINE_FILE[] = "";
const char* const SIMULATOR_FOLDERS[] = {"/simlib/", nullptr};
const bool SERIAL_SIMULATOR_IS_LIBRARY = true;
const char DEFAULT_SERIAL_SIMULATION[] = "COM3=packet";
const char PATH_SEPARATORS[] = "\\/";

namespace {

std::string systemMessage(DWORD code)
{
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '.'))
        text[--n] = '\0';
    return n > 0 ? std::string(text) : "error " + std::to_string(code);
}

} // namespace

void* openLibrary(const std::string& path, std::string& error)
{
    // The DLL's own folder first for what it loads (inpout32.dll beside it).
    HMODULE library = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr)
        error = systemMessage(GetLastError());
    return reinterpret_cast<void*>(library);
}

void* librarySymbol(void* library, const char* name)
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void closeLibrary(void* library)
{
    FreeLibrary(static_cast<HMODULE>(library));
}

std::string jniSymbolName(const char* name, int argumentBytes)
{
    if (sizeof(void*) == 8)
        return name;
    return "_" + std::string(name) + "@" + std::to_string(argumentBytes);
}

std::string executablePath()
{
    char buffer[MAX_PATH * 4];
    DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer)
        return "";
    return std::string(buffer, n);
}

std::string canonicalPath(const std::string& path)
{
    char buffer[MAX_PATH * 4];
    DWORD n = GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
    return n > 0 && n < sizeof buffer ? std::string(buffer, n) : path;
}

bool isRegularFile(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string whyUnreachable(const std::string& path)
{
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_ACCESS_DENIED)
        return "no permission to look at " + path;
    return "";
}

// The virtual line is inside the simulator build of QX52Serial.dll in
// simlib\: nothing is preloaded, and qx5 is never started again for it.
bool virtualLineLoaded()
{
    return false;
}

void startAgainWithVirtualLine(const std::string&, char**)
{
    std::abort();
}

void setVariable(const char* name, const char* value)
{
    _putenv_s(name, value);
}

void unsetVariable(const char* name)
{
    _putenv_s(name, "");
}

std::string variable(const char* name)
{
    if (const char* value = getenv(name); value && *value)
        return value;
    char value[4096];
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

namespace {

int libraryFd = -1; // the temporary file's reading end

// A new temporary file's name in the user's temporary folder; "" on failure.
std::string temporaryName(const char* prefix)
{
    char folder[MAX_PATH + 1], name[MAX_PATH + 1];
    if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, prefix, 0, name) == 0)
        return "";
    return name;
}

// The temporary file opened for `access`; with FILE_FLAG_DELETE_ON_CLOSE it
// goes when its last handle closes (the process's end at the latest).
int openTemporary(const std::string& name, DWORD access, DWORD flags, int mode)
{
    HANDLE h =
        CreateFileA(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY | flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), mode);
    if (fd < 0)
        CloseHandle(h);
    return fd;
}

} // namespace

bool divertStdout(FILE*& own)
{
    std::fflush(stdout);
    const std::string name = temporaryName("qx5");
    if (name.empty())
        return false;
    // Two opens of one file: the libraries write through fd 1, qx5 reads at
    // its own position through the other.
    const int caught =
        openTemporary(name, GENERIC_WRITE, FILE_FLAG_DELETE_ON_CLOSE, _O_WRONLY | _O_BINARY);
    libraryFd = openTemporary(name, GENERIC_READ, 0, _O_RDONLY | _O_BINARY);
    const int keep = _dup(1);
    own = caught >= 0 && libraryFd >= 0 && keep >= 0 ? _fdopen(keep, "wb") : nullptr;
    if (!own) {
        DeleteFileA(name.c_str());
        return false;
    }
    _dup2(caught, 1);
    _close(caught);
    _setmode(1, _O_BINARY);
    return true;
}

std::string takeDivertedOutput()
{
    std::string text;
    if (libraryFd < 0)
        return text;
    std::fflush(stdout);
    char buffer[4096];
    int n;
    while ((n = _read(libraryFd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

FILE* textStream()
{
    const std::string name = temporaryName("qx5");
    // "D": deleted when the stream closes
    return name.empty() ? nullptr : std::fopen(name.c_str(), "w+bD");
}

std::string textStreamContents(FILE* stream)
{
    std::string text;
    std::fflush(stream);
    const long end = std::ftell(stream);
    std::rewind(stream);
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
        text.append(buffer, n);
    std::fseek(stream, end, SEEK_SET);
    return text;
}

namespace {

void (*signalHandler)() = nullptr;
constexpr int CLOSE_GRACE_MS = 4500; // the system ends the process 5 s after a console close

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: signalHandler(); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // As SIGHUP: the command closes the remote while this thread waits;
        // the process ends when main returns.
        signalHandler();
        Sleep(CLOSE_GRACE_MS);
        return TRUE;
    default: return FALSE;
    }
}

} // namespace

void catchInterruptSignals(void (*onSignal)())
{
    signalHandler = onSignal;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

namespace {

// Ctrl-C and Ctrl-Break are the parent's; a closed console ends every
// process on it, so a probe gets the same grace to close its port.
BOOL WINAPI onConsoleEventInProbe(DWORD event)
{
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        Sleep(CLOSE_GRACE_MS);
    return TRUE;
}

} // namespace

void ignoreInterruptSignals()
{
    SetConsoleCtrlHandler(onConsoleEventInProbe, TRUE);
}

Lock::Lock() : impl_(new CRITICAL_SECTION)
{
    InitializeCriticalSection(static_cast<CRITICAL_SECTION*>(impl_));
}

Lock::~Lock()
{
    DeleteCriticalSection(static_cast<CRITICAL_SECTION*>(impl_));
    delete static_cast<CRITICAL_SECTION*>(impl_);
}

void Lock::lock()
{
    EnterCriticalSection(static_cast<CRITICAL_SECTION*>(impl_));
}

void Lock::unlock()
{
    LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(impl_));
}

namespace {

struct ThreadStart {
    void (*run)(void*);
    void* arg;
};

DWORD WINAPI threadMain(void* start)
{
    ThreadStart s = *static_cast<ThreadStart*>(start);
    delete static_cast<ThreadStart*>(start);
    s.run(s.arg);
    return 0;
}

} // namespace

void* startThread(void (*run)(void*), void* arg)
{
    auto* start = new ThreadStart{run, arg};
    HANDLE thread = CreateThread(nullptr, 0, threadMain, start, 0, nullptr);
    if (thread == nullptr)
        delete start;
    return thread;
}

void joinThread(void* thread)
{
    WaitForSingleObject(static_cast<HANDLE>(thread), INFINITE);
    CloseHandle(static_cast<HANDLE>(thread));
}

void sleepMs(int ms)
{
    Sleep(static_cast<DWORD>(ms));
}

bool stderrIsTerminal()
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int terminalColumns()
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 0;
}

void writeStderr(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string localTimestamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

bool fileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string folderUnwritable(const std::string& folder)
{
    // A folder's attributes do not tell whether files can be made in it
    // (its access list does): a probe file does, gone as its handle closes.
    const char last = folder.empty() ? '\0' : folder.back();
    const bool ends = last == '\\' || last == '/' || last == ':';
    const DWORD attributes = GetFileAttributesA((ends ? folder + "." : folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return "";
    const std::string probe =
        (ends ? folder : folder + "\\") + "qx5-" + std::to_string(GetCurrentProcessId()) + ".probe";
    HANDLE h = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return systemMessage(GetLastError());
    CloseHandle(h);
    return "";
}

bool sameFile(const std::string& a, const std::string& b)
{
    auto identity = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        HANDLE h =
            CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        const bool ok = GetFileInformationByHandle(h, &info) != 0;
        CloseHandle(h);
        return ok;
    };
    BY_HANDLE_FILE_INFORMATION ia, ib;
    if (!identity(a, ia) || !identity(b, ib))
        return a == b;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

namespace {

// The temporary file beside `path` holding `contents`, flushed to disk; "" on failure.
std::string writeTemporary(const std::string& path, const std::string& contents, std::string& error)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = path + "." + std::to_string(GetCurrentProcessId()) + "-" +
                                 std::to_string(GetTickCount() + attempt) + ".tmp";
        HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            error = "cannot create a file beside " + path + ": " + systemMessage(GetLastError());
            return "";
        }
        size_t done = 0;
        bool ok = true;
        while (ok && done < contents.size()) {
            DWORD wrote = 0;
            const DWORD chunk =
                static_cast<DWORD>(std::min<size_t>(contents.size() - done, 1u << 20));
            ok = WriteFile(h, contents.data() + done, chunk, &wrote, nullptr) && wrote > 0;
            done += wrote;
        }
        ok = ok && FlushFileBuffers(h);
        const DWORD saved = GetLastError();
        ok = CloseHandle(h) && ok;
        if (!ok) {
            DeleteFileA(name.c_str());
            error = "cannot write " + path + ": " + systemMessage(saved);
            return "";
        }
        return name;
    }
    error = "cannot create a file beside " + path;
    return "";
}

} // namespace

bool writeFileExclusively(const std::string& path, const std::string& contents, std::string& error)
{
    const std::string temporary = writeTemporary(path, contents, error);
    if (temporary.empty())
        return false;
    // Without MOVEFILE_REPLACE_EXISTING the move fails on an existing name.
    if (MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD saved = GetLastError();
    DeleteFileA(temporary.c_str());
    error = saved == ERROR_ALREADY_EXISTS || saved == ERROR_FILE_EXISTS
                ? path + " exists"
                : "cannot write " + path + ": " + systemMessage(saved);
    return false;
}

bool writeFileSafely(const std::string& path, const std::string& contents, bool force,
                     std::string& error)
{
    if (!force && fileExists(path)) {
        error = path + " exists (use --force to replace it)";
        return false;
    }
    const std::string temporary = writeTemporary(path, contents, error);
    if (temporary.empty())
        return false;
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (force ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExA(temporary.c_str(), path.c_str(), flags)) {
        const DWORD saved = GetLastError();
        DeleteFileA(temporary.c_str());
        error = !force && (saved == ERROR_ALREADY_EXISTS || saved == ERROR_FILE_EXISTS)
                    ? path + " appeared while it was being written (use --force to replace it)"
                    : "cannot write " + path + ": " + systemMessage(saved);
        return false;
    }
    return true;
}

namespace {

// An alternate data stream carries the mark on NTFS; elsewhere the name tells.
const char BACKUP_STREAM[] = ":qx5.backup";

} // namespace

namespace {

// Whether the volume that holds `path` keeps named streams (NTFS does; FAT
// and a Unix folder under wine do not, where the name would become a file).
bool keepsStreams(const std::string& path)
{
    char volume[MAX_PATH + 1];
    DWORD flags = 0;
    return GetVolumePathNameA(canonicalPath(path).c_str(), volume, sizeof volume) &&
           GetVolumeInformationA(volume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
           (flags & FILE_NAMED_STREAMS);
}

} // namespace

void markAsBackup(const std::string& path)
{
    if (!keepsStreams(path))
        return;
    HANDLE h = CreateFileA((path + BACKUP_STREAM).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    DWORD wrote;
    WriteFile(h, "1", 1, &wrote, nullptr);
    CloseHandle(h);
}

bool markedAsBackup(const std::string& path)
{
    if (!keepsStreams(path))
        return false;
    HANDLE h = CreateFileA((path + BACKUP_STREAM).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    char mark = 0;
    DWORD got = 0;
    const bool marked = ReadFile(h, &mark, 1, &got, nullptr) && got == 1 && mark == '1';
    CloseHandle(h);
    return marked;
}

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back.
std::string quoted(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

} // namespace

bool startSelf(const std::vector<std::string>& args, ChildProcess& child)
{
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd, writeEnd;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE null = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    const std::string exe = executablePath();
    std::string line = quoted(exe);
    for (const std::string& a : args)
        line += " " + quoted(a);
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = null;
    start.hStdOutput = writeEnd;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    std::vector<char> mutableLine(line.begin(), line.end());
    mutableLine.push_back('\0');
    // A group of its own: a Ctrl-C meant for qx5 does not reach the probe,
    // which runs to its end and closes its port.
    const BOOL started = CreateProcessA(exe.c_str(), mutableLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &start, &info);
    CloseHandle(writeEnd);
    if (null != INVALID_HANDLE_VALUE)
        CloseHandle(null);
    if (!started) {
        CloseHandle(readEnd);
        return false;
    }
    CloseHandle(info.hThread);
    child.process = reinterpret_cast<intptr_t>(info.hProcess);
    child.output = reinterpret_cast<intptr_t>(readEnd);
    return true;
}

bool waitForOutput(const std::vector<ChildProcess*>& children, int timeoutMs,
                   std::vector<bool>& ready)
{
    // Anonymous pipes have no waitable readiness: look at each in short steps.
    constexpr int STEP_MS = 5;
    ready.assign(children.size(), false);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool any = false;
        for (size_t k = 0; k < children.size(); ++k) {
            DWORD available = 0;
            HANDLE pipe = reinterpret_cast<HANDLE>(children[k]->output);
            if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available > 0)
                ready[k] = any = true; // broken pipe: the child ended
        }
        if (any || std::chrono::steady_clock::now() >= until)
            return true;
        Sleep(STEP_MS);
    }
}

long readOutput(ChildProcess& child, char* buffer, size_t size)
{
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(child.output), buffer, static_cast<DWORD>(size), &got,
                  nullptr))
        return 0;
    return static_cast<long>(got);
}

void endChild(ChildProcess& child, bool kill)
{
    HANDLE process = reinterpret_cast<HANDLE>(child.process);
    if (child.process > 0 && kill)
        TerminateProcess(process, 1);
    if (child.output >= 0) {
        CloseHandle(reinterpret_cast<HANDLE>(child.output));
        child.output = -1;
    }
    if (child.process > 0) {
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
        child.process = -1;
    }
}

} // namespace qx5
