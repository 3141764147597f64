/* The command protocol: one ASCII letter per request; replies are one
 * acknowledge byte or data closed by an XOR check byte. Addresses go out as
 * their low 16 bits, high byte first; counts as their low 8 bits. Every
 * reply is read with time-out 0: it ends at the first tenth of a second of
 * silence. */
#include "command.h"

#include "checksum.h"
#include "line.h"
#include "resync.h"
#include "serial_state.h"

#include <stdio.h>
#include <string.h>

namespace {

enum : unsigned char {
    CMD_TEST = 'E',
    CMD_IDENTITY = 'I',
    CMD_VERSION = 'V',
    CMD_READ = 'R',
    CMD_ERASE = 'C',
    CMD_WRITE = 'S',
    REPLY_READ = 'r',
};

bool sendCmdBuff(int length)
{
    int written;
    return WriteSerial(hSerial, cmdBuff, length, &written) == 1;
}

bool readByteIntoCmdBuff()
{
    int received;
    return ReadSerial(hSerial, cmdBuff, 1, &received, 0) == 1;
}

/* Identity and version: a letter out, 1 to 20 bytes back, the last one the
 * XOR of the others. */
int variableReply(unsigned char letter, unsigned char* reply, int* received, bool* writeFailed)
{
    *received = 0;
    *writeFailed = false;
    cmdBuff[0] = letter;
    if (!sendCmdBuff(1)) {
        *writeFailed = true;
        return 0;
    }
    ReadSerial(hSerial, reply, QX52_REPLY_MAX, received, 0);
    if (*received == 0)
        return 0;
    const int n = *received;
    return reply[n - 1] == qx52ComputeCheckSum(reply, n - 1) ? n - 1 : 0;
}

/* Read request for `count` bytes at `address` into `request` (5 bytes). */
void buildRead(unsigned char* request, int address, int count)
{
    request[0] = CMD_READ;
    request[1] = static_cast<unsigned char>(address >> 8);
    request[2] = static_cast<unsigned char>(address);
    request[3] = static_cast<unsigned char>(count);
    request[4] = qx52ComputeCheckSum(request, 4);
}

enum {
    READ_REQUEST = 5,
    READ_REPLY_OVERHEAD = 2, /* 'r' and the check byte */
    RESYNC_TAIL_MAX = QX52_RESYNC_READS * (QX52_RESYNC_COUNT_MAX + READ_REPLY_OVERHEAD),
};

/* A whole read reply of `count` data bytes at `p`: 'r', data, check byte. */
bool readReplyAt(const unsigned char* p, int count)
{
    return p[0] == REPLY_READ && qx52ComputeCheckSum(p, count + READ_REPLY_OVERHEAD) == 0;
}

/* The held bytes end with the replies to the two resynchronising reads. */
bool resyncTail(const unsigned char* tail, int held, int count)
{
    const int first = count + READ_REPLY_OVERHEAD, second = count - 1 + READ_REPLY_OVERHEAD;
    if (held < first + second)
        return false;
    const unsigned char* a = tail + held - first - second;
    const unsigned char* b = a + first;
    return readReplyAt(a, count) && readReplyAt(b, count - 1) &&
           memcmp(a + 1, b + 1, static_cast<size_t>(count - 1)) == 0;
}

} // namespace

int qx52TestAnswer()
{
    if (hSerial == -1)
        return QX52_NO_ANSWER;
    FlushInput(hSerial);
    cmdBuff[0] = CMD_TEST;
    if (!sendCmdBuff(1) || !readByteIntoCmdBuff())
        return QX52_NO_ANSWER;
    return cmdBuff[0];
}

bool qx52Test()
{
    return qx52TestAnswer() == QX52_ACK;
}

int qx52GetIdentity(unsigned char* reply)
{
    if (hSerial == -1)
        return 0;
    int received;
    bool writeFailed;
    return variableReply(CMD_IDENTITY, reply, &received, &writeFailed);
}

int qx52GetVersion(unsigned char* reply)
{
    if (hSerial == -1)
        return 0;
    int received;
    bool writeFailed;
    const int n = variableReply(CMD_VERSION, reply, &received, &writeFailed);
    if (writeFailed) {
        printf("Error sending 'V'ersion command: ");
        qx52PrintLastError();
    } else if (received == 0) {
        printf("Error reading 'V'ersion results: ");
        qx52PrintLastError();
    } else if (reply[received - 1] != qx52ComputeCheckSum(reply, received - 1)) {
        puts("Version checksum mismatch!");
    }
    return n;
}

int readBlock(int address, int count, unsigned char* destination)
{
    if (hSerial == -1)
        return 0;
    buildRead(cmdBuff, address, count);
    if (count > 0)
        memset(destination, 0, static_cast<size_t>(count));
    if (!sendCmdBuff(5))
        return 0;
    if (!readByteIntoCmdBuff() || cmdBuff[0] != REPLY_READ)
        return 0;
    int received;
    if (ReadSerial(hSerial, destination, count, &received, 0) != 1)
        return 0;
    if (!readByteIntoCmdBuff())
        return 0;
    /* the check byte covers the leading 'r' as well */
    return cmdBuff[0] == (qx52ComputeCheckSum(destination, count) ^ REPLY_READ) ? count : 0;
}

int qx52ErasePage(int address)
{
    if (hSerial == -1)
        return 0;
    cmdBuff[0] = CMD_ERASE;
    cmdBuff[1] = static_cast<unsigned char>(address >> 8);
    cmdBuff[2] = static_cast<unsigned char>(address);
    cmdBuff[3] = 0x00; /* one page, big-endian */
    cmdBuff[4] = 0x01;
    cmdBuff[5] = qx52ComputeCheckSum(cmdBuff, 5);
    if (!sendCmdBuff(6) || !readByteIntoCmdBuff())
        return 0;
    return cmdBuff[0] == QX52_ACK ? 1 : 0;
}

int qx52WriteBlock(int address, const unsigned char* data, int count)
{
    if (hSerial == -1)
        return 0;
    cmdBuff[0] = CMD_WRITE;
    cmdBuff[1] = static_cast<unsigned char>(address >> 8);
    cmdBuff[2] = static_cast<unsigned char>(address);
    cmdBuff[3] = static_cast<unsigned char>(count);
    const unsigned char check = qx52ComputeCheckSum(cmdBuff, 4) ^ qx52ComputeCheckSum(data, count);
    int written;
    if (!sendCmdBuff(4))
        return 0;
    if (WriteSerial(hSerial, data, count, &written) != 1)
        return 0;
    if (WriteSerial(hSerial, &check, 1, &written) != 1)
        return 0;
    if (!readByteIntoCmdBuff())
        return 0;
    return cmdBuff[0] == QX52_ACK ? 1 : 0;
}

bool qx52Resync(int address, int count, double timeoutSeconds)
{
    if (hSerial == -1 || count < QX52_RESYNC_READS || count > QX52_RESYNC_COUNT_MAX)
        return false;
    unsigned char requests[QX52_RESYNC_READS * READ_REQUEST];
    buildRead(requests, address, count);
    buildRead(requests + READ_REQUEST, address, count - 1);
    int written;
    if (WriteSerial(hSerial, requests, sizeof requests, &written) != 1)
        return false;
    unsigned char tail[RESYNC_TAIL_MAX];
    const int length = 2 * count + 1 + READ_REPLY_OVERHEAD;
    return ReadUntilTail(hSerial, tail, length, resyncTail, count, timeoutSeconds) == 1;
}
