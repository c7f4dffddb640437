// Job dispatch, the service commands and the log level. Not built yet: each operation writes its
// first line and returns.
#include "agent/OrvestaAgent.h"
#include "foundation/SystemLogger.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

}  // namespace

void OrvestaAgent::setLogLevel(qint64) {}

void OrvestaAgent::setLogLevelText(const std::shared_ptr<CommandContext>&, const std::optional<QString>& logLevel) {
    logger().info(QStringLiteral("Kelvora: setLogLevelText: %1"), logLevel);
}
