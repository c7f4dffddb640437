// Holds the log lines of each source (a key, such as the user id of a local-socket peer) to a
// budget: at most `linesPerSpan` lines in each span of `spanSecs`. A source's first line opens its
// span; lines beyond the budget within the span are counted and left out, and when the span ends
// one line (written by `countLine`) says how many were left out. That line counts as the first of
// the next span; a span that ends with nothing left out closes quietly.
//
// A source outside the daemon can make it write without end; with this, what it makes the daemon
// write in a span is bounded by the budget, each line cut to kMaxLineCharacters (filterFor), and
// one count line.
//
// Main thread (the thread that made it): the spans end on its event loop, on the clock's timers.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <unordered_map>

#include "foundation/AgentClock.h"
#include "foundation/SystemLogger.h"

class LogLineLimit : public std::enable_shared_from_this<LogLineLimit> {
public:
    // Writes the line that says how many lines of the key a span left out.
    using CountLine = std::function<void(qint64 key, int leftOut)>;

    LogLineLimit(std::shared_ptr<AgentClock> clock, int linesPerSpan, double spanSecs, CountLine countLine);
    ~LogLineLimit();
    LogLineLimit(const LogLineLimit&) = delete;
    LogLineLimit& operator=(const LogLineLimit&) = delete;

    // Whether a line of the key may be written now; a line that may not is counted.
    bool admit(qint64 key);
    // Writes the count line of every span that left lines out, and closes every span.
    void flush();

    // A filter of the program's log (SystemLogger::LineFilterScope) for lines the key causes: each
    // is let through this budget and cut to kMaxLineCharacters. The lines of an outcome
    // (SystemLogger::OutcomeScope) go through the budget of `outcomes` instead, when one is given.
    // The filter holds this limit and that one.
    std::shared_ptr<SystemLogger::LineFilter> filterFor(qint64 key, std::shared_ptr<LogLineLimit> outcomes = nullptr);

    // What a filtered line keeps of its text (level name included); the rest is replaced by a note
    // of how much was cut.
    static constexpr int kMaxLineCharacters = 1024;
    // The line cut to kMaxLineCharacters, with the note; unchanged when it is not longer.
    static QString cutLine(const QString& line);

private:
    struct Span {
        int written = 0;
        int leftOut = 0;
        AgentClock::Timer end;
    };
    void spanEnded(qint64 key);
    void openSpan(qint64 key, Span& span);
    void writeCountLine(qint64 key, int leftOut);

    const std::shared_ptr<AgentClock> clock_;
    const int linesPerSpan_;
    const double spanSecs_;
    const CountLine countLine_;
    // The thread of the span timers; it goes with this limit, and its timers with it.
    QObject context_;
    std::unordered_map<qint64, Span> spans_;
};
