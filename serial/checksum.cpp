/* The XOR check byte shared by the command and the packet protocol. */
#include "checksum.h"

unsigned char qx52ComputeCheckSum(const unsigned char* bytes, int count)
{
    unsigned char check = 0;
    for (int i = 0; i < count; ++i)
        check ^= bytes[i];
    return check;
}
