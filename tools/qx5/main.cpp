// qx5: back up, restore, verify and diagnose a remote over the serial or the
// parallel cable, through the shipped libraries (or the virtual hardware with
// --simulate).
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "image_file.h"
#include "platform.h"
#include "ports.h"
#include "probe.h"
#include "tool.h"

namespace qx5 {

namespace {

const char VERSION_TEXT[] = "qx5 1.0";
// Marks the process that qx5 started again with the virtual serial line preloaded.
const char SIMULATED_MARK[] = "QX5_SIMULATED_LINE";
const char DEFAULT_PARALLEL_SIM[] = "size=2048,image=demo";
const char NO_PARALLEL_REMOTE[] = "cable=0";

FILE* toolOut = stdout;
// With --json the tool's stdout is caught here, and main prints one result
// object on the real stdout at the end, whatever happened.
bool jsonWanted = false;
std::string jsonCaught;
FILE* realOut = stdout;
volatile std::sig_atomic_t interruptSeen = 0;

// A HARDWARE description for the serial line names devices ("/dev/...=kind", on Windows
// "COM3=kind" or "\\.\COM3=kind") or the /dev directory.
bool isSerialSpec(const std::string& spec)
{
    auto comName = [&](size_t at) {
        std::string head = spec.substr(at, 3);
        for (char& c : head)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return head == "COM" && spec.size() > at + 3 &&
               std::isdigit(static_cast<unsigned char>(spec[at + 3]));
    };
    return !spec.empty() && (spec[0] == '/' || spec.compare(0, 7, "devdir=") == 0 || comName(0) ||
                             (spec.compare(0, 4, "\\\\.\\") == 0 && comName(4)));
}

// The image file joins the first remote of a serial description.
std::string withSerialImage(const std::string& spec, const std::string& file)
{
    std::string result;
    bool added = false;
    size_t from = 0;
    while (from <= spec.size()) {
        size_t end = spec.find(';', from);
        if (end == std::string::npos)
            end = spec.size();
        std::string entry = spec.substr(from, end - from);
        size_t eq = entry.find('=');
        std::string kind =
            eq == std::string::npos ? "" : entry.substr(eq + 1, entry.find(',', eq) - eq - 1);
        if (!added && (kind == "packet" || kind == "command")) {
            entry += ",image=" + file;
            added = true;
        }
        if (!entry.empty())
            result += (result.empty() ? "" : ";") + entry;
        from = end + 1;
    }
    return result;
}

// The simulators leave a configuration they refused (a malformed description, an
// image file that cannot be the memory) in these variables.
const char SERIAL_SIM_ERROR[] = "QX5SIM_SERIAL_ERROR";
const char PARALLEL_SIM_ERROR[] = "QX5SIM_PARALLEL_ERROR";

// The preloaded virtual line configured itself as it loaded; the simulator
// builds of the libraries do so as they load, which happens here (they stay
// loaded, and the commands' own load finds them so). A serial simulator
// build that is missing leaves the serial cable out, as the commands say.
void requireSimulatorsConfigured(bool loadSerialSimulator)
{
    if (loadSerialSimulator) {
        std::string path = libraryPath(Cable::Serial, true), error;
        if (!path.empty())
            openLibrary(path, error);
    }
    if (const std::string why = variable(SERIAL_SIM_ERROR); !why.empty())
        throw Failure(EXIT_USAGE, "--simulate: " + why);
    unsetVariable(PARALLEL_SIM_ERROR);
    std::string path = libraryPath(Cable::Parallel, true), error;
    if (!path.empty())
        openLibrary(path, error);
    if (const std::string why = variable(PARALLEL_SIM_ERROR); !why.empty())
        throw Failure(EXIT_USAGE, "--simulate: " + why);
}

// Sets up the virtual hardware; may run qx5 again with the virtual serial
// line preloaded (it must be in place before any serial device is touched).
void prepareSimulation(const Options& o, char** argv)
{
    if (!o.simulate)
        return;
    std::string serial = DEFAULT_SERIAL_SIMULATION, parallel = DEFAULT_PARALLEL_SIM;
    Cable imageCable = o.cable.value_or(Cable::Serial);
    if (!o.simSpec.empty()) {
        bool serialSpec = o.cable ? *o.cable == Cable::Serial : isSerialSpec(o.simSpec);
        serial = serialSpec ? o.simSpec : "";
        parallel = serialSpec ? NO_PARALLEL_REMOTE : o.simSpec;
        imageCable = o.cable.value_or(serialSpec ? Cable::Serial : Cable::Parallel);
    }
    if (!o.simImage.empty()) {
        if (imageCable == Cable::Serial)
            serial = withSerialImage(serial, o.simImage);
        else
            parallel += ",imagefile=" + o.simImage;
    }
    setVariable("QX5SIM_PARALLEL", parallel.c_str());
    setVariable("QX5SIM_ERRORS_TAKEN", "1");
    const bool serialCable = !o.cable || *o.cable == Cable::Serial;
    if (SERIAL_SIMULATOR_IS_LIBRARY) {
        if (serialCable) {
            setVariable("QX5SIM_SERIAL", serial.c_str());
            unsetVariable(SERIAL_SIM_ERROR);
        }
        requireSimulatorsConfigured(serialCable);
        return;
    }
    if (!serialCable || virtualLineLoaded()) {
        requireSimulatorsConfigured(false);
        return;
    }
    if (std::getenv(SIMULATED_MARK))
        throw Failure(EXIT_USAGE, "the virtual serial line did not load; refusing to go on "
                                  "with the real serial ports");
    std::string line = simulatorPiecePath(VIRTUAL_LINE_FILE);
    if (line.empty())
        throw Failure(EXIT_USAGE, std::string("the virtual serial line (") + VIRTUAL_LINE_FILE +
                                      ") is not installed");
    setVariable("QX5SIM_SERIAL", serial.c_str());
    unsetVariable(SERIAL_SIM_ERROR);
    setVariable(SIMULATED_MARK, "1");
    startAgainWithVirtualLine(line, argv);
}

// The simulators keep the virtual memory in --sim-image's folder (a new
// file written there, then renamed over the image), when the image is new
// or the memory changed: a folder where that cannot be done is refused,
// named as such.
void requireImageFolder(const std::string& file, bool changesMemory)
{
    const size_t slash = file.find_last_of(PATH_SEPARATORS);
    const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
    struct stat st {};
    if (!changesMemory && ::stat(file.c_str(), &st) == 0)
        return;
    // (a missing folder the simulator names itself)
    if (const std::string why = folderUnwritable(folder); !why.empty())
        throw Failure(EXIT_USAGE, "--sim-image: the folder " + folder + " cannot be written (" +
                                      why + "), so the virtual memory cannot be kept in " + file);
}

std::optional<int64_t> parseNumber(const std::string& text, const char* what)
{
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno || *end || v < 0 || v > 0x7FFFFFFF)
        throw Failure(EXIT_USAGE, std::string("bad ") + what + " '" + text + "'");
    return v;
}

int run(int argc, char** argv)
{
    Options o;
    std::string cable, address, length;
    CLI::App app{"Back up, restore, verify and diagnose a remote over the serial or the "
                 "parallel cable.",
                 "qx5"};
    app.set_version_flag("--version", VERSION_TEXT);
    app.require_subcommand(1);
    app.footer("Exit codes: 0 success, 1 usage error, 2 no remote found, 3 transfer failed, "
               "4 verify mismatch, 5 file error.");
    app.fallthrough();
    app.add_option("--cable", cable, "serial or parallel (default: serial, then parallel)")
        ->check(CLI::IsMember({"serial", "parallel"}));
    app.add_option("--port", o.port,
                   "port name: a device path or a name in /dev (ttyUSB0), or a parallel base "
                   "(378, 278, 3BC)");
    // "--simulate=HARDWARE" only: a word after a bare --simulate is the command.
    std::vector<std::string> words(argv + 1, argv + argc);
    jsonWanted = std::find(words.begin(), words.end(), "--json") != words.end();
    bool simulateWithSpec = false;
    for (std::string& w : words)
        if (w.compare(0, 11, "--simulate=") == 0) {
            o.simSpec = w.substr(11);
            simulateWithSpec = true;
            w = "--simulate";
        }
    auto* simulate =
        app.add_flag("--simulate", "use the virtual hardware; --simulate=HARDWARE describes it "
                                   "(the simulators' configuration text)");
    app.add_option("--sim-image", o.simImage,
                   "file that holds the virtual memory between runs (a new file, or one of the "
                   "memory's size)");
    app.add_flag("--json", o.json, "print JSON");
    app.add_flag("-q,--quiet", o.quiet, "no progress bar, no notes");
    app.add_flag("-v,--verbose", o.verbose, "also show what the libraries print");
    app.add_option("--size", o.parallelSize, "parallel cable: memory size in bytes (default 2048)")
        ->check(CLI::Range(1, 2048));

    auto fileOptions = [&](CLI::App* c, bool placed) {
        c->add_option("FILE", o.file, "memory image (.bin, .hex/.ihex, .srec/.s19/.mot)")
            ->required();
        c->add_option("--format", o.format, "bin, hex or srec (default: from the file name)");
        if (placed)
            c->add_option("--address", address,
                          "where a binary file starts (default: memory start)");
    };
    auto* info =
        app.add_subcommand("info", "what is connected: interface, port, signature, memory");
    auto* ports = app.add_subcommand("ports", "candidate ports of both cables");
    auto* read = app.add_subcommand("read", "the memory (or --address/--length) into FILE");
    fileOptions(read, true);
    read->add_option("--length", length, "number of bytes (default: to the end of memory)");
    read->add_flag("--force", o.force, "replace FILE if it exists");
    auto* write = app.add_subcommand("write", "FILE into the memory, then read back and compare");
    fileOptions(write, true);
    write->add_option("--backup", o.backup,
                      "where the memory as it was is saved, a file that does not exist yet "
                      "(default: a new time-stamped .bin beside FILE)");
    write->add_flag("--no-backup", o.noBackup, "skip the backup");
    write->add_flag("--full", o.full, "write every page, not only those that differ");
    write->add_flag("--no-verify", o.noVerify, "skip reading back");
    write->add_flag("--force", o.force,
                    "write a file whose information block describes a memory that does not "
                    "cover the memory as it is (its pages go last; it must still describe one "
                    "that holds them)");
    auto* verify = app.add_subcommand("verify", "compare FILE with the memory");
    fileOptions(verify, true);
    auto* reset = app.add_subcommand("reset", "return the remote to its normal mode");
    auto* doctor = app.add_subcommand("doctor", "find out, step by step, why a remote does or "
                                                "does not answer");
    for (CLI::App* c : {info, ports, read, write, verify, reset, doctor})
        c->fallthrough();

    try {
        std::reverse(words.begin(), words.end()); // CLI11 takes them last first
        app.parse(words);
    } catch (const CLI::ParseError& e) {
        /* a word where the command belongs is a misspelt command, not a missing one */
        if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr &&
            app.get_subcommands().empty() && !app.remaining().empty()) {
            const std::string text = "unknown command '" + app.remaining().front() +
                                     "' (commands: ports, info, read, write, verify, reset, "
                                     "doctor)";
            if (jsonWanted)
                throw Failure(EXIT_USAGE, text);
            std::fprintf(stderr, "qx5: %s\nRun with --help for more information.\n", text.c_str());
            return EXIT_USAGE;
        }
        if (jsonWanted && e.get_exit_code() != 0)
            throw Failure(EXIT_USAGE, e.what());
        jsonWanted = false; // --help and --version print text, and no command runs
        int code = app.exit(e);
        return code == 0 ? EXIT_OK : EXIT_USAGE;
    }
    if (!cable.empty())
        o.cable = cable == "serial" ? Cable::Serial : Cable::Parallel;
    o.simulate = simulate->count() > 0;
    if (simulateWithSpec && o.simSpec.empty())
        throw Failure(EXIT_USAGE,
                      "--simulate= needs HARDWARE, a description of the virtual hardware (or leave "
                      "out the '=')");
    if (!o.port.empty() && !isParallelBase(o.port) && (!o.cable || *o.cable == Cable::Serial))
        o.port = serialDeviceNamed(o.port);
    if (!o.simImage.empty() && !o.simulate)
        throw Failure(EXIT_USAGE, "--sim-image needs --simulate");
    if (!o.simImage.empty())
        requireImageFolder(o.simImage, write->parsed());
    o.address = parseNumber(address, "address");
    o.length = parseNumber(length, "length");
    if (o.length && *o.length == 0)
        throw Failure(EXIT_USAGE, "--length must be at least 1");
    if (o.address && !o.file.empty() && (*write || *verify)) {
        // Only a binary file needs a place; the others carry their addresses
        // (a read takes --address as the start of what it reads).
        const auto f = o.format.empty() ? formatFromFileName(o.file) : formatFromName(o.format);
        if (f && *f != Format::Binary)
            throw Failure(EXIT_USAGE, "--address places a binary file only: " + o.file +
                                          " carries its own addresses");
    }

    prepareSimulation(o, argv);
    catchLibraryOutput();
    catchInterrupts();
    if (*info)
        return commandInfo(o);
    if (*ports)
        return commandPorts(o);
    if (*read)
        return commandRead(o);
    if (*write)
        return commandWrite(o);
    if (*verify)
        return commandVerify(o);
    if (*reset)
        return commandReset(o);
    return commandDoctor(o);
}

} // namespace

FILE* out()
{
    return toolOut;
}

void catchLibraryOutput()
{
    FILE* own = nullptr;
    if (divertStdout(own)) {
        toolOut = own;
        realOut = own;
    }
    if (!jsonWanted)
        return;
    if (FILE* text = textStream())
        toolOut = text;
}

std::vector<std::string> takeLibraryLines(const Options& options)
{
    std::vector<std::string> lines;
    const std::string text = takeDivertedOutput();
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    if (options.verbose)
        for (const std::string& l : lines)
            std::fprintf(stderr, "qx5: library: %s\n", l.c_str());
    return lines;
}

void catchInterrupts()
{
    // The handler stays: a second Ctrl-C, a closed terminal or a SIGTERM
    // still lets the command close the remote and say how to put it back.
    catchInterruptSignals([] {
        if (interruptSeen < 2)
            interruptSeen = interruptSeen + 1;
    });
}

bool interrupted()
{
    return interruptSeen != 0;
}

bool interruptedAgain()
{
    return interruptSeen > 1;
}

int finish(int code, const Failure* failure)
{
    if (failure) {
        std::fflush(toolOut);
        std::fprintf(stderr, "qx5: %s\n", failure->what());
    }
    if (!jsonWanted)
        return code;
    std::fflush(toolOut);
    if (toolOut != realOut)
        jsonCaught = textStreamContents(toolOut);
    nlohmann::json result = nlohmann::json::parse(jsonCaught, nullptr, false);
    if (!result.is_object()) {
        result = nlohmann::json::object();
        if (!jsonCaught.empty())
            result["output"] = jsonCaught;
    }
    result["exitCode"] = code;
    if (failure) {
        result["error"] = failure->what();
        if (!failure->backup.empty())
            result["backup"] = failure->backup;
        if (!failure->restore.empty())
            result["restore"] = failure->restore;
    }
    if (result.contains("error"))
        for (const char* key : {"backup", "restore"})
            if (!result.contains(key))
                result[key] = nullptr;
    std::fputs(
        (result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(),
        realOut);
    std::fflush(realOut);
    return code;
}

void note(const Options& options, const std::string& text)
{
    if (!options.quiet)
        std::fprintf(stderr, "qx5: %s\n", text.c_str());
}

bool isParallelBase(const std::string& name)
{
    size_t from = name.compare(0, 2, "0x") == 0 || name.compare(0, 2, "0X") == 0 ? 2 : 0;
    return name.size() > from && name.size() - from <= 4 &&
           name.find_first_not_of("0123456789abcdefABCDEF", from) == std::string::npos;
}

std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

} // namespace qx5

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], qx5::PROBE_MODE) == 0)
        return qx5::runProbeChild(argc, argv);
    try {
        return qx5::finish(qx5::run(argc, argv), nullptr);
    } catch (const qx5::Failure& f) {
        return qx5::finish(f.code, &f);
    }
}
