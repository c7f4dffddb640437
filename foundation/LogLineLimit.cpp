/*
 * Counts lines per key in spans_, where a key has an entry only while its span is open. The first
 * admit of a key opens the span and starts its timer; when that fires, spanEnded either erases the
 * entry or reopens it and reports the lines left out. KeyFilter puts this budget, and then the
 * length cut, in front of the program's log.
 */
#include "foundation/LogLineLimit.h"

#include <utility>

namespace {

class KeyFilter : public SystemLogger::LineFilter {
public:
    KeyFilter(std::shared_ptr<LogLineLimit> limit, std::shared_ptr<LogLineLimit> outcomes, qint64 key)
        : limit_(std::move(limit)), outcomes_(std::move(outcomes)), key_(key) {}

    bool admit(QString& line) override { return admitIn(*limit_, line); }
    bool admitOutcome(QString& line) override { return admitIn(outcomes_ ? *outcomes_ : *limit_, line); }

private:
    bool admitIn(LogLineLimit& limit, QString& line) {
        if (!limit.admit(key_)) return false;
        line = LogLineLimit::cutLine(line);
        return true;
    }

    const std::shared_ptr<LogLineLimit> limit_;
    const std::shared_ptr<LogLineLimit> outcomes_;
    const qint64 key_;
};

}  // namespace

LogLineLimit::LogLineLimit(std::shared_ptr<AgentClock> clock, int linesPerSpan, double spanSecs, CountLine countLine)
    : clock_(std::move(clock)), linesPerSpan_(linesPerSpan), spanSecs_(spanSecs), countLine_(std::move(countLine)) {}

LogLineLimit::~LogLineLimit() = default;

bool LogLineLimit::admit(qint64 key) {
    const auto [found, made] = spans_.try_emplace(key);
    Span& span = found->second;
    if (made) openSpan(key, span);
    if (span.written < linesPerSpan_) {
        ++span.written;
        return true;
    }
    ++span.leftOut;
    return false;
}

void LogLineLimit::openSpan(qint64 key, Span& span) {
    span.written = 0;
    span.leftOut = 0;
    span.end = clock_->singleShot(spanSecs_, [this, key] { spanEnded(key); }, &context_);
}

void LogLineLimit::spanEnded(qint64 key) {
    const auto found = spans_.find(key);
    if (found == spans_.end()) return;
    Span& span = found->second;
    if (span.leftOut == 0) {
        spans_.erase(found);
        return;
    }
    // Copied before openSpan sets it to zero. With a budget of 5 and 8 lines sent, 3 are reported
    // and the next span admits 4 more.
    const int leftOut = span.leftOut;
    openSpan(key, span);
    ++span.written;
    writeCountLine(key, leftOut);
}

void LogLineLimit::writeCountLine(qint64 key, int leftOut) {
    // Written whatever filter the calling thread is in.
    const SystemLogger::LineFilterScope unfiltered(nullptr);
    if (countLine_) countLine_(key, leftOut);
}

void LogLineLimit::flush() {
    // The map is emptied first, so a countLine_ that leads back to admit opens a new span and does
    // not change the map being walked.
    std::unordered_map<qint64, Span> spans = std::exchange(spans_, {});
    for (auto& [key, span] : spans) {
        span.end.cancel();
        if (span.leftOut > 0) writeCountLine(key, span.leftOut);
    }
}

std::shared_ptr<SystemLogger::LineFilter> LogLineLimit::filterFor(qint64 key, std::shared_ptr<LogLineLimit> outcomes) {
    // This limit must already be owned by a shared_ptr, or shared_from_this throws.
    return std::make_shared<KeyFilter>(shared_from_this(), std::move(outcomes), key);
}

QString LogLineLimit::cutLine(const QString& line) {
    if (line.size() <= kMaxLineCharacters) return line;
    // A pair of surrogates stays whole or goes whole.
    const qsizetype kept = line.at(kMaxLineCharacters - 1).isHighSurrogate() ? kMaxLineCharacters - 1 : kMaxLineCharacters;
    // A line of 1500 characters keeps 1024 and notes 476; the note itself comes on top of the
    // limit.
    return line.left(kept) + QStringLiteral(" [%1 more characters not written]").arg(line.size() - kept);
}
