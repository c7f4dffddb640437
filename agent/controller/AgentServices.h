// The neighbours of the agent controller, as the controller sees them: the policy store, the
// scheduler, the exclusion list, the plugin manager, the three package updaters, the uninstaller,
// the user-agent link, the restart controller and the diagnostics command, plus the end of the
// process and a random source. Each is an abstract class holding the operations the controller
// calls; `AgentServices` bundles one of each, and the controller reaches its neighbours only
// through that bundle, so tests hand it fakes (tests/support/FakeAgentServices.h).
//
// `AgentServices::system()` gives what the daemon runs with: each service forwards to the
// process's own instance of its class (PolicyFile, AgentScheduler, PluginManager, ...). To give
// the controller a new call on a neighbour, add the operation to that neighbour's abstract class
// here, forward it in AgentServices.cpp and in the test fakes; a new neighbour gets an abstract
// class, a field in `AgentServices` and its forwarding service in `system()`.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <memory>
#include <optional>
#include <sys/types.h>

#include "agent/shared/CommandContext.h"
#include "inventory/AgentInfoSources.h"
#include "cloud/Wendrake.h"
#include "plugins/PackageUpdaterDelegate.h"

class AgentSchedulerDelegate;
class DiagnosticCmdDelegate;
class IPAddressMonitor;
class KVEngineInterface;
class OrvestaAgent;
class OrvestaAgentInterface;
class PluginManagerDelegate;
class SystemEvents;
class PluginModule;
class RestartOptions;
class ScheduledTask;
class ScheduledTaskIdentity;

// The policy store ("policy.dat").
class PolicyStoreService {
public:
    virtual ~PolicyStoreService() = default;
    // The stored policy as JSON text; nullopt when no policy was ever stored.
    virtual std::optional<QString> policyJSON() const = 0;
    // The stored policy's etag; nullopt before any policy is stored.
    virtual std::optional<QString> policyETAG() const = 0;
    virtual bool showTrayIcon() const = 0;
    virtual bool allowRunThreatScan() const = 0;
    // Whether real-time protection notices are shown to the user.
    virtual bool displayRTPNotifications() const = 0;
    // The package update interval in seconds: 86400 unless the policy gives another.
    virtual double updateInterval() const = 0;
    // Always 86400.
    virtual double defaultUpdateInterval() const = 0;
    // Reads the console's policy answer; true when it is accepted as the policy.
    virtual bool parsePolicyJSONDictionary(const QVariantMap& answer) = 0;
    // Stores the dictionary's compact JSON text as the policy's text.
    virtual void setPolicyJSONDictionary(const QVariantMap& policy) = 0;
    virtual void save() = 0;
    // Empties the stored policy text and saves it.
    virtual void reset() = 0;
};

// The scheduler of console-defined and plugin-defined tasks ("schedule.dat").
class SchedulerService {
public:
    virtual ~SchedulerService() = default;
    // Not owned; told on the main thread when a task falls due.
    virtual void setDelegate(AgentSchedulerDelegate* delegate) = 0;
    // Starts the scheduler's loop when it is not running and has a task; false otherwise.
    virtual bool start() = 0;
    // Ends the loop after its current pass.
    virtual void stop() = 0;
    // Takes the console's schedule answer into the task list and saves it.
    virtual bool parseScheduleData(const QVariant& answer) = 0;
    // A task holds exactly that etag.
    virtual bool hasScheduleETag(const QString& etag) const = 0;
    // Console-defined and plugin-defined tasks together.
    virtual qint64 scheduledTaskCount() const = 0;
    // A text that changes when the tasks change.
    virtual QString scheduleHash() const = 0;
    // Runs the tasks that fell due between the two dates (sleep and wake).
    virtual void checkMissedTasks(const std::optional<QDateTime>& start, const std::optional<QDateTime>& end) = 0;
    // A task's id or name equals the text.
    virtual bool isScheduled(const QString& idOrName) const = 0;
    // Empties the task list and saves it.
    virtual void reset() = 0;
    // Any thread: each task's schedule id and etag, in list order.
    virtual QList<AgentInfoSources::ScheduleEntry> scheduleEntries() const = 0;
    // Any thread: appends a plugin's task; false, adding nothing, when the file cannot hold it.
    virtual bool addScheduledTask(const std::shared_ptr<ScheduledTask>& task) = 0;
    // Any thread: writes the task list.
    virtual void save() = 0;
};

// The exclusion list ("exclusions.dat").
class ExclusionsService {
public:
    virtual ~ExclusionsService() = default;
    // Replaces the list with the console's answer and saves it.
    virtual bool parseExclusionData(const QVariant& answer) = 0;
    // Empties the list and saves it.
    virtual void reset() = 0;
};

// The plugin manager. The operations that hand out plugin modules come with the plugin base
// class.
class PluginManagerService {
public:
    // What a plugin answers a command: running, busy, failed.
    enum ExecResult : int32_t { PluginExecStarted = 1, PluginExecBusy = -1, PluginExecFailed = 0 };

    virtual ~PluginManagerService() = default;
    // Not owned: handed to each plugin.
    virtual void setOrvestaAgentInterface(OrvestaAgentInterface* agent) = 0;
    virtual void setKvEngineInterface(KVEngineInterface* engine) = 0;
    // Not owned: told of loads, unloads, updates and load errors on the main thread.
    virtual void setDelegate(PluginManagerDelegate* delegate) = 0;
    // Loads the enabled, validly signed plugins (initialising each when `initialize`), and asks
    // for missing ones when `checkForUpdates`; nothing while uninstalling.
    virtual void load(bool initialize, bool checkForUpdates) = 0;
    virtual void unload() = 0;
    virtual void uninstallPlugins() = 0;
    virtual void removeAllPlugins(bool all) = 0;
    // 1: uninstalling, so that load() loads nothing.
    virtual void setUninstalling(int32_t uninstalling) = 0;
    // A loaded plugin registered the command and is not busy.
    virtual bool canExecCommand(const QString& command) const = 0;
    virtual int32_t execCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                const std::optional<QString>& data) = 0;
    // The plugin the command belongs to, loaded or not; nullopt when none.
    virtual std::optional<QString> pluginNameForCommand(const QString& command) const = 0;
    // The loaded plugin whose name or friendly name is the text; null when none.
    virtual std::shared_ptr<PluginModule> pluginModuleForName(const QString& name) const = 0;
    // The loaded plugin that registered the command; null when none.
    virtual std::shared_ptr<PluginModule> pluginModuleForCommand(const QString& command) const = 0;
    virtual void showRegisteredPluginCommands() const = 0;
    // The loaded plugins' descriptions joined in load order.
    virtual QString pluginVersions() const = 0;
    // Any thread: the loaded plugins' dictionaries, in load order.
    virtual QVariantList pluginDictionaries() const = 0;
    // The display name of the loaded plugin of that type; "" when none.
    virtual QString pluginFriendlyNameForType(int32_t type) const = 0;
    virtual bool isRTPEnabled() const = 0;
    // Passed to every protection plugin.
    virtual void setRTPEnabled(bool enabled) = 0;
    virtual void setAppBlockEnabled(bool enabled) = 0;
    // The first loaded plugin busy running the command; null when none.
    virtual std::shared_ptr<PluginModule> getPluginBusyRunningCommand(const QString& command) const = 0;
    virtual void setPluginLogLevel(qint64 level) = 0;
    virtual void updateTelemetryData() = 0;
    // The plugin check of an update pass; its end reaches the plugin updater's delegate.
    virtual void checkForUpdatedPlugins(bool check) = 0;
    // A plugin download or install request is still listed.
    virtual bool isUpdatingPlugin() const = 0;
    // Some plugin is busy running the task's command for that very task.
    virtual bool isTaskExecuting(const ScheduledTaskIdentity& task) const = 0;
};

// One package updater. Reports go to the delegate given to checkForUpdate.
class PackageUpdaterService {
public:
    virtual ~PackageUpdaterService() = default;
    // 0 daemon, 1 user agent, 2 plugins.
    virtual int32_t packageType() const = 0;
    // The updater's own name of its package.
    virtual QString packageTypeName() const = 0;
    // The display name of a package type: "Agent daemon", "User Agent", "Plugin"; "" otherwise.
    static QString packageTypeName(int32_t packageType);
    // Not owned.
    virtual void setDelegate(PackageUpdaterDelegate* delegate) = 0;
    // Asks for a newer package than the installed versions; ignored while a check or update is
    // under way. The outcome arrives through the delegate. Answers true.
    virtual bool checkForUpdate(const std::optional<QString>& shortVersion, const std::optional<QString>& semver,
                                bool download, PackageUpdaterDelegate* delegate) = 0;
    // Installs the downloaded package; false when it did not.
    virtual bool installUpdate() = 0;
    // Drops the downloaded package without installing it: its archive is removed and the
    // updater's check is over, so that a later check runs.
    virtual void discardDownloadedUpdate() {}
};

class AgentUpdaterService : public PackageUpdaterService {
public:
    // Migrates an older install layout and ends the process; returns when there is none.
    virtual void checkRenameAgentFilePathsAndUpdate() = 0;
};

class UserAgentUpdaterService : public PackageUpdaterService {
public:
    // The installed user agent's bundle path.
    virtual QString userAgentFilePath() const = 0;
    virtual void restartUserAgent() = 0;
    // The daemon's socket server listens: a user agent whose update is on trial is started and
    // watched.
    virtual void resumeUserAgentTrial() {}
    // A user agent connected to the daemon's socket as the user, from the process (its pid when it
    // connected; 0 when unknown).
    virtual void userAgentConnected(uid_t /*uid*/, pid_t /*pid*/) {}
    // The user agent's update that was rolled back, as the agent information lists it.
    virtual QVariantList failedUpdates() const { return {}; }
};

class UninstallerService {
public:
    virtual ~UninstallerService() = default;
    // true: starts the daemon's executable with "-uninstall" and answers whether it started;
    // false: removes the installation and answers whether it is gone.
    virtual bool uninstallAgent(bool external) = 0;
};

// The user agent: its settings ("useragent.dat"), the local socket server and the messages to it.
class UserAgentLinkService {
public:
    virtual ~UserAgentLinkService() = default;

    virtual QString usernameStartedThreatScan() const = 0;
    virtual void setUsernameStartedThreatScan(const QString& name) = 0;
    virtual bool showMenuIcon() const = 0;
    virtual void setShowMenuIcon(bool show) = 0;
    virtual bool allowRunThreatScan() const = 0;
    virtual void setAllowRunThreatScan(bool allow) = 0;
    virtual QString protectionName() const = 0;
    virtual void setProtectionName(const QString& name) = 0;
    virtual bool rtpEnabled() const = 0;
    virtual void setRtpEnabled(bool enabled) = 0;
    virtual bool appBlockEnabled() const = 0;
    virtual void setAppBlockEnabled(bool enabled) = 0;
    virtual std::optional<QDateTime> lastScanDateTime() const = 0;
    virtual void setLastScanDateTime(const QDateTime& date) = 0;
    virtual qint64 logLevel() const = 0;
    virtual void setLogLevel(qint64 level) = 0;
    virtual qint64 userAgentState() const = 0;
    virtual void setUserAgentState(qint64 state) = 0;
    virtual bool userAgentDebug() const = 0;
    virtual void setUserAgentDebug(bool debug) = 0;
    // Writes the settings whole.
    virtual void saveSettings() = 0;

    // The local socket server for the user agent, with the controller as its delegate.
    virtual void setOrvestaAgentInstance(OrvestaAgent* agent) = 0;
    virtual void startServer() = 0;
    virtual void stopServer() = 0;
    // Writes the lines that count what the budgets of the peers' lines left out: the process is
    // about to end.
    virtual void flushPeerLines() = 0;
    // One message to the user agent.
    virtual void postMessageDictNotification(const QVariantMap& message) = 0;
};

class RestartControllerService {
public:
    virtual ~RestartControllerService() = default;
    // Not owned.
    virtual void setOrvestaAgentInterface(OrvestaAgentInterface* agent) = 0;
    // One of its countdowns is armed (a restart is pending).
    virtual bool isScanRestartPending() const = 0;
    // Its prompt or restart timer is armed.
    virtual bool isSystemScanRestartPending() const = 0;
    // Takes over a request's delay, postpone flag, message, delay rule and ids; arms nothing.
    virtual void setSystemRestartWithOptions(const RestartOptions& options) = 0;
    // Arms the prompt for the delay taken over: 600 s before the restart, 60 s when it is 600 s
    // or less away.
    virtual void updateNotifyPromptTimer() = 0;
    // The user's answers to a pending restart, and what they read.
    virtual bool systemRestarting() const = 0;
    virtual bool allowPostponeReboot() const = 0;
    virtual std::optional<QString> job_id() const = 0;
    virtual std::optional<QString> schedule_id() const = 0;
    virtual void restartSystem() = 0;
    // True when it did postpone the pending restart.
    virtual bool postponeRestart(double seconds) = 0;
    virtual void setSystemRestart(double seconds) = 0;
    virtual void setUserRestartReminderDelay(double seconds) = 0;
};

class DiagnosticsService {
public:
    virtual ~DiagnosticsService() = default;
    // Starts one diagnostics run for the user (none for a console job) that sends its events
    // through `agent` and reports to `delegate` (neither owned); false when none started.
    virtual bool startDiagnostics(const std::optional<QString>& username, const std::shared_ptr<CommandContext>& context,
                                  OrvestaAgentInterface* agent, DiagnosticCmdDelegate* delegate) = 0;
};

// The end of the process (ProcessExit in the daemon).
class ProcessExitService {
public:
    virtual ~ProcessExitService() = default;
    // Does not return in the daemon; a test's fake records the status and returns, so every
    // caller returns right after it.
    virtual void exitProcess(int status) = 0;
};

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // A uniformly random whole number from low to high, both included.
    virtual qint64 uniform(qint64 low, qint64 high) = 0;
};

struct AgentServices {
    std::shared_ptr<PolicyStoreService> policy;
    std::shared_ptr<SchedulerService> scheduler;
    std::shared_ptr<ExclusionsService> exclusions;
    std::shared_ptr<PluginManagerService> pluginManager;
    std::shared_ptr<AgentUpdaterService> agentUpdater;
    std::shared_ptr<UserAgentUpdaterService> userAgentUpdater;
    std::shared_ptr<PackageUpdaterService> pluginUpdater;
    std::shared_ptr<UninstallerService> uninstaller;
    std::shared_ptr<UserAgentLinkService> userAgentLink;
    std::shared_ptr<RestartControllerService> restartController;
    std::shared_ptr<DiagnosticsService> diagnostics;
    std::shared_ptr<ProcessExitService> process;
    std::shared_ptr<RandomSource> random;
    // The watcher of address changes; not owned.
    IPAddressMonitor* addressMonitor = nullptr;
    // The machine's sleep, wake, power-off and clock events; none: no such events.
    std::shared_ptr<SystemEvents> systemEvents;
    // Makes the push channel's connections; real ones when empty.
    Wendrake::ConnectionFactory wendrakeConnections;

    // The daemon's neighbours: the process's own instances of their classes.
    static AgentServices system();
};
