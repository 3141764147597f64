/* Shared setup of the serial library's tests: the library's core linked
 * with the virtual serial line, the module state put back to its load-time
 * values around every test, and small readers of the line log. */
#ifndef QX52_SERIAL_FIXTURE_H
#define QX52_SERIAL_FIXTURE_H

#include "blocks.h"
#include "checksum.h"
#include "command.h"
#include "connect.h"
#include "line.h"
#include "memory.h"
#include "packet.h"
#include "qx5_remote.h"
#include "serial_state.h"
#include "vserial.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

/* The library's records of the low-latency flag (latency_linux.cpp) go to
 * a folder of this process's own, so that a record one test leaves behind
 * (a session ended without its close) never meets another process's pty
 * of the same number. Removed at exit. */
inline std::string& recordFolderOfTests()
{
    static std::string folder;
    return folder;
}

inline void removeRecordFolder()
{
    const std::string& folder = recordFolderOfTests();
    if (DIR* dir = opendir(folder.c_str())) {
        while (struct dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                unlink((folder + "/" + entry->d_name).c_str());
        closedir(dir);
    }
    rmdir(folder.c_str());
}

inline void useOwnRecordFolder()
{
    if (!recordFolderOfTests().empty())
        return;
    char name[] = "/tmp/qx52-tests-XXXXXX";
    if (mkdtemp(name) == nullptr)
        return;
    recordFolderOfTests() = name;
    setenv("XDG_RUNTIME_DIR", name, 1);
    atexit(removeRecordFolder);
}

inline void resetLibraryState()
{
    if (hSerial != -1)
        close(hSerial);
    qx52ResetState();
}

class SerialTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        useOwnRecordFolder();
        resetLibraryState();
    }
    void TearDown() override
    {
        if (hSerial != -1)
            closeRemote();
        resetLibraryState();
        vserial::removeAll();
    }

    vserial::Device* add(const std::string& path, const vserial::DeviceConfig& config)
    {
        std::string error;
        vserial::Device* device = vserial::addDevice(path, config, &error);
        EXPECT_NE(device, nullptr) << error;
        return device;
    }
};

/* A remote opened on /dev/ttyUSB0, its log cleared of the open. */
class OpenedRemoteTest : public SerialTest {
  protected:
    vserial::Device* remote = nullptr;
    void open(const vserial::DeviceConfig& config)
    {
        remote = add("/dev/ttyUSB0", config);
        ASSERT_NE(openRemote("/dev/ttyUSB0"), nullptr);
        vserial::clearLog(remote);
    }
};

inline vserial::DeviceConfig silentPort()
{
    return vserial::DeviceConfig{};
}

inline vserial::DeviceConfig packetRemote(int adr, vserial::Layout layout, const std::string& sig,
                                          uint32_t start = 0x0000, uint32_t size = 4096)
{
    vserial::DeviceConfig c;
    c.kind = vserial::Kind::Packet;
    c.adrLen = adr;
    c.layout = layout;
    c.signature = sig;
    c.memStart = start;
    c.memSize = size;
    return c;
}

inline vserial::DeviceConfig commandRemote(int wake, char identity, uint32_t start = 0x0000,
                                           uint32_t size = 2048)
{
    vserial::DeviceConfig c;
    c.kind = vserial::Kind::Command;
    c.wake = wake;
    c.identity = identity;
    c.memStart = start;
    c.memSize = size;
    return c;
}

/* The transcript lines that match a predicate, in order. */
template <typename Pred>
std::vector<std::string> linesWhere(const vserial::Device* device, Pred pred)
{
    std::vector<std::string> out;
    for (const std::string& line : vserial::transcript(device))
        if (pred(line))
            out.push_back(line);
    return out;
}

/* The order of wake sequences, resets and test commands seen on the line. */
inline std::vector<std::string> probeOrder(const vserial::Device* device)
{
    return linesWhere(device, [](const std::string& l) {
        return l.rfind("seq ", 0) == 0 || l == "host 45" || l == "host 00 02 51 53";
    });
}

/* The settings of the device's last tcsetattr: at a close, the restored ones. */
inline std::optional<struct termios> lastSettings(const vserial::Device* device)
{
    const std::vector<vserial::Event> log = vserial::events(device);
    for (auto e = log.rbegin(); e != log.rend(); ++e)
        if (e->kind == vserial::Event::Kind::Termios)
            return e->tio;
    return std::nullopt;
}

/* Captured standard output of `run`. */
template <typename F>
std::string stdoutOf(F run)
{
    fflush(stdout);
    testing::internal::CaptureStdout();
    run();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

inline std::vector<uint8_t> pattern(size_t n, unsigned seed)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return bytes;
}

#endif
