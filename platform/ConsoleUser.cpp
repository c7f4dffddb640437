/*
 * Hands out one process-wide source for the console user, built on the system bus unless replaced.
 */
#include "platform/ConsoleUser.h"

#include <QDBusConnection>

#include "platform/LinuxConsoleUser.h"
#include "platform/PlatformSlot.h"

namespace {
PlatformSlot<ConsoleUser>& slot() {
    // Never deleted, so code running during static destruction still finds the slot.
    static auto* holder = new PlatformSlot<ConsoleUser>(
        [] { return std::make_shared<LinuxConsoleUser>(QDBusConnection::systemBus()); });
    return *holder;
}
}  // namespace

bool ConsoleUser::watchChanges(QObject*, std::function<void()>) { return false; }

std::shared_ptr<ConsoleUser> ConsoleUser::current() { return slot().get(); }

void ConsoleUser::setCurrentForTesting(std::shared_ptr<ConsoleUser> consoleUser) { slot().set(std::move(consoleUser)); }
