/* The packet protocol. Frames are built byte by byte, multi-byte fields
 * big-endian; replies are read by the number of bytes the request implies
 * (only the information-address reply's length is looked at), each with
 * time-out 0 except the first information-address read, which gives the
 * remote 5 seconds. */
#include "packet.h"

#include "checksum.h"
#include "line.h"
#include "qx52_protocol.h"
#include "resync.h"
#include "serial_state.h"

#include <stdint.h>
#include <string.h>

const unsigned char initComm[4] = {0x00, 0x02, 0x51, 0x53};
const unsigned char exitComm[4] = {0x00, 0x02, 0x52, 0x50};

namespace {

enum : unsigned char {
    PKT_READ = QX52_PKT_READ,
    PKT_WRITE = 0x02,
    PKT_ERASE = 0x03,
};

const unsigned char infoAddressRequest[4] = QX52_INFO_ADDRESS_REQUEST;

/* Frame layout, requests and replies alike. */
enum {
    FRAME_LENGTH = 0, /* bytes after this field: code or status, payload, check byte */
    FRAME_LENGTH_WIDTH = 2,
    FRAME_CODE = 2,          /* request: command code */
    STATUS = 2,              /* reply: 0 = success */
    DATA = 3,                /* first payload byte of a request, first data byte of a reply */
    REPLY_HEADER = 3,        /* length field and status */
    REPLY_OVERHEAD = 4,      /* length field, status, check byte */
    LENGTH_OVER_PAYLOAD = 2, /* the length counts the code and the check byte */
    COUNT_WIDTH = 2,         /* read count */
    FRAME_MAX = 12,          /* an erase with 4-byte addresses; reads are shorter */
    DISCOVERY_REPLY_SIZE = 100,
};

/* The information-address reply: length, status, two bytes of no use, then
 * the address, 2 bytes wide in 8 reply bytes or 4 wide in 10. */
enum {
    INFO_REPLY_READ = 8, /* what a 2-byte remote sends; a 4-byte one sends 2 more */
    INFO_REPLY_LENGTH_A4 = 8,
    INFO_REPLY_ADDRESS = 5,
};

enum {
    NARROW_ADDRESS = 2, /* adrLen of the 2-byte remotes */
    WIDE_ADDRESS = 4,
    STATUS_OK = 0x00,
    WAKE_PULSE_MS = 80,
    PACKET_BLOCK_SIZE = 128, /* the write block of every packet remote */
};

const double INFO_ADDRESS_TIMEOUT_SECONDS = 5.0;
const uint32_t INFO_ADDRESS_MAX = 0x100000;

/* The information block's offsets (qx52_protocol.h) count from d[0], reply
 * byte DATA. */
const unsigned char ERASED_BYTE = 0xFF; /* what an erased flash byte reads */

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

/* A whole reply frame of `size` bytes at `reply`: its length field counts
 * the bytes after it and its check byte makes the XOR of the frame zero. */
bool wholeReply(const unsigned char* reply, int size)
{
    return size >= REPLY_OVERHEAD &&
           bigEndian(reply + FRAME_LENGTH, FRAME_LENGTH_WIDTH) ==
               static_cast<uint32_t>(size - FRAME_LENGTH_WIDTH) &&
           qx52ComputeCheckSum(reply, size) == 0;
}

/* Read frame: length, 0x01, address (addressWidth bytes), count, check byte.
 * Returns the frame's size. */
int buildReadFrame(unsigned char* frame, uint32_t address, int addressWidth, int count)
{
    const int length = LENGTH_OVER_PAYLOAD + addressWidth + COUNT_WIDTH;
    unsigned char* p = putBigEndian(frame, static_cast<uint32_t>(length), FRAME_LENGTH_WIDTH);
    *p++ = PKT_READ;
    p = putBigEndian(p, address, addressWidth);
    p = putBigEndian(p, static_cast<uint32_t>(count), COUNT_WIDTH);
    const int size = static_cast<int>(p - frame);
    frame[size] = qx52ComputeCheckSum(frame, size);
    return size + 1;
}

bool writeAll(const unsigned char* data, int length)
{
    int written;
    return WriteSerial(hSerial, data, length, &written) == 1;
}

/* Reads `length` reply bytes into `reply` (`replySize` bytes, zeroed
 * first); true when all arrived and the status byte says success. */
bool readReply(unsigned char* reply, size_t replySize, int length, double timeoutSeconds)
{
    memset(reply, 0, replySize);
    if (length < REPLY_HEADER || static_cast<size_t>(length) > replySize)
        return false;
    int received;
    return ReadSerial(hSerial, reply, length, &received, timeoutSeconds) == 1 &&
           reply[STATUS] == STATUS_OK;
}

/* readReply of a reply that must be whole: its length field and check byte
 * are verified too, so a reply owed to an earlier request is not taken. */
bool readWholeReply(unsigned char* reply, size_t replySize, int length)
{
    return readReply(reply, replySize, length, 0) && wholeReply(reply, length);
}

/* The 4-byte reply of a request without reply data, into cmdBuff: true
 * when it is whole and says success. */
bool acknowledged()
{
    int received;
    return ReadSerial(hSerial, cmdBuff, REPLY_OVERHEAD, &received, 0) == 1 &&
           cmdBuff[STATUS] == STATUS_OK && wholeReply(cmdBuff, REPLY_OVERHEAD);
}

/* The held bytes end with the whole successful reply to a read of `count`. */
bool resyncTail(const unsigned char* tail, int held, int count)
{
    const int size = count + REPLY_OVERHEAD;
    if (held < size)
        return false;
    const unsigned char* reply = tail + held - size;
    return reply[STATUS] == STATUS_OK && wholeReply(reply, size);
}

/* One read of the discovery: frame out, count + 4 reply bytes in. */
bool discoveryRead(unsigned char* reply, size_t replySize, uint32_t address, int addressWidth,
                   int count)
{
    unsigned char frame[FRAME_MAX];
    const int size = buildReadFrame(frame, address, addressWidth, count);
    return writeAll(frame, size) && readWholeReply(reply, replySize, count + REPLY_OVERHEAD);
}

void storeSignature(const unsigned char* text, int length)
{
    for (int i = 0; i < length; ++i)
        signature[i] = static_cast<char>(text[i] & QX52_INFO_CHAR_MASK);
    signature[length] = '\0';
}

bool allErased(const unsigned char* bytes, int count)
{
    for (int i = 0; i < count; ++i)
        if (bytes[i] != ERASED_BYTE)
            return false;
    return true;
}

/* A block that reads erased all through describes no remote: it is what a
 * write cut between the erase of the block's page and that page's first
 * block leaves. The memory shown is that one erase page, so the host can
 * write the block back with a whole-page write. */
bool erasedBlock(uint32_t infoAddress)
{
    const uint32_t page =
        static_cast<uint32_t>(qx52PageSizeForModel(signature[QX52_SIGNATURE_MODEL]));
    const uint32_t first = infoAddress / page * page;
    eepromAddress = static_cast<int>(first);
    if (first > QX52_MEMORY_ADDRESS_MAX)
        return false;
    eepromSize = static_cast<int>(page);
    Connection = adrLen == WIDE_ADDRESS ? QX52_CONN_QX6_SIG_A4 : QX52_CONN_QX6_SIG;
    return true;
}

/* `probeErased`: the probe read's bytes were all erased. */
bool signatureFirstBlock(unsigned char* reply, size_t replySize, uint32_t infoAddress,
                         bool probeErased)
{
    const int a = adrLen;
    const int count = a == WIDE_ADDRESS ? QX52_SIG_FIRST_READ_A4 : QX52_SIG_FIRST_READ_A2;
    if (!discoveryRead(reply, replySize, infoAddress, a, count))
        return false;
    const unsigned char* d = reply + DATA;
    storeSignature(d + QX52_SIG_FIRST_SIGNATURE, QX52_SIG_FIRST_SIGNATURE_LEN);
    memcpy(qx6info, d + QX52_SIG_FIRST_VALUES, static_cast<size_t>(QX52_SIG_FIRST_VALUE_COUNT * a));
    if (probeErased && allErased(d, count))
        return erasedBlock(infoAddress);

    const uint32_t first =
        bigEndian(d + QX52_SIG_FIRST_VALUES + QX52_SIG_FIRST_FIRST_ADDRESS * a, a);
    const uint32_t last = bigEndian(d + QX52_SIG_FIRST_VALUES + QX52_SIG_FIRST_LAST_ADDRESS * a, a);
    eepromAddress = static_cast<int>(first);
    if (first > QX52_MEMORY_ADDRESS_MAX)
        return false;
    const uint32_t size = last - first + 1; /* wraps when last lies below first - 1 */
    eepromSize = static_cast<int>(size);
    if (size > QX52_MEMORY_SIZE_MAX)
        return false;
    Connection = a == WIDE_ADDRESS ? QX52_CONN_QX6_SIG_A4 : QX52_CONN_QX6_SIG;
    return true;
}

bool lengthPrefixedBlock(unsigned char* reply, size_t replySize, uint32_t infoAddress)
{
    const int a = adrLen;
    uint32_t length =
        bigEndian(reply + DATA + QX52_LEN_PREFIXED_LENGTH, QX52_LEN_PREFIXED_LENGTH_WIDTH);
    if (length > QX52_LEN_PREFIXED_MAX)
        length = QX52_LEN_PREFIXED_MAX;
    /* a block shorter than the offsets below reads as zeros beyond its end;
     * the reply's check byte follows the block and is no part of it */
    if (!discoveryRead(reply, replySize, infoAddress, a, static_cast<int>(length)))
        return false;
    unsigned char* d = reply + DATA;
    d[length] = 0;
    storeSignature(d + QX52_LEN_PREFIXED_SIGNATURE, QX52_LEN_PREFIXED_SIGNATURE_LEN);

    const bool wide = a == WIDE_ADDRESS;
    const uint32_t size = bigEndian(
        d + (wide ? QX52_LEN_PREFIXED_SIZE_A4 : QX52_LEN_PREFIXED_SIZE_A2), QX52_SIZE_FIELD_WIDTH);
    eepromSize = static_cast<int>(size);
    if ((size & QX52_SIZE_MARKER) != QX52_SIZE_MARKER) {
        const uint32_t first =
            bigEndian(d + (wide ? QX52_LEN_PREFIXED_FIRST_A4 : QX52_LEN_PREFIXED_FIRST_A2), a);
        eepromAddress = static_cast<int>(first);
        if (first > QX52_MEMORY_ADDRESS_MAX)
            return false;
        Connection = wide ? QX52_CONN_QX6_LEN_A4 : QX52_CONN_QX6_LEN;
        return true;
    }
    const uint32_t first = bigEndian(
        d + (wide ? QX52_LEN_PREFIXED_MARKED_FIRST_A4 : QX52_LEN_PREFIXED_MARKED_FIRST_A2),
        QX52_SIZE_FIELD_WIDTH);
    eepromAddress = static_cast<int>(first);
    if (first > QX52_MEMORY_ADDRESS_MAX)
        return false;
    /* the size block is addressed with 4 bytes whatever the remote's width */
    if (!discoveryRead(reply, replySize, first, QX52_SIZE_FIELD_WIDTH, QX52_SIZE_BLOCK_COUNT))
        return false;
    eepromSize =
        static_cast<int>(bigEndian(reply + DATA + QX52_SIZE_BLOCK_SIZE, QX52_SIZE_FIELD_WIDTH));
    Connection = QX52_CONN_QX6_SIZEBLOCK;
    return true;
}

} // namespace

bool QX6_14StartOrStopComm(bool start)
{
    if (hSerial == -1)
        return false;
    FlushInput(hSerial);
    if (!writeAll(start ? initComm : exitComm, sizeof initComm)) {
        /* a frame cut short: the remote drops its part while the line is
         * quiet, so the next frame is not taken as its rest */
        DiscardStaleInput(hSerial);
        return false;
    }
    const bool ok = acknowledged();
    return start ? ok : true;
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
    if (!readReply(reply, sizeof reply, INFO_REPLY_READ, INFO_ADDRESS_TIMEOUT_SECONDS))
        return false;
    adrLen = NARROW_ADDRESS;
    uint32_t infoAddress;
    if (bigEndian(reply + FRAME_LENGTH, FRAME_LENGTH_WIDTH) == INFO_REPLY_LENGTH_A4) {
        const int rest = WIDE_ADDRESS - NARROW_ADDRESS;
        int received;
        if (ReadSerial(hSerial, reply + INFO_REPLY_READ, rest, &received, 0) != 1)
            return false;
        adrLen = WIDE_ADDRESS;
        if (!wholeReply(reply, INFO_REPLY_READ + rest))
            return false;
        infoAddress = bigEndian(reply + INFO_REPLY_ADDRESS, WIDE_ADDRESS);
        if (infoAddress > INFO_ADDRESS_MAX)
            return false;
    } else {
        if (!wholeReply(reply, INFO_REPLY_READ))
            return false;
        infoAddress = bigEndian(reply + INFO_REPLY_ADDRESS, NARROW_ADDRESS);
    }

    if (!discoveryRead(reply, sizeof reply, infoAddress, adrLen, QX52_INFO_PROBE_READ))
        return false;
    const unsigned char* d = reply + DATA;
    const bool signatureFirst =
        d[QX52_LEN_PREFIXED_LENGTH] != 0 || d[QX52_LEN_PREFIXED_LENGTH + 1] != 0;
    const bool probeErased = allErased(d, QX52_INFO_PROBE_READ);
    if (!(signatureFirst ? signatureFirstBlock(reply, sizeof reply, infoAddress, probeErased)
                         : lengthPrefixedBlock(reply, sizeof reply, infoAddress)))
        return false;

    pageSize = qx52PageSizeForModel(signature[QX52_SIGNATURE_MODEL]);
    blockSize = PACKET_BLOCK_SIZE;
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
    if (ReadSerial(hSerial, cmdBuff, REPLY_HEADER, &received, 0) != 1 ||
        cmdBuff[STATUS] != STATUS_OK) {
        /* consume the check byte of a reply without data */
        unsigned char discard;
        ReadSerial(hSerial, &discard, 1, &received, 0);
        return 0;
    }
    /* a header of another length belongs to no reply of this request */
    if (bigEndian(cmdBuff + FRAME_LENGTH, FRAME_LENGTH_WIDTH) !=
        static_cast<uint32_t>(count + LENGTH_OVER_PAYLOAD))
        return 0;
    if (ReadSerial(hSerial, destination, count, &received, 0) != 1)
        return 0;
    unsigned char check;
    if (ReadSerial(hSerial, &check, 1, &received, 0) != 1)
        return 0;
    return check == (qx52ComputeCheckSum(cmdBuff, REPLY_HEADER) ^
                     qx52ComputeCheckSum(destination, count))
               ? 1
               : 0;
}

int qx6_14ErasePage(int address)
{
    if (hSerial == -1)
        return 0;
    const int a = adrLen;
    const uint32_t first = static_cast<uint32_t>(address);
    const int length = LENGTH_OVER_PAYLOAD + 2 * a; /* first and last address */
    unsigned char* p = putBigEndian(cmdBuff, static_cast<uint32_t>(length), FRAME_LENGTH_WIDTH);
    *p++ = PKT_ERASE;
    p = putBigEndian(p, first, a);
    p = putBigEndian(p, first + static_cast<uint32_t>(pageSize) - 1, a);
    const int size = static_cast<int>(p - cmdBuff);
    cmdBuff[size] = qx52ComputeCheckSum(cmdBuff, size);
    if (!writeAll(cmdBuff, size + 1))
        return 0;
    return acknowledged() ? 1 : 0;
}

int qx6_14WriteBlock(int address, const unsigned char* data, int count)
{
    if (hSerial == -1)
        return 0;
    const int a = adrLen;
    const int length = LENGTH_OVER_PAYLOAD + a + count;
    unsigned char* p = putBigEndian(cmdBuff, static_cast<uint32_t>(length), FRAME_LENGTH_WIDTH);
    *p++ = PKT_WRITE;
    p = putBigEndian(p, static_cast<uint32_t>(address), a);
    const int header = static_cast<int>(p - cmdBuff);
    const unsigned char check =
        qx52ComputeCheckSum(cmdBuff, header) ^ qx52ComputeCheckSum(data, count);
    if (!writeAll(cmdBuff, header) || !writeAll(data, count) || !writeAll(&check, 1))
        return 0;
    return acknowledged() ? 1 : 0;
}

bool qx6_14Resync(int address, int count, double timeoutSeconds)
{
    if (hSerial == -1 || count < 1 || count > QX52_RESYNC_COUNT_MAX)
        return false;
    unsigned char frame[FRAME_MAX];
    const int size = buildReadFrame(frame, static_cast<uint32_t>(address), adrLen, count);
    if (!writeAll(frame, size))
        return false;
    unsigned char tail[QX52_RESYNC_COUNT_MAX + REPLY_OVERHEAD];
    return ReadUntilTail(hSerial, tail, count + REPLY_OVERHEAD, resyncTail, count,
                         timeoutSeconds) == 1;
}
