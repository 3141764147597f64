/* Module state of the parallel library: one remote at a time, kept for as
 * long as the library is loaded. Defined in parallel_state.cpp, except the
 * values that differ per platform (platform_<os>.cpp). */
#ifndef QX5_PARALLEL_STATE_H
#define QX5_PARALLEL_STATE_H

enum { PORT_COUNT = 3, PORT_NAME_SIZE = 20, SIGNATURE_SIZE = 9 };

extern int lp_baseport;                   // data register; status at +1
extern const int portAddress[PORT_COUNT]; // scan order
extern const char* const portNames[PORT_COUNT];
extern char portName[PORT_NAME_SIZE];  // copy of a caller-given name
extern char signature[SIGNATURE_SIZE]; // 8 signature bytes and NUL
extern const int eepromAddress;
extern int eepromSize;   // per platform
extern bool portGranted; // lp_baseport may be accessed

/* Per platform. */
extern const char interfaceVersion[];

#endif
