// The system's notifications, the reachability watchers and the network check, the update timer
// and the sync polling timer. Not built yet: each operation writes its first line and returns.
#include "agent/OrvestaAgent.h"
#include "foundation/SystemLogger.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

}  // namespace

void OrvestaAgent::addNotifications() { logger().debug(QStringLiteral("Kelvora: addNotifications")); }

void OrvestaAgent::removeNotifications() {}

void OrvestaAgent::setCheckUpdateTimer(bool) {}

void OrvestaAgent::startPollingTimer() {}

void OrvestaAgent::restartPollingTimer() {}

void OrvestaAgent::notifyNetworkAddressChange(const std::optional<QString>& address) {
    logger().info(QStringLiteral("Kelvora: Network interface or address changed: %1"), address);
}
