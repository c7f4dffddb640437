// The notices for the user agent and the answers to its requests. Not built yet: no message is
// sent.
#include "agent/OrvestaAgent.h"

void OrvestaAgent::showUserAgentPopupMessage(const std::optional<QString>&, int32_t, const std::optional<QString>&) {}

void OrvestaAgent::showUserAgentActiveState(bool) {}

void OrvestaAgent::showUserAgentScanning(bool) {}

void OrvestaAgent::showUserAgentScanning(bool, const std::optional<QString>&) {}

void OrvestaAgent::showUserAgentScanningState(int32_t, bool, const std::optional<QString>&,
                                              const std::optional<QString>&, qint64, qint64) {}

void OrvestaAgent::showUserAgentScanProgress(double, const std::optional<QString>&) {}

void OrvestaAgent::showUserAgentScanThreatDetected(const std::optional<QString>&) {}

void OrvestaAgent::setUserAgentIconState(bool) {}

void OrvestaAgent::showUserAgentNotifyPromptRestart(const std::shared_ptr<RestartOptions>&) {}

void OrvestaAgent::showUserAgentNotifyRemindUserRestart() {}

void OrvestaAgent::notifyScanComplete(int32_t, bool, int32_t) {}

void OrvestaAgent::notifyRealtimeProtectionThreatDetected(const std::optional<QString>&, const std::optional<QString>&,
                                                          int32_t, const std::optional<QString>&,
                                                          const std::optional<QString>&, const std::optional<QString>&) {}

void OrvestaAgent::notifyRealtimeProtectionChanged(bool) {}

void OrvestaAgent::notifyAppBlockProtectionChanged(bool) {}

void OrvestaAgent::showDebugNotification(const QString&) {}
