// The program's log level for one test; the level before comes back afterwards.
#pragma once

#include "foundation/SystemLogger.h"

namespace TestSupport {

class ScopedLogLevel {
public:
    explicit ScopedLogLevel(qint64 level) : previous_(SystemLogger::instance().logLevel()) {
        SystemLogger::instance().setLogLevel(level);
    }
    ~ScopedLogLevel() { SystemLogger::instance().setLogLevel(previous_); }
    ScopedLogLevel(const ScopedLogLevel&) = delete;
    ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

private:
    qint64 previous_;
};

}  // namespace TestSupport
