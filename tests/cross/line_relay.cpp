// The relay's side in a process without the virtual lines (preloaded into
// each wine process of a rig; line_relay.h): the first line call on a pty
// descriptor hands the descriptor to the owner named by QX5_LINE_OWNER,
// and if it is one of the owner's lines, every later line call on it is
// made by the owner on its copy, where the line's emulation hears it.
// Bytes are read and written here, on the pty. Nothing is hidden and
// nothing else is touched.
#include "line_relay.h"

#include "interpose.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace {

namespace real = interpose::real;

// One descriptor of a line: its connection to the owner, one call at a time.
struct Connection {
    int socket = -1;
    std::mutex mu;
    ~Connection()
    {
        if (socket >= 0)
            real::close(socket);
    }
};

Connection& connection(void* object)
{
    return *static_cast<Connection*>(object);
}

// Pty slaves that the owner said are not its lines (by device number).
std::mutex rejectedMu;
std::vector<dev_t> rejected;

bool ptySlave(const struct stat& st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

bool exchange(int socket, const linerelay::Request& request, linerelay::Reply& reply, int fd = -1)
{
    struct iovec part = {const_cast<linerelay::Request*>(&request), sizeof request};
    struct msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        struct cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
    ssize_t n;
    do
        n = sendmsg(socket, &message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof request))
        return false;
    do
        n = recv(socket, &reply, sizeof reply, 0);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof reply);
}

// One call made by the owner; a lost owner fails it as a vanished line would.
int forward(void* object, linerelay::Request request, int32_t* value = nullptr)
{
    Connection& c = connection(object);
    linerelay::Reply reply{};
    std::lock_guard<std::mutex> lock(c.mu);
    if (!exchange(c.socket, request, reply)) {
        errno = EIO;
        return -1;
    }
    if (value)
        *value = reply.value;
    if (reply.result < 0)
        errno = reply.error;
    return reply.result;
}

int relayIoctl(int fd, void* object, unsigned long request, void* arg)
{
    using linerelay::Argument;
    const Argument kind = linerelay::argumentOf(request);
    if (kind == Argument::NotForwarded)
        return real::ioctl(fd, request, arg);
    linerelay::Request r{};
    r.op = linerelay::IOCTL;
    r.request = static_cast<uint32_t>(request);
    if (kind == Argument::IntIn)
        r.value = *static_cast<const int*>(arg);
    else if (kind == Argument::Value)
        r.value = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
    int32_t out = 0;
    const int result = forward(object, r, &out);
    if (result >= 0 && kind == Argument::IntOut)
        *static_cast<int*>(arg) = out;
    return result;
}

int relayTcsetattr(int, void* object, int action, const struct termios* tio)
{
    linerelay::Request r{};
    r.op = linerelay::TCSETATTR;
    r.value = action;
    memcpy(r.tio, tio, sizeof r.tio);
    return forward(object, r);
}

int relayTcflush(int, void* object, int queue)
{
    linerelay::Request r{};
    r.op = linerelay::TCFLUSH;
    r.value = queue;
    return forward(object, r);
}

// The owner closes its copy when the connection ends, as the last close of
// a port drops its lines.
void relayClose(int fd, void*, bool closed)
{
    if (!closed)
        real::close(fd);
}

interpose::Verdict passOpen(const std::string&, int, int*)
{
    return interpose::Verdict::PASS;
}

bool hidesNothing(const struct stat&)
{
    return false;
}

void noteNothing(const std::string&) {}

bool relayAdopt(int fd);

const interpose::Family family = {
    passOpen,       // names
    hidesNothing,   // device numbers
    noteNothing,    //
    relayClose,     // descriptors
    relayIoctl,     //
    nullptr,        // read: the pty's own
    nullptr,        // write
    relayTcsetattr, //
    relayTcflush,   //
    nullptr,        // poll
    nullptr,        // opendir
    nullptr,        // ioperm
    nullptr,        // iopl
    relayAdopt,     // descriptors from elsewhere
};

bool relayAdopt(int fd)
{
    const char* path = std::getenv(linerelay::SOCKET_VARIABLE);
    struct stat st;
    if (!path || !*path || fstat(fd, &st) != 0 || !ptySlave(st))
        return false;
    {
        std::lock_guard<std::mutex> lock(rejectedMu);
        if (std::find(rejected.begin(), rejected.end(), st.st_rdev) != rejected.end())
            return false;
    }
    auto c = std::make_shared<Connection>();
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (strlen(path) >= sizeof address.sun_path)
        return false;
    strcpy(address.sun_path, path);
    c->socket = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (c->socket < 0 ||
        connect(c->socket, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0)
        return false;
    linerelay::Request hello{};
    hello.op = linerelay::HELLO;
    linerelay::Reply reply{};
    if (!exchange(c->socket, hello, reply, fd))
        return false;
    if (reply.result != 1) {
        std::lock_guard<std::mutex> lock(rejectedMu);
        rejected.push_back(st.st_rdev);
        return false;
    }
    interpose::claim(fd, family, c);
    return true;
}

__attribute__((constructor)) void enrolAtLoad()
{
    interpose::enrol(family);
}

} // namespace
