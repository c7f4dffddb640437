// Registration with the console, the tokens, unregistration and the end of an uninstall; the
// installer variables. Not built yet: each operation writes its first line and returns, and the
// token check starts no refresh.
#include "agent/OrvestaAgent.h"
#include "foundation/SystemLogger.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

QString yesNo(bool value) { return value ? QStringLiteral("Yes") : QStringLiteral("No"); }

}  // namespace

void OrvestaAgent::registerAgent() { logger().info(QStringLiteral("Kelvora: Registering kelvora with Orvesta.")); }

bool OrvestaAgent::parseTokenValues(const std::optional<QVariantMap>&) { return false; }

bool OrvestaAgent::checkRefreshTokens(bool startupForm) {
    logger().info(QStringLiteral("Kelvora: checkRefreshTokens: %1"), yesNo(startupForm));
    return false;
}

void OrvestaAgent::refreshTokens(bool) { logger().info(QStringLiteral("Kelvora: Refreshing agent endpoint tokens...")); }

void OrvestaAgent::unregister() { logger().info(QStringLiteral("Kelvora: Unregistering agent endpoint from Orvesta.")); }

void OrvestaAgent::finishUninstalling() { logger().info(QStringLiteral("Kelvora: finishUninstalling")); }

void OrvestaAgent::importInstallerVariables() {}
