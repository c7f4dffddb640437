#include "agent/AgentServices.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QRandomGenerator>
#include <mutex>

#include "agent/RestartController.h"
#include "policy/AgentScheduler.h"
#include "policy/Exclusions.h"
#include "policy/PolicyFile.h"
#include "cloud/IPAddressMonitor.h"
#include "foundation/FolderPaths.h"
#include "foundation/ProcessExit.h"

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
    QCoreApplication* app = QCoreApplication::instance();
    if (app) QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

// The process's policy store, scheduler and exclusion list.
class SystemPolicyStore : public PolicyStoreService {
public:
    std::optional<QString> policyJSON() const override { return store().policyJSON(); }
    std::optional<QString> policyETAG() const override { return store().policyETAG(); }
    bool showTrayIcon() const override { return store().showTrayIcon(); }
    bool allowRunThreatScan() const override { return store().allowRunThreatScan(); }
    double updateInterval() const override { return store().updateInterval(); }
    double defaultUpdateInterval() const override { return store().defaultUpdateInterval(); }
    bool parsePolicyJSONDictionary(const QVariantMap& answer) override { return store().parsePolicyJSONDictionary(answer); }
    void setPolicyJSONDictionary(const QVariantMap& policy) override { store().setPolicyJSONDictionary(policy); }
    void save() override { store().save(); }

private:
    static PolicyFile& store() { return PolicyFile::instance(); }
};

class SystemScheduler : public SchedulerService {
public:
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

private:
    static AgentScheduler& scheduler() { return AgentScheduler::instance(); }
};

class SystemExclusions : public ExclusionsService {
public:
    bool parseExclusionData(const QVariant& answer) override { return Exclusions::instance().parseExclusionData(answer); }
};

// An updater that finds nothing newer: each check completes on a later turn of the main loop.
template <typename Base>
class StandInUpdater : public Base {
public:
    StandInUpdater(int32_t type, QString name) : type_(type), name_(std::move(name)) {}

    int32_t packageType() const override { return type_; }
    QString packageTypeName() const override { return name_; }
    void setDelegate(PackageUpdaterDelegate* delegate) override {
        std::lock_guard lock(mutex_);
        delegate_ = delegate;
    }
    bool checkForUpdate(const std::optional<QString>&, const std::optional<QString>&, bool,
                        PackageUpdaterDelegate* delegate) override {
        reportNothingNewer(delegate);
        return true;
    }
    bool installUpdate() override { return false; }

    void reportNothingNewer(PackageUpdaterDelegate* delegate = nullptr) {
        PackageUpdaterDelegate* target = delegate;
        if (!target) {
            std::lock_guard lock(mutex_);
            target = delegate_;
        }
        if (!target) return;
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
    QString userAgentFilePath() const override {
        return FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + QStringLiteral("/UserAgent.app");
    }
    void restartUserAgent() override {}
};

using StandInPluginUpdater = StandInUpdater<PackageUpdaterService>;

// No plugins: the plugin check of a pass ends at once, through the plugin updater.
class StandInPluginManager : public PluginManagerService {
public:
    explicit StandInPluginManager(std::shared_ptr<StandInPluginUpdater> updater) : updater_(std::move(updater)) {}

    void setOrvestaAgentInterface(OrvestaAgentInterface*) override {}
    void setKvEngineInterface(KVEngineInterface*) override {}
    void setDelegate(PluginManagerDelegate*) override {}
    void load(bool, bool) override {}
    void unload() override {}
    void uninstallPlugins() override {}
    void removeAllPlugins(bool) override {}
    void setUninstalling(int32_t) override {}
    bool canExecCommand(const QString&) const override { return false; }
    int32_t execCommand(const QString&, const std::shared_ptr<CommandContext>&, const std::optional<QString>&) override {
        return PluginExecFailed;
    }
    std::optional<QString> pluginNameForCommand(const QString&) const override { return std::nullopt; }
    void showRegisteredPluginCommands() const override {}
    QString pluginVersions() const override { return QString(); }
    QString pluginFriendlyNameForType(int32_t) const override { return QString(); }
    bool isRTPEnabled() const override { return false; }
    void setPluginLogLevel(qint64) override {}
    void updateTelemetryData() override {}
    void checkForUpdatedPlugins(bool) override { updater_->reportNothingNewer(); }
    bool isUpdatingPlugin() const override { return false; }

private:
    const std::shared_ptr<StandInPluginUpdater> updater_;
};

class StandInUninstaller : public UninstallerService {
public:
    void uninstallAgent(bool) override {}
};

// The user agent's settings in memory; no socket server, no messages.
class StandInUserAgentLink : public UserAgentLinkService {
public:
    QString usernameStartedThreatScan() const override { return get(&Values::username); }
    void setUsernameStartedThreatScan(const QString& name) override { set(&Values::username, name); }
    bool showMenuIcon() const override { return get(&Values::showMenuIcon); }
    void setShowMenuIcon(bool show) override { set(&Values::showMenuIcon, show); }
    bool allowRunThreatScan() const override { return get(&Values::allowRunThreatScan); }
    void setAllowRunThreatScan(bool allow) override { set(&Values::allowRunThreatScan, allow); }
    QString protectionName() const override { return get(&Values::protectionName); }
    void setProtectionName(const QString& name) override { set(&Values::protectionName, name); }
    bool rtpEnabled() const override { return get(&Values::rtpEnabled); }
    void setRtpEnabled(bool enabled) override { set(&Values::rtpEnabled, enabled); }
    qint64 logLevel() const override { return get(&Values::logLevel); }
    void setLogLevel(qint64 level) override { set(&Values::logLevel, level); }
    qint64 userAgentState() const override { return get(&Values::userAgentState); }
    void setUserAgentState(qint64 state) override { set(&Values::userAgentState, state); }
    bool userAgentDebug() const override { return get(&Values::userAgentDebug); }
    void setUserAgentDebug(bool debug) override { set(&Values::userAgentDebug, debug); }
    void saveSettings() override {}
    void setOrvestaAgentInstance(OrvestaAgent*) override {}
    void startServer() override {}
    void stopServer() override {}
    void postMessageDictNotification(const QVariantMap&) override {}

private:
    struct Values {
        QString username;
        bool showMenuIcon = false;
        bool allowRunThreatScan = false;
        QString protectionName;
        bool rtpEnabled = false;
        qint64 logLevel = 3;
        qint64 userAgentState = 0;
        bool userAgentDebug = false;
    };
    template <typename T>
    T get(T Values::*field) const {
        std::lock_guard lock(mutex_);
        return values_.*field;
    }
    template <typename T>
    void set(T Values::*field, const T& value) {
        std::lock_guard lock(mutex_);
        values_.*field = value;
    }

    mutable std::mutex mutex_;
    Values values_;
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

class StandInDiagnostics : public DiagnosticsService {
public:
    bool startDiagnostics(const std::optional<QString>&, const std::shared_ptr<CommandContext>&) override { return false; }
};

class SystemProcessExit : public ProcessExitService {
public:
    void exitProcess(int status) override { ProcessExit::exitProcess(status); }
};

class SystemRandomSource : public RandomSource {
public:
    qint64 uniform(qint64 low, qint64 high) override {
        if (high <= low) return low;
        return QRandomGenerator::system()->bounded(low, high + 1);
    }
};

}  // namespace

AgentServices AgentServices::system() {
    AgentServices services;
    services.policy = std::make_shared<SystemPolicyStore>();
    services.scheduler = std::make_shared<SystemScheduler>();
    services.exclusions = std::make_shared<SystemExclusions>();
    auto pluginUpdater = std::make_shared<StandInPluginUpdater>(PackageTypePlugin, QStringLiteral("Plugin"));
    services.pluginManager = std::make_shared<StandInPluginManager>(pluginUpdater);
    services.agentUpdater = std::make_shared<StandInAgentUpdater>();
    services.userAgentUpdater = std::make_shared<StandInUserAgentUpdater>();
    services.pluginUpdater = pluginUpdater;
    services.uninstaller = std::make_shared<StandInUninstaller>();
    services.userAgentLink = std::make_shared<StandInUserAgentLink>();
    services.restartController = std::make_shared<SystemRestartController>();
    services.diagnostics = std::make_shared<StandInDiagnostics>();
    services.process = std::make_shared<SystemProcessExit>();
    services.random = std::make_shared<SystemRandomSource>();
    services.addressMonitor = &IPAddressMonitor::instance();
    return services;
}
