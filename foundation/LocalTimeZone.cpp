/*
 * Answers with one process-wide override, guarded by a mutex, or with the system's zone when none
 * is set.
 */
#include "foundation/LocalTimeZone.h"

#include <mutex>
#include <utility>

namespace {

struct Override {
    std::mutex lock;
    std::optional<QTimeZone> zone;
};

Override& testOverride() {
    static Override* instance = new Override;  // never destroyed: workers may read it at exit
    return *instance;
}

}  // namespace

QTimeZone LocalTimeZone::current() {
    Override& o = testOverride();
    {
        // The zone is copied out under the lock, which is released before the system's zone is
        // looked up.
        std::lock_guard<std::mutex> guard(o.lock);
        if (o.zone) return *o.zone;
    }
    return QTimeZone::systemTimeZone();
}

std::optional<QTimeZone> LocalTimeZone::setForTesting(const std::optional<QTimeZone>& zone) {
    Override& o = testOverride();
    std::lock_guard<std::mutex> guard(o.lock);
    return std::exchange(o.zone, zone);
}
