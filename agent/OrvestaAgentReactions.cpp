// The reactions to the push channel, the scheduler's due tasks and the diagnostics command. Not
// built yet: each reaction writes its first line and returns; due tasks are not run.
#include "agent/CommandQueue.h"
#include "agent/OrvestaAgent.h"
#include "foundation/SystemLogger.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

}  // namespace

void OrvestaAgent::scheduledTaskShouldStart(const std::shared_ptr<ScheduledTaskView>&) {}

bool OrvestaAgent::isScheduledTaskQueued(const std::shared_ptr<ScheduledTaskView>& task) {
    return task && commandQueue_.isTaskQueued(*task);
}

bool OrvestaAgent::isScheduledTaskExecuting(const std::shared_ptr<ScheduledTaskView>&) { return false; }

void OrvestaAgent::wendrakeCommand(const QString& command, const std::shared_ptr<CommandContext>&,
                                   const std::optional<QString>&) {
    logger().info(QStringLiteral("Kelvora: Wendrake - command received: %1"), command);
}

void OrvestaAgent::wendrakeEvent(const QString& eventName) {
    logger().info(QStringLiteral("Kelvora: Wendrake - event received: %1"), eventName);
}

void OrvestaAgent::wendrakeDidConnect() { logger().info(QStringLiteral("Kelvora: Wendrake connected.")); }

void OrvestaAgent::wendrakeDidDisconnect() { logger().info(QStringLiteral("Kelvora: Wendrake disconnected.")); }

void OrvestaAgent::wendrakeDidReconnect() { logger().info(QStringLiteral("Kelvora: Wendrake reconnected.")); }

void OrvestaAgent::wendrakeError(const QVariantList& data) {
    logger().info(QStringLiteral("Kelvora: Wendrake error: %1."), data);
}
