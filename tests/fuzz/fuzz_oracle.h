/* What the fuzz targets do when an oracle fails: print the finding and
 * abort, so libFuzzer keeps the input as a crash. A fault that is known and
 * whose mend has not landed yet is noted once per run instead, and the
 * input ends there, so the target goes on looking for others. */
#ifndef QX5_FUZZ_ORACLE_H
#define QX5_FUZZ_ORACLE_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

enum KnownFault {
    KNOWN_UNBOUNDED_READ, /* a read waits on the line's timer, which signals restart */
    KNOWN_VANISHED_PORT,  /* an unplugged adapter keeps the port open for good */
    KNOWN_STALE_REPLY,    /* a late reply is taken as the reply to the next request */
    KNOWN_SIGNAL_CUTS,    /* a signal cuts a wait or a read short */
    KNOWN_TEXT_REENCODED, /* a host's text comes back converted as if it were Latin-1 */
    KNOWN_NULL_BUFFER,    /* the parallel transfers write through a null buffer */
    KNOWN_NAME_OVERLAP,   /* serial openRemote copies a name from inside activePort onto it */
    KNOWN_SPLIT_FRAME,    /* a request sent in several writes is cut by a stall between them */
    KNOWN_GLUED_FRAME,    /* a start or stop frame cut short is completed by the next request */
    KNOWN_FAULT_COUNT
};

/* Whether each known fault is still open in the library as built. While
 * one is open, its oracle notes it, or the target does not try the input
 * that would crash; a mend flips its entry and the oracle fails again. */
inline constexpr bool knownFaultOpen[KNOWN_FAULT_COUNT] = {
    false, /* KNOWN_UNBOUNDED_READ */
    false, /* KNOWN_VANISHED_PORT */
    false, /* KNOWN_STALE_REPLY */
    false, /* KNOWN_SIGNAL_CUTS */
    false, /* KNOWN_TEXT_REENCODED */
    false, /* KNOWN_NULL_BUFFER */
    false, /* KNOWN_NAME_OVERLAP: found by fuzz_serial (tests/fuzz/findings) */
    true,  /* KNOWN_SPLIT_FRAME: the command protocol's write request goes out in
            * the three writes its remotes are known to take (header, data,
            * check byte); a remote that drops a header after a 50 ms stall is
            * the model's assumption, kept to show what such a remote would do */
    false, /* KNOWN_GLUED_FRAME: found by fuzz_serial (tests/fuzz/findings) */
};

[[noreturn]] inline void fuzzOracleFailV(const char* format, va_list args)
{
    fprintf(stderr, "\n==== oracle: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    abort();
}

[[noreturn]] __attribute__((format(printf, 1, 2))) inline void fuzzOracleFail(const char* format,
                                                                              ...)
{
    va_list args;
    va_start(args, format);
    fuzzOracleFailV(format, args);
}

/* True when `fault` is still open: noted (first time only) and the caller
 * ends the input. False when it has been mended: the caller fails then. */
inline bool fuzzOracleKnown(KnownFault fault, const char* what)
{
    static bool noted[KNOWN_FAULT_COUNT] = {};
    if (!knownFaultOpen[fault])
        return false;
    if (!noted[fault]) {
        noted[fault] = true;
        fprintf(stderr, "==== known fault, not yet mended (noted once): %s\n", what);
    }
    return true;
}

#endif
