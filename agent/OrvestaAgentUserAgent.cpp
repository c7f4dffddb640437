// The notices for the user agent and the answers to its requests. Not built yet: only the
// diagnostics notices are sent.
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

// Builds a message with the type and the user name, hands it on, then changes the state. The
// completed notice below carries the name under the same key, currentUser, so a receiver can match
// the two by user.
void OrvestaAgent::notifyGenerateDiagnosticsLogStarted(const QString& username) {
    postClientsMessageDict({{QStringLiteral("msgType"), QStringLiteral("generatingDiagnosticLogs")},
                            {QStringLiteral("currentUser"), username}});
    // The state moves to 8 whatever became of the message; the completed notice replaces it with
    // 9.
    setUserAgentState(8);
}

// Reports the end of a run, failed or not. With success false and no file path the message holds
// msgType, currentUser and a status of false, and has no path key at all.
void OrvestaAgent::notifyGenerateDiagnosticsLogCompleted(const QString& username, bool success,
                                                         const std::optional<QString>& filePath) {
    QVariantMap message{{QStringLiteral("msgType"), QStringLiteral("diagnosticLogsComplete")},
                        {QStringLiteral("currentUser"), username},
                        {QStringLiteral("status"), success}};
    // The test is on the presence of a path, not on success: a failed run that has a path sends it
    // too, and a receiver must look for the key before reading it.
    if (filePath) message.insert(QStringLiteral("path"), *filePath);
    postClientsMessageDict(message);
    // Set after a failed run as well, so the status in the message is what tells the outcomes
    // apart.
    setUserAgentState(9);
}
