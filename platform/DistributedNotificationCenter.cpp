/*
 * Keeps one process-wide slot for the notification centre; both static calls go through it, and
 * its factory makes the Linux implementation.
 */
#include "platform/DistributedNotificationCenter.h"

#include "platform/LinuxDistributedNotificationCenter.h"
#include "platform/PlatformSlot.h"

namespace {
PlatformSlot<DistributedNotificationCenter>& slot() {
    // Made on first use and never deleted, so it outlasts static destruction.
    static auto* holder = new PlatformSlot<DistributedNotificationCenter>(
        [] { return std::make_shared<LinuxDistributedNotificationCenter>(); });
    return *holder;
}
}  // namespace

std::shared_ptr<DistributedNotificationCenter> DistributedNotificationCenter::current() { return slot().get(); }

void DistributedNotificationCenter::setCurrentForTesting(std::shared_ptr<DistributedNotificationCenter> center) {
    slot().set(std::move(center));
}
