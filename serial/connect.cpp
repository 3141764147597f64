/* Connection management. The packet remote is probed first; the older
 * remotes each wake only on their own sequence of RTS, DTR and break
 * changes, so the four sequences are tried in turn, each followed by the
 * test command. Sequences are tables of steps walked by runSteps. */
#include "connect.h"

#include "blocks.h"
#include "command.h"
#include "line.h"
#include "packet.h"
#include "ports.h"
#include "recovery.h"
#include "serial_state.h"

#include "qx5_lock.h"
#include "qx5_remote.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

/* One step of a wake or reset sequence: a line code, or a wait. */
struct LineStep {
    enum Kind { LINE, WAIT } kind;
    int value; /* line code of qx52EscapeComm, or milliseconds */
};

#define LINE(code)                                                                                 \
    {                                                                                              \
        LineStep::LINE, code                                                                       \
    }
#define WAIT(ms)                                                                                   \
    {                                                                                              \
        LineStep::WAIT, ms                                                                         \
    }

const LineStep qx53Wake[] = {
    LINE(QX52_RTS_ON),   LINE(QX52_BREAK_OFF), WAIT(100), LINE(QX52_DTR_OFF),   WAIT(10),
    LINE(QX52_BREAK_ON), LINE(QX52_DTR_ON),    WAIT(100), LINE(QX52_BREAK_OFF), WAIT(10),
};
const LineStep qx52Wake[] = {
    LINE(QX52_RTS_OFF),  LINE(QX52_BREAK_OFF), WAIT(100), LINE(QX52_DTR_OFF),   WAIT(10),
    LINE(QX52_BREAK_ON), LINE(QX52_DTR_ON),    WAIT(100), LINE(QX52_BREAK_OFF), WAIT(10),
};
const LineStep qx51Wake[] = {
    LINE(QX52_DTR_OFF), WAIT(10),           LINE(QX52_RTS_ON), LINE(QX52_DTR_ON),
    WAIT(25),           LINE(QX52_RTS_OFF), WAIT(10),
};
const LineStep qx52OriginalWake[] = {
    LINE(QX52_BREAK_ON), LINE(QX52_RTS_ON),    WAIT(10), LINE(QX52_RTS_OFF),
    WAIT(100),           LINE(QX52_BREAK_OFF), WAIT(10),
};

/* Back to normal mode after a wake by qx53Connect, qx52Connect or qx51Connect. */
const LineStep dtrReset[] = {
    LINE(QX52_BREAK_OFF), LINE(QX52_DTR_OFF), WAIT(10), LINE(QX52_DTR_ON), WAIT(100),
};
/* ... and after qx52OriginalConnect. */
const LineStep rtsReset[] = {
    LINE(QX52_BREAK_OFF), LINE(QX52_RTS_ON), WAIT(10), LINE(QX52_RTS_OFF), WAIT(100),
};

#undef LINE
#undef WAIT

/* 1 when every step succeeded; stops at the first failing line step. */
template <size_t N>
int runSteps(const LineStep (&steps)[N])
{
    for (const LineStep& step : steps) {
        if (step.kind == LineStep::WAIT)
            Sleep(step.value);
        else if (qx52EscapeComm(step.value) != 1)
            return 0;
    }
    return 1;
}

struct CommandProbe {
    int (*wake)();
    int connection;
};

const CommandProbe commandProbes[] = {
    {qx53Connect, QX52_CONN_QX53},
    {qx52Connect, QX52_CONN_QX52},
    {qx51Connect, QX52_CONN_QX51},
    {qx52OriginalConnect, QX52_CONN_QX52_ORIGINAL},
};

/* Sizes from the identity letter of a command-protocol remote. */
void setSizesFromIdentity(unsigned char letter)
{
    switch (letter) {
    case 'M':
        pageSize = 512;
        blockSize = 128;
        break;
    case 'S':
        pageSize = 128;
        blockSize = 128;
        break;
    case 'e':
        pageSize = 1;
        blockSize = 32;
        break; /* EEPROM: no erase */
    default: break;
    }
}

bool failClosed()
{
    closeRemote();
    return false;
}

/* No remote identified: the state every open starts from. */
void forgetRemote()
{
    adrLen = 2;
    eepromAddress = 0;
    Connection = QX52_CONN_NONE;
    eepromSize = 0;
    blockSize = 0;
    pageSize = 0;
}

/* What one round of the open's probes found. */
enum class Probed {
    REMOTE,  /* a remote answered in step and is identified */
    NONE,    /* every probe went unanswered on a quiet line */
    SUSPECT, /* bytes no probe asked for met a probe: an answer may have been
              * late, or not the answer at all */
    FAILED,  /* a line step failed, or a packet remote answered and then failed */
};

/* Bytes that came while a wake sequence ran, after the last answer was
 * judged: an acknowledge among them is a late answer to an earlier test,
 * from a remote awake since then, which this test's would be taken for; a
 * whole reply to the packet probe's start exchange is a late one too, and
 * so is more than a few hundred bytes. Any other bytes (a remote's line
 * glitching as its modem lines change) are dropped, as the test's own flush
 * drops them. */
bool lateAnswerWaiting()
{
    unsigned char waiting[64];
    unsigned char last[3] = {0xFF, 0xFF, 0xFF};
    for (int pass = 0; pass < 4; ++pass) {
        const int n = TakeWaiting(hSerial, waiting, sizeof waiting);
        for (int i = 0; i < n; ++i) {
            const unsigned char b = waiting[i];
            if (b == QX52_ACK)
                return true;
            if (last[0] == 0x00 && last[1] == 0x02 && (last[0] ^ last[1] ^ last[2]) == b)
                return true;
            last[0] = last[1];
            last[1] = last[2];
            last[2] = b;
        }
        if (n < static_cast<int>(sizeof waiting))
            return false;
    }
    /* more than a wake sequence's glitches: a reply of an earlier session
     * or exchange still coming, whose rest cannot be looked at */
    return InputWaiting(hSerial);
}

/* The test command's answer, judged: the acknowledge, nothing, or bytes
 * that are not the acknowledge. After those, whatever follows until the
 * line is quiet is read: an acknowledge behind stray bytes may be this
 * test's answer or an earlier one's, and which cannot be told. */
enum class Answer { ACK, NONE, UNCLEAR };

Answer judgeTest()
{
    const int answer = qx52TestAnswer();
    if (answer == QX52_ACK)
        return Answer::ACK;
    if (answer == QX52_NO_ANSWER)
        return Answer::NONE;
    unsigned char rest[QX52_REPLY_MAX];
    int received = 0;
    ReadSerial(hSerial, rest, sizeof rest, &received, 0);
    for (int i = 0; i < received; ++i)
        if (rest[i] == QX52_ACK)
            return Answer::UNCLEAR;
    return received == static_cast<int>(sizeof rest) ? Answer::UNCLEAR : Answer::NONE;
}

/* A test command's answer counts only on a line in step: no late answer to
 * an earlier test may have come since (the remote awake from that sequence
 * would answer this one too, and name the wrong sequence), and the byte
 * that came must be the acknowledge. A second byte behind it shows in the
 * identity exchange that follows. */
Probed probeCommandRemotes()
{
    for (const CommandProbe& probe : commandProbes) {
        if (probe.wake() != 1)
            return Probed::FAILED;
        if (lateAnswerWaiting())
            return Probed::SUSPECT;
        const Answer answer = judgeTest();
        if (answer == Answer::UNCLEAR)
            return Probed::SUSPECT;
        if (answer == Answer::ACK) {
            Connection = probe.connection;
            break;
        }
    }
    if (Connection == QX52_CONN_NONE)
        return Probed::NONE;

    /* Acknowledges of earlier tests that came together with this one's
     * reach the identity reply ahead of its letter: one more spoils the
     * check byte, two more cancel out in it but put the acknowledge byte
     * where the letter belongs. */
    if (InputWaiting(hSerial) || qx52GetIdentity(cmdBuff) == 0 || cmdBuff[0] == QX52_ACK)
        return Probed::SUSPECT;
    setSizesFromIdentity(cmdBuff[0]);

    if (InputWaiting(hSerial) || qx52GetVersion(cmdBuff) <= 2)
        return Probed::SUSPECT;
    eepromSize = cmdBuff[0] * 128;
    eepromAddress = cmdBuff[1] * 256 + cmdBuff[2];
    return Probed::REMOTE;
}

Probed probeOnce()
{
    if (qx6_14Connect())
        return Probed::REMOTE;
    /* a packet remote answered and then failed: close with Connection 0,
     * so no reset sequence goes out */
    if (flagAbort)
        return Probed::FAILED;
    return probeCommandRemotes();
}

/* Rounds of probes on one port: a round that met bytes it did not ask for
 * is run again, up to this many in all, once the line is back in step (5 s
 * of quiet each). A scan gives such a port no further round: a noisy port
 * (a remote answering every probe late) would cost each scan about 15 s. */
enum { PROBE_ROUNDS = 3, SCAN_PROBE_ROUNDS = 1 };

/* Whatever remote is awake goes back to its normal mode: both resets, as
 * which sequence woke it is not known, after nothing still queued has been
 * let out, and then the line must be quiet (a request the remote was
 * taking is dropped with it). The RTS pulse comes first: it ends the RTS
 * high that an open or a wake sequence left, which with the DTR pulse
 * after it would make the qx51Connect sequence. False when a line step
 * fails or the line keeps sending. */
bool everyRemoteToNormalMode()
{
    forgetRemote();
    FlushOutput(hSerial); /* a probe still queued in the adapter must not go out later */
    return runSteps(rtsReset) == 1 && runSteps(dtrReset) == 1 && DiscardStaleInput(hSerial) == 1;
}

/* Before another round after one that met bytes it did not ask for: every
 * remote back to normal mode, and the line must owe nothing more: quiet
 * for as long as a remote may take to answer, so the next round is judged
 * as on a fresh line. False when a line step fails or the line keeps
 * sending (a device that babbles: no round on it could be judged). */
bool backInStepForAnotherRound()
{
    return everyRemoteToNormalMode() && DiscardLateReplies(hSerial) == 1;
}

} // namespace

int qx53Connect()
{
    return runSteps(qx53Wake);
}
int qx52Connect()
{
    return runSteps(qx52Wake);
}
int qx51Connect()
{
    return runSteps(qx51Wake);
}
int qx52OriginalConnect()
{
    return runSteps(qx52OriginalWake);
}

namespace {

/* openPort, with up to `suspectRounds` rounds for a port whose rounds meet
 * bytes they did not ask for. */
bool probePort(const char* portName, int suspectRounds)
{
    forgetRemote();
    if (flagAbort || portName[0] == '\0')
        return false;

    char path[QX52_PORT_NAME_SIZE] = {};
    strncpy(path, portName, sizeof path - 1);
    if (qx52Init(path) != 1)
        return false;
    if (!qx52SessionStart(path))
        return failClosed(); /* the line of an out-of-step ending never fell quiet */

    /* A session that ended without closeRemote (its host killed) left the
     * port in its settings and perhaps its remote awake: an awake remote
     * answers the first test whatever sequence woke it, or takes the
     * probes for the rest of a request it was given. Every remote goes
     * back to normal mode first. Without that sign, a round that heard
     * nothing does the same and is run once more. */
    bool resetsSent = false;
    if (qx52FoundSessionSettings()) {
        resetsSent = true;
        if (!everyRemoteToNormalMode())
            return failClosed();
    }

    for (int round = 1;; ++round) {
        const Probed found = probeOnce();
        if (found == Probed::REMOTE)
            return true;
        if (found == Probed::SUSPECT && round < suspectRounds && backInStepForAnotherRound()) {
            resetsSent = true;
            continue;
        }
        if (found == Probed::NONE && !resetsSent && round < PROBE_ROUNDS) {
            resetsSent = true;
            if (everyRemoteToNormalMode())
                continue;
        }
        failClosed();
        if (found == Probed::SUSPECT)
            qx52SessionEndedOutOfStep(path);
        return false;
    }
}

} // namespace

bool openPort(const char* portName)
{
    return probePort(portName, PROBE_ROUNDS);
}

bool scanPort(const char* portName)
{
    return probePort(portName, SCAN_PROBE_ROUNDS);
}

const char* openRemote(const char* portName)
{
    QX5_ONE_CALLER_AT_A_TIME;
    if (portName != nullptr && strnlen(portName, QX52_PORT_NAME_SIZE) >= QX52_PORT_NAME_SIZE)
        return nullptr; /* does not fit activePort: refused, nothing changed */
    flagAbort = false;
    /* An adapter unplugged while the host held its port open: the dead port
     * is let go as closeRemote lets it go, so the adapter plugged back (the
     * kernel may give it another name) opens. A healthy open port stays
     * open and the open fails. */
    if (qx52PortGone())
        closeRemote();
    if (hSerial != -1) {
        /* one remote at a time: the open session stays exactly as it is
         * (its name, code and geometry, which its close needs); a scan's
         * empty result is not activePort, which names the open port */
        errno = EBUSY;
        return portName != nullptr ? nullptr : "";
    }
    if (portName != nullptr) {
        /* the name may be activePort itself, or a tail of it */
        memmove(activePort, portName, strlen(portName) + 1);
        return openPort(activePort) ? activePort : nullptr;
    }
    /* the port of an earlier call first, then every other candidate once */
    char remembered[QX52_PORT_NAME_SIZE];
    memcpy(remembered, activePort, sizeof remembered);
    if (remembered[0] != '\0' && serialScanMayTry(remembered) && openPort(activePort))
        return activePort;
    if (serialScanPorts(remembered))
        return activePort;
    activePort[0] = '\0';
    return activePort;
}

int resetRemote()
{
    QX5_ONE_CALLER_AT_A_TIME;
    if (ConnIsQX6()) {
        QX6_14StartOrStopComm(false);
        return 1;
    }
    switch (Connection) {
    case QX52_CONN_QX53:
    case QX52_CONN_QX52:
    case QX52_CONN_QX51: return runSteps(dtrReset);
    case QX52_CONN_QX52_ORIGINAL: return runSteps(rtsReset);
    default: return 1;
    }
}

int closeRemote()
{
    QX5_ONE_CALLER_AT_A_TIME;
    if (hSerial == -1)
        return 0;
    qx52SessionEnd(activePort);
    resetRemote();
    CloseTrace();
    if (RestoreSettings(hSerial) != 1) {
        /* The port is let go all the same: an adapter that has gone, a
         * descriptor that is no longer the port, or settings the device
         * keeps refusing would otherwise hold the library open for good.
         * 0: the settings were never restored. */
        printf("Error ('%s') restoring serial port settings!\n", strerror(errno));
        qx52ClosePort();
        return 0;
    }
    return qx52ClosePort();
}

int getQX52InterfaceType()
{
    QX5_ONE_CALLER_AT_A_TIME;
    return Connection;
}
