// An agent interface for tests: records every call (operation, arguments, context, whether it
// came on the main thread) and answers the identity getters from values the test sets. Calls may
// come from any thread.
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QVariantList>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/shared/OrvestaAgentInterface.h"

namespace TestSupport {

// Stands in for the agent where code under test expects its interface. The void operations are
// recorded and do nothing else, so no restart, popup or post results from them; the identity
// getters answer from the test's values and leave no entry in calls(). A typical test sets
// identities, runs the code, waits with waitForCalls() if calls come from elsewhere, and then
// reads callsOf().
class RecordingAgentInterface : public OrvestaAgentInterface {
public:
    // One recorded call. Overloads share an operation name and differ in the number of arguments.
    struct Call {
        // The operation's name ("orvestaEvent", "postResultsToOrvestaAsync", ...).
        QString operation;
        // The arguments other than contexts and restart options, in order; an absent text is an
        // invalid QVariant.
        QVariantList arguments;
        // Null both for operations that take no context and for a call that passed a null one.
        std::shared_ptr<CommandContext> context;
        // Filled by showUserAgentNotifyPromptRestart; null for the other operations.
        std::shared_ptr<RestartOptions> restartOptions;
        // Whether the caller's thread was that of the QCoreApplication object; false when there is
        // no such object.
        bool onMainThread = false;
    };

    // A snapshot in the order the calls were recorded; it does not grow with later calls.
    QList<Call> calls() const;
    // The same snapshot narrowed to one exact, case-sensitive operation name; an unknown name
    // gives an empty list and not an error.
    QList<Call> callsOf(const QString& operation) const;
    // Useful between two phases of a test, so that the second one's counts do not include the
    // first one's calls.
    void clear();
    // Turns the event loop until `count` calls of the operation have come.
    bool waitForCalls(const QString& operation, int count, int timeoutMs = 5000) const;

    // What the identity getter of that name answers; nothing unless set.
    void setIdentity(const QString& getter, const std::optional<QString>& value);

    void orvestaEvent(const QString& eventName, const std::shared_ptr<CommandContext>& commandContext) override;
    void postPluginInit(const QString& pluginName, bool success) override;
    void postPluginAvailable(const QString& pluginName) override;
    void postPluginComplete(const QString& pluginName, const QString& command, bool success) override;
    void postPluginAgentInfoChange(const QString& pluginName) override;
    void postResultsToOrvestaAsync(const std::shared_ptr<CommandContext>& context, int32_t type,
                                   const std::optional<QString>& results) override;
    // Each getter passes its own name as the key, and setIdentity() must be given exactly that
    // string, such as "getOrvestaAgentVersion". A misspelt name is stored without complaint and
    // the getter goes on answering nothing.
    std::optional<QString> getOrvestaAgentVersion() const override { return identity("getOrvestaAgentVersion"); }
    std::optional<QString> getOrvestaAgentChannel() const override { return identity("getOrvestaAgentChannel"); }
    std::optional<QString> getOrvestaJWT() const override { return identity("getOrvestaJWT"); }
    std::optional<QString> getOrvestaAccountId() const override { return identity("getOrvestaAccountId"); }
    std::optional<QString> getOrvestaMachineId() const override { return identity("getOrvestaMachineId"); }
    std::optional<QString> getOrvestaMachineName() const override { return identity("getOrvestaMachineName"); }
    std::optional<QString> getOrvestaGroupId() const override { return identity("getOrvestaGroupId"); }
    std::optional<QString> getOrvestaPolicyId() const override { return identity("getOrvestaPolicyId"); }
    std::optional<QString> getOrvestaPolicyETag() const override { return identity("getOrvestaPolicyETag"); }
    // Recorded as seconds, message, allowPostpone, delayRule, jobID and scheduleID, in that order.
    void setSystemRestart(double seconds, const std::optional<QString>& message, bool allowPostpone,
                          const std::optional<QString>& delayRule, const std::optional<QString>& jobID,
                          const std::optional<QString>& scheduleID) override;
    // Recorded like the overload above with the reason added at the end.
    void setSystemRestart(double seconds, const std::optional<QString>& message, bool allowPostpone,
                          const std::optional<QString>& delayRule, const std::optional<QString>& jobID,
                          const std::optional<QString>& scheduleID, qint64 reason) override;
    void setSystemNeedsScanReboot(bool needsReboot) override;
    void showUserAgentPopupMessage(const std::optional<QString>& title, int32_t type,
                                   const std::optional<QString>& message) override;
    void showUserAgentActiveState(bool active) override;
    void showUserAgentScanning(bool scanning) override;
    void showUserAgentScanning(bool scanning, const std::optional<QString>& error) override;
    void showUserAgentScanningState(int32_t state, bool show, const std::optional<QString>& username,
                                    const std::optional<QString>& itemScanningName, qint64 itemScannedCount,
                                    qint64 threatsDetectedCount) override;
    void showUserAgentScanProgress(double progress, const std::optional<QString>& threatName) override;
    void showUserAgentScanThreatDetected(const std::optional<QString>& threatName) override;
    void setUserAgentIconState(bool show) override;
    // Keeps the pointer it was given, so a test can compare it with the one it handed in.
    void showUserAgentNotifyPromptRestart(const std::shared_ptr<RestartOptions>& options) override;
    void showUserAgentNotifyRemindUserRestart() override;
    void notifyScanComplete(int32_t scanType, bool success, int32_t threatsDetected) override;
    void notifyRealtimeProtectionThreatDetected(const std::optional<QString>& threatName,
                                                const std::optional<QString>& path, int32_t type,
                                                const std::optional<QString>& kind,
                                                const std::optional<QString>& detectionID,
                                                const std::optional<QString>& cleanAction) override;
    void notifyRealtimeProtectionChanged(bool enabled) override;
    void notifyAppBlockProtectionChanged(bool enabled) override;

private:
    // Takes the lock itself, so it must not be called with mutex_ held. A new operation of the
    // interface should come through here with its own name, and with absent texts turned into
    // invalid values as the others do.
    void record(const QString& operation, const QVariantList& arguments,
                const std::shared_ptr<CommandContext>& context = nullptr,
                const std::shared_ptr<RestartOptions>& restartOptions = nullptr);
    // Looks the name up under the lock and gives nullopt for one that was not set.
    std::optional<QString> identity(const char* getter) const;

    // Guards calls_ and identities_. It is mutable because the const readers and getters lock it
    // too.
    mutable std::mutex mutex_;
    // In order of taking the lock, which for calls from several threads at once is the order in
    // which they got through.
    QList<Call> calls_;
    // Keyed by getter name; a stored nullopt and a missing key read the same.
    QMap<QString, std::optional<QString>> identities_;
};

}  // namespace TestSupport
