// Restart requests of plugins and the scan-reboot notice. Not built yet: each operation writes
// its first line and returns.
#include "agent/OrvestaAgent.h"
#include "foundation/SystemLogger.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

}  // namespace

void OrvestaAgent::setSystemRestart(double seconds, const std::optional<QString>& message, bool allowPostpone,
                                    const std::optional<QString>& delayRule, const std::optional<QString>& jobID,
                                    const std::optional<QString>& scheduleID) {
    setSystemRestart(seconds, message, allowPostpone, delayRule, jobID, scheduleID, 1);
}

void OrvestaAgent::setSystemRestart(double, const std::optional<QString>&, bool, const std::optional<QString>&,
                                    const std::optional<QString>&, const std::optional<QString>&, qint64) {
    logger().info(QStringLiteral("Kelvora: setSystemRestart:"));
}

void OrvestaAgent::setSystemNeedsScanReboot(bool needsReboot) {
    logger().info(QStringLiteral("Kelvora: setSystemNeedsScanReboot:%1"), needsReboot ? 1 : 0);
}
