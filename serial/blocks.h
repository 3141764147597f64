/* Block operations on the open remote, in the protocol its connection code
 * names: the one place where memory access chooses between the command and
 * the packet protocol (by ConnIsQX6). Every function returns 0 without
 * sending anything when no port is open. */
#ifndef QX52_BLOCKS_H
#define QX52_BLOCKS_H

/* count (at most 128) bytes at `address` into `destination`; 1 on success,
 * 0 on failure. */
int readMemoryBlock(int address, int count, unsigned char* destination);
/* Erases the page that starts at `address`; 1 on success. */
int erasePages(int address);
/* Writes `count` bytes at `address`; 1 on success. */
int writeBlock(int address, const unsigned char* data, int count);

#endif
