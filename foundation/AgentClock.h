// The daemon's clock: the time of day, a reading of the time since boot for elapsed times, one-shot
// timers that run on the main thread (or on another object's thread) and blocking waits for worker
// threads. Every wait of the daemon takes its clock from here, so that tests can run it on a
// ManualClock instead of the real one.
//
// A timer belongs to the field that holds its handle: assigning a new handle to the field
// cancels the timer it held, clearing the field (assigning an empty handle) cancels it, and so
// does the end of the field's owner. This holds for one-shot and repeating timers alike.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <mutex>

class AgentClock {
public:
    class Timer;
    class TimerRecord;

    virtual ~AgentClock() = default;

    // The real clock, shared by the whole process.
    static std::shared_ptr<AgentClock> systemClock();
    // A real clock of its own whose timers wait in steps of at most longestStepMs milliseconds
    // (the shared one steps at the longest interval a Qt timer holds, about 24.8 days). Tests use
    // it to see long waits re-armed in steps.
    static std::shared_ptr<AgentClock> makeSystemClock(qint64 longestStepMs);

    // The time of day in UTC. It jumps when the machine's clock is set.
    virtual QDateTime now() const = 0;
    // Seconds since boot, time asleep included. It never jumps: an elapsed time is the difference
    // of two readings.
    virtual double bootTime() const = 0;
    // Blocks the calling thread for the seconds (NaN or below 0: not at all). For worker threads:
    // on the main thread it would stop the daemon's event loop.
    virtual void sleepFor(double seconds) = 0;

    // Arms a one-shot timer, from any thread: after the seconds the call runs once on the thread
    // of the context object (the main thread when there is none), on a turn of its event loop,
    // never inside this call. NaN or below 0 counts as 0. A wait of any length is waited in full.
    // The call is dropped when the context is gone by then, and what it captures is held until
    // it has run or the timer is cancelled.
    [[nodiscard]] virtual Timer singleShot(double seconds, std::function<void()> call, QObject* context = nullptr) = 0;

    // Arms a repeating timer, from any thread: the call runs every `seconds` on the thread of the
    // context object (the main thread when there is none) until the timer is cancelled, the first
    // time one interval from now. Each turn is armed on this clock's one-shot timers when the
    // turn before falls due, so a manual clock runs every turn that falls within an advance. An
    // interval below a millisecond (or NaN) counts as one millisecond. When the context is gone
    // the turns stop. The clock must outlive its repeating timers.
    [[nodiscard]] Timer repeatingTimer(double seconds, std::function<void()> call, QObject* context = nullptr);
};

// One armed timer as the handle and the clock that fires it share it.
class AgentClock::TimerRecord : public std::enable_shared_from_this<AgentClock::TimerRecord> {
public:
    TimerRecord(std::function<void()> call, QObject* context);
    virtual ~TimerRecord() = default;
    TimerRecord(const TimerRecord&) = delete;
    TimerRecord& operator=(const TimerRecord&) = delete;

    // Neither fired nor cancelled yet.
    bool isActive() const;
    // Any thread: the call will not run (unless it has already begun) and is released.
    void cancel();

protected:
    // On the context's thread, when the timer falls due: runs the call once, unless the timer
    // was cancelled, has fired already or its context is gone. The caller holds a reference to
    // the record, since the call may drop the last handle.
    void fire();
    // A repeating timer's turn, on the context's thread: runs the call and keeps it for the next
    // turn, unless the timer was cancelled or its context is gone. The caller holds a reference.
    void fireAndKeep();
    // After a cancel, on the cancelling thread: the clock releases what it armed.
    virtual void disarm() {}
    QObject* context() const { return context_.data(); }

private:
    // Marks the timer done and hands out its call; false when it was done already.
    bool finish(std::function<void()>& call);

    mutable std::mutex mutex_;
    std::function<void()> call_;
    QPointer<QObject> context_;
    bool done_ = false;
};

// The handle of one armed timer; an empty handle holds none. Moving hands the timer on; assigning
// to a handle, clearing it and destroying it cancel the timer it held.
class AgentClock::Timer {
public:
    Timer() = default;
    explicit Timer(std::shared_ptr<TimerRecord> record) : record_(std::move(record)) {}
    Timer(Timer&& other) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { cancel(); }

    // A timer is held that has neither fired nor been cancelled.
    bool isActive() const { return record_ && record_->isActive(); }
    // Cancels the held timer and holds none.
    void cancel();

private:
    std::shared_ptr<TimerRecord> record_;
};
