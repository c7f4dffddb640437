/*
 * Keeps one process-wide slot for the directory service; both static calls go through it, and its
 * factory makes the Linux implementation.
 */
#include "platform/DirectoryService.h"

#include "platform/LinuxDirectoryService.h"
#include "platform/PlatformSlot.h"

namespace {
PlatformSlot<DirectoryService>& slot() {
    // Never deleted, so code running at exit still reaches it.
    static auto* holder =
        new PlatformSlot<DirectoryService>([] { return std::make_shared<LinuxDirectoryService>(); });
    return *holder;
}
}  // namespace

std::shared_ptr<DirectoryService> DirectoryService::current() { return slot().get(); }

void DirectoryService::setCurrentForTesting(std::shared_ptr<DirectoryService> service) {
    slot().set(std::move(service));
}
