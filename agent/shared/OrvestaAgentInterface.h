// The host's services for plugins and for the in-process parts that report through the agent
// controller (the push-channel client, the diagnostics command, the restart controller): events,
// results, plugin notices, identity getters, restart requests and notices for the user agent. The
// controller implements it; plugins get it from the plugin manager.
//
// Every operation may be called on any thread, in any number at once; an implementation hands
// what touches its main-thread state to the main thread, in the caller's order.
//
// Names (event, plugin and command names) are texts; the other texts may be absent
// (std::nullopt), which differs from "". The identity getters read the current value at each call
// and give nothing when it is unset. Contexts are shared records and may be null.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

class CommandContext;
class RestartOptions;

class OrvestaAgentInterface {
public:
    virtual ~OrvestaAgentInterface() = default;

    // ---- Events, results and plugin notices --------------------------------------------------
    // Stamps, formats and queues one event for the console (through the push-channel client).
    virtual void orvestaEvent(const QString& eventName, const std::shared_ptr<CommandContext>& commandContext) = 0;
    virtual void postPluginInit(const QString& pluginName, bool success) = 0;
    virtual void postPluginAvailable(const QString& pluginName) = 0;
    virtual void postPluginComplete(const QString& pluginName, const QString& command, bool success) = 0;
    virtual void postPluginAgentInfoChange(const QString& pluginName) = 0;
    // Queues a result post of the type (see Results) with the context's job, schedule, etag,
    // duration and start.
    virtual void postResultsToOrvestaAsync(const std::shared_ptr<CommandContext>& context, int32_t type,
                                           const std::optional<QString>& results) = 0;

    // ---- Identity ------------------------------------------------------------------------------
    virtual std::optional<QString> getOrvestaAgentVersion() const = 0;
    virtual std::optional<QString> getOrvestaAgentChannel() const = 0;
    // The console auth token, for the calling plugin only; never logged.
    virtual std::optional<QString> getOrvestaJWT() const = 0;
    virtual std::optional<QString> getOrvestaAccountId() const = 0;
    // The console's id for this machine (not the machine ID); nothing before the first registration.
    virtual std::optional<QString> getOrvestaMachineId() const = 0;
    virtual std::optional<QString> getOrvestaMachineName() const = 0;
    virtual std::optional<QString> getOrvestaGroupId() const = 0;
    virtual std::optional<QString> getOrvestaPolicyId() const = 0;
    virtual std::optional<QString> getOrvestaPolicyETag() const = 0;

    // ---- Restart requests ----------------------------------------------------------------------
    // A system restart in `seconds`, with reason 1.
    virtual void setSystemRestart(double seconds, const std::optional<QString>& message, bool allowPostpone,
                                  const std::optional<QString>& delayRule, const std::optional<QString>& jobID,
                                  const std::optional<QString>& scheduleID) = 0;
    virtual void setSystemRestart(double seconds, const std::optional<QString>& message, bool allowPostpone,
                                  const std::optional<QString>& delayRule, const std::optional<QString>& jobID,
                                  const std::optional<QString>& scheduleID, qint64 reason) = 0;
    virtual void setSystemNeedsScanReboot(bool needsReboot) = 0;

    // ---- Notices for the user agent ------------------------------------------------------------
    virtual void showUserAgentPopupMessage(const std::optional<QString>& title, int32_t type,
                                           const std::optional<QString>& message) = 0;
    virtual void showUserAgentActiveState(bool active) = 0;
    virtual void showUserAgentScanning(bool scanning) = 0;
    virtual void showUserAgentScanning(bool scanning, const std::optional<QString>& error) = 0;
    virtual void showUserAgentScanningState(int32_t state, bool show, const std::optional<QString>& username,
                                            const std::optional<QString>& itemScanningName, qint64 itemScannedCount,
                                            qint64 threatsDetectedCount) = 0;
    virtual void showUserAgentScanProgress(double progress, const std::optional<QString>& threatName) = 0;
    virtual void showUserAgentScanThreatDetected(const std::optional<QString>& threatName) = 0;
    virtual void setUserAgentIconState(bool show) = 0;
    virtual void showUserAgentNotifyPromptRestart(const std::shared_ptr<RestartOptions>& options) = 0;
    virtual void showUserAgentNotifyRemindUserRestart() = 0;
    virtual void notifyScanComplete(int32_t scanType, bool success, int32_t threatsDetected) = 0;
    virtual void notifyRealtimeProtectionThreatDetected(const std::optional<QString>& threatName,
                                                        const std::optional<QString>& path, int32_t type,
                                                        const std::optional<QString>& kind,
                                                        const std::optional<QString>& detectionID,
                                                        const std::optional<QString>& cleanAction) = 0;
    virtual void notifyRealtimeProtectionChanged(bool enabled) = 0;
    virtual void notifyAppBlockProtectionChanged(bool enabled) = 0;
};
