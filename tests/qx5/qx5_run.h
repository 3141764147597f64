// Running qx5 (or another program) as the tests of tests/qx5 do: in a
// folder of the test's own, stdout and stderr into files there, without
// the virtual hardware's variables of the test process; as root or as an
// ordinary user from a copy of the build's tool and libraries; and on the
// kernel's virtual parallel-port devices. QX5_TOOL names the build's qx5.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <link.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qx5test {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;

struct Result {
    int code = -1; // the exit code, 128 + the signal that ended it
    std::string out, err;
};

inline std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// A test in a fresh folder of its own under /tmp, removed when it ends.
class InFreshFolder : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qx5-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path dir;
};

// The build's qx5 with the libraries beside it, copied into `cwd` once: a
// build inside a folder other users cannot enter is out of nobody's reach.
inline std::string toolForUser(const fs::path& cwd)
{
    const fs::path tool = fs::path(QX5_TOOL), build = tool.parent_path().parent_path();
    const fs::path tree = cwd / ".tool";
    if (!fs::exists(tree / "bin/qx5")) {
        for (const char* folder : {"bin", "lib", "simlib"}) {
            fs::create_directories(tree / folder);
            if (std::string(folder) != "bin")
                for (const auto& entry : fs::directory_iterator(build / folder))
                    if (entry.path().extension() == ".so")
                        fs::copy_file(entry.path(), tree / folder / entry.path().filename());
        }
        fs::copy_file(tool, tree / "bin/qx5");
        for (const char* folder : {"", "bin", "lib", "simlib"})
            chmod((tree / folder).c_str(), 0755);
    }
    return (tree / "bin/qx5").string();
}

// Starts `argv` (argv[0] is the program) in `cwd`, its stdout and stderr
// into cwd/.stdout and cwd/.stderr. asUser: as nobody without groups when
// this process is root (exit 125 when that is refused). A child that cannot
// enter `cwd` exits 126, one that cannot start the program 127.
inline pid_t start(const std::vector<std::string>& argv, const fs::path& cwd, bool asUser = false)
{
    const fs::path outFile = cwd / ".stdout", errFile = cwd / ".stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        // opened before root is given up: nobody may not write in `cwd`
        int o = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        if (asUser && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0))
            _exit(125);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        for (const char* v : {"QX5_SIMULATED_LINE", "QX5SIM_SERIAL", "QX5SIM_PARALLEL"})
            unsetenv(v);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Waits for what start() started, and takes what it printed.
inline Result finish(pid_t pid, const fs::path& cwd)
{
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(cwd / ".stdout");
    r.err = slurp(cwd / ".stderr");
    return r;
}

inline Result runProgram(const std::vector<std::string>& argv, const fs::path& cwd,
                         bool asUser = false)
{
    return finish(start(argv, cwd, asUser), cwd);
}

// qx5 with `args`, stdout and stderr on a terminal of `columns`: everything
// it drew (and in `code` its exit code).
inline std::string onTerminal(const fs::path& dir, const std::vector<std::string>& args,
                              unsigned short columns, int* code = nullptr)
{
    int master = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        std::vector<char*> argv{const_cast<char*>(QX5_TOOL)};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string screen;
    char buffer[4096];
    ssize_t n;
    while (pid > 0 && (n = read(master, buffer, sizeof buffer)) > 0)
        screen.append(buffer, static_cast<size_t>(n));
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    if (code != nullptr)
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return screen;
}

// qx5 on the shipped parallel library, with the kernel's parallel-port
// devices virtual (every real one hidden, ioperm refused without asking the
// kernel); only the parallel cable, so no serial port is looked at.
inline Result onKernelParport(const fs::path& dir, const std::string& devices,
                              std::vector<std::string> args)
{
    const fs::path simlib = fs::path(QX5_TOOL).parent_path().parent_path() / "simlib";
    std::string preload = (simlib / "libqx5vparport.so").string();
    // A sanitizer runtime must come first, as in the tool under test.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            std::string name = info->dlpi_name ? info->dlpi_name : "";
            auto* list = static_cast<std::string*>(data);
            if (name.find("/libasan.so") != std::string::npos &&
                list->find("libasan") == std::string::npos)
                *list = name + ":" + *list;
            return 0;
        },
        &preload);
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("QX5SIM_PARPORT", devices.c_str(), 1);
    args.insert(args.begin(), {QX5_TOOL, "--cable", "parallel"});
    Result r = runProgram(args, dir);
    unsetenv("LD_PRELOAD");
    unsetenv("QX5SIM_PARPORT");
    return r;
}

// The steps doctor --json took on `port`, by name: their results (an empty
// object when it did not look at the port).
inline nlohmann::json stepsOf(const nlohmann::json& doctor, const std::string& port)
{
    for (const nlohmann::json& p : doctor["ports"])
        if (p["port"] == port) {
            nlohmann::json steps = nlohmann::json::object();
            for (const nlohmann::json& s : p["steps"])
                steps[s["step"].get<std::string>()] = s["result"];
            return steps;
        }
    return nlohmann::json::object();
}

// Direct port access is x86's port instructions alone: elsewhere (ARM) the
// kernel's device is the only way to a parallel port.
#if defined(__i386__) || defined(__x86_64__)
constexpr char DIRECT_STEP[] = "direct port access (ioperm)";
constexpr char DIRECT_REFUSED[] = "no (needs root or CAP_SYS_RAWIO)";
constexpr char DIRECT_LISTED[] = "direct access refused (needs root or CAP_SYS_RAWIO)";
constexpr char DIRECT_NEEDS[] = "direct port access needs root or CAP_SYS_RAWIO";
#else
constexpr char DIRECT_STEP[] = "direct port access";
constexpr char DIRECT_REFUSED[] = "none on this processor (no port instructions: only "
                                  "/dev/parportN)";
constexpr char DIRECT_LISTED[] = "no direct access on this processor (only /dev/parportN)";
constexpr char DIRECT_NEEDS[] = "this processor has no direct port access (only /dev/parportN)";
#endif

} // namespace qx5test
