// A call made on the main thread after a delay, from any thread.
#pragma once

#include <QObject>
#include <functional>

namespace ObjectExtensions {

// Returns at once. After the delay in seconds the call runs in the context object's thread (the
// main thread for an object of the main thread), on a turn of its event loop; it is dropped when
// the context object is gone by then. What the call captures is held until it has run or been
// dropped. A delay below 0 (or NaN) counts as 0; one beyond 24 days as 24 days.
void performSelectorOnMainThread(QObject* context, std::function<void()> call, double afterDelay);

}  // namespace ObjectExtensions
