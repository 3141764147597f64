/* UUCP lock files, the convention by which serial programs (cu, minicom,
 * uucico and others) mark a port as theirs: a file "LCK..<device name>" in
 * the system's lock folder holding the holder's process id. The library
 * honours them and writes none (README.md: "Exclusive use of the serial
 * port"). POSIX builds only. */
#ifndef QX52_LOCKFILE_H
#define QX52_LOCKFILE_H

/* The lock folders looked in, in order; null-terminated. */
extern const char* const qx52LockFolders[];

/* The lock file's name for the device `path` ("/dev/ttyS1": "LCK..ttyS1"):
 * the name of the device the path leads to where it resolves (a link such
 * as /dev/serial/by-id/... names the tty it points at), else the path's
 * last part. False when that does not fit `name` (`size` bytes). */
bool qx52LockFileName(const char* path, char* name, int size);

/* The process id a lock file's bytes name: ASCII decimal (HDB UUCP: ten
 * characters and a line break), or a 4-byte binary id (older UUCP); 0 for
 * anything else. */
long qx52LockFilePid(const unsigned char* bytes, int length);

/* The live process other than this one that a lock file of `path` in one
 * of the lock folders names (the first found), 0 when there is none. A lock
 * file whose process has gone, that cannot be read or that names no
 * process is passed over (and left in place). Keeps errno. Plain POSIX
 * calls: a tool can build this file into itself to name a port's holder. */
long qx52LockHolder(const char* path);

/* qx52LockHolder(path) != 0: the port is another program's. */
bool qx52LockedByAnotherProcess(const char* path);

#endif
