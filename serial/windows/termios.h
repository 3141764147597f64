/* The Windows build's terminal-settings record. The serial state keeps the
 * port's settings from before the open in `termios_saved`; on Windows those
 * are the port's DCB and its time-outs, held here as plain storage so the
 * portable files need no system header (line_windows.cpp checks the sizes
 * and copies the system's records in and out). */
#ifndef QX52_WINDOWS_TERMIOS_H
#define QX52_WINDOWS_TERMIOS_H

struct termios {
    alignas(4) unsigned char dcb[28]; /* the DCB of GetCommState */
    unsigned int timeouts[5];         /* the COMMTIMEOUTS of GetCommTimeouts */
};

#endif
