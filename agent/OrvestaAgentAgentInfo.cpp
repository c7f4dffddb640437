// The agent-information document: the check whether it is due and its post; the reaction to a
// settings file changed by another process. Not built yet: each operation writes its first line
// and returns.
#include "agent/OrvestaAgent.h"
#include "foundation/SystemLogger.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

}  // namespace

void OrvestaAgent::checkUpdateAgentInfo() { logger().info(QStringLiteral("Kelvora: checkUpdateAgentInfo")); }

void OrvestaAgent::updateAgentInfo() { logger().info(QStringLiteral("Kelvora: Updating agent info...")); }

QString OrvestaAgent::pluginVersions() const { return services_.pluginManager->pluginVersions(); }

void OrvestaAgent::fileMonitorFileChangeDetected(FileMonitor*, const QString&) {}
