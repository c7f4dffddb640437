// A manual clock whose blocking waits return at once: each wait is recorded, `meanwhile` runs
// with its seconds (what the system does during the wait, for the tests that need it), and the
// clock moves on by the wait. Any thread.
#pragma once

#include <QList>
#include <functional>
#include <mutex>

#include "foundation/ManualClock.h"

namespace TestSupport {

class WaitRecordingClock : public ManualClock {
public:
    explicit WaitRecordingClock(std::function<void(double seconds)> meanwhile = {}) : meanwhile_(std::move(meanwhile)) {}

    void sleepFor(double seconds) override {
        {
            std::lock_guard lock(mutex_);
            waits_.append(seconds);
        }
        if (meanwhile_) meanwhile_(seconds);
        advance(seconds);
    }
    QList<double> waits() const {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    const std::function<void(double)> meanwhile_;
    mutable std::mutex mutex_;
    QList<double> waits_;
};

}  // namespace TestSupport
