/* The check byte of both serial protocols: the 8-bit XOR of the bytes it
 * covers. Below the command and the packet protocol, which both use it. */
#ifndef QX52_CHECKSUM_H
#define QX52_CHECKSUM_H

/* 8-bit XOR of `count` bytes; 0 for a count of 0. */
unsigned char qx52ComputeCheckSum(const unsigned char* bytes, int count);

#endif
