// Job dispatch, the service commands and the log level. Not built yet: each operation writes its
// first line and returns.
#include "agent/CommandQueue.h"
#include "agent/OrvestaAgent.h"
#include "foundation/SystemLogger.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

}  // namespace

void OrvestaAgent::setLogLevel(qint64) {}

void OrvestaAgent::setLogLevelText(const std::shared_ptr<CommandContext>&, const std::optional<QString>& logLevel) {
    logger().info(QStringLiteral("Kelvora: setLogLevelText: %1"), logLevel);
}

// A short form of the dispatch, enough for the queued commands: the plugin that can take the
// command now runs it, and the queue entry moves as the full dispatch moves it. The full dispatch
// (service commands, busy plugins, unknown commands) replaces it.
int32_t OrvestaAgent::execCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                  const std::optional<QString>& data, const std::shared_ptr<Command>& queued) {
    logger().info(QStringLiteral("Kelvora: Processing command: %1"), command);
    orvestaEvent(QStringLiteral("event.command.received"), context);
    if (!services_.pluginManager->canExecCommand(command)) {
        if (!queued) commandQueue_.addCommand(command, context, data, CommandStatePending);
        return PluginManagerService::PluginExecFailed;
    }
    const int32_t answer = services_.pluginManager->execCommand(command, context, data);
    if (answer == PluginManagerService::PluginExecStarted) {
        if (queued)
            commandQueue_.setCommandState(queued, CommandStateProcessing);
        else
            commandQueue_.addCommand(command, context, data, CommandStateProcessing);
    } else if (answer == PluginManagerService::PluginExecBusy) {
        if (!queued) handleBusyPluginCommand(command, context, data);
    } else {
        logger().error(QStringLiteral("Kelvora: Command failed to execute: %1"), command);
        // The plugin refused it itself and reports its own events: it does not wait again.
        if (queued) commandQueue_.removeCommand(queued);
    }
    return answer;
}

void OrvestaAgent::checkResetUserInitiatedCommand(const QString& command) {
    if (command != QStringLiteral("command.threat.scan")) return;
    services_.userAgentLink->setUsernameStartedThreatScan(QString());
    services_.userAgentLink->saveSettings();
}

void OrvestaAgent::handleBusyPluginCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                           const std::optional<QString>& data) {
    logger().info(QStringLiteral("Kelvora: Plugin is busy: %1"), services_.pluginManager->pluginNameForCommand(command));
    queueCommand(command, context, data);
}
