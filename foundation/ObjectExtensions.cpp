#include "foundation/ObjectExtensions.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>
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
    // the delay.
    const QDeadlineTimer deadline(delayMs(afterDelay), Qt::PreciseTimer);
    QMetaObject::invokeMethod(
        context,
        [context, call = std::move(call), deadline]() mutable {
            QTimer::singleShot(std::chrono::milliseconds(deadline.remainingTime()), Qt::PreciseTimer, context,
                               std::move(call));
        },
        Qt::QueuedConnection);
}

}  // namespace ObjectExtensions
