// A clock for tests that moves only when it is told to. Its timers fire while advance() steps
// through the time they fall due in; its blocking waits return once advance() has moved the
// clock past their end. It may be used from any thread.
#pragma once

#include <QDateTime>
#include <QList>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/AgentClock.h"

class ManualClock : public AgentClock {
public:
    // The wall clock starts at the given time (UTC), the boot-time reading at bootSeconds.
    explicit ManualClock(const QDateTime& start = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC),
                         double bootSeconds = 1000);

    QDateTime now() const override;
    double bootTime() const override;
    // Returns once advance() has moved the boot-time reading by the seconds.
    void sleepFor(double seconds) override;
    Timer singleShot(double seconds, std::function<void()> call, QObject* context = nullptr) override;

    // Moves both readings forward by the seconds (NaN or below 0: 0). Each timer that falls due
    // in that span fires in the order of its due time (equal times in the order they were
    // armed), with the clock reading its due time; a timer armed by a call fires in the same
    // advance when it falls due within it. A call runs here when this is its context's thread,
    // otherwise it is queued to that thread. Timers due now fire with advance(0).
    void advance(double seconds);
    // Sets the wall clock alone, as setting the machine's clock does: the boot-time reading and the
    // timers are unaffected.
    void setNow(const QDateTime& time);

    // The seconds left until each armed timer falls due, soonest first.
    QList<double> timerDelays() const;
    // How many timers were armed since the clock was made, cancelled and fired ones included.
    int armedTimerCount() const;
    // How many threads are in sleepFor.
    int sleepers() const;

private:
    class Record;
    struct Pending {
        double due;
        quint64 order;
        std::shared_ptr<Record> record;
    };

    mutable std::mutex mutex_;
    std::condition_variable moved_;
    QDateTime wallBase_;
    double wallOffset_ = 0;  // seconds moved since wallBase_ was set
    double boot_;
    std::vector<Pending> pending_;
    quint64 armed_ = 0;
    int sleepers_ = 0;
};
