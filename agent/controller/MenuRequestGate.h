// Whether a request from the user agent's menu that starts work of its own (a threat scan,
// diagnostics, an asset refresh, an update pass) may start it now: not while that work is under
// way, nor within kSpanSecs after it ended. A request that may not start is answered as under way,
// with one line in each kSpanSecs at most, so that a peer sending the request without end makes
// the daemon neither work nor write without end. Times are seconds of a clock that never jumps
// (AgentClock::bootTime).
#pragma once

#include <optional>

class MenuRequestGate {
public:
    // How long after the work ended the same request is still answered as under way, and the
    // least time between two of its lines.
    static constexpr double kSpanSecs = 30;

    enum class Answer {
        Start,            // start the work
        UnderWay,         // answered as under way, with its line
        UnderWayNoLine,   // answered as under way; its line was written less than kSpanSecs ago
    };

    // The answer to a request at `now`, while the work is under way or not.
    Answer answer(double now, bool underWay) {
        if (!underWay && (!endedAt_ || now - *endedAt_ >= kSpanSecs)) return Answer::Start;
        if (lineAt_ && now - *lineAt_ < kSpanSecs) return Answer::UnderWayNoLine;
        lineAt_ = now;
        return Answer::UnderWay;
    }
    // The work ended at `now`.
    void ended(double now) { endedAt_ = now; }

private:
    std::optional<double> endedAt_;
    std::optional<double> lineAt_;
};
