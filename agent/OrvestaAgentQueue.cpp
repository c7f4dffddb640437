// The queued commands: what waits for its plugin to be free, and running it then. Not built yet:
// nothing is queued or run.
#include "agent/CommandQueue.h"
#include "agent/OrvestaAgent.h"

bool OrvestaAgent::anyPendingQueuedCommands() { return commandQueue_.countForState(CommandStatePending) > 0; }

void OrvestaAgent::logQueuedCommands() {}

bool OrvestaAgent::queueCommand(const QString&, const std::shared_ptr<CommandContext>&, const std::optional<QString>&) {
    return false;
}

void OrvestaAgent::checkRunNextQueuedCommandForPluginName(const QString&) {}
