#include "foundation/AgentClock.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <time.h>
#include <utility>

namespace {

// The longest interval a Qt timer holds (about 24.8 days).
constexpr qint64 kLongestQtTimerMs = std::numeric_limits<int>::max();

double clampedSeconds(double seconds) { return std::isnan(seconds) || seconds < 0 ? 0 : seconds; }

// A deadline that far off is never reached: about 290 years.
QDeadlineTimer deadlineAfter(double seconds) {
    const double nanoseconds = std::ceil(clampedSeconds(seconds) * 1e9);
    if (nanoseconds >= 9e18) return QDeadlineTimer(QDeadlineTimer::Forever, Qt::PreciseTimer);
    QDeadlineTimer deadline(Qt::PreciseTimer);
    deadline.setRemainingTime(std::chrono::nanoseconds(qint64(nanoseconds)), Qt::PreciseTimer);
    return deadline;
}

// A timer of the real clock: a Qt timer on the context's thread, armed for what is left of the
// deadline, at most one step at a time, and armed again until the deadline has passed.
class SystemTimerRecord : public AgentClock::TimerRecord {
public:
    SystemTimerRecord(std::function<void()> call, QObject* context, QDeadlineTimer deadline, qint64 longestStepMs)
        : TimerRecord(std::move(call), context), deadline_(deadline), longestStepMs_(longestStepMs) {}

    // On the context's thread: arms the next step, or fires once the deadline has passed. The
    // first step always goes through the Qt timer, so a due timer still waits for a turn of the
    // event loop.
    void step(bool first) {
        if (!isActive()) return;
        if (!first && deadline_.hasExpired()) {
            dropQtTimer();
            fire();
            return;
        }
        QObject* owner = context();
        if (!owner) return;
        if (!qtTimer_) {
            qtTimer_ = new QTimer(owner);
            qtTimer_->setSingleShot(true);
            qtTimer_->setTimerType(Qt::PreciseTimer);
            std::weak_ptr<TimerRecord> weak = weak_from_this();
            QObject::connect(qtTimer_, &QTimer::timeout, qtTimer_, [weak] {
                if (const std::shared_ptr<TimerRecord> record = weak.lock())
                    static_cast<SystemTimerRecord*>(record.get())->step(false);
            });
        }
        qint64 stepMs = longestStepMs_;
        if (!deadline_.isForever()) {
            const qint64 leftMs = (deadline_.remainingTimeNSecs() + 999999) / 1000000;
            stepMs = std::min(std::max<qint64>(leftMs, 0), longestStepMs_);
        }
        qtTimer_->start(int(stepMs));
    }

protected:
    void disarm() override {
        QObject* owner = context();
        if (!owner) return;  // the Qt timer went with its context
        if (QThread::currentThread() == owner->thread()) {
            dropQtTimer();
            return;
        }
        std::shared_ptr<TimerRecord> self = shared_from_this();
        QMetaObject::invokeMethod(
            owner, [self] { static_cast<SystemTimerRecord*>(self.get())->dropQtTimer(); }, Qt::QueuedConnection);
    }

private:
    // On the context's thread. The Qt timer may be the one whose signal is being delivered.
    void dropQtTimer() {
        if (!qtTimer_) return;
        qtTimer_->stop();
        qtTimer_->deleteLater();
        qtTimer_ = nullptr;
    }

    const QDeadlineTimer deadline_;
    const qint64 longestStepMs_;
    // Touched on the context's thread only.
    QPointer<QTimer> qtTimer_;
};

class SystemClock : public AgentClock {
public:
    explicit SystemClock(qint64 longestStepMs) : longestStepMs_(std::clamp<qint64>(longestStepMs, 1, kLongestQtTimerMs)) {}

    QDateTime now() const override { return QDateTime::currentDateTimeUtc(); }

    double bootTime() const override {
        timespec time{};
        if (clock_gettime(CLOCK_BOOTTIME, &time) != 0) return 0;
        return double(time.tv_sec) + double(time.tv_nsec) / 1e9;
    }

    void sleepFor(double seconds) override {
        const QDeadlineTimer deadline = deadlineAfter(seconds);
        // One day at a time keeps every duration within what the library's sleep converts exactly.
        while (!deadline.hasExpired()) {
            const qint64 left = deadline.isForever() ? qint64(86400) * 1000000000 : deadline.remainingTimeNSecs();
            std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<qint64>(left, qint64(86400) * 1000000000)));
        }
    }

    Timer singleShot(double seconds, std::function<void()> call, QObject* context) override {
        auto record = std::make_shared<SystemTimerRecord>(std::move(call), context, deadlineAfter(seconds),
                                                          longestStepMs_);
        QObject* owner = context ? context : QCoreApplication::instance();
        if (!owner) return Timer();
        // A Qt timer can only be started on its own thread, and a thread Qt did not start has no
        // event loop: the timer is armed on the context's thread.
        if (QThread::currentThread() == owner->thread()) {
            record->step(true);
        } else {
            std::weak_ptr<SystemTimerRecord> weak = record;
            QMetaObject::invokeMethod(
                owner,
                [weak] {
                    if (const std::shared_ptr<SystemTimerRecord> armed = weak.lock()) armed->step(true);
                },
                Qt::QueuedConnection);
        }
        return Timer(record);
    }

private:
    const qint64 longestStepMs_;
};

// A repeating timer: one one-shot timer of its clock at a time, each armed when the one before
// falls due, before the call runs (so a call that cancels the timer cancels the next turn too).
class RepeatingTimerRecord : public AgentClock::TimerRecord {
public:
    RepeatingTimerRecord(AgentClock& clock, double seconds, std::function<void()> call, QObject* context)
        : TimerRecord(std::move(call), context), clock_(clock), seconds_(seconds) {}

    void armNext() {
        QObject* owner = context();
        if (!owner) return;  // the turns stop with their context
        std::weak_ptr<TimerRecord> weak = weak_from_this();
        AgentClock::Timer next = clock_.singleShot(
            seconds_,
            [weak] {
                if (const std::shared_ptr<TimerRecord> record = weak.lock())
                    static_cast<RepeatingTimerRecord*>(record.get())->turn();
            },
            owner);
        std::lock_guard lock(nextMutex_);
        if (isActive()) next_ = std::move(next);
    }

protected:
    void disarm() override {
        AgentClock::Timer next;
        {
            std::lock_guard lock(nextMutex_);
            next = std::move(next_);
        }
        next.cancel();
    }

private:
    void turn() {
        if (!isActive()) return;
        armNext();
        fireAndKeep();
    }

    AgentClock& clock_;
    const double seconds_;
    std::mutex nextMutex_;
    AgentClock::Timer next_;
};

}  // namespace

AgentClock::Timer AgentClock::repeatingTimer(double seconds, std::function<void()> call, QObject* context) {
    const double interval = std::isnan(seconds) || seconds < 0.001 ? 0.001 : seconds;
    auto record = std::make_shared<RepeatingTimerRecord>(*this, interval, std::move(call), context);
    record->armNext();
    return Timer(record);
}

std::shared_ptr<AgentClock> AgentClock::systemClock() {
    // Never destroyed: worker threads may still read it while the process ends.
    static const auto* clock = new std::shared_ptr<AgentClock>(std::make_shared<SystemClock>(kLongestQtTimerMs));
    return *clock;
}

std::shared_ptr<AgentClock> AgentClock::makeSystemClock(qint64 longestStepMs) {
    return std::make_shared<SystemClock>(longestStepMs);
}

AgentClock::TimerRecord::TimerRecord(std::function<void()> call, QObject* context)
    : call_(std::move(call)), context_(context ? context : QCoreApplication::instance()) {}

bool AgentClock::TimerRecord::isActive() const {
    std::lock_guard lock(mutex_);
    return !done_;
}

bool AgentClock::TimerRecord::finish(std::function<void()>& call) {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    done_ = true;
    call = std::exchange(call_, nullptr);
    return true;
}

void AgentClock::TimerRecord::cancel() {
    std::function<void()> released;
    if (!finish(released)) return;
    // What the call captured is released outside the lock: its destructors may use the clock.
    released = nullptr;
    disarm();
}

void AgentClock::TimerRecord::fire() {
    std::function<void()> call;
    if (finish(call) && context_ && call) call();
}

void AgentClock::TimerRecord::fireAndKeep() {
    std::function<void()> call;
    {
        std::lock_guard lock(mutex_);
        if (done_ || !context_) return;
        call = call_;
    }
    if (call) call();
}

AgentClock::Timer& AgentClock::Timer::operator=(Timer&& other) noexcept {
    if (this != &other) {
        cancel();
        record_ = std::move(other.record_);
    }
    return *this;
}

void AgentClock::Timer::cancel() {
    if (!record_) return;
    record_->cancel();
    record_.reset();
}
