/* The plain remote-interface functions that the host may call directly.
 * Texts returned live in static storage of the library and stay valid until
 * the next call that rewrites the same buffer; callers copy, never free.
 * Transfers return the byte count, or a negative value on failure
 * (-5 from the parallel library, -1 from the serial library). */
#ifndef QX5_REMOTE_H
#define QX5_REMOTE_H

#include "qx5_export.h"

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

/* Common to every build. */
QX5_EXPORT const char* getInterfaceName(void);
QX5_EXPORT const char* getInterfaceVersion(void);
QX5_EXPORT const char* openRemote(const char* portName);
QX5_EXPORT int closeRemote(void);
QX5_EXPORT const char* getRemoteSignature(void);
QX5_EXPORT int getRemoteEepromAddress(void);
QX5_EXPORT int getRemoteEepromSize(void);
QX5_EXPORT int readRemote(int address, unsigned char* buffer, int length);
QX5_EXPORT int writeRemote(int address, const unsigned char* buffer, int length);

/* Serial library only. */
QX5_EXPORT int resetRemote(void);
QX5_EXPORT int getQX52InterfaceType(void);
QX5_EXPORT bool getQX6info(unsigned char* buffer, int length);
QX5_EXPORT bool serialPortLike(const char* name);

#ifdef __cplusplus
}
#endif

/* Parallel library, Windows only: exported under its C++ (mangled) name. */
#ifdef __cplusplus
bool testIsInpOutDriverOpen();
#endif

#endif
