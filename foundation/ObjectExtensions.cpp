#include "foundation/ObjectExtensions.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

constexpr qint64 longestDelayMs = 24LL * 24 * 3600 * 1000;

qint64 delayMs(double seconds) {
    if (std::isnan(seconds) || seconds <= 0) return 0;
    const double ms = std::ceil(seconds * 1000);
    return ms >= double(longestDelayMs) ? longestDelayMs : qint64(ms);
}

}  // namespace

namespace ObjectExtensions {

void performSelectorOnMainThread(QObject* context, std::function<void()> call, double afterDelay) {
    if (!context || !call) return;
    // The timer is armed from the context's own thread: a thread that Qt did not start (a
    // library's callback thread, std::thread) cannot start a timer at all. The deadline is taken
    // now, so that time the context's thread spends busy before it turns to this does not add to
    // the delay. A delayed call found already due still gets a timer (of 1 ms), never the
    // dispatcher's queue of calls: timers run in the order they fall due, while a queued call
    // can run before or after a timer that fell due meanwhile, which would let a later call
    // overtake an earlier one after the thread was busy for longer than the delay.
    const qint64 delay = delayMs(afterDelay);
    const QDeadlineTimer deadline(delay, Qt::PreciseTimer);
    QMetaObject::invokeMethod(
        context,
        [context, call = std::move(call), deadline, delayed = delay > 0]() mutable {
            const qint64 remaining = deadline.remainingTime();
            QTimer::singleShot(std::chrono::milliseconds(delayed ? std::max<qint64>(remaining, 1) : remaining),
                               Qt::PreciseTimer, context, std::move(call));
        },
        Qt::QueuedConnection);
}

}  // namespace ObjectExtensions
