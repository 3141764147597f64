/* The three imports of the InpOut port driver library that the Windows
 * build relies on, bound by ordinal through an import library:
 * 1 reads a port byte, 2 writes one, 3 tells whether the driver is open. */
#ifndef QX5_INPOUT_H
#define QX5_INPOUT_H

extern "C" {
__declspec(dllimport) short __stdcall Inp32(short port);
__declspec(dllimport) void __stdcall Out32(short port, short value);
__declspec(dllimport) int __stdcall IsInpOutDriverOpen();
}

#endif
