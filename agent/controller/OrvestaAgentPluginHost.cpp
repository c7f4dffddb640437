// The plugin host: the interface plugins and other threads call, the plugin manager's notices and
// the plugins' own notices, and the identity getters.
//
// Plugins call the interface on threads of their own, so the interface they are given is a small
// object in front of the controller: it runs a call at once on the main thread and otherwise hands
// it to the main thread through the controller's event queue, which keeps each thread's calls in
// the order it made them. The plugin notices always go through that queue: a plugin may report
// completion from inside the command's dispatch (or from a worker faster than the dispatch), and
// the completion must find the command the dispatch records. Texts are copied before they are
// kept, since a text a plugin made from a literal points into the plugin's code, which goes when
// the plugin unloads.
#include <QMetaObject>
#include <QThread>
#include <utility>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/Command.h"
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "foundation/SystemLogger.h"
#include "foundation/Utility.h"
#include "inventory/MachineInfo.h"
#include "plugins/PluginModule.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const QString kQuarantineListCommand = QStringLiteral("command.threat.quarantine.list");

QString copied(const QString& text) { return PluginModule::hostCopy(text); }
std::optional<QString> copied(const std::optional<QString>& text) { return PluginModule::hostCopy(text); }

}  // namespace

// ---- The interface handed to plugins and other threads ---------------------------------------------

class OrvestaAgent::PluginHost : public OrvestaAgentInterface {
public:
    explicit PluginHost(OrvestaAgent& agent) : agent_(agent) {}

    void orvestaEvent(const QString& eventName, const std::shared_ptr<CommandContext>& commandContext) override {
        if (onMainThread()) {
            eventOnMainThread(agent_, eventName, commandContext);
            return;
        }
        if (Wendrake* client = agent_.eventClient_.load(std::memory_order_acquire)) {
            logger().info(QStringLiteral("Kelvora: Orvesta event: %1"), eventName);
            client->orvestaEvent(copied(eventName), commandContext);
            return;
        }
        OrvestaAgent& agent = agent_;
        queue([&agent, name = copied(eventName), commandContext] { eventOnMainThread(agent, name, commandContext); });
    }
    void postPluginInit(const QString& pluginName, bool success) override {
        queue([&agent = agent_, name = copied(pluginName), success] { agent.postPluginInit(name, success); });
    }
    void postPluginAvailable(const QString& pluginName) override {
        queue([&agent = agent_, name = copied(pluginName)] { agent.postPluginAvailable(name); });
    }
    void postPluginComplete(const QString& pluginName, const QString& command, bool success) override {
        queue([&agent = agent_, name = copied(pluginName), command = copied(command), success] {
            agent.postPluginComplete(name, command, success);
        });
    }
    void postPluginAgentInfoChange(const QString& pluginName) override {
        queue([&agent = agent_, name = copied(pluginName)] { agent.postPluginAgentInfoChange(name); });
    }
    void postResultsToOrvestaAsync(const std::shared_ptr<CommandContext>& context, int32_t type,
                                   const std::optional<QString>& results) override {
        agent_.postResultsToOrvestaAsync(context, type, copied(results));
    }

    std::optional<QString> getOrvestaAgentVersion() const override { return agent_.getOrvestaAgentVersion(); }
    std::optional<QString> getOrvestaAgentChannel() const override { return agent_.getOrvestaAgentChannel(); }
    std::optional<QString> getOrvestaJWT() const override { return agent_.getOrvestaJWT(); }
    std::optional<QString> getOrvestaAccountId() const override { return agent_.getOrvestaAccountId(); }
    std::optional<QString> getOrvestaMachineId() const override { return agent_.getOrvestaMachineId(); }
    std::optional<QString> getOrvestaMachineName() const override { return agent_.getOrvestaMachineName(); }
    std::optional<QString> getOrvestaGroupId() const override { return agent_.getOrvestaGroupId(); }
    std::optional<QString> getOrvestaPolicyId() const override { return agent_.getOrvestaPolicyId(); }
    std::optional<QString> getOrvestaPolicyETag() const override { return agent_.getOrvestaPolicyETag(); }

    void setSystemRestart(double seconds, const std::optional<QString>& message, bool allowPostpone,
                          const std::optional<QString>& delayRule, const std::optional<QString>& jobID,
                          const std::optional<QString>& scheduleID) override {
        onMainThread([&agent = agent_, seconds, message = copied(message), allowPostpone, delayRule = copied(delayRule),
                      jobID = copied(jobID), scheduleID = copied(scheduleID)] {
            agent.setSystemRestart(seconds, message, allowPostpone, delayRule, jobID, scheduleID);
        });
    }
    void setSystemRestart(double seconds, const std::optional<QString>& message, bool allowPostpone,
                          const std::optional<QString>& delayRule, const std::optional<QString>& jobID,
                          const std::optional<QString>& scheduleID, qint64 reason) override {
        onMainThread([&agent = agent_, seconds, message = copied(message), allowPostpone, delayRule = copied(delayRule),
                      jobID = copied(jobID), scheduleID = copied(scheduleID), reason] {
            agent.setSystemRestart(seconds, message, allowPostpone, delayRule, jobID, scheduleID, reason);
        });
    }
    void setSystemNeedsScanReboot(bool needsReboot) override {
        onMainThread([&agent = agent_, needsReboot] { agent.setSystemNeedsScanReboot(needsReboot); });
    }

    void showUserAgentPopupMessage(const std::optional<QString>& title, int32_t type,
                                   const std::optional<QString>& message) override {
        onMainThread([&agent = agent_, title = copied(title), type, message = copied(message)] {
            agent.showUserAgentPopupMessage(title, type, message);
        });
    }
    void showUserAgentActiveState(bool active) override {
        onMainThread([&agent = agent_, active] { agent.showUserAgentActiveState(active); });
    }
    void showUserAgentScanning(bool scanning) override {
        onMainThread([&agent = agent_, scanning] { agent.showUserAgentScanning(scanning); });
    }
    void showUserAgentScanning(bool scanning, const std::optional<QString>& error) override {
        onMainThread([&agent = agent_, scanning, error = copied(error)] { agent.showUserAgentScanning(scanning, error); });
    }
    void showUserAgentScanningState(int32_t state, bool show, const std::optional<QString>& username,
                                    const std::optional<QString>& itemScanningName, qint64 itemScannedCount,
                                    qint64 threatsDetectedCount) override {
        onMainThread([&agent = agent_, state, show, username = copied(username), item = copied(itemScanningName),
                      itemScannedCount, threatsDetectedCount] {
            agent.showUserAgentScanningState(state, show, username, item, itemScannedCount, threatsDetectedCount);
        });
    }
    void showUserAgentScanProgress(double progress, const std::optional<QString>& threatName) override {
        onMainThread([&agent = agent_, progress, threatName = copied(threatName)] {
            agent.showUserAgentScanProgress(progress, threatName);
        });
    }
    void showUserAgentScanThreatDetected(const std::optional<QString>& threatName) override {
        onMainThread([&agent = agent_, threatName = copied(threatName)] { agent.showUserAgentScanThreatDetected(threatName); });
    }
    void setUserAgentIconState(bool show) override {
        onMainThread([&agent = agent_, show] { agent.setUserAgentIconState(show); });
    }
    void showUserAgentNotifyPromptRestart(const std::shared_ptr<RestartOptions>& options) override {
        onMainThread([&agent = agent_, options] { agent.showUserAgentNotifyPromptRestart(options); });
    }
    void showUserAgentNotifyRemindUserRestart() override {
        onMainThread([&agent = agent_] { agent.showUserAgentNotifyRemindUserRestart(); });
    }
    void notifyScanComplete(int32_t scanType, bool success, int32_t threatsDetected) override {
        onMainThread([&agent = agent_, scanType, success, threatsDetected] {
            agent.notifyScanComplete(scanType, success, threatsDetected);
        });
    }
    void notifyRealtimeProtectionThreatDetected(const std::optional<QString>& threatName,
                                                const std::optional<QString>& path, int32_t type,
                                                const std::optional<QString>& kind,
                                                const std::optional<QString>& detectionID,
                                                const std::optional<QString>& cleanAction) override {
        onMainThread([&agent = agent_, threatName = copied(threatName), path = copied(path), type, kind = copied(kind),
                      detectionID = copied(detectionID), cleanAction = copied(cleanAction)] {
            agent.notifyRealtimeProtectionThreatDetected(threatName, path, type, kind, detectionID, cleanAction);
        });
    }
    void notifyRealtimeProtectionChanged(bool enabled) override {
        onMainThread([&agent = agent_, enabled] { agent.notifyRealtimeProtectionChanged(enabled); });
    }
    void notifyAppBlockProtectionChanged(bool enabled) override {
        onMainThread([&agent = agent_, enabled] { agent.notifyAppBlockProtectionChanged(enabled); });
    }

private:
    bool onMainThread() const { return QThread::currentThread() == agent_.thread(); }

    // On the main thread's event queue, guarded; dropped when the controller is gone.
    void queue(std::function<void()> call) {
        QMetaObject::invokeMethod(&agent_, agent_.guarded(std::move(call)), Qt::QueuedConnection);
    }
    // At once on the main thread, queued from any other.
    void onMainThread(std::function<void()> call) {
        if (onMainThread())
            call();
        else
            queue(std::move(call));
    }

    // The event is formatted and queued by the push-channel client, which is made when there is
    // none; from then on other threads use that client themselves.
    static void eventOnMainThread(OrvestaAgent& agent, const QString& eventName,
                                  const std::shared_ptr<CommandContext>& commandContext) {
        agent.orvestaEvent(eventName, commandContext);
        agent.eventClient_.store(agent.wendrake(), std::memory_order_release);
    }

    OrvestaAgent& agent_;
};

std::shared_ptr<OrvestaAgent::PluginHost> OrvestaAgent::makePluginHost() { return std::make_shared<PluginHost>(*this); }

OrvestaAgentInterface* OrvestaAgent::orvestaAgentInterface() { return pluginHost_.get(); }

KVEngineInterface* OrvestaAgent::kvEngineInterface() { return &fetchService_; }

// ---- The plugin manager's notices ---------------------------------------------------------------------

int32_t OrvestaAgent::execStartupCommand(const QString& command) {
    return services_.pluginManager->execCommand(command, nullptr, QString(""));
}

void OrvestaAgent::addStartupCommand(const QString& command) {
    commandQueue_.addCommand(command, nullptr, QString(""), CommandStateProcessing);
}

void OrvestaAgent::pluginDidLoad(const QString& pluginName) {
    runGuarded([&] {
        logger().info(QStringLiteral("Kelvora: Plugin was loaded: %1"), pluginName);
        PluginManagerService& plugins = *services_.pluginManager;
        for (const QString& command : {kQuarantineListCommand, kAssetRefreshCommand}) {
            if (stopping_) break;
            if (plugins.pluginNameForCommand(command) != pluginName) continue;
            if (command == kAssetRefreshCommand) {
                if (settings_.firstAssetScan()) continue;
                logger().info(QStringLiteral("Kelvora: Running asset scan at first install startup."));
            }
            logger().info(QStringLiteral("Kelvora: Executing startup command: %1"), command);
            const int32_t answer = execStartupCommand(command);
            if (answer == PluginManagerService::PluginExecStarted)
                addStartupCommand(command);
            else if (answer == PluginManagerService::PluginExecBusy)
                handleBusyPluginCommand(command, nullptr, QString(""));
        }
        if (!plugins.isUpdatingPlugin()) checkUpdateAgentInfo();

        UserAgentLinkService& userAgent = *services_.userAgentLink;
        userAgent.setProtectionName(plugins.pluginFriendlyNameForType(PluginTypeProtection));
        userAgent.setRtpEnabled(plugins.isRTPEnabled());
        userAgent.saveSettings();
        logger().info(QStringLiteral("Kelvora: Protection name = %1"), userAgent.protectionName());
        setUserAgentIconState(userAgent.showMenuIcon());
        checkRunNextQueuedCommandForPluginName(pluginName);
    });
}

void OrvestaAgent::pluginDidUnload(const QString& pluginName) {
    logger().info(QStringLiteral("Kelvora: Plugin was unloaded: %1"), pluginName);
}

void OrvestaAgent::pluginDidUpdate(const QString& pluginName) {
    runGuarded([&] {
        if (services_.pluginManager->pluginNameForCommand(kAssetRefreshCommand) != pluginName) return;
        if (refusedWhileStopping(kAssetRefreshCommand)) return;
        logger().info(QStringLiteral("Kelvora: The %1 plugin was updated - running an asset scan."), pluginName);
        // Only a refresh that runs is recorded; a busy plugin's is dropped.
        if (execStartupCommand(kAssetRefreshCommand) == PluginManagerService::PluginExecStarted)
            addStartupCommand(kAssetRefreshCommand);
    });
}

void OrvestaAgent::pluginLoadError(const QString& pluginName) {
    logger().error(QStringLiteral("Kelvora: Plugin could not be loaded: %1"), pluginName);
}

// ---- The plugins' notices (on the main thread) -------------------------------------------------------

void OrvestaAgent::postPluginInit(const QString& pluginName, bool success) {
    logger().info(QStringLiteral("Kelvora: Plugin initialized: %1 (success = %2)"), pluginName,
                  success ? QStringLiteral("Yes") : QStringLiteral("No"));
    checkUpdateAgentInfo();
    checkRunNextQueuedCommandForPluginName(pluginName);
}

void OrvestaAgent::postPluginAvailable(const QString& pluginName) {
    logger().info(QStringLiteral("Kelvora: Plugin available: %1"), pluginName);
    checkRunNextQueuedCommandForPluginName(pluginName);
}

void OrvestaAgent::postPluginComplete(const QString& pluginName, const QString& command, bool success) {
    logger().info(QStringLiteral("Kelvora: Plugin processing complete: %1 for command: %2"), pluginName, command);
    if (command == kAssetRefreshCommand && success && !settings_.firstAssetScan()) {
        settings_.setFirstAssetScan(true);
        settings_.save();
    }
    if (const std::shared_ptr<Command> queued = commandQueue_.nextCommandForName(command, CommandStateProcessing)) {
        logger().info(QStringLiteral("Kelvora: Removing command from queue: %1"), queued->command());
        removeQueuedCommand(queued);
    } else {
        logger().error(QStringLiteral("Kelvora: Could not remove completed command from the queue.  Command: %1"), command);
    }
    checkRunNextQueuedCommandForPluginName(pluginName);
}

void OrvestaAgent::postPluginAgentInfoChange(const QString& pluginName) {
    logger().info(QStringLiteral("Kelvora: Plugin agent info change: %1"), pluginName);
    if (const std::shared_ptr<PluginModule> module = services_.pluginManager->pluginModuleForName(pluginName)) {
        // The plugin's own code answers: guarded like every call into a plugin.
        try {
            logger().info(QStringLiteral("Kelvora: Plugin dictionary: %1"), module->dictionary());
        } catch (const std::exception& exception) {
            logger().exception(QStringLiteral("Kelvora: postPluginAgentInfoChange: %1"), exception.what());
        } catch (...) {
            logger().exception(QStringLiteral("Kelvora: postPluginAgentInfoChange: %1"), "unknown exception");
        }
    }
    if (!pendingUpdateAgentInfo_) checkUpdateAgentInfo();
}

// ---- Identity: any thread ------------------------------------------------------------------------------

std::optional<QString> OrvestaAgent::getOrvestaAgentVersion() const { return Utility::getAppVersion(); }

std::optional<QString> OrvestaAgent::getOrvestaAgentChannel() const { return settings_.channel(); }

std::optional<QString> OrvestaAgent::getOrvestaJWT() const { return settings_.authToken(); }

std::optional<QString> OrvestaAgent::getOrvestaAccountId() const { return settings_.orvesta_account_id(); }

std::optional<QString> OrvestaAgent::getOrvestaMachineId() const { return settings_.orvestaMachineID(); }

std::optional<QString> OrvestaAgent::getOrvestaMachineName() const { return MachineInfo::getMachineName(); }

std::optional<QString> OrvestaAgent::getOrvestaGroupId() const { return settings_.orvesta_group_id(); }

std::optional<QString> OrvestaAgent::getOrvestaPolicyId() const { return settings_.orvesta_policy_id(); }

std::optional<QString> OrvestaAgent::getOrvestaPolicyETag() const { return services_.policy->policyETAG(); }
