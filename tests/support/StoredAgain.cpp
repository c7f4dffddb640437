#include "support/StoredAgain.h"

#include <atomic>
#include <memory>

#include "foundation/QueueDatabase.h"
#include "support/TestSupport.h"

namespace TestSupport {

bool takeCommitsAgainAndWaitUntilStored(QueueDatabase& database) {
    // Shared with the listener, which may still run on the database's thread as this returns.
    const auto heard = std::make_shared<std::atomic<int>>(0);
    const std::shared_ptr<void> subscription = database.onStored([heard] { ++*heard; });
    database.setFaultForTesting({}, 0);
    return waitUntil([&] { return heard->load() > 0; }, 10000);
}

}  // namespace TestSupport
