// The plugin host: the plugin manager's notices and the operations plugins call. Not built yet:
// each notice writes its first line and returns; the identity getters read their values.
#include "agent/AgentSettings.h"
#include "agent/OrvestaAgent.h"
#include "foundation/SystemLogger.h"
#include "foundation/Utility.h"
#include "inventory/MachineInfo.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

}  // namespace

void OrvestaAgent::pluginDidLoad(const QString& pluginName) {
    logger().info(QStringLiteral("Kelvora: Plugin was loaded: %1"), pluginName);
}

void OrvestaAgent::pluginDidUnload(const QString& pluginName) {
    logger().info(QStringLiteral("Kelvora: Plugin was unloaded: %1"), pluginName);
}

void OrvestaAgent::pluginDidUpdate(const QString&) {}

void OrvestaAgent::pluginLoadError(const QString& pluginName) {
    logger().error(QStringLiteral("Kelvora: Plugin could not be loaded: %1"), pluginName);
}

// Hands out the agent itself, not a new object, so the receiver must not delete it.
OrvestaAgentInterface* OrvestaAgent::orvestaAgentInterface() { return this; }

// There is no engine to offer, so callers have to check for null.
KVEngineInterface* OrvestaAgent::kvEngineInterface() { return nullptr; }

// A failed start is logged at info level, just like a good one; only the Yes or No tells them
// apart.
void OrvestaAgent::postPluginInit(const QString& pluginName, bool success) {
    logger().info(QStringLiteral("Kelvora: Plugin initialized: %1 (success = %2)"), pluginName,
                  success ? QStringLiteral("Yes") : QStringLiteral("No"));
}

void OrvestaAgent::postPluginAvailable(const QString& pluginName) {
    logger().info(QStringLiteral("Kelvora: Plugin available: %1"), pluginName);
}

void OrvestaAgent::postPluginComplete(const QString& pluginName, const QString& command, bool) {
    logger().info(QStringLiteral("Kelvora: Plugin processing complete: %1 for command: %2"), pluginName, command);
}

void OrvestaAgent::postPluginAgentInfoChange(const QString& pluginName) {
    logger().info(QStringLiteral("Kelvora: Plugin agent info change: %1"), pluginName);
}

std::optional<QString> OrvestaAgent::getOrvestaAgentVersion() const { return Utility::getAppVersion(); }

std::optional<QString> OrvestaAgent::getOrvestaAgentChannel() const { return settings_.channel(); }

// Read from the settings on each call. parseTokenValues replaces the token after a registration or
// refresh, so a plugin that keeps a copy may hold an old one.
std::optional<QString> OrvestaAgent::getOrvestaJWT() const { return settings_.authToken(); }

std::optional<QString> OrvestaAgent::getOrvestaAccountId() const { return settings_.orvesta_account_id(); }

// registerCompleted stores this from the id field of this_machine in the console's answer.
std::optional<QString> OrvestaAgent::getOrvestaMachineId() const { return settings_.orvestaMachineID(); }

std::optional<QString> OrvestaAgent::getOrvestaMachineName() const { return MachineInfo::getMachineName(); }

// Not the requested group, which registerCompleted stores under a setting of its own.
std::optional<QString> OrvestaAgent::getOrvestaGroupId() const { return settings_.orvesta_group_id(); }

std::optional<QString> OrvestaAgent::getOrvestaPolicyId() const { return settings_.orvesta_policy_id(); }

// Comes from the policy service, while the policy id comes from the settings, so the two are
// separate reads and not one matched pair.
std::optional<QString> OrvestaAgent::getOrvestaPolicyETag() const { return services_.policy->policyETAG(); }
