// The console sync and the fetches of the policy, the schedule and the exclusion list; the
// console-requested uninstall. Not built yet: each operation writes its first line and returns.
#include "agent/OrvestaAgent.h"
#include "foundation/SystemLogger.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

QString yesNo(bool value) { return value ? QStringLiteral("Yes") : QStringLiteral("No"); }

}  // namespace

void OrvestaAgent::getSync(bool force) { logger().debug(QStringLiteral("Kelvora: getSync(%1)"), yesNo(force)); }

void OrvestaAgent::uninstallAgent() { logger().info(QStringLiteral("Kelvora: uninstallAgent")); }

void OrvestaAgent::getPolicy() { logger().info(QStringLiteral("Kelvora: Getting policy...")); }

void OrvestaAgent::getSchedule(const std::shared_ptr<CommandContext>&) {
    logger().info(QStringLiteral("Kelvora: Getting schedule..."));
}

void OrvestaAgent::getExclusions() { logger().info(QStringLiteral("Kelvora: Getting exclusions...")); }
