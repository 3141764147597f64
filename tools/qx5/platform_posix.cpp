// The platform seam's parts every POSIX system shares: dlopen, sigaction,
// the terminal, files written beside their place and linked or renamed into
// it, and probe children started with fork and exec over a pipe.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform.h"

namespace qx5 {

// Carries out the seam's calls with plain POSIX ones, keeping little state beyond the signal
// handler's pointer. Both file writers go through writeTemporary and differ in the last step: link
// refuses a taken name, rename replaces it. A probe child is made by startSelf, watched with
// waitForOutput, drained with readOutput and finished by endChild, which must come last because it
// reaps the process and closes the pipe. Locks and threads are standard library objects handed out
// as untyped pointers.
const char PATH_SEPARATORS[] = "/";

void* openLibrary(const std::string& path, std::string& error)
{
    // RTLD_NOW resolves undefined functions at once, so a missing one fails here with a message
    // and not at its first call.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        // dlerror clears its message when read, so it is called once and the pointer kept.
        const char* why = dlerror();
        error = why ? why : "unknown error";
    }
    return library;
}

void* librarySymbol(void* library, const char* name)
{
    return dlsym(library, name);
}

void closeLibrary(void* library)
{
    dlclose(library);
}

std::string jniSymbolName(const char* name, int)
{
    return name;
}

std::string canonicalPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool isRegularFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Resolves all but the last component, which may itself be closed to qx5: "/opt/qx5/bin/../lib"
// becomes the resolved "/opt/qx5/bin/.." followed by "/lib".
std::string canonicalFolder(const std::string& folder)
{
    const size_t slash = folder.rfind('/');
    return slash == std::string::npos
               ? folder
               : canonicalPath(folder.substr(0, slash)) + folder.substr(slash);
}

} // namespace

std::string whyUnreachable(const std::string& path)
{
    struct stat st;
    const std::string folder = path.substr(0, path.rfind('/'));
    // A file that is merely missing gives ENOENT, which is not in this list, and so yields "".
    if (stat(path.c_str(), &st) != 0 && (errno == EACCES || errno == ENOTDIR || errno == ELOOP))
        return access(folder.c_str(), X_OK) != 0 && errno == EACCES
                   ? "no permission to look into " + canonicalFolder(folder)
                   : "cannot look up " + path + " (" + std::strerror(errno) + ")";
    return "";
}

void setVariable(const char* name, const char* value)
{
    setenv(name, value, 1);
}

void unsetVariable(const char* name)
{
    unsetenv(name);
}

std::string variable(const char* name)
{
    const char* value = getenv(name);
    return value ? value : "";
}

void catchInterruptSignals(void (*onSignal)())
{
    // Static because a signal handler is a bare function pointer and its lambda can capture
    // nothing. It is set before sigaction installs the handler that calls through it.
    static void (*handler)() = nullptr;
    handler = onSignal;
    struct sigaction action {};
    action.sa_handler = [](int) { handler(); };
    // Interrupted reads and writes resume by themselves; poll does not, which is why waitForOutput
    // accepts EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // Each of the three signals holds back the others while the handler runs, so `onSignal` is not
    // interrupted by itself.
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&action.sa_mask, signal);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

void ignoreInterruptSignals()
{
    for (int meantForTheParent : {SIGINT, SIGHUP, SIGTERM})
        signal(meantForTheParent, SIG_IGN);
}

Lock::Lock() : impl_(new std::mutex) {}

Lock::~Lock()
{
    delete static_cast<std::mutex*>(impl_);
}

void Lock::lock()
{
    static_cast<std::mutex*>(impl_)->lock();
}

void Lock::unlock()
{
    static_cast<std::mutex*>(impl_)->unlock();
}

void* startThread(void (*run)(void*), void* arg)
{
    return new std::thread(run, arg);
}

void joinThread(void* thread)
{
    auto* t = static_cast<std::thread*>(thread);
    // Destroying a thread object that is still joinable would terminate the process, so the join
    // comes first.
    t->join();
    delete t;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool stderrIsTerminal()
{
    return isatty(STDERR_FILENO);
}

int terminalColumns()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 0;
}

void writeStderr(const std::string& text)
{
    // A write may take only part of the text; the loop goes on from there and gives up silently on
    // an error.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string localTimestamp()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

bool fileExists(const std::string& path)
{
    // lstat looks at the name itself, so a symbolic link with no target still counts as existing.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string folderUnwritable(const std::string& folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "";
    // Making a file needs write permission on the folder and search permission to reach into it.
    return ::access(folder.c_str(), W_OK | X_OK) == 0 ? "" : std::strerror(errno);
}

namespace {

// The temporary file beside `path` holding `contents`, flushed to disk; "" on failure.
std::string writeTemporary(const std::string& path, const std::string& contents, std::string& error)
{
    std::string temporary = path + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        error = "cannot create a file beside " + path + ": " + std::strerror(errno);
        return "";
    }
    // mkstemp creates the file as 0600. This gives it the mode an ordinary new file would have:
    // 0640 under a umask of 027. The umask can only be read by setting it, so it is put back at
    // once.
    fchmod(
        fd, 0644 & ~[] {
            mode_t m = umask(0);
            umask(m);
            return m;
        }());
    size_t done = 0;
    bool ok = true;
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    // close and unlink may change errno, so the cause is kept before either runs.
    int saved = errno;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        unlink(name.data());
        error = "cannot write " + path + ": " + std::strerror(saved);
        return "";
    }
    return name.data();
}

} // namespace

bool writeFileExclusively(const std::string& path, const std::string& contents, std::string& error)
{
    const std::string temporary = writeTemporary(path, contents, error);
    if (temporary.empty())
        return false;
    // link fails with EEXIST when the name is taken, making the check and the creation one step.
    // After success the contents have two names, and removing the temporary one leaves `path`.
    const bool linked = link(temporary.c_str(), path.c_str()) == 0;
    const int saved = errno;
    unlink(temporary.c_str());
    if (!linked)
        error = saved == EEXIST ? path + " exists"
                                : "cannot write " + path + ": " + std::strerror(saved);
    return linked;
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    // stat follows symbolic links, so a link and its target count as one file. Inode numbers are
    // unique only within a device, hence both are compared.
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
        return a == b;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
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
    // Looks again because the file may have appeared while the contents were being written and
    // flushed.
    if (!force && fileExists(path)) {
        unlink(temporary.c_str());
        error = path + " appeared while it was being written (use --force to replace it)";
        return false;
    }
    // The temporary file lies in the same folder, so the rename stays within one file system and
    // swaps the name in one step.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        unlink(temporary.c_str());
        error = "cannot write " + path + ": " + std::strerror(saved);
        return false;
    }
    return true;
}

bool startSelf(const std::vector<std::string>& args, ChildProcess& child)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return false;
    // Neither original end outlives an exec. A write end leaking into another child would keep
    // this pipe from reaching its end.
    fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
    fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC);
    const std::string exe = executablePath();
    // Built before the fork, since allocating in the child of a threaded process could block on a
    // lock held by another thread. The pointers borrow from `exe` and `args`.
    std::vector<const char*> argv{exe.c_str()};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    if (pid == 0) {
        // Child: stdout (the library's messages and the account) into the pipe.
        dup2(pipeFds[1], STDOUT_FILENO);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, STDIN_FILENO);
        execv(exe.c_str(), const_cast<char**>(argv.data()));
        // Reached only when exec fails. _exit skips the exit handlers and the stdio buffers copied
        // from the parent, which would otherwise be written twice.
        _exit(127);
    }
    // While the parent held a write end, reading would never meet the end of the output.
    close(pipeFds[1]);
    child.process = pid;
    child.output = pipeFds[0];
    return true;
}

bool waitForOutput(const std::vector<ChildProcess*>& children, int timeoutMs,
                   std::vector<bool>& ready)
{
    std::vector<pollfd> fds;
    // poll skips negative descriptors, so a child whose output is already -1 is simply never
    // ready.
    for (ChildProcess* c : children)
        fds.push_back({static_cast<int>(c->output), POLLIN, 0});
    ready.assign(children.size(), false);
    // A timeout of zero or less does not poll at all: nothing is marked ready and the call
    // succeeds.
    const int n = timeoutMs > 0 ? poll(fds.data(), fds.size(), timeoutMs) : 0;
    if (n < 0)
        return errno == EINTR;
    // A closed pipe counts as ready too, so that the caller goes on to readOutput and gets its 0.
    for (size_t k = 0; k < fds.size(); ++k)
        ready[k] = (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    return true;
}

long readOutput(ChildProcess& child, char* buffer, size_t size)
{
    for (;;) {
        const ssize_t got = read(static_cast<int>(child.output), buffer, size);
        if (got < 0 && errno == EINTR)
            continue;
        return got > 0 ? static_cast<long>(got) : 0;
    }
}

void endChild(ChildProcess& child, bool kill)
{
    if (child.process > 0) {
        if (kill)
            ::kill(static_cast<pid_t>(child.process), SIGKILL);
        // Without `kill` the pipe closes before the wait: a child blocked on a full pipe then has
        // its write fail, where it would otherwise hold up waitpid for good.
        if (child.output >= 0 && !kill) {
            close(static_cast<int>(child.output));
            child.output = -1;
        }
        waitpid(static_cast<pid_t>(child.process), nullptr, 0);
        // With both fields back at -1, a second call does nothing.
        child.process = -1;
    }
    if (child.output >= 0) {
        close(static_cast<int>(child.output));
        child.output = -1;
    }
}

} // namespace qx5
