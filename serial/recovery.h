/* The out-of-step recovery: the one unit that marks the exchange with the
 * remote as out of step, drains the line after a failure, brings the
 * exchange back in step, and carries a record of an out-of-step ending
 * from one session to the next.
 *
 * What belongs to the session and what outlives it: the line's own state
 * (out of step, the counts of requests that may still be answered) starts
 * clear at every open, on the same port or another, and is given up at the
 * close. A session that ends out of step (its close could not bring the
 * line back, or its open's probes kept meeting bytes they did not ask for)
 * leaves a record of its port; the record survives the close and the
 * sessions of other ports, and the next open of that port drains its line
 * (5 s of quiet, 7 s at most) before any probe and clears it. */
#ifndef QX52_RECOVERY_H
#define QX52_RECOVERY_H

/* A block exchange failed: its reply, or `count` bytes of one (0: a reply
 * without data), may still come. */
void qx52ExchangeFailed(int count);

/* 1 when replies can be trusted: the line is in step, or was out of step
 * (a failed exchange, or bytes waiting that no request asked for) and a
 * resynchronising read has just brought it back: a read at eepromAddress
 * of a count no request still unanswered used, whose whole reply (for a
 * command remote, the replies to two such reads) must be the last thing
 * the remote sends. 0 leaves it out of step. Every block operation starts
 * with it. */
int lineInStep();

/* A transfer ended on a failed exchange: the request still queued for a
 * stalled adapter is dropped, and the line left quiet long enough for the
 * remote to drop a request cut halfway (DiscardStaleInput). lineInStep
 * drains so itself when a failed exchange was not followed by this. */
void qx52TransferFailed();

/* At an open, once `path` is open and configured: the session starts in
 * step, after the line of a port whose last session ended out of step has
 * been drained. False when that line never fell quiet (the record stays). */
bool qx52SessionStart(const char* path);

/* An open of `path` that ends with its probes out of step. */
void qx52SessionEndedOutOfStep(const char* path);

/* At the close of `path`, before the remote is stopped: one more try to
 * bring the line back in step (when a remote is known), and a record of
 * the port when that fails. */
void qx52SessionEnd(const char* path);

#endif
