/* The framed packet protocol of the newer remotes: a 16-bit length, a
 * command or status byte, the payload and an XOR check byte; 2- or 4-byte
 * addresses; a self-describing information block. Every function returns
 * 0 (false) without sending anything when no port is open. */
#ifndef QX52_PACKET_H
#define QX52_PACKET_H

extern const unsigned char initComm[4]; /* start communication */
extern const unsigned char exitComm[4]; /* stop communication */

/* Start (true) or stop (false) exchange. The stop exchange succeeds once
 * its frame is written, whatever the reply. */
bool QX6_14StartOrStopComm(bool start);

/* Wakes a packet remote with an RTS pulse and runs the discovery. On
 * failure RTS is left on, and flagAbort raised when the remote had answered. */
bool qx6_14Connect();

/* The discovery: address width, information block, signature, memory range,
 * connection code, page and block size. */
bool qx6_14GetInfoAndSig();

/* count bytes at `address` into `destination`, reply check byte verified;
 * 1 on success. */
int readQX6_14Block(int address, int count, unsigned char* destination);

/* The packet forms of erasePages and writeBlock: erases the page that
 * starts at `address`, writes `count` bytes at `address`; 1 on success. */
int qx6_14ErasePage(int address);
int qx6_14WriteBlock(int address, const unsigned char* data, int count);

/* Brings the exchange back in step: a read of `count` (1 to 127) bytes at
 * `address`; true once its whole successful reply (length field, status,
 * check byte) is the last thing the remote sent, quiet after it, within
 * `timeoutSeconds`. Whatever came before it is dropped. */
bool qx6_14Resync(int address, int count, double timeoutSeconds);

#endif
