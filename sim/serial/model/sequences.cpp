// Wake and reset sequences as a remote hears them from the modem lines and
// break: each a table of the line states the host's steps leave, matched
// against the history of line changes when a change ends a step.
#include "remote_model.h"

namespace vserial {

namespace {

constexpr int64_t MS = 1000000;
// Minimum lengths of the steps of the sequences, 80 % of the nominal waits
// (10, 25, 80 and 100 ms) so that a sequence whose waits are skipped is not heard.
constexpr int64_t STEP_10_NS = 8 * MS;
constexpr int64_t STEP_25_NS = 20 * MS;
constexpr int64_t STEP_80_NS = 64 * MS;
constexpr int64_t STEP_100_NS = 80 * MS;
constexpr size_t HISTORY_LIMIT = 32;

bool rts(const LineState& s)
{
    return s.lines & LINE_RTS;
}
bool dtr(const LineState& s)
{
    return s.lines & LINE_DTR;
}

// Wake and reset sequences as the remotes hear them: each a table of the
// line states that the host's steps leave, oldest first, with the shortest
// time each must hold. The last row is the state that a step has just
// entered; the rows before it end where the next row begins.
//
// A line's level in one row of a sequence.
enum class Level : uint8_t { Low, High, Either };
// How a row's state was entered: by a change of this one line alone (Rts,
// Dtr, Break), by any change (Any), or by any number of changes that kept
// the row's levels (Span: the row covers every state of that stretch).
enum class Via : uint8_t { Any, Rts, Dtr, Break, Span };

// One row: the line step that entered it, the state of RTS, DTR and break,
// held for at least minNs.
struct SequenceRow {
    Via via;
    Level rts, dtr, brk;
    int64_t minNs;
};

struct SequenceTable {
    int code;
    const SequenceRow* rows;
    size_t count;
};

using L = Level;

const SequenceRow qx53Rows[] = {
    {Via::Any, L::High, L::Low, L::Low, STEP_10_NS},    // DTR off, wait 10
    {Via::Break, L::High, L::Low, L::High, 0},          // break on
    {Via::Dtr, L::High, L::High, L::High, STEP_100_NS}, // DTR on, wait 100
    {Via::Break, L::High, L::High, L::Low, 0},          // break off
};
const SequenceRow qx52Rows[] = {
    {Via::Any, L::Low, L::Low, L::Low, STEP_10_NS},
    {Via::Break, L::Low, L::Low, L::High, 0},
    {Via::Dtr, L::Low, L::High, L::High, STEP_100_NS},
    {Via::Break, L::Low, L::High, L::Low, 0},
};
const SequenceRow qx51Rows[] = {
    {Via::Span, L::Either, L::Low, L::Low, STEP_10_NS}, // DTR off, wait 10, RTS on
    {Via::Dtr, L::High, L::High, L::Low, STEP_25_NS},   // DTR on, wait 25
    {Via::Any, L::Low, L::Either, L::Low, 0},           // RTS off
};
const SequenceRow qx52OriginalRows[] = {
    {Via::Any, L::High, L::Either, L::High, STEP_10_NS}, // break on, RTS on, wait 10
    {Via::Rts, L::Low, L::Either, L::High, STEP_100_NS}, // RTS off, wait 100
    {Via::Break, L::Low, L::Either, L::Low, 0},          // break off
};
const SequenceRow packetWakeRows[] = {
    {Via::Any, L::Low, L::Either, L::Either, 0},         // RTS off before the pulse
    {Via::Span, L::High, L::Either, L::Low, STEP_80_NS}, // RTS on, wait 80, no break
    {Via::Any, L::Low, L::Either, L::Low, 0},            // RTS off
};
const SequenceRow resetRtsRows[] = {
    {Via::Any, L::Low, L::Either, L::Low, 0},
    {Via::Rts, L::High, L::Either, L::Low, STEP_10_NS}, // RTS on, wait 10 (shorter than a wake)
    {Via::Any, L::Low, L::Either, L::Low, 0},           // RTS off
};
const SequenceRow resetDtrRows[] = {
    {Via::Any, L::Either, L::High, L::Low, 0},
    {Via::Dtr, L::Either, L::Low, L::Low, STEP_10_NS}, // DTR off, wait 10
    {Via::Dtr, L::Either, L::High, L::Low, 0},         // DTR on
};

template <size_t N>
constexpr SequenceTable table(int code, const SequenceRow (&rows)[N])
{
    return {code, rows, N};
}

// In this order: the first table that matches names the sequence.
const SequenceTable sequenceTables[] = {
    table(SEQ_QX53, qx53Rows),
    table(SEQ_QX52, qx52Rows),
    table(SEQ_QX52_ORIGINAL, qx52OriginalRows),
    table(SEQ_QX51, qx51Rows),
    table(SEQ_PACKET_WAKE, packetWakeRows),
    table(SEQ_RESET_RTS, resetRtsRows),
    table(SEQ_RESET_DTR, resetDtrRows),
};

bool levelFits(Level want, bool level)
{
    return want == Level::Either || level == (want == Level::High);
}

// Whether history[i] is in the state of `row`, entered as the row says.
bool fits(const SequenceRow& row, const std::vector<LineState>& history, size_t i)
{
    const LineState& s = history[i];
    if (!levelFits(row.rts, rts(s)) || !levelFits(row.dtr, dtr(s)) || !levelFits(row.brk, s.brk))
        return false;
    if (row.via == Via::Any || row.via == Via::Span)
        return true;
    if (i == 0)
        return false;
    const LineState& before = history[i - 1];
    const bool rtsChanged = rts(s) != rts(before), dtrChanged = dtr(s) != dtr(before),
               brkChanged = s.brk != before.brk;
    return rtsChanged == (row.via == Via::Rts) && dtrChanged == (row.via == Via::Dtr) &&
           brkChanged == (row.via == Via::Break);
}

// True when the history ends with the table's rows, the last row being the
// state just entered. A timed row never covers the first state of the
// history: that one held before the port was opened, no wait of the host's.
bool endsWith(const SequenceTable& table, const std::vector<LineState>& history)
{
    size_t end = history.size() - 1;
    if (!fits(table.rows[table.count - 1], history, end))
        return false;
    for (size_t k = table.count - 1; k-- > 0;) {
        const SequenceRow& row = table.rows[k];
        const size_t lowest = row.minNs > 0 ? 1 : 0;
        if (end <= lowest || !fits(row, history, end - 1))
            return false;
        size_t first = end - 1;
        while (row.via == Via::Span && first > lowest && fits(row, history, first - 1))
            --first;
        if (history[end].sinceNs - history[first].sinceNs < row.minNs)
            return false;
        end = first;
    }
    return true;
}

} // namespace

bool appendLineState(std::vector<LineState>& history, unsigned lines, bool brk, int64_t t)
{
    const LineState& last = history.back();
    if (last.lines == lines && last.brk == brk)
        return false;
    history.push_back({lines, brk, t});
    if (history.size() > HISTORY_LIMIT)
        history.erase(history.begin() + 1);
    return true;
}

int sequenceEnding(const std::vector<LineState>& history)
{
    for (const SequenceTable& table : sequenceTables)
        if (endsWith(table, history))
            return table.code;
    return 0;
}

} // namespace vserial
