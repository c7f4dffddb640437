/*
 * Keeps a simulated time as two readings, the boot-time seconds and a wall base plus an offset,
 * which advance() moves together. advance() goes from one due timer to the next, and lets go of
 * the lock while each call runs. Sleeping threads wait on the condition variable until the
 * boot-time reading reaches their end. One mutex guards the readings, the pending timers and the
 * counters.
 */
#include "foundation/ManualClock.h"

#include <QThread>
#include <algorithm>
#include <cmath>

namespace {

// NaN needs its own test, since NaN < 0 is false.
double clampedSeconds(double seconds) { return std::isnan(seconds) || seconds < 0 ? 0 : seconds; }

}  // namespace

class ManualClock::Record : public AgentClock::TimerRecord {
public:
    using TimerRecord::TimerRecord;

    // Runs the call here when this is its context's thread, else queues it there. Without its
    // context the timer ends here and its call is released unrun.
    void fireOnContextThread() {
        QObject* owner = context();
        if (!owner || QThread::currentThread() == owner->thread()) {
            fire();
            return;
        }
        // The queued call holds the record, which advance() has already taken out of the pending
        // list. It may run after advance() has returned.
        std::shared_ptr<TimerRecord> self = shared_from_this();
        QMetaObject::invokeMethod(
            owner, [self] { static_cast<Record*>(self.get())->fire(); }, Qt::QueuedConnection);
    }
};

ManualClock::ManualClock(const QDateTime& start, double bootSeconds)
    : wallBase_(start.toUTC()), boot_(bootSeconds) {}

QDateTime ManualClock::now() const {
    std::lock_guard lock(mutex_);
    // The offset is summed in seconds and rounded only here, so small steps add up: three of
    // 0.0004 s read as 1 ms, where rounding each would give 0.
    return wallBase_.addMSecs(qint64(std::llround(wallOffset_ * 1000)));
}

double ManualClock::bootTime() const {
    std::lock_guard lock(mutex_);
    return boot_;
}

void ManualClock::sleepFor(double seconds) {
    std::unique_lock lock(mutex_);
    const double end = boot_ + clampedSeconds(seconds);
    // Counted under the same lock that fixed the end. Once sleepers() shows this thread, a
    // following advance() counts towards its wait.
    ++sleepers_;
    moved_.wait(lock, [&] { return boot_ >= end; });
    --sleepers_;
}

AgentClock::Timer ManualClock::singleShot(double seconds, std::function<void()> call, QObject* context) {
    auto record = std::make_shared<Record>(std::move(call), context);
    std::lock_guard lock(mutex_);
    // The counter's old value is the timer's order among equal due times; its new value is the
    // number armed so far.
    pending_.push_back({boot_ + clampedSeconds(seconds), armed_++, record});
    return Timer(record);
}

void ManualClock::advance(double seconds) {
    std::unique_lock lock(mutex_);
    const double target = boot_ + clampedSeconds(seconds);
    for (;;) {
        // Swept in each round, because the call just made may have cancelled other timers.
        std::erase_if(pending_, [](const Pending& entry) { return !entry.record->isActive(); });
        // Searched afresh each round, since timers can be armed while the lock is open. From 1000,
        // with timers due at 1002 and 1005, advance(5) stops at both, and the one due exactly at
        // the target still fires.
        const auto next = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
            return a.due < b.due || (a.due == b.due && a.order < b.order);
        });
        if (next == pending_.end() || next->due > target) break;
        const std::shared_ptr<Record> record = next->record;
        // A timer armed with no delay is due at the present reading: it fires without moving the
        // clock.
        if (next->due > boot_) {
            wallOffset_ += next->due - boot_;
            boot_ = next->due;
        }
        // Removed before the lock opens, so that an advance() made meanwhile cannot fire it again.
        pending_.erase(next);
        // The call may use this clock itself, and the mutex is not recursive: holding it here
        // would deadlock.
        lock.unlock();
        moved_.notify_all();
        record->fireOnContextThread();
        lock.lock();
    }
    wallOffset_ += target - boot_;
    boot_ = target;
    lock.unlock();
    moved_.notify_all();
}

void ManualClock::setNow(const QDateTime& time) {
    std::lock_guard lock(mutex_);
    wallBase_ = time.toUTC();
    // Dropping the offset makes now() read exactly the given time. When a timer's call sets it,
    // the rest of that advance is added on top.
    wallOffset_ = 0;
}

QList<double> ManualClock::timerDelays() const {
    std::lock_guard lock(mutex_);
    QList<double> delays;
    for (const Pending& entry : pending_) {
        // A cancelled timer stays in the list until the next advance() sweeps it, so it is passed
        // over here.
        if (entry.record->isActive()) delays.append(entry.due - boot_);
    }
    std::sort(delays.begin(), delays.end());
    return delays;
}

int ManualClock::armedTimerCount() const {
    std::lock_guard lock(mutex_);
    return int(armed_);
}

int ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}
