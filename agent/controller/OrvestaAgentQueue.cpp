// The queued commands: what waits for its plugin to be free, and running it then. A plugin's
// notices (loaded, initialised, available, a command completed) each start at most one of its
// pending commands, through the dispatch, which moves that very queue entry.
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "foundation/ExceptionText.h"
#include "foundation/LogFormat.h"
#include "foundation/SystemLogger.h"
#include "plugins/PluginModule.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

}  // namespace

bool OrvestaAgent::anyPendingQueuedCommands() { return commandQueue_.countForState(CommandStatePending) > 0; }

void OrvestaAgent::logQueuedCommands() {
    // Debug lines only: the queue is not read for a level that writes none.
    if (!logger().isDebugAvailable()) return;
    const QList<std::shared_ptr<Command>> commands = commandQueue_.commands();
    if (commands.isEmpty()) return;
    logger().debug(QStringLiteral("Kelvora: Queued command count: (%1)"), commands.size());
    for (qsizetype i = 0; i < commands.size(); ++i)
        logger().debug(QStringLiteral("Kelvora:   Queued command %1: %2"), i + 1, commands.at(i)->command());
}

bool OrvestaAgent::queueCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                const std::optional<QString>& data, std::shared_ptr<Command>* entry) {
    logger().info(QStringLiteral("Kelvora: queueCommand: %1"), command);
    try {
        auto added = std::make_shared<Command>(command, context, data, CommandStatePending);
        if (!commandQueue_.addCommand(added)) return false;
        if (entry) *entry = added;
        logger().info(QStringLiteral("Kelvora: queueCommand: Command was queued: %1"), command);
        logger().info(QStringLiteral("Kelvora: queueCommand: Queued command count: %1"), commandQueue_.count());
        return true;
    } catch (...) {
        logger().exception(QStringLiteral("Kelvora: queueCommand: %1"), ExceptionText::current());
        return false;
    }
}

std::shared_ptr<Command> OrvestaAgent::nextQueuedCommandForPluginName(const QString& pluginName) {
    // The pending commands are read a few at a time, up to the first of the plugin's.
    return commandQueue_.firstCommandForState(CommandStatePending, [&](const Command& command) {
        const std::optional<QString> name = command.command();
        return name && services_.pluginManager->pluginNameForCommand(*name) == pluginName;
    });
}

void OrvestaAgent::checkRunNextQueuedCommandForPluginName(const QString& pluginName) {
    logger().debug(QStringLiteral("Kelvora: checkRunNextQueuedCommand:"));
    logger().debug(QStringLiteral("Kelvora: Checking for queued commands for plugin: %1"), pluginName);
    // They stay queued for the next start.
    if (refusedWhileStopping(LogFormat::format(QStringLiteral("the next queued command of %1"), pluginName))) return;
    logQueuedCommands();

    const std::shared_ptr<PluginModule> module = services_.pluginManager->pluginModuleForName(pluginName);
    if (!module) {
        logger().error(QStringLiteral("Kelvora: The plugin is not loaded: %1."), pluginName);
        return;
    }
    // The plugin's own answers, asked once; a plugin that fails to answer runs nothing now.
    QString moduleName;
    try {
        if (module->isBusy()) {
            logger().info(
                QStringLiteral("Kelvora: checkRunNextQueuedCommandForPluginName: Plugin is busy: %1 (state: %2 = %3, command: %4)"),
                pluginName, module->pluginState(), module->pluginStateDesc(), module->command());
            return;
        }
        moduleName = module->name();
    } catch (...) {
        logger().exception(QStringLiteral("Kelvora: checkRunNextQueuedCommandForPluginName: %1"), ExceptionText::current());
        return;
    }
    if (!anyPendingQueuedCommands()) {
        logger().info(QStringLiteral("Kelvora: There are no queued commands for plugin: %1."), pluginName);
        return;
    }
    const std::shared_ptr<Command> next = nextQueuedCommandForPluginName(pluginName);
    if (!next) {
        logger().info(QStringLiteral("Kelvora: There are no queued commands for plugin %1."), moduleName);
        return;
    }
    const QString command = next->command().value_or(QString());
    // Marked running before its plugin is asked, and only once that mark is on the disk: a kill
    // then reports it failed at the next start, never runs it twice. While the disk refuses, it
    // stays pending and the plugin's commands wait until the queues are stored again.
    if (!jobJournal_.allStored() || !markQueuedCommandRunning(next)) {
        logger().error(QStringLiteral("Kelvora: The start of the queued command %1 cannot be stored now; it runs once it can."),
                       command);
        pluginsWaitingForStorage_.insert(pluginName);
        return;
    }
    logger().info(QStringLiteral("Kelvora: Executing queued command: %1"), command);
    switch (execCommand(command, next->context(), next->data(), next)) {
    case PluginExecStarted:
        logger().info(QStringLiteral("Kelvora: Plugin %1 is successfully executing the command: %2"), moduleName, command);
        break;
    case PluginExecBusy:
        logger().info(QStringLiteral("Kelvora: Plugin %1 is busy"), moduleName);
        break;
    default:
        // Pending again, unless the plugin itself refused it or no plugin serves it (the dispatch
        // removed it then).
        break;
    }
}

bool OrvestaAgent::markQueuedCommandRunning(const std::shared_ptr<Command>& command) {
    if (!commandQueue_.setCommandState(command, CommandStateProcessing)) return false;
    if (jobJournal_.allStored()) return true;
    commandQueue_.setCommandState(command, CommandStatePending);
    return false;
}
