// Posting of events and results: every post becomes a record of the request store first; the
// posting loop sends the records one at a time, oldest first.
#include "agent/OrvestaAgent.h"
#include "foundation/SystemLogger.h"

void OrvestaAgent::openRequestStore() {}

void OrvestaAgent::retryPostStoredRequests() {}

void OrvestaAgent::postResultsToOrvestaAsync(const std::shared_ptr<CommandContext>&, int32_t, const std::optional<QString>&) {}

void OrvestaAgent::postToOrvestaAsync(const QString&, const std::optional<QString>&, int32_t,
                                      const std::shared_ptr<CommandContext>&, const std::optional<QString>&) {}

void OrvestaAgent::postNextQueuedOrvestaRequest(bool) {}
