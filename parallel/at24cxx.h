/* Bit-banged master for the two-wire AT24Cxx EEPROM bus behind the cable.
 * Data register: bit 0 SDA (1 releases it), bit 1 SCL, bit 2 interface
 * enable (active low); status bit 7 is SDA read back through an inverting
 * input. Bus timing is counted in status reads, with no timer and no
 * sleep; only the poll after a page write reads the port's clock. */
#ifndef QX5_AT24CXX_H
#define QX5_AT24CXX_H

enum { AT24_FAILURE = -5, AT24_PAGE_SIZE = 16, WRITE_POLL_LIMIT_MS = 50 };

void remoteif_enable();
void remoteif_disable();
void at24Cxx_set(int clock, int data);
int at24Cxx_get();
int at24Cxx_delay(int count);
void at24Cxx_start(int flag);
void at24Cxx_stop();
int at24Cxx_cycle(int bit);
int at24Cxx_sendword(int bits, int value);
int at24Cxx_getword(int bits, int ack);
int at24Cxx_sendhead(int address, int rw);
int at24Cxx_read(unsigned char* buffer, int length, int* address);
int at24Cxx_write(const unsigned char* data, int count, int* address);
int check_sda(int level);
int remoteif_check();

#endif
