/*
 * Keeps one process-wide controller in a slot and builds addJob on the virtual add and load, so a
 * controller set by a test goes through the same sequence.
 */
#include "platform/LaunchJobControl.h"

#include "platform/LinuxLaunchJobControl.h"
#include "platform/PlatformSlot.h"
#include "platform/SystemctlRunner.h"

namespace {
PlatformSlot<LaunchJobControl>& slot() {
    // Allocated once and left undeleted, so the slot stays usable while other static objects are
    // destroyed at exit.
    static auto* holder = new PlatformSlot<LaunchJobControl>(
        [] { return std::make_shared<LinuxLaunchJobControl>(SystemctlRunner::system()); });
    return *holder;
}
}  // namespace

bool LaunchJobControl::addJob(const QVariantMap& job, LaunchDomain domain, bool load, QString* error) {
    if (!add(job, domain, error)) return false;
    return load ? this->load(job, domain, error) : true;
}

bool LaunchJobControl::jobIsValid(const QVariantMap&, QString*) { return true; }

std::shared_ptr<LaunchJobControl> LaunchJobControl::current() { return slot().get(); }

void LaunchJobControl::setCurrentForTesting(std::shared_ptr<LaunchJobControl> control) { slot().set(std::move(control)); }
