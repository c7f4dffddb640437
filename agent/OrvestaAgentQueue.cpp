// The queued commands: what waits for its plugin to be free, and running it then. Not built yet:
// a command is queued as pending, but nothing queued is run.
#include "agent/CommandQueue.h"
#include "agent/OrvestaAgent.h"

bool OrvestaAgent::anyPendingQueuedCommands() { return commandQueue_.countForState(CommandStatePending) > 0; }

void OrvestaAgent::logQueuedCommands() {}

bool OrvestaAgent::queueCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                const std::optional<QString>& data) {
    return commandQueue_.addCommand(command, context, data);
}

void OrvestaAgent::checkRunNextQueuedCommandForPluginName(const QString&) {}
