/* Memory access: every transfer stays inside the memory the remote reported
 * (checked in 64 bits), reads go in chunks of 128 bytes, writes in blocks of
 * blockSize with each page erased before its first block. The block
 * operations speak the open remote's protocol (blocks.h). */
#include "memory.h"

#include "blocks.h"
#include "line.h"
#include "recovery.h"
#include "resync.h"
#include "serial_state.h"

#include "qx5_lock.h"
#include "qx5_remote.h"

#include <string.h>

namespace {

enum {
    READ_CHUNK = QX52_READ_CHUNK,
    SIGNATURE_READ = 10,
    SIGNATURE_LENGTH = 8,
};

bool outOfRange(int address, int length)
{
    if (address < eepromAddress)
        return true;
    const long long end = static_cast<long long>(address) + length;
    return end > static_cast<long long>(eepromAddress) + roundToPages(eepromSize, 1);
}

/* Address of the block `done` bytes into a transfer. A remote may report a
 * memory that reaches past INT_MAX; the sum wraps as the wire's 32 bits do. */
int blockAddress(int address, int done)
{
    return static_cast<int>(static_cast<unsigned>(address) + static_cast<unsigned>(done));
}

/* A block exchange failed: the recovery drains the line (recovery.h); the
 * block operations bring the exchange back in step before they trust a
 * reply again. */
int failedExchange()
{
    qx52TransferFailed();
    return -1;
}

} // namespace

long long roundToPages(int value, int extraPages)
{
    if (ConnIsQX6() && pageSize > 1 && value % pageSize != 0)
        return (static_cast<long long>(value / pageSize) + extraPages) * pageSize;
    return value;
}

int readRemote(int address, unsigned char* buffer, int length)
{
    QX5_ONE_CALLER_AT_A_TIME;
    if (outOfRange(address, length))
        return -1;
    if (length <= 0)
        return 0;
    if (buffer == nullptr)
        return -1;
    int done = 0;
    while (done < length) {
        const int chunk = length - done < READ_CHUNK ? length - done : READ_CHUNK;
        const int at = blockAddress(address, done);
        if (readMemoryBlock(at, chunk, buffer + done) == 0)
            return failedExchange();
        done += chunk;
    }
    return done;
}

int writeRemote(int address, const unsigned char* data, int length)
{
    QX5_ONE_CALLER_AT_A_TIME;
    if (outOfRange(address, length))
        return -1;
    if (pageSize <= 0 || blockSize <= 0)
        return -1; /* the remote reported no way to write */
    if (address % pageSize != 0 || length % pageSize != 0)
        return -1;
    if (length <= 0)
        return 0;
    if (data == nullptr)
        return -1;
    int done = 0;
    while (done < length) {
        /* flash: a page must be erased before its first block is written */
        const int at = blockAddress(address, done);
        if (pageSize > 1 && done % pageSize == 0 && erasePages(at) == 0)
            return failedExchange();
        const int chunk = length - done < blockSize ? length - done : blockSize;
        if (writeBlock(at, data + done, chunk) == 0)
            return failedExchange();
        done += chunk;
    }
    return done;
}

const char* getRemoteSignature()
{
    QX5_ONE_CALLER_AT_A_TIME;
    if (ConnIsQX6())
        return signature;
    unsigned char bytes[SIGNATURE_READ];
    if (readRemote(eepromAddress, bytes, SIGNATURE_READ) != SIGNATURE_READ)
        return nullptr;
    /* a leading byte pair that adds up to 255 marks a header before the text */
    const int start = bytes[0] + bytes[1] == 255 ? 2 : 0;
    bool printable = true;
    for (int i = 0; i < SIGNATURE_LENGTH; ++i) {
        const unsigned char c = bytes[start + i];
        if (c < 32 || c > 127)
            printable = false;
        signature[i] = printable ? static_cast<char>(c) : '_';
    }
    signature[SIGNATURE_LENGTH] = '\0';
    return signature;
}

int getRemoteEepromAddress()
{
    QX5_ONE_CALLER_AT_A_TIME;
    return eepromAddress;
}

int getRemoteEepromSize()
{
    QX5_ONE_CALLER_AT_A_TIME;
    return eepromSize;
}

bool getQX6info(unsigned char* buffer, int length)
{
    QX5_ONE_CALLER_AT_A_TIME;
    if (length <= 0 || buffer == nullptr)
        return true;
    memset(buffer, 0, static_cast<size_t>(length));
    memcpy(buffer, qx6info,
           static_cast<size_t>(length) < sizeof qx6info ? static_cast<size_t>(length)
                                                        : sizeof qx6info);
    return true;
}
