// The owner of a rig's virtual lines (line_relay.h): the lines of
// QX5SIM_SERIAL, each linked into the file system (link=1), live in this
// process, and other processes reach them through the relay they preload.
// Each descriptor a relay hands over is served on a thread of its own: the
// calls it forwards are made here on the copy received, so the line's
// emulation takes the copy over (as a descriptor wine's server passes) and
// hears them; when the connection ends the copy is closed.
//
//   qx5_line_owner SOCKET
// Prints "ready" once the lines and the socket are there; SIGTERM or
// SIGINT ends it.
#include "line_relay.h"

#include "vserial.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The linked paths of the configuration ("/dev/qx5-com1=packet,...;...").
std::vector<std::string> linkedPaths(const std::string& text)
{
    std::vector<std::string> paths;
    size_t from = 0;
    while (from <= text.size()) {
        size_t end = text.find(';', from);
        if (end == std::string::npos)
            end = text.size();
        const std::string entry = text.substr(from, end - from);
        const size_t equals = entry.find('=');
        if (!entry.empty() && entry[0] == '/' && equals != std::string::npos &&
            entry.find("link=1", equals) != std::string::npos)
            paths.push_back(entry.substr(0, equals));
        from = end + 1;
    }
    return paths;
}

std::vector<std::string> lines;

// True when `fd` is the pty one of the lines' links leads to.
bool oneOfTheLines(int fd)
{
    struct stat got, line;
    if (fstat(fd, &got) != 0 || !S_ISCHR(got.st_mode))
        return false;
    for (const std::string& path : lines)
        if (stat(path.c_str(), &line) == 0 && line.st_rdev == got.st_rdev)
            return true;
    return false;
}

// The descriptor a HELLO carries, or -1.
int receive(int socket, linerelay::Request& request)
{
    struct iovec part = {&request, sizeof request};
    struct msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof request))
        return -2; // the relay has gone (or sent nonsense)
    int fd = -1;
    for (struct cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h))
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
            memcpy(&fd, CMSG_DATA(h), sizeof fd);
    return fd;
}

linerelay::Reply serve(int fd, const linerelay::Request& r)
{
    using linerelay::Argument;
    linerelay::Reply reply{};
    errno = 0;
    switch (r.op) {
    case linerelay::IOCTL: {
        const Argument kind = linerelay::argumentOf(r.request);
        int value = r.value;
        void* arg = nullptr;
        if (kind == Argument::IntIn || kind == Argument::IntOut)
            arg = &value;
        else if (kind == Argument::Value)
            arg = reinterpret_cast<void*>(static_cast<intptr_t>(r.value));
        if (kind == Argument::NotForwarded) {
            reply.result = -1;
            errno = EINVAL;
        } else {
            reply.result = ioctl(fd, r.request, arg);
        }
        reply.value = value;
        break;
    }
    case linerelay::TCSETATTR: {
        struct termios tio;
        memcpy(&tio, r.tio, sizeof tio);
        reply.result = tcsetattr(fd, r.value, &tio);
        break;
    }
    case linerelay::TCFLUSH: reply.result = tcflush(fd, r.value); break;
    default: reply.result = -1; errno = EINVAL;
    }
    reply.error = reply.result < 0 ? errno : 0;
    return reply;
}

void connectionThread(int socket)
{
    linerelay::Request request{};
    const int fd = receive(socket, request);
    linerelay::Reply reply{};
    reply.result = fd >= 0 && request.op == linerelay::HELLO && oneOfTheLines(fd) ? 1 : 0;
    send(socket, &reply, sizeof reply, MSG_NOSIGNAL);
    if (reply.result == 1) {
        for (;;) {
            const int extra = receive(socket, request);
            if (extra == -2)
                break;
            if (extra >= 0)
                close(extra); // only a HELLO carries one
            reply = serve(fd, request);
            if (send(socket, &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply)
                break;
        }
    }
    if (fd >= 0)
        close(fd); // the line's emulation: the relay's descriptor is closed
    close(socket);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qx5_line_owner SOCKET (lines in QX5SIM_SERIAL)\n");
        return 2;
    }
    const char* text = std::getenv("QX5SIM_SERIAL");
    std::string error;
    if (!text || !vserial::configure(text, &error)) {
        std::fprintf(stderr, "qx5_line_owner: QX5SIM_SERIAL: %s\n",
                     text ? error.c_str() : "not set");
        return 2;
    }
    lines = linkedPaths(text);
    // The signals are taken by sigwait below, not by any thread.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (listener < 0 || std::strlen(argv[1]) >= sizeof address.sun_path) {
        std::fprintf(stderr, "qx5_line_owner: no socket at %s\n", argv[1]);
        return 2;
    }
    std::strcpy(address.sun_path, argv[1]);
    unlink(argv[1]);
    if (bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0) {
        std::fprintf(stderr, "qx5_line_owner: %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }
    std::thread([listener] {
        for (;;) {
            const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                std::thread(connectionThread, c).detach();
            else if (errno != EINTR && errno != ECONNABORTED)
                return;
        }
    }).detach();
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&ending, &signal);
    unlink(argv[1]);
    // The lines' threads and any relay still connected end with the process.
    std::fflush(nullptr);
    _exit(0);
}
