/* The single-byte command protocol of the older remotes. Every function
 * returns 0 (false) without sending anything when no port is open. */
#ifndef QX52_COMMAND_H
#define QX52_COMMAND_H

enum {
    QX52_ACK = 0x06,
    QX52_REPLY_MAX = 20, /* identity and version replies, check byte included */
};

bool qx52Test();
/* The test command's answer as it came: the first byte back, or -1 when
 * nothing came (or the command could not be sent). */
enum { QX52_NO_ANSWER = -1 };
int qx52TestAnswer();
/* Reply bytes without the check byte in `reply` (at least 20 bytes); 0 on failure. */
int qx52GetIdentity(unsigned char* reply);
int qx52GetVersion(unsigned char* reply);

/* count (at most 128) bytes at `address` into `destination`; count, or 0 on failure. */
int readBlock(int address, int count, unsigned char* destination);
/* The command forms of erasePages and writeBlock: erases the page that
 * starts at `address`, writes `count` bytes at `address`; 1 on success. */
int qx52ErasePage(int address);
int qx52WriteBlock(int address, const unsigned char* data, int count);

/* Brings the exchange back in step: two reads at `address`, of `count` and
 * `count` - 1 bytes, sent together; true once their two replies, each a
 * whole 'r' reply with a matching check byte and the same data, are the last
 * bytes the remote sent, quiet after them, within `timeoutSeconds`. Whatever
 * came before them is dropped. */
enum { QX52_RESYNC_READS = 2 };
bool qx52Resync(int address, int count, double timeoutSeconds);

#endif
