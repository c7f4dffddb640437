/*
 * Builds the set of services the agent controller works through, mostly thin adapters that forward
 * each call to one of the process's shared objects. The state lives in those shared objects, so
 * two sets of services work on the same policy, schedule and plugins. AgentServices::system()
 * makes the adapters and ties some of them together: the plugin manager's adapter has to exist
 * first, because the scheduler's hand-off and the plugin removal of an uninstall are built on it.
 * The scheduler and two of the updaters are taken only at the first call that needs them, and are
 * given their hand-off or service then.
 */
#include "agent/controller/AgentServices.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QRandomGenerator>
#include <atomic>
#include <mutex>

#include "agent/DiagnosticCmd.h"
#include "agent/controller/PluginManagerScheduleHandoff.h"
#include "agent/RestartController.h"
#include "agent/controller/RestartControllerView.h"
#include "plugins/Uninstaller.h"
#include "policy/AgentScheduler.h"
#include "policy/Exclusions.h"
#include "policy/PolicyFile.h"
#include "agent/controller/OrvestaAgent.h"
#include "useragent/UserAgent.h"
#include "useragent/UserAgentController.h"
#include "useragent/UserAgentSettings.h"
#include "cloud/IPAddressMonitor.h"
#include "foundation/FolderPaths.h"
#include "foundation/ProcessExit.h"
#include "platform/LinuxSystemEvents.h"
#include "plugins/PluginManager.h"
#include "plugins/PluginUpdater.h"
#include "plugins/AgentUpdater.h"
#include "plugins/PackageUpdater.h"
#include "plugins/UserAgentUpdateTrial.h"
#include "plugins/UserAgentUpdater.h"

// For a caller that has only the type's number. The overload without an argument is answered by
// each updater adapter below for its own package.
QString PackageUpdaterService::packageTypeName(int32_t packageType) { return PackageUpdater::packageTypeName(packageType); }

namespace {

// The process's policy store, scheduler and exclusion list.
class SystemPolicyStore : public PolicyStoreService {
public:
    std::optional<QString> policyJSON() const override { return store().policyJSON(); }
    std::optional<QString> policyETAG() const override { return store().policyETAG(); }
    bool showTrayIcon() const override { return store().showTrayIcon(); }
    bool allowRunThreatScan() const override { return store().allowRunThreatScan(); }
    bool displayRTPNotifications() const override { return store().displayRTPNotifications(); }
    double updateInterval() const override { return store().updateInterval(); }
    double defaultUpdateInterval() const override { return store().defaultUpdateInterval(); }
    bool parsePolicyJSONDictionary(const QVariantMap& answer) override { return store().parsePolicyJSONDictionary(answer); }
    void setPolicyJSONDictionary(const QVariantMap& policy) override { store().setPolicyJSONDictionary(policy); }
    void save() override { store().save(); }
    void reset() override { store().reset(); }

private:
    // Fetched anew at each call, so the adapter holds nothing of its own and a change made through
    // one is seen through another.
    static PolicyFile& store() { return PolicyFile::instance(); }
};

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
    // Copies the id and etag of each task, in the order the scheduler lists them, so the caller
    // gets plain values and holds no task objects. Without tasks the list is empty.
    QList<AgentInfoSources::ScheduleEntry> scheduleEntries() const override {
        QList<AgentInfoSources::ScheduleEntry> entries;
        for (const std::shared_ptr<ScheduledTask>& task : scheduler().scheduledTasks())
            entries.append({task->taskID(), task->etag()});
        return entries;
    }
    bool addScheduledTask(const std::shared_ptr<ScheduledTask>& task) override { return scheduler().addScheduledTask(task); }
    void save() override { scheduler().save(); }

private:
    // The single way to the scheduler in this class: whichever method comes first, the hand-off is
    // set before that call goes through. A new method must use it too, not
    // AgentScheduler::instance(). It is const because a query such as scheduledTaskCount() may be
    // the first call.
    AgentScheduler& scheduler() const {
        AgentScheduler& scheduler = AgentScheduler::instance();
        // A second thread that arrives during the first call waits here until the hand-off is set.
        // The flag belongs to this adapter, not to the scheduler, so another SystemScheduler would
        // give its own hand-off to the same scheduler at its first use.
        std::call_once(handoffGiven_, [&] { scheduler.setPluginScheduleHandoff(pluginHandoff_); });
        return scheduler;
    }

    const std::shared_ptr<PluginScheduleHandoff> pluginHandoff_;
    // Mutable because std::call_once changes the flag inside the const scheduler().
    mutable std::once_flag handoffGiven_;
};

class SystemExclusions : public ExclusionsService {
public:
    bool parseExclusionData(const QVariant& answer) override { return Exclusions::instance().parseExclusionData(answer); }
    void reset() override { Exclusions::instance().reset(); }
};

// One of the process's package updaters as the controller sees it. The updater is taken at first
// use, so that making the services starts no downloader; from then on its reports name this
// service.
template <typename Base, typename Updater>
class SystemPackageUpdater : public Base {
public:
    ~SystemPackageUpdater() override {
        // The updater holds a bare pointer to this service, which must not outlast it. Testing
        // taken_ first keeps an unused service from making the updater only to leave it. The
        // comparison protects a successor: if service A was used, then B, destroying A finds B
        // registered and leaves it there.
        if (taken_.load() && Updater::instance().service() == this) Updater::instance().setService(nullptr);
    }
    void setDelegate(PackageUpdaterDelegate* delegate) override { updater().setDelegate(delegate); }
    bool checkForUpdate(const std::optional<QString>& shortVersion, const std::optional<QString>& semver, bool download,
                        PackageUpdaterDelegate* delegate) override {
        // The updater takes plain strings, so an absent version arrives as a null QString, for
        // which isEmpty() is true just as for an empty one.
        return updater().checkForUpdate(shortVersion.value_or(QString()), semver.value_or(QString()), download, delegate);
    }
    bool installUpdate() override { return updater().installUpdate(); }
    void discardDownloadedUpdate() override { updater().discardDownloadedUpdate(); }

protected:
    // Registers this service with the shared updater before the first call gets through, so that a
    // report made during that very call can already name it. Methods that go around this accessor
    // do not register the service.
    Updater& updater() {
        std::call_once(once_, [this] {
            Updater::instance().setService(this);
            // Set after setService(), for the destructor to read. The separate flag is needed
            // because a std::once_flag cannot be asked whether it has run.
            taken_.store(true);
        });
        return Updater::instance();
    }

private:
    std::once_flag once_;
    std::atomic<bool> taken_{false};
};

class SystemAgentUpdater : public SystemPackageUpdater<AgentUpdaterService, AgentUpdater> {
public:
    int32_t packageType() const override { return PackageTypeAgentDaemon; }
    QString packageTypeName() const override { return QStringLiteral("Kelvora Daemon"); }
    // Not through updater(): the shared updater's downloader would start preparing its folder in
    // the install folder that the move deletes and copies.
    void checkRenameAgentFilePathsAndUpdate() override { AgentUpdater::checkRenameAgentFilePathsAndUpdate(); }
};

class SystemUserAgentUpdater : public SystemPackageUpdater<UserAgentUpdaterService, UserAgentUpdater> {
public:
    int32_t packageType() const override { return PackageTypeUserAgent; }
    QString packageTypeName() const override { return QStringLiteral("User Agent"); }
    // Asked of the class and not through updater(), so learning the path does not register this
    // service.
    QString userAgentFilePath() const override { return UserAgentUpdater::userAgentFilePath(); }
    void restartUserAgent() override { updater().restartUserAgent(); }
    void resumeUserAgentTrial() override { updater().resumeTrial(); }
    void userAgentConnected(uid_t uid, pid_t pid) override { updater().userAgentConnected(uid, pid); }
    // Also goes around updater(): the failures are read from the trial of the installed user
    // agent, looked up at each call.
    QVariantList failedUpdates() const override { return UserAgentUpdateTrial::forInstalledUserAgent().failedUpdates(); }
};

// The process's plugin updater as the controller sees it. Made once: the updater's reports
// name it.
class SystemPluginUpdater : public PackageUpdaterService {
public:
    static std::shared_ptr<SystemPluginUpdater> shared() {
        // Never destroyed: the updater may report while the process ends.
        static const auto* instance = new std::shared_ptr<SystemPluginUpdater>(new SystemPluginUpdater());
        // Callers get further pointers to the same object. The one on the heap is never released,
        // so the count cannot reach zero and the pointer given to setService() stays valid without
        // a destructor to withdraw it.
        return *instance;
    }

    int32_t packageType() const override { return updater().packageType(); }
    QString packageTypeName() const override { return updater().packageTypeName(); }
    void setDelegate(PackageUpdaterDelegate* delegate) override { updater().setDelegate(delegate); }
    // The plugins are checked by the plugin manager, one request each; a check here finds nothing.
    bool checkForUpdate(const std::optional<QString>&, const std::optional<QString>&, bool,
                        PackageUpdaterDelegate*) override {
        // None of the arguments is used, so the delegate passed for this check is not handed on.
        // The notification is made before the return: a caller must be ready for a report during
        // the call itself.
        updater().notifyUpdated(false);
        return true;
    }
    bool installUpdate() override { return updater().installUpdate(); }

private:
    // Takes the updater at once, unlike the two package updaters above, so AgentServices::system()
    // already reaches PluginUpdater. Being private, the constructor leaves shared() as the way to
    // get an instance.
    SystemPluginUpdater() { updater().setService(this); }
    static PluginUpdater& updater() { return PluginUpdater::instance(); }
};

// The process's plugin manager.
class SystemPluginManager : public PluginManagerService {
public:
    void setOrvestaAgentInterface(OrvestaAgentInterface* agent) override { manager().setOrvestaAgentInterface(agent); }
    void setKvEngineInterface(KVEngineInterface* engine) override { manager().setKvEngineInterface(engine); }
    void setDelegate(PluginManagerDelegate* delegate) override { manager().setDelegate(delegate); }
    void load(bool initialize, bool checkForUpdates) override { manager().load(initialize, checkForUpdates); }
    void unload() override { manager().unload(); }
    void uninstallPlugins() override { manager().uninstallPlugins(); }
    void removeAllPlugins(bool all) override { manager().removeAllPlugins(all); }
    void setUninstalling(int32_t uninstalling) override { manager().setUninstalling(uninstalling); }
    bool canExecCommand(const QString& command) const override { return manager().canExecCommand(command); }
    int32_t execCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                        const std::optional<QString>& data) override {
        return manager().execCommand(command, context, data);
    }
    std::optional<QString> pluginNameForCommand(const QString& command) const override {
        return manager().pluginNameForCommand(command);
    }
    std::shared_ptr<PluginModule> pluginModuleForName(const QString& name) const override {
        return manager().pluginModuleForName(name);
    }
    std::shared_ptr<PluginModule> pluginModuleForCommand(const QString& command) const override {
        return manager().pluginModuleForCommand(command);
    }
    void showRegisteredPluginCommands() const override { manager().showRegisteredPluginCommands(); }
    QString pluginVersions() const override { return manager().pluginVersions(); }
    QVariantList pluginDictionaries() const override { return manager().pluginDictionaries(); }
    QString pluginFriendlyNameForType(int32_t type) const override { return manager().pluginFriendlyNameForType(type); }
    bool isRTPEnabled() const override { return manager().isRTPEnabled(); }
    void setRTPEnabled(bool enabled) override { manager().setRTPEnabled(enabled); }
    void setAppBlockEnabled(bool enabled) override { manager().setAppBlockEnabled(enabled); }
    std::shared_ptr<PluginModule> getPluginBusyRunningCommand(const QString& command) const override {
        return manager().getPluginBusyRunningCommand(command);
    }
    void setPluginLogLevel(qint64 level) override { manager().setPluginLogLevel(level); }
    void updateTelemetryData() override { manager().updateTelemetryData(); }
    void checkForUpdatedPlugins(bool check) override { manager().checkForUpdatedPlugins(check); }
    bool isUpdatingPlugin() const override { return manager().isUpdatingPlugin(); }
    bool isTaskExecuting(const ScheduledTaskIdentity& task) const override { return manager().isTaskExecuting(task); }

private:
    // Looked up at each call, so the adapter can be copied into callbacks as a shared pointer
    // without tying the manager's lifetime to it.
    static PluginManager& manager() { return PluginManager::instance(); }
};

class SystemUninstaller : public UninstallerService {
public:
    // The adapter holds no plugin manager: the removal step is given to Uninstaller separately, in
    // AgentServices::system().
    bool uninstallAgent(bool external) override { return Uninstaller::uninstallAgent(external); }
};

// The user agent's settings, message channel and socket server of the process.
class SystemUserAgentLink : public UserAgentLinkService {
public:
    // An unset name reads as an empty string here, and so does an unset protection name; a caller
    // cannot tell the two cases apart.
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
    bool appBlockEnabled() const override { return settings().appBlockEnabled(); }
    void setAppBlockEnabled(bool enabled) override { settings().setAppBlockEnabled(enabled); }
    // Stays optional, unlike the names above: no value means that the settings hold no scan date,
    // and there is no substitute date that a caller could mistake for a real one.
    std::optional<QDateTime> lastScanDateTime() const override { return settings().lastScanDateTime(); }
    void setLastScanDateTime(const QDateTime& date) override { settings().setLastScanDateTime(date); }
    qint64 logLevel() const override { return settings().logLevel(); }
    void setLogLevel(qint64 level) override { settings().setLogLevel(level); }
    qint64 userAgentState() const override { return settings().userAgentState(); }
    void setUserAgentState(qint64 state) override { settings().setUserAgentState(state); }
    bool userAgentDebug() const override { return settings().userAgentDebug(); }
    void setUserAgentDebug(bool debug) override { settings().setUserAgentDebug(debug); }
    // None of the setters in this class calls save(), so a caller that needs the settings saved
    // asks for it after its changes.
    void saveSettings() override { settings().save(); }
    void setOrvestaAgentInstance(OrvestaAgent* agent) override { UserAgentController::instance().setOrvestaAgentInstance(agent); }
    void startServer() override { UserAgentController::instance().start(); }
    void stopServer() override { UserAgentController::instance().stop(); }
    void flushPeerLines() override { UserAgentController::instance().flushPeerLines(); }
    // Messages go through UserAgent while the server is run by UserAgentController; nothing here
    // checks that startServer() came first.
    void postMessageDictNotification(const QVariantMap& message) override {
        UserAgent::instance().postMessageDictNotification(message);
    }

private:
    static UserAgentSettings& settings() { return UserAgentSettings::instance(); }
};

// One DiagnosticCmd per run, held by its own pending steps until its last report.
class SystemDiagnostics : public DiagnosticsService {
public:
    bool startDiagnostics(const std::optional<QString>& username, const std::shared_ptr<CommandContext>& context,
                          OrvestaAgentInterface* agent, DiagnosticCmdDelegate* delegate) override {
        const std::shared_ptr<DiagnosticCmd> command = DiagnosticCmd::create();
        // The interface, delegate and user name are all set before exec(), so that they are in
        // place for whatever the run reports, even during that call.
        command->setOrvestaAgentInterface(agent);
        command->setDelegate(delegate);
        command->setUsername(username);
        // The local pointer is gone after the return, so a run that goes on depends on its pending
        // steps to keep the command alive. The agent and the delegate are handed over as bare
        // pointers and have to stay valid until the last report.
        return command->exec(context);
    }
};

class SystemProcessExit : public ProcessExitService {
public:
    void exitProcess(int status) override { ProcessExit::exitProcess(status); }
};

class SystemRandomSource : public RandomSource {
public:
    qint64 uniform(qint64 low, qint64 high) override {
        // Equal or reversed ends give low: uniform(5, 5) and uniform(5, 3) both return 5. Without
        // this, the reversed case would ask bounded() for a range whose upper end is below its
        // lower one.
        if (high <= low) return low;
        // Both ends can come up. bounded() leaves out its upper end, hence the + 1: uniform(1, 6)
        // asks for bounded(1, 7) and gives 1 to 6. The caller must keep high below the largest
        // qint64, where the addition would overflow.
        return QRandomGenerator::system()->bounded(low, high + 1);
    }
};

}  // namespace

AgentServices AgentServices::system() {
    AgentServices services;
    services.policy = std::make_shared<SystemPolicyStore>();
    services.exclusions = std::make_shared<SystemExclusions>();
    // Made before the scheduler, whose hand-off takes this pointer as it is at that moment; in the
    // other order it would be given a null one.
    services.pluginManager = std::make_shared<SystemPluginManager>();
    services.scheduler = std::make_shared<SystemScheduler>(std::make_shared<PluginManagerScheduleHandoff>(services.pluginManager));
    services.agentUpdater = std::make_shared<SystemAgentUpdater>();
    services.userAgentUpdater = std::make_shared<SystemUserAgentUpdater>();
    services.pluginUpdater = SystemPluginUpdater::shared();
    services.uninstaller = std::make_shared<SystemUninstaller>();
    // An uninstall asks the plugin manager to remove every plugin, so each can uninstall itself.
    Uninstaller::setPluginRemoval([pluginManager = services.pluginManager](bool all) { pluginManager->removeAllPlugins(all); });
    services.userAgentLink = std::make_shared<SystemUserAgentLink>();
    // The view can refer to the controller for as long as it likes, since that instance is never
    // destroyed. Making it arms no timer.
    services.restartController = std::make_shared<RestartControllerView>(RestartController::instance());
    services.diagnostics = std::make_shared<SystemDiagnostics>();
    services.process = std::make_shared<SystemProcessExit>();
    services.random = std::make_shared<SystemRandomSource>();
    // A bare address, because the monitor is the process's own: whoever holds the services must
    // not delete it.
    services.addressMonitor = &IPAddressMonitor::instance();
    services.systemEvents = std::make_shared<LinuxSystemEvents>();
    return services;
}
