/*
 * Holds the process's one restart implementation in a slot that both static functions share: one
 * reads it, the other replaces it.
 */
#include "platform/SystemRestart.h"

#include <QDBusConnection>

#include "platform/LinuxSystemRestart.h"
#include "platform/PlatformSlot.h"

namespace {
PlatformSlot<SystemRestart>& slot() {
    // Never deleted, so callers that run late at exit still find it.
    static auto* holder = new PlatformSlot<SystemRestart>(
        [] { return std::make_shared<LinuxSystemRestart>(QDBusConnection::systemBus()); });
    return *holder;
}
}  // namespace

std::shared_ptr<SystemRestart> SystemRestart::current() { return slot().get(); }

void SystemRestart::setCurrentForTesting(std::shared_ptr<SystemRestart> restart) { slot().set(std::move(restart)); }
