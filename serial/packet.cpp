/* The packet protocol. Frames are built byte by byte, multi-byte fields
 * big-endian; replies are read by the number of bytes the request implies
 * (only the information-address reply's length is looked at), each with
 * time-out 0 except the first information-address read, which gives the
 * remote 5 seconds. */
#include "packet.h"

#include "checksum.h"
#include "line.h"
#include "serial_state.h"

#include <stdint.h>
#include <string.h>

const unsigned char initComm[4] = {0x00, 0x02, 0x51, 0x53};
const unsigned char exitComm[4] = {0x00, 0x02, 0x52, 0x50};

namespace {

enum : unsigned char {
    PKT_READ = 0x01,
    PKT_WRITE = 0x02,
    PKT_ERASE = 0x03,
};

const unsigned char infoAddressRequest[4] = {0x00, 0x02, 0x50, 0x52};

enum {
    STATUS = 2,         /* reply byte: 0 = success */
    DATA = 3,           /* first data byte of a reply */
    REPLY_OVERHEAD = 4, /* length field, status, check byte */
    DISCOVERY_REPLY_SIZE = 100,
    LENGTH_PREFIXED_MAX = 96,
    WAKE_PULSE_MS = 80,
};

const double INFO_ADDRESS_TIMEOUT_SECONDS = 5.0;
const uint32_t INFO_ADDRESS_MAX = 0x100000;
const uint32_t MEMORY_ADDRESS_MAX = 0xFFFFF;
const uint32_t MEMORY_SIZE_MAX = 0xFFFFF;

/* Offsets in the information block. */
enum {
    SIG_FIRST_SIGNATURE = 0,
    SIG_FIRST_SIGNATURE_LEN = 26,
    SIG_FIRST_VALUES = 26, /* nine address-sized values */
    SIG_FIRST_VALUE_COUNT = 9,
    SIG_FIRST_FIRST_ADDRESS = 4, /* value numbers */
    SIG_FIRST_LAST_ADDRESS = 5,
    SIG_FIRST_READ_A2 = 44,
    SIG_FIRST_READ_A4 = 64,
    LEN_PREFIXED_LENGTH = 2,
    LEN_PREFIXED_SIGNATURE = 6,
    LEN_PREFIXED_SIGNATURE_LEN = 6,
    PROBE_READ_COUNT = 6,
    SIZE_BLOCK_COUNT = 6,
    SIZE_BLOCK_SIZE = 2, /* offset of the size in the size block */
};
const uint32_t SIZE_MARKER = 0xFFFF; /* low 16 bits of a size read from the size block */

uint32_t bigEndian(const unsigned char* p, int width)
{
    uint32_t value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | p[i];
    return value;
}

/* Puts `value` as `width` big-endian bytes at `p`; returns the byte after. */
unsigned char* putBigEndian(unsigned char* p, uint32_t value, int width)
{
    for (int i = width - 1; i >= 0; --i)
        *p++ = static_cast<unsigned char>(value >> (8 * i));
    return p;
}

/* Read frame: length, 0x01, address (addressWidth bytes), count, check byte.
 * Returns the frame's size. */
int buildReadFrame(unsigned char* frame, uint32_t address, int addressWidth, int count)
{
    unsigned char* p = putBigEndian(frame, static_cast<uint32_t>(addressWidth + 4), 2);
    *p++ = PKT_READ;
    p = putBigEndian(p, address, addressWidth);
    p = putBigEndian(p, static_cast<uint32_t>(count), 2);
    const int size = static_cast<int>(p - frame);
    frame[size] = qx52ComputeCheckSum(frame, size);
    return size + 1;
}

bool writeAll(const unsigned char* data, int length)
{
    int written;
    return WriteSerial(hSerial, data, length, &written) == 1;
}

/* Reads `length` reply bytes into a zeroed `reply`; true when all arrived
 * and the status byte says success. */
bool readReply(unsigned char* reply, int length, double timeoutSeconds)
{
    memset(reply, 0, DISCOVERY_REPLY_SIZE);
    int received;
    return ReadSerial(hSerial, reply, length, &received, timeoutSeconds) == 1 && reply[STATUS] == 0;
}

/* One read of the discovery: frame out, count + 4 reply bytes in. */
bool discoveryRead(unsigned char* reply, uint32_t address, int addressWidth, int count)
{
    unsigned char frame[12];
    const int size = buildReadFrame(frame, address, addressWidth, count);
    return writeAll(frame, size) && readReply(reply, count + REPLY_OVERHEAD, 0);
}

void storeSignature(const unsigned char* text, int length)
{
    for (int i = 0; i < length; ++i)
        signature[i] = static_cast<char>(text[i] & 0x7F);
    signature[length] = '\0';
}

bool signatureFirstBlock(unsigned char* reply, uint32_t infoAddress)
{
    const int a = adrLen;
    const int count = a == 2 ? SIG_FIRST_READ_A2 : SIG_FIRST_READ_A4;
    if (!discoveryRead(reply, infoAddress, a, count))
        return false;
    const unsigned char* d = reply + DATA;
    storeSignature(d + SIG_FIRST_SIGNATURE, SIG_FIRST_SIGNATURE_LEN);
    memcpy(qx6info, d + SIG_FIRST_VALUES, static_cast<size_t>(SIG_FIRST_VALUE_COUNT * a));

    const uint32_t first = bigEndian(d + SIG_FIRST_VALUES + SIG_FIRST_FIRST_ADDRESS * a, a);
    const uint32_t last = bigEndian(d + SIG_FIRST_VALUES + SIG_FIRST_LAST_ADDRESS * a, a);
    eepromAddress = static_cast<int>(first);
    if (first > MEMORY_ADDRESS_MAX)
        return false;
    const uint32_t size = last - first + 1; /* wraps when last lies below first - 1 */
    eepromSize = static_cast<int>(size);
    if (size > MEMORY_SIZE_MAX)
        return false;
    Connection = a == 2 ? QX52_CONN_QX6_SIG : QX52_CONN_QX6_SIG_A4;
    return true;
}

bool lengthPrefixedBlock(unsigned char* reply, uint32_t infoAddress)
{
    const int a = adrLen;
    uint32_t length = bigEndian(reply + DATA + LEN_PREFIXED_LENGTH, 4);
    if (length > LENGTH_PREFIXED_MAX)
        length = LENGTH_PREFIXED_MAX;
    /* a block shorter than the offsets below reads as zeros beyond its end;
     * the reply's check byte follows the block and is no part of it */
    if (!discoveryRead(reply, infoAddress, a, static_cast<int>(length)))
        return false;
    unsigned char* d = reply + DATA;
    d[length] = 0;
    storeSignature(d + LEN_PREFIXED_SIGNATURE, LEN_PREFIXED_SIGNATURE_LEN);

    const int sizeOffset = a == 2 ? 72 : 80;
    const uint32_t size = bigEndian(d + sizeOffset, 4);
    eepromSize = static_cast<int>(size);
    if ((size & 0xFFFF) != SIZE_MARKER) {
        const uint32_t first = bigEndian(d + (a == 2 ? 50 : 56), a);
        eepromAddress = static_cast<int>(first);
        if (first > MEMORY_ADDRESS_MAX)
            return false;
        Connection = a == 2 ? QX52_CONN_QX6_LEN : QX52_CONN_QX6_LEN_A4;
        return true;
    }
    const uint32_t first = bigEndian(d + (a == 2 ? 47 : 51), 4);
    eepromAddress = static_cast<int>(first);
    if (first > MEMORY_ADDRESS_MAX)
        return false;
    /* the size block is addressed with 4 bytes whatever the remote's width */
    if (!discoveryRead(reply, first, 4, SIZE_BLOCK_COUNT))
        return false;
    eepromSize = static_cast<int>(bigEndian(reply + DATA + SIZE_BLOCK_SIZE, 4));
    Connection = QX52_CONN_QX6_SIZEBLOCK;
    return true;
}

int pageSizeFor(char model)
{
    switch (model) {
    case '3': return 128;
    case '6': return 2048;
    default: return 512;
    }
}

} // namespace

bool QX6_14StartOrStopComm(bool start)
{
    if (hSerial == -1)
        return false;
    FlushInput(hSerial);
    if (!writeAll(start ? initComm : exitComm, 4))
        return false;
    int received;
    const bool complete = ReadSerial(hSerial, cmdBuff, 4, &received, 0) == 1;
    if (!start)
        return true;
    return complete && cmdBuff[STATUS] == 0;
}

bool qx6_14Connect()
{
    /* the remote's monitor wakes on an RTS pulse */
    bool ok = qx52EscapeComm(QX52_RTS_ON) == 1;
    if (ok) {
        Sleep(WAKE_PULSE_MS);
        ok = qx52EscapeComm(QX52_RTS_OFF) == 1;
    }
    if (ok) {
        Sleep(WAKE_PULSE_MS);
        ok = qx6_14GetInfoAndSig();
    }
    if (ok) {
        flagAbort = false;
        return true;
    }
    qx52EscapeComm(QX52_RTS_ON);
    return false;
}

bool qx6_14GetInfoAndSig()
{
    if (!QX6_14StartOrStopComm(true))
        return false;
    if (!writeAll(infoAddressRequest, sizeof infoAddressRequest))
        return false;
    /* the remote has answered and has a request: no other generation now */
    flagAbort = true;

    unsigned char reply[DISCOVERY_REPLY_SIZE];
    if (!readReply(reply, 8, INFO_ADDRESS_TIMEOUT_SECONDS))
        return false;
    adrLen = 2;
    uint32_t infoAddress;
    if (bigEndian(reply, 2) == 8) {
        int received;
        if (ReadSerial(hSerial, reply + 8, 2, &received, 0) != 1)
            return false;
        adrLen = 4;
        infoAddress = bigEndian(reply + 5, 4);
        if (infoAddress > INFO_ADDRESS_MAX)
            return false;
    } else {
        infoAddress = bigEndian(reply + 5, 2);
    }

    if (!discoveryRead(reply, infoAddress, adrLen, PROBE_READ_COUNT))
        return false;
    const unsigned char* d = reply + DATA;
    const bool signatureFirst = d[2] != 0 || d[3] != 0;
    if (!(signatureFirst ? signatureFirstBlock(reply, infoAddress)
                         : lengthPrefixedBlock(reply, infoAddress)))
        return false;

    pageSize = pageSizeFor(signature[0]);
    blockSize = 128;
    return true;
}

int readQX6_14Block(int address, int count, unsigned char* destination)
{
    if (hSerial == -1)
        return 0;
    const int size = buildReadFrame(cmdBuff, static_cast<uint32_t>(address), adrLen, count);
    if (!writeAll(cmdBuff, size))
        return 0;
    int received;
    if (ReadSerial(hSerial, cmdBuff, 3, &received, 0) != 1 || cmdBuff[STATUS] != 0) {
        /* consume the check byte of a reply without data */
        unsigned char discard;
        ReadSerial(hSerial, &discard, 1, &received, 0);
        return 0;
    }
    if (ReadSerial(hSerial, destination, count, &received, 0) != 1)
        return 0;
    unsigned char check;
    if (ReadSerial(hSerial, &check, 1, &received, 0) != 1)
        return 0;
    return check == (qx52ComputeCheckSum(cmdBuff, 3) ^ qx52ComputeCheckSum(destination, count)) ? 1
                                                                                                : 0;
}

int qx6_14ErasePage(int address)
{
    if (hSerial == -1)
        return 0;
    const int a = adrLen;
    const uint32_t first = static_cast<uint32_t>(address);
    unsigned char* p = putBigEndian(cmdBuff, static_cast<uint32_t>(2 * a + 2), 2);
    *p++ = PKT_ERASE;
    p = putBigEndian(p, first, a);
    p = putBigEndian(p, first + static_cast<uint32_t>(pageSize) - 1, a);
    const int size = static_cast<int>(p - cmdBuff);
    cmdBuff[size] = qx52ComputeCheckSum(cmdBuff, size);
    if (!writeAll(cmdBuff, size + 1))
        return 0;
    int received;
    if (ReadSerial(hSerial, cmdBuff, 4, &received, 0) != 1)
        return 0;
    return cmdBuff[STATUS] == 0 ? 1 : 0;
}

int qx6_14WriteBlock(int address, const unsigned char* data, int count)
{
    if (hSerial == -1)
        return 0;
    const int a = adrLen;
    unsigned char* p = putBigEndian(cmdBuff, static_cast<uint32_t>(count + a + 2), 2);
    *p++ = PKT_WRITE;
    p = putBigEndian(p, static_cast<uint32_t>(address), a);
    const int header = static_cast<int>(p - cmdBuff);
    const unsigned char check =
        qx52ComputeCheckSum(cmdBuff, header) ^ qx52ComputeCheckSum(data, count);
    if (!writeAll(cmdBuff, header) || !writeAll(data, count) || !writeAll(&check, 1))
        return 0;
    int received;
    if (ReadSerial(hSerial, cmdBuff, 4, &received, 0) != 1)
        return 0;
    return cmdBuff[STATUS] == 0 ? 1 : 0;
}
