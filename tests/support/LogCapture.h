// The log's lines for one test: while the object lives, every line the program logs is kept here
// instead of going to standard error, without its time stamp.
#pragma once

#include <QStringList>
#include <memory>
#include <mutex>

#include "foundation/SystemLogger.h"

namespace TestSupport {

// Whether the line begins with the log's time stamp and its blank ("2026-12-17T12:43:47.123Z ").
inline bool hasLogTimeStamp(const QString& line) {
    static const char shape[] = "dddd-dd-ddTdd:dd:dd.dddZ ";
    const qsizetype length = qsizetype(sizeof shape) - 1;
    if (line.size() < length) return false;
    for (qsizetype i = 0; i < length; ++i) {
        const QChar c = line.at(i);
        if (shape[i] == 'd' ? !c.isDigit() || c.unicode() > '9' : c != QLatin1Char(shape[i])) return false;
    }
    return true;
}

// A line as the log writes it, without its time stamp; a line without one comes back whole, so
// that a test comparing it sees the difference.
inline QString logMessage(const QString& line) { return hasLogTimeStamp(line) ? line.mid(25) : line; }

class LogCapture {
public:
    LogCapture() : lines_(std::make_shared<Lines>()) {
        SystemLogger::setSinkForTesting([lines = lines_](const QString& line) {
            std::lock_guard lock(lines->mutex);
            lines->lines.append(logMessage(line));
        });
    }
    ~LogCapture() { SystemLogger::setSinkForTesting(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const {
        std::lock_guard lock(lines_->mutex);
        return lines_->lines;
    }
    // The lines that contain the text.
    QStringList linesWith(const QString& text) const { return lines().filter(text); }
    void clear() {
        std::lock_guard lock(lines_->mutex);
        lines_->lines.clear();
    }

private:
    // On the heap: ThreadSanitizer forgets a lock when its memory is freed, never when a stack
    // frame ends, and would take a later lock at the same stack address for this one.
    struct Lines {
        std::mutex mutex;
        QStringList lines;
    };
    std::shared_ptr<Lines> lines_;
};

}  // namespace TestSupport
