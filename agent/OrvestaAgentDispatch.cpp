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

void OrvestaAgent::checkResetUserInitiatedCommand(const QString& command) {
    if (command != QStringLiteral("command.threat.scan")) return;
    services_.userAgentLink->setUsernameStartedThreatScan(QString());
    services_.userAgentLink->saveSettings();
}

int32_t OrvestaAgent::execCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                  const std::optional<QString>& data, const std::shared_ptr<Command>&) {
    logger().info(QStringLiteral("Kelvora: Processing command: %1"), command);
    orvestaEvent(QStringLiteral("event.command.received"), context);
    if (!services_.pluginManager->canExecCommand(command)) return PluginManagerService::PluginExecFailed;
    const int32_t answer = services_.pluginManager->execCommand(command, context, data);
    if (answer == PluginManagerService::PluginExecStarted)
        commandQueue_.addCommand(command, context, data, CommandStateProcessing);
    else if (answer == PluginManagerService::PluginExecBusy)
        handleBusyPluginCommand(command, context, data);
    return answer;
}

void OrvestaAgent::handleBusyPluginCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                           const std::optional<QString>& data) {
    logger().info(QStringLiteral("Kelvora: Plugin is busy: %1"), services_.pluginManager->pluginNameForCommand(command));
    queueCommand(command, context, data);
}
