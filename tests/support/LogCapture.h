// The log's lines for one test: while the object lives, every line the program logs is kept here
// instead of going to standard error.
#pragma once

#include <QStringList>
#include <mutex>

#include "foundation/SystemLogger.h"

namespace TestSupport {

class LogCapture {
public:
    LogCapture() {
        SystemLogger::setSinkForTesting([this](const QString& line) {
            std::lock_guard lock(mutex_);
            lines_.append(line);
        });
    }
    ~LogCapture() { SystemLogger::setSinkForTesting(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines that contain the text.
    QStringList linesWith(const QString& text) const { return lines().filter(text); }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    QStringList lines_;
};

}  // namespace TestSupport
