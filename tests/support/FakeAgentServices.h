// Fakes of the agent controller's neighbours for in-process tests: each records the calls it gets
// in one shared call log ("scheduler.start", "pluginManager.load(1,0)", ...), in order, and
// answers what the test sets in its public fields. Nothing runs by itself: a package check
// reports only when the test says so, and the process does not end (the exit is recorded).
#pragma once

#include <QMap>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "agent/controller/AgentServices.h"
#include "cloud/IPAddressMonitor.h"
#include "plugins/PluginModule.h"
#include "support/FakeNetworkState.h"
#include "support/FakeSystemEvents.h"

namespace TestSupport {

class CallLog {
public:
    // Records the call; throws std::runtime_error with the call's text when it begins with
    // `failOn`, so that a test can make any neighbour fail.
    void add(const QString& call);
    QStringList calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The calls that begin with the prefix, in order.
    QStringList callsOf(const QString& prefix) const;
    int count(const QString& call) const { return int(calls().count(call)); }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    QString failOn;

private:
    mutable std::mutex mutex_;
    QStringList calls_;
};

class FakePolicyStore : public PolicyStoreService {
public:
    explicit FakePolicyStore(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    std::optional<QString> policyJSON() const override { return json; }
    std::optional<QString> policyETAG() const override { return etag; }
    bool showTrayIcon() const override { return trayIcon; }
    bool allowRunThreatScan() const override { return runThreatScan; }
    bool displayRTPNotifications() const override { return rtpNotifications; }
    double updateInterval() const override { return interval; }
    double defaultUpdateInterval() const override { return 86400; }
    bool parsePolicyJSONDictionary(const QVariantMap&) override;
    void setPolicyJSONDictionary(const QVariantMap&) override;
    void save() override;
    void reset() override;

    std::optional<QString> json;
    std::optional<QString> etag;
    bool trayIcon = false;
    bool runThreatScan = false;
    bool rtpNotifications = false;
    double interval = 86400;
    bool accepts = false;

private:
    std::shared_ptr<CallLog> log_;
};

class FakeScheduler : public SchedulerService {
public:
    explicit FakeScheduler(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void setDelegate(AgentSchedulerDelegate* delegate) override;
    bool start() override;
    void stop() override;
    bool parseScheduleData(const QVariant&) override;
    bool hasScheduleETag(const QString& etag) const override { return etags.contains(etag); }
    qint64 scheduledTaskCount() const override { return etags.size(); }
    QString scheduleHash() const override { return hash; }
    void checkMissedTasks(const std::optional<QDateTime>& start, const std::optional<QDateTime>& end) override;
    bool isScheduled(const QString& idOrName) const override { return scheduled.contains(idOrName); }
    void reset() override;
    QList<AgentInfoSources::ScheduleEntry> scheduleEntries() const override { return entries; }
    // Records "scheduler.addScheduledTask(<name>)" and lists the name as scheduled.
    bool addScheduledTask(const std::shared_ptr<ScheduledTask>& task) override;
    void save() override;

    AgentSchedulerDelegate* delegate = nullptr;
    QStringList etags;
    QString hash;
    QStringList scheduled;
    QList<AgentInfoSources::ScheduleEntry> entries;

private:
    std::shared_ptr<CallLog> log_;
};

class FakeExclusions : public ExclusionsService {
public:
    explicit FakeExclusions(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    bool parseExclusionData(const QVariant&) override;
    void reset() override;

private:
    std::shared_ptr<CallLog> log_;
};

// A loaded plugin as the controller sees it: busy or not, the command it runs (setCommand) and
// its state.
class FakePluginModule : public PluginModule {
public:
    bool isBusy() const override { return busy; }
    int32_t pluginState() const override { return state; }
    QString pluginStateDesc() const override { return stateDesc; }
    void cancelCommand() override { ++cancels; }

    bool busy = false;
    int cancels = 0;
    int32_t state = -1;
    QString stateDesc;
};

class FakePluginManager : public PluginManagerService {
public:
    explicit FakePluginManager(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void setOrvestaAgentInterface(OrvestaAgentInterface* agent) override;
    void setKvEngineInterface(KVEngineInterface* engine) override;
    void setDelegate(PluginManagerDelegate* delegate) override;
    void load(bool initialize, bool checkForUpdates) override;
    void unload() override;
    void uninstallPlugins() override;
    void removeAllPlugins(bool all) override;
    void setUninstalling(int32_t uninstalling) override;
    bool canExecCommand(const QString& command) const override;
    int32_t execCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                        const std::optional<QString>& data) override;
    std::optional<QString> pluginNameForCommand(const QString& command) const override;
    std::shared_ptr<PluginModule> pluginModuleForName(const QString& name) const override {
        return namedModules.value(name);
    }
    std::shared_ptr<PluginModule> pluginModuleForCommand(const QString& command) const override {
        return modules.value(command);
    }
    void showRegisteredPluginCommands() const override;
    QString pluginVersions() const override { return versions; }
    QVariantList pluginDictionaries() const override { return dictionaries; }
    QString pluginFriendlyNameForType(int32_t) const override { return friendlyName; }
    bool isRTPEnabled() const override { return rtpEnabled; }
    void setRTPEnabled(bool enabled) override;
    void setAppBlockEnabled(bool enabled) override;
    std::shared_ptr<PluginModule> getPluginBusyRunningCommand(const QString& command) const override {
        return busyModules.value(command);
    }
    void setPluginLogLevel(qint64 level) override;
    void updateTelemetryData() override;
    void checkForUpdatedPlugins(bool check) override;
    bool isUpdatingPlugin() const override { return updatingPlugin; }
    bool isTaskExecuting(const ScheduledTaskIdentity& task) const override;

    OrvestaAgentInterface* agentInterface = nullptr;
    KVEngineInterface* engineInterface = nullptr;
    PluginManagerDelegate* delegate = nullptr;
    // Command name -> plugin name, for the commands some plugin registered.
    QMap<QString, QString> commandPlugins;
    QStringList busyCommands;
    // Plugin name -> the loaded plugin of that name.
    QMap<QString, std::shared_ptr<PluginModule>> namedModules;
    // Commands whose plugin is known but not loaded now: no plugin can take them.
    QStringList unloadedCommands;
    // Command name -> the loaded plugin that registered it.
    QMap<QString, std::shared_ptr<PluginModule>> modules;
    // Command name -> the loaded plugin busy running it.
    QMap<QString, std::shared_ptr<PluginModule>> busyModules;
    int32_t execAnswer = PluginExecStarted;
    QString versions;
    QVariantList dictionaries;
    QString friendlyName;
    bool rtpEnabled = false;
    bool updatingPlugin = false;
    // Task id -> the command a busy plugin runs for that task.
    QMap<QString, QString> executingTasks;
    // Runs inside execCommand, before the answer is given (a plugin that reports from there).
    std::function<void(const QString& command)> onExec;
    // The context of the last execCommand.
    std::shared_ptr<CommandContext> lastContext;

private:
    std::shared_ptr<CallLog> log_;
};

// An updater that records each check ("agentUpdater.checkForUpdate(<short>,<semver>,<download>)")
// and keeps the delegate it was given, for the test to report to.
class FakeUpdater : public UserAgentUpdaterService {
public:
    FakeUpdater(std::shared_ptr<CallLog> log, QString name, int32_t type, QString typeName)
        : log_(std::move(log)), name_(std::move(name)), type_(type), typeName_(std::move(typeName)) {}

    int32_t packageType() const override { return type_; }
    QString packageTypeName() const override { return typeName_; }
    void setDelegate(PackageUpdaterDelegate* delegate) override;
    bool checkForUpdate(const std::optional<QString>& shortVersion, const std::optional<QString>& semver, bool download,
                        PackageUpdaterDelegate* delegate) override;
    bool installUpdate() override;
    void discardDownloadedUpdate() override;
    QString userAgentFilePath() const override { return userAgentPath; }
    void restartUserAgent() override;

    PackageUpdaterDelegate* delegate = nullptr;
    PackageUpdaterDelegate* checkDelegate = nullptr;
    bool installs = false;
    QString userAgentPath;
    // Runs inside installUpdate, after it is recorded and before it answers `installs` (an
    // updater that reports or restarts from there).
    std::function<void()> onInstall;

private:
    std::shared_ptr<CallLog> log_;
    const QString name_;
    const int32_t type_;
    const QString typeName_;
};

class FakeAgentUpdater : public AgentUpdaterService {
public:
    explicit FakeAgentUpdater(std::shared_ptr<CallLog> log)
        : log_(log), updater_(std::move(log), QStringLiteral("agentUpdater"), PackageTypeAgentDaemon,
                              QStringLiteral("Kelvora Daemon")) {}
    int32_t packageType() const override { return updater_.packageType(); }
    QString packageTypeName() const override { return updater_.packageTypeName(); }
    void setDelegate(PackageUpdaterDelegate* delegate) override { updater_.setDelegate(delegate); }
    bool checkForUpdate(const std::optional<QString>& shortVersion, const std::optional<QString>& semver, bool download,
                        PackageUpdaterDelegate* delegate) override {
        return updater_.checkForUpdate(shortVersion, semver, download, delegate);
    }
    bool installUpdate() override { return updater_.installUpdate(); }
    void discardDownloadedUpdate() override { updater_.discardDownloadedUpdate(); }
    void checkRenameAgentFilePathsAndUpdate() override;

    FakeUpdater& updater() { return updater_; }

private:
    std::shared_ptr<CallLog> log_;
    FakeUpdater updater_;
};

class FakeUninstaller : public UninstallerService {
public:
    explicit FakeUninstaller(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    bool uninstallAgent(bool external) override;
    // What uninstallAgent answers.
    bool finishes = true;

private:
    std::shared_ptr<CallLog> log_;
};

class FakeUserAgentLink : public UserAgentLinkService {
public:
    explicit FakeUserAgentLink(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    QString usernameStartedThreatScan() const override { return username; }
    void setUsernameStartedThreatScan(const QString& name) override;
    bool showMenuIcon() const override { return menuIcon; }
    void setShowMenuIcon(bool show) override;
    bool allowRunThreatScan() const override { return runThreatScan; }
    void setAllowRunThreatScan(bool allow) override;
    QString protectionName() const override { return protection; }
    void setProtectionName(const QString& name) override;
    bool rtpEnabled() const override { return rtp; }
    void setRtpEnabled(bool enabled) override;
    bool appBlockEnabled() const override { return appBlock; }
    void setAppBlockEnabled(bool enabled) override;
    std::optional<QDateTime> lastScanDateTime() const override { return lastScan; }
    void setLastScanDateTime(const QDateTime& date) override;
    qint64 logLevel() const override { return level; }
    void setLogLevel(qint64 value) override;
    qint64 userAgentState() const override { return state; }
    void setUserAgentState(qint64 value) override;
    bool userAgentDebug() const override { return debug; }
    void setUserAgentDebug(bool value) override;
    void saveSettings() override;
    void setOrvestaAgentInstance(OrvestaAgent* agent) override;
    void startServer() override;
    void stopServer() override;
    void flushPeerLines() override;
    void postMessageDictNotification(const QVariantMap& message) override;

    QString username = QStringLiteral("someone");
    bool menuIcon = false;
    bool runThreatScan = false;
    QString protection;
    bool rtp = false;
    qint64 level = 3;
    qint64 state = -1;
    bool debug = false;
    bool appBlock = false;
    std::optional<QDateTime> lastScan;
    OrvestaAgent* agent = nullptr;
    // flushPeerLines is not recorded as a call (every exit makes it); it counts, and runs this.
    int peerLineFlushes = 0;
    std::function<void()> onFlushPeerLines;
    QList<QVariantMap> messages;
    // The settings as they stood at each message posted, at each save.
    QList<QVariantMap> settingsAtPost;
    QList<QVariantMap> settingsAtSave;
    // The settings' fields by name ("username", "state", "lastScan", ...).
    QVariantMap settings() const;

private:
    std::shared_ptr<CallLog> log_;
};

class FakeRestartController : public RestartControllerService {
public:
    explicit FakeRestartController(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void setOrvestaAgentInterface(OrvestaAgentInterface* agent) override;
    bool isScanRestartPending() const override { return scanRestartPending; }
    bool isSystemScanRestartPending() const override { return systemRestartPending; }
    // "restartController.setSystemRestartWithOptions(<its dictionary>)".
    void setSystemRestartWithOptions(const RestartOptions& options) override;
    void updateNotifyPromptTimer() override;
    bool systemRestarting() const override { return restarting; }
    bool allowPostponeReboot() const override { return allowPostpone; }
    std::optional<QString> job_id() const override { return jobId; }
    std::optional<QString> schedule_id() const override { return scheduleId; }
    // Each recorded as "restartController.<operation>(<seconds>)".
    void restartSystem() override;
    bool postponeRestart(double seconds) override;
    void setSystemRestart(double seconds) override;
    void setUserRestartReminderDelay(double seconds) override;

    bool scanRestartPending = false;
    bool systemRestartPending = false;
    bool restarting = false;
    bool allowPostpone = true;
    // What postponeRestart answers.
    bool postpones = true;
    std::optional<QString> jobId;
    std::optional<QString> scheduleId;

private:
    std::shared_ptr<CallLog> log_;
};

class FakeDiagnostics : public DiagnosticsService {
public:
    explicit FakeDiagnostics(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    bool startDiagnostics(const std::optional<QString>& username, const std::shared_ptr<CommandContext>& context,
                          OrvestaAgentInterface* agent, DiagnosticCmdDelegate* delegate) override;

    bool starts = false;
    // The context of each run asked for, in order.
    QList<std::shared_ptr<CommandContext>> contexts;

private:
    std::shared_ptr<CallLog> log_;
};

// Records "process.exit(<status>)" and returns.
class FakeProcessExit : public ProcessExitService {
public:
    explicit FakeProcessExit(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void exitProcess(int status) override;

    std::optional<int> status;
    // Runs at the exit, before it is recorded.
    std::function<void()> onExit;

private:
    std::shared_ptr<CallLog> log_;
};

// Answers `value` moved into the asked range.
class FakeRandomSource : public RandomSource {
public:
    qint64 uniform(qint64 low, qint64 high) override { return std::clamp(low + value, low, high); }

    qint64 value = 0;
};

// Push-channel connections that connect at once and never report; each connect and disconnect is
// recorded ("wendrake.connect(<url>)", "wendrake.disconnect").
class FakeWendrakeConnection : public SocketIOConnection {
public:
    FakeWendrakeConnection(std::shared_ptr<CallLog> log, QUrl url) : log_(std::move(log)), url_(std::move(url)) {}
    void connect() override;
    void disconnect() override;
    Status status() const override { return status_; }

private:
    std::shared_ptr<CallLog> log_;
    const QUrl url_;
    Status status_ = Status::NotConnected;
};

// One fake of each neighbour, sharing one call log, an address monitor over a fake network
// state, and push-channel connections of FakeWendrakeConnection. While it lives, the reachability
// watchers the controller makes follow that network state and the fake routes.
class FakeAgentServices {
public:
    FakeAgentServices();

    AgentServices services() const;
    // The updater of a package type.
    FakeUpdater& updater(int32_t packageType);

    const std::shared_ptr<CallLog> log;
    const std::shared_ptr<FakePolicyStore> policy;
    const std::shared_ptr<FakeScheduler> scheduler;
    const std::shared_ptr<FakeExclusions> exclusions;
    const std::shared_ptr<FakePluginManager> pluginManager;
    const std::shared_ptr<FakeAgentUpdater> agentUpdater;
    const std::shared_ptr<FakeUpdater> userAgentUpdater;
    const std::shared_ptr<FakeUpdater> pluginUpdater;
    const std::shared_ptr<FakeUninstaller> uninstaller;
    const std::shared_ptr<FakeUserAgentLink> userAgentLink;
    const std::shared_ptr<FakeRestartController> restartController;
    const std::shared_ptr<FakeDiagnostics> diagnostics;
    const std::shared_ptr<FakeProcessExit> process;
    const std::shared_ptr<FakeRandomSource> random;
    const std::shared_ptr<FakeNetworkState> networkState;
    const std::shared_ptr<IPAddressMonitor> addressMonitor;
    const std::shared_ptr<FakeSystemEvents> systemEvents;
    const std::shared_ptr<FakeRoutes> routes;

private:
    ScopedNetworkState scopedNetworkState_{networkState};
    ScopedRoutes scopedRoutes_{routes};
};

}  // namespace TestSupport
