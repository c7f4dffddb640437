#include "agent/AgentServices.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QRandomGenerator>
#include <mutex>

#include "agent/DiagnosticCmd.h"
#include "agent/PluginManagerScheduleHandoff.h"
#include "agent/RestartController.h"
#include "policy/AgentScheduler.h"
#include "policy/Exclusions.h"
#include "policy/PolicyFile.h"
#include "useragent/UserAgent.h"
#include "useragent/UserAgentSettings.h"
#include "cloud/IPAddressMonitor.h"
#include "foundation/FolderPaths.h"
#include "foundation/ProcessExit.h"
#include "platform/LinuxSystemEvents.h"

QString PackageUpdaterService::packageTypeName(int32_t packageType) {
    switch (packageType) {
    case PackageTypeAgentDaemon: return QStringLiteral("Agent daemon");
    case PackageTypeUserAgent: return QStringLiteral("User Agent");
    case PackageTypePlugin: return QStringLiteral("Plugin");
    default: return QString();
    }
}

namespace {

// Runs the call on the main thread on a later turn of its event loop.
void onLaterTurn(std::function<void()> call) {
    // Without an application object there is no main loop to post to, so the call is dropped
    // without being run.
    QCoreApplication* app = QCoreApplication::instance();
    // The application object serves as the context, which selects its thread. The queued
    // connection matters even when the caller is already on that thread: a direct call would run
    // inside the caller's stack, before the caller has returned.
    if (app) QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

// The process's policy store, scheduler and exclusion list.
class SystemPolicyStore : public PolicyStoreService {
public:
    // The store is looked up on each call and nothing is cached here, so a change made through one
    // adapter object is seen through any other.
    std::optional<QString> policyJSON() const override { return store().policyJSON(); }
    std::optional<QString> policyETAG() const override { return store().policyETAG(); }
    bool showTrayIcon() const override { return store().showTrayIcon(); }
    bool allowRunThreatScan() const override { return store().allowRunThreatScan(); }
    double updateInterval() const override { return store().updateInterval(); }
    double defaultUpdateInterval() const override { return store().defaultUpdateInterval(); }
    bool parsePolicyJSONDictionary(const QVariantMap& answer) override { return store().parsePolicyJSONDictionary(answer); }
    void setPolicyJSONDictionary(const QVariantMap& policy) override { store().setPolicyJSONDictionary(policy); }
    void save() override { store().save(); }
    void reset() override { store().reset(); }

private:
    static PolicyFile& store() { return PolicyFile::instance(); }
};

// Forwards to the process's scheduler. Every method reaches it through the private scheduler()
// accessor, so the plugin hand-off is in place before the forwarded call runs; a new method should
// take the same route.
class SystemScheduler : public SchedulerService {
public:
    // The hand-off is given to the process's scheduler at its first use here.
    explicit SystemScheduler(std::shared_ptr<PluginScheduleHandoff> pluginHandoff) : pluginHandoff_(std::move(pluginHandoff)) {}

    void setDelegate(AgentSchedulerDelegate* delegate) override { scheduler().setDelegate(delegate); }
    bool start() override { return scheduler().start(); }
    void stop() override { scheduler().stop(); }
    bool parseScheduleData(const QVariant& answer) override { return scheduler().parseScheduleData(answer); }
    bool hasScheduleETag(const QString& etag) const override { return scheduler().hasScheduleETag(etag); }
    qint64 scheduledTaskCount() const override { return scheduler().scheduledTaskCount(); }
    QString scheduleHash() const override { return scheduler().scheduleHash(); }
    void checkMissedTasks(const std::optional<QDateTime>& start, const std::optional<QDateTime>& end) override {
        scheduler().checkMissedTasks(start, end);
    }
    bool isScheduled(const QString& idOrName) const override { return scheduler().isScheduled(idOrName); }
    void reset() override { scheduler().reset(); }
    // Reduces each scheduled task to its id and etag, in the scheduler's own order. The list is
    // built afresh on each call.
    QList<AgentInfoSources::ScheduleEntry> scheduleEntries() const override {
        QList<AgentInfoSources::ScheduleEntry> entries;
        for (const std::shared_ptr<ScheduledTask>& task : scheduler().scheduledTasks())
            entries.append({task->taskID(), task->etag()});
        return entries;
    }

private:
    // Const because the const queries use it too, and any of them may be the first use.
    AgentScheduler& scheduler() const {
        AgentScheduler& scheduler = AgentScheduler::instance();
        // Concurrent first callers wait here until the hand-off has been set, so none of them gets
        // a scheduler without it. If the setter throws, the flag stays unset and the next call
        // tries again.
        std::call_once(handoffGiven_, [&] { scheduler.setPluginScheduleHandoff(pluginHandoff_); });
        return scheduler;
    }

    const std::shared_ptr<PluginScheduleHandoff> pluginHandoff_;
    // Belongs to this object, not to the process: a second SystemScheduler would set its own
    // hand-off on the same shared scheduler at its first use. Mutable so that const methods can
    // pass it to call_once.
    mutable std::once_flag handoffGiven_;
};

class SystemExclusions : public ExclusionsService {
public:
    bool parseExclusionData(const QVariant& answer) override { return Exclusions::instance().parseExclusionData(answer); }
    void reset() override { Exclusions::instance().reset(); }
};

// An updater that finds nothing newer: each check completes on a later turn of the main loop.
template <typename Base>
class StandInUpdater : public Base {
public:
    StandInUpdater(int32_t type, QString name) : type_(type), name_(std::move(name)) {}

    int32_t packageType() const override { return type_; }
    QString packageTypeName() const override { return name_; }
    // Stores the fallback target for reports that name no delegate of their own. The pointer is
    // not owned, and null clears it.
    void setDelegate(PackageUpdaterDelegate* delegate) override {
        // The delegate may be set on one thread while a check reads it on another.
        std::lock_guard lock(mutex_);
        delegate_ = delegate;
    }
    // The version arguments and the flag have no influence on the answer. True is returned at
    // once, and the outcome comes later through the delegate.
    bool checkForUpdate(const std::optional<QString>&, const std::optional<QString>&, bool,
                        PackageUpdaterDelegate* delegate) override {
        reportNothingNewer(delegate);
        return true;
    }
    // No check here reports a newer package, so there is nothing to install.
    bool installUpdate() override { return false; }

    // A delegate passed in takes precedence over the stored one. For example, checkForUpdate with
    // a delegate reports to that one, while the plugin manager's call without an argument reports
    // to whatever setDelegate stored last.
    void reportNothingNewer(PackageUpdaterDelegate* delegate = nullptr) {
        PackageUpdaterDelegate* target = delegate;
        if (!target) {
            // The lock covers only the copy of the pointer, so it is not held while the report is
            // queued or delivered.
            std::lock_guard lock(mutex_);
            target = delegate_;
        }
        if (!target) return;
        // The target is chosen now, not at delivery: a later setDelegate does not redirect a
        // report already queued. Both pointers are captured raw, so the updater and the delegate
        // must still exist when the main loop runs the call. The last argument, false, says that
        // nothing newer was found.
        onLaterTurn([this, target] { target->packageUpdateCheckComplete(this, type_, false); });
    }

private:
    const int32_t type_;
    const QString name_;
    std::mutex mutex_;
    PackageUpdaterDelegate* delegate_ = nullptr;
};

class StandInAgentUpdater : public StandInUpdater<AgentUpdaterService> {
public:
    StandInAgentUpdater() : StandInUpdater(PackageTypeAgentDaemon, QStringLiteral("Kelvora Daemon")) {}
    void checkRenameAgentFilePathsAndUpdate() override {}
};

class StandInUserAgentUpdater : public StandInUpdater<UserAgentUpdaterService> {
public:
    StandInUserAgentUpdater() : StandInUpdater(PackageTypeUserAgent, QStringLiteral("User Agent")) {}
    // Composes the path from the agent's system folder on each call; whether anything exists there
    // is not checked.
    QString userAgentFilePath() const override {
        return FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + QStringLiteral("/UserAgent.app");
    }
    void restartUserAgent() override {}
};

using StandInPluginUpdater = StandInUpdater<PackageUpdaterService>;

// No plugins: the plugin check of a pass ends at once, through the plugin updater.
class StandInPluginManager : public PluginManagerService {
public:
    // Shares ownership of the updater, which must not be null because checkForUpdatedPlugins uses
    // it without a test.
    explicit StandInPluginManager(std::shared_ptr<StandInPluginUpdater> updater) : updater_(std::move(updater)) {}

    void setOrvestaAgentInterface(OrvestaAgentInterface*) override {}
    void setKvEngineInterface(KVEngineInterface*) override {}
    // The manager keeps no delegate: the end of a plugin check is reported to the delegate of the
    // updater instead.
    void setDelegate(PluginManagerDelegate*) override {}
    void load(bool, bool) override {}
    void unload() override {}
    void uninstallPlugins() override {}
    void removeAllPlugins(bool) override {}
    void setUninstalling(int32_t) override {}
    bool canExecCommand(const QString&) const override { return false; }
    // Consistent with canExecCommand, which accepts no command: a caller that runs one anyway gets
    // a failure code, and the context is left untouched.
    int32_t execCommand(const QString&, const std::shared_ptr<CommandContext>&, const std::optional<QString>&) override {
        return PluginExecFailed;
    }
    std::optional<QString> pluginNameForCommand(const QString&) const override { return std::nullopt; }
    std::shared_ptr<PluginModule> pluginModuleForName(const QString&) const override { return nullptr; }
    std::shared_ptr<PluginModule> pluginModuleForCommand(const QString&) const override { return nullptr; }
    void showRegisteredPluginCommands() const override {}
    QString pluginVersions() const override { return QString(); }
    QVariantList pluginDictionaries() const override { return {}; }
    QString pluginFriendlyNameForType(int32_t) const override { return QString(); }
    bool isRTPEnabled() const override { return false; }
    void setPluginLogLevel(qint64) override {}
    void updateTelemetryData() override {}
    // Passes no delegate, so the report goes to the one set on the shared plugin updater. With
    // none set there, no report is sent.
    void checkForUpdatedPlugins(bool) override { updater_->reportNothingNewer(); }
    bool isUpdatingPlugin() const override { return false; }
    bool isTaskExecuting(const ScheduledTaskIdentity&) const override { return false; }

private:
    const std::shared_ptr<StandInPluginUpdater> updater_;
};

class StandInUninstaller : public UninstallerService {
public:
    void uninstallAgent(bool) override {}
};

// The user agent's settings and message channel of the process; the local socket server is not
// started.
class SystemUserAgentLink : public UserAgentLinkService {
public:
    // The settings can hold no name at all, but this interface returns a plain string, so a
    // missing name and an empty one look the same to the caller. The protection name is treated
    // likewise.
    QString usernameStartedThreatScan() const override { return settings().usernameStartedThreatScan().value_or(QString()); }
    void setUsernameStartedThreatScan(const QString& name) override { settings().setUsernameStartedThreatScan(name); }
    bool showMenuIcon() const override { return settings().showMenuIcon(); }
    void setShowMenuIcon(bool show) override { settings().setShowMenuIcon(show); }
    bool allowRunThreatScan() const override { return settings().allowRunThreatScan(); }
    void setAllowRunThreatScan(bool allow) override { settings().setAllowRunThreatScan(allow); }
    QString protectionName() const override { return settings().protectionName().value_or(QString()); }
    void setProtectionName(const QString& name) override { settings().setProtectionName(name); }
    bool rtpEnabled() const override { return settings().rtpEnabled(); }
    void setRtpEnabled(bool enabled) override { settings().setRtpEnabled(enabled); }
    qint64 logLevel() const override { return settings().logLevel(); }
    void setLogLevel(qint64 level) override { settings().setLogLevel(level); }
    qint64 userAgentState() const override { return settings().userAgentState(); }
    void setUserAgentState(qint64 state) override { settings().setUserAgentState(state); }
    bool userAgentDebug() const override { return settings().userAgentDebug(); }
    void setUserAgentDebug(bool debug) override { settings().setUserAgentDebug(debug); }
    void saveSettings() override { settings().save(); }
    void setOrvestaAgentInstance(OrvestaAgent*) override {}
    void startServer() override {}
    void stopServer() override {}
    // Messages go to the user agent singleton, separate from the settings object that the other
    // methods use.
    void postMessageDictNotification(const QVariantMap& message) override {
        UserAgent::instance().postMessageDictNotification(message);
    }

private:
    static UserAgentSettings& settings() { return UserAgentSettings::instance(); }
};

// The process's restart controller.
class SystemRestartController : public RestartControllerService {
public:
    void setOrvestaAgentInterface(OrvestaAgentInterface* agent) override {
        RestartController::instance().setOrvestaAgentInterface(agent);
    }
    bool isScanRestartPending() const override { return RestartController::instance().isScanRestartPending(); }
    bool isSystemScanRestartPending() const override {
        return RestartController::instance().isSystemScanRestartPending();
    }
};

// One DiagnosticCmd per run, held by its own pending steps until its last report.
class SystemDiagnostics : public DiagnosticsService {
public:
    bool startDiagnostics(const std::optional<QString>& username, const std::shared_ptr<CommandContext>& context,
                          OrvestaAgentInterface* agent, DiagnosticCmdDelegate* delegate) override {
        // A new command for each call, so that the delegate and username of one run do not replace
        // those of another.
        const std::shared_ptr<DiagnosticCmd> command = DiagnosticCmd::create();
        command->setOrvestaAgentInterface(agent);
        command->setDelegate(delegate);
        command->setUsername(username);
        // Started last, once the agent interface, delegate and username are set, so that the run
        // has them from its first step.
        return command->exec(context);
    }
};

class SystemProcessExit : public ProcessExitService {
public:
    void exitProcess(int status) override { ProcessExit::exitProcess(status); }
};

class SystemRandomSource : public RandomSource {
public:
    // Draws a whole number with both ends included.
    qint64 uniform(qint64 low, qint64 high) override {
        // An empty or reversed range gives the low end and never reaches the generator: (5, 5) and
        // (5, 3) both return 5.
        if (high <= low) return low;
        // The upper bound of bounded() is exclusive, hence the added one: uniform(0, 59) asks for
        // 0 up to but not including 60, so 59 can occur. The largest qint64 is not a valid high,
        // because adding one would overflow.
        return QRandomGenerator::system()->bounded(low, high + 1);
    }
};

}  // namespace

AgentServices AgentServices::system() {
    AgentServices services;
    services.policy = std::make_shared<SystemPolicyStore>();
    services.exclusions = std::make_shared<SystemExclusions>();
    // Kept in a local because two places need the same object: the plugin manager reports through
    // it, and services.pluginUpdater is where a caller sets its delegate. Two separate updaters
    // would lose the manager's reports.
    auto pluginUpdater = std::make_shared<StandInPluginUpdater>(PackageTypePlugin, QStringLiteral("Plugin"));
    services.pluginManager = std::make_shared<StandInPluginManager>(pluginUpdater);
    // Must follow the plugin manager's creation, since the hand-off is constructed from that
    // pointer.
    services.scheduler = std::make_shared<SystemScheduler>(std::make_shared<PluginManagerScheduleHandoff>(services.pluginManager));
    services.agentUpdater = std::make_shared<StandInAgentUpdater>();
    services.userAgentUpdater = std::make_shared<StandInUserAgentUpdater>();
    services.pluginUpdater = pluginUpdater;
    services.uninstaller = std::make_shared<StandInUninstaller>();
    services.userAgentLink = std::make_shared<SystemUserAgentLink>();
    services.restartController = std::make_shared<SystemRestartController>();
    services.diagnostics = std::make_shared<SystemDiagnostics>();
    services.process = std::make_shared<SystemProcessExit>();
    services.random = std::make_shared<SystemRandomSource>();
    // The address of the singleton, which this structure does not own.
    services.addressMonitor = &IPAddressMonitor::instance();
    services.systemEvents = std::make_shared<LinuxSystemEvents>();
    return services;
}
