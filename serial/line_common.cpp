/* The line layer's functions that are the same on every platform: the
 * protocol test of the connection code and the trace hooks. */
#include "line.h"

#include "serial_state.h"

bool ConnIsQX6()
{
    switch (Connection) {
    case QX52_CONN_QX6_SIG:
    case QX52_CONN_QX6_SIG_A4:
    case QX52_CONN_QX6_SIZEBLOCK:
    case QX52_CONN_QX6_LEN:
    case QX52_CONN_QX6_LEN_A4: return true;
    default: return false;
    }
}

/* Trace hooks: the library keeps no trace. */
void OpenTrace() {}
void CloseTrace() {}
