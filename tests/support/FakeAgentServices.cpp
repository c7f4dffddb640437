/*
 * Stands in for the services an agent works with, so that tests can check which calls were made
 * and in what order. The recording fakes share one CallLog and write each call as text such as
 * "pluginManager.load(1,0)", with the answers taken from fields that a test sets beforehand.
 * Because CallLog::add can throw, a recorded call is also the place where a test injects a
 * failure. FakeAgentServices creates the fakes around that log, and services() hands them out as
 * the bundle the agent takes.
 */
#include "support/FakeAgentServices.h"

#include "agent/shared/RestartOptions.h"
#include "agent/shared/ScheduledTaskIdentity.h"
#include "foundation/JSONSerialization.h"
#include "policy/ScheduledTask.h"

namespace TestSupport {

namespace {

// Booleans appear in the log as 1 or 0, so expected entries must be written that way, not as true
// or false.
QString flag(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }

}  // namespace

// Records the call first and throws afterwards, so a call made to fail still shows in the log.
// Matching is by prefix: a failOn of "scheduler.s" hits start and stop, but also setDelegate and
// save.
void CallLog::add(const QString& call) {
    {
        // The inner block releases the mutex before the failOn check, so the exception is built
        // and thrown without the lock held.
        std::lock_guard lock(mutex_);
        calls_.append(call);
    }
    // The test for empty is needed because every string starts with the empty string, and each
    // call would throw.
    if (!failOn.isEmpty() && call.startsWith(failOn)) throw std::runtime_error(call.toStdString());
}

// Keeps the recorded order. A prefix without the parenthesis finds a call whatever its arguments:
// "pluginManager.load" matches "pluginManager.load(1,0)".
QStringList CallLog::callsOf(const QString& prefix) const {
    QStringList matching;
    for (const QString& call : calls()) {
        if (call.startsWith(prefix)) matching.append(call);
    }
    return matching;
}

bool FakePolicyStore::parsePolicyJSONDictionary(const QVariantMap&) {
    // Only the call is logged, not the dictionary, and the verdict is whatever the test put in
    // accepts.
    log_->add(QStringLiteral("policy.parsePolicyJSONDictionary"));
    return accepts;
}

void FakePolicyStore::setPolicyJSONDictionary(const QVariantMap&) { log_->add(QStringLiteral("policy.setPolicyJSONDictionary")); }

void FakePolicyStore::save() { log_->add(QStringLiteral("policy.save")); }

void FakePolicyStore::reset() { log_->add(QStringLiteral("policy.reset")); }

void FakeScheduler::setDelegate(AgentSchedulerDelegate* value) {
    // Logging comes before the assignment here and in the setters below, so when failOn makes add
    // throw, the field keeps its earlier value.
    log_->add(QStringLiteral("scheduler.setDelegate"));
    delegate = value;
}

bool FakeScheduler::start() {
    log_->add(QStringLiteral("scheduler.start"));
    // A test decides whether the start succeeds by filling etags: with none, the call is logged
    // and the answer is false.
    return !etags.isEmpty();
}

void FakeScheduler::stop() { log_->add(QStringLiteral("scheduler.stop")); }

bool FakeScheduler::parseScheduleData(const QVariant&) {
    log_->add(QStringLiteral("scheduler.parseScheduleData"));
    return true;
}

void FakeScheduler::checkMissedTasks(const std::optional<QDateTime>& start, const std::optional<QDateTime>& end) {
    // A missing bound is written as nil, so a call without both reads
    // "scheduler.checkMissedTasks(nil,nil)". Qt::ISODate drops milliseconds, and times that differ
    // only there look the same in the log.
    log_->add(QStringLiteral("scheduler.checkMissedTasks(%1,%2)")
                  .arg(start ? start->toString(Qt::ISODate) : QStringLiteral("nil"),
                       end ? end->toString(Qt::ISODate) : QStringLiteral("nil")));
}

void FakeScheduler::reset() { log_->add(QStringLiteral("scheduler.reset")); }

bool FakeScheduler::addScheduledTask(const std::shared_ptr<ScheduledTask>& task) {
    // A task without a name is logged with empty parentheses and adds an empty string to
    // scheduled, so the list still has one entry per added task.
    const QString name = task->name().value_or(QString());
    log_->add(QStringLiteral("scheduler.addScheduledTask(%1)").arg(name));
    scheduled.append(name);
    return true;
}

void FakeScheduler::save() { log_->add(QStringLiteral("scheduler.save")); }

bool FakeExclusions::parseExclusionData(const QVariant&) {
    log_->add(QStringLiteral("exclusions.parseExclusionData"));
    return true;
}

void FakeExclusions::reset() { log_->add(QStringLiteral("exclusions.reset")); }

void FakePluginManager::setOrvestaAgentInterface(OrvestaAgentInterface* agent) {
    log_->add(QStringLiteral("pluginManager.setOrvestaAgentInterface"));
    agentInterface = agent;
}

void FakePluginManager::setKvEngineInterface(KVEngineInterface* engine) {
    log_->add(QStringLiteral("pluginManager.setKvEngineInterface"));
    engineInterface = engine;
}

void FakePluginManager::setDelegate(PluginManagerDelegate* value) {
    log_->add(QStringLiteral("pluginManager.setDelegate"));
    delegate = value;
}

void FakePluginManager::load(bool initialize, bool checkForUpdates) {
    log_->add(QStringLiteral("pluginManager.load(%1,%2)").arg(flag(initialize), flag(checkForUpdates)));
}

void FakePluginManager::unload() { log_->add(QStringLiteral("pluginManager.unload")); }

void FakePluginManager::uninstallPlugins() { log_->add(QStringLiteral("pluginManager.uninstallPlugins")); }

void FakePluginManager::removeAllPlugins(bool all) {
    log_->add(QStringLiteral("pluginManager.removeAllPlugins(%1)").arg(flag(all)));
}

void FakePluginManager::setUninstalling(int32_t uninstalling) {
    log_->add(QStringLiteral("pluginManager.setUninstalling(%1)").arg(uninstalling));
}

// A command can run when it has a plugin and is neither busy nor unloaded. The query writes
// nothing to the log, so the number of times it is asked does not disturb an expected sequence of
// calls.
bool FakePluginManager::canExecCommand(const QString& command) const {
    return commandPlugins.contains(command) && !busyCommands.contains(command) && !unloadedCommands.contains(command);
}

int32_t FakePluginManager::execCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                       const std::optional<QString>& data) {
    log_->add(QStringLiteral("pluginManager.execCommand(%1,%2)").arg(command, data.value_or(QStringLiteral("nil"))));
    lastContext = context;
    // The hook runs after the context is stored and before execAnswer is read, so it can look at
    // lastContext and still change the answer of this very call.
    if (onExec) onExec(command);
    return execAnswer;
}

bool FakePluginManager::isTaskExecuting(const ScheduledTaskIdentity& task) const {
    const std::optional<QString> id = task.taskID();
    // Both the id and the command must match: a task whose id is listed under another command does
    // not count as executing, nor does a task without an id.
    return id && executingTasks.contains(*id) && executingTasks.value(*id) == task.command();
}

std::optional<QString> FakePluginManager::pluginNameForCommand(const QString& command) const {
    // The check separates a command without a plugin, which gives nullopt, from one registered
    // with an empty name, which gives an empty string.
    if (!commandPlugins.contains(command)) return std::nullopt;
    return commandPlugins.value(command);
}

void FakePluginManager::showRegisteredPluginCommands() const {
    log_->add(QStringLiteral("pluginManager.showRegisteredPluginCommands"));
}

void FakePluginManager::setRTPEnabled(bool enabled) {
    log_->add(QStringLiteral("pluginManager.setRTPEnabled(%1)").arg(flag(enabled)));
}

void FakePluginManager::setAppBlockEnabled(bool enabled) {
    log_->add(QStringLiteral("pluginManager.setAppBlockEnabled(%1)").arg(flag(enabled)));
}

void FakePluginManager::setPluginLogLevel(qint64 level) {
    log_->add(QStringLiteral("pluginManager.setPluginLogLevel(%1)").arg(level));
}

void FakePluginManager::updateTelemetryData() { log_->add(QStringLiteral("pluginManager.updateTelemetryData")); }

void FakePluginManager::checkForUpdatedPlugins(bool check) {
    log_->add(QStringLiteral("pluginManager.checkForUpdatedPlugins(%1)").arg(flag(check)));
}

void FakeUpdater::setDelegate(PackageUpdaterDelegate* value) {
    // The entry starts with the name given at construction, which is what tells the user agent's
    // updater from the plugins' one in the shared log.
    log_->add(name_ + QStringLiteral(".setDelegate"));
    delegate = value;
}

bool FakeUpdater::checkForUpdate(const std::optional<QString>& shortVersion, const std::optional<QString>& semver,
                                 bool download, PackageUpdaterDelegate* value) {
    log_->add(QStringLiteral("%1.checkForUpdate(%2,%3,%4)")
                  .arg(name_, shortVersion.value_or(QStringLiteral("nil")), semver.value_or(QStringLiteral("nil")),
                       flag(download)));
    // Kept apart from the delegate given to setDelegate, so a test can tell which one came with
    // the check. No delegate is called from here; a test that wants an outcome has to report it
    // through the stored pointer.
    checkDelegate = value;
    return true;
}

bool FakeUpdater::installUpdate() {
    log_->add(name_ + QStringLiteral(".installUpdate"));
    // The hook runs before installs is read, so it can still decide the result.
    if (onInstall) onInstall();
    return installs;
}

void FakeUpdater::discardDownloadedUpdate() { log_->add(name_ + QStringLiteral(".discardDownloadedUpdate")); }

void FakeUpdater::restartUserAgent() { log_->add(name_ + QStringLiteral(".restartUserAgent")); }

void FakeAgentUpdater::checkRenameAgentFilePathsAndUpdate() {
    log_->add(QStringLiteral("agentUpdater.checkRenameAgentFilePathsAndUpdate"));
}

bool FakeUninstaller::uninstallAgent(bool external) {
    log_->add(QStringLiteral("uninstaller.uninstallAgent(%1)").arg(flag(external)));
    return finishes;
}

void FakeUserAgentLink::setUsernameStartedThreatScan(const QString& name) {
    log_->add(QStringLiteral("userAgent.setUsernameStartedThreatScan(%1)").arg(name));
    username = name;
}

void FakeUserAgentLink::setShowMenuIcon(bool show) {
    log_->add(QStringLiteral("userAgent.setShowMenuIcon(%1)").arg(flag(show)));
    menuIcon = show;
}

void FakeUserAgentLink::setAllowRunThreatScan(bool allow) {
    log_->add(QStringLiteral("userAgent.setAllowRunThreatScan(%1)").arg(flag(allow)));
    runThreatScan = allow;
}

void FakeUserAgentLink::setProtectionName(const QString& name) {
    log_->add(QStringLiteral("userAgent.setProtectionName(%1)").arg(name));
    protection = name;
}

void FakeUserAgentLink::setRtpEnabled(bool enabled) {
    log_->add(QStringLiteral("userAgent.setRtpEnabled(%1)").arg(flag(enabled)));
    rtp = enabled;
}

void FakeUserAgentLink::setAppBlockEnabled(bool enabled) {
    log_->add(QStringLiteral("userAgent.setAppBlockEnabled(%1)").arg(flag(enabled)));
    appBlock = enabled;
}

void FakeUserAgentLink::setLastScanDateTime(const QDateTime& date) {
    // The date is left out of the entry; a test reads it from lastScan.
    log_->add(QStringLiteral("userAgent.setLastScanDateTime"));
    lastScan = date;
}

// Returns the current values as a new map, which later setter calls do not change. The lastScan
// key is present even before a date is set, and then holds an invalid QVariant.
QVariantMap FakeUserAgentLink::settings() const {
    return {{"username", username}, {"menuIcon", menuIcon}, {"runThreatScan", runThreatScan},
            {"protection", protection}, {"rtp", rtp}, {"appBlock", appBlock}, {"level", level}, {"state", state},
            {"debug", debug}, {"lastScan", lastScan ? QVariant(*lastScan) : QVariant()}};
}

void FakeUserAgentLink::setLogLevel(qint64 value) {
    log_->add(QStringLiteral("userAgent.setLogLevel(%1)").arg(value));
    level = value;
}

void FakeUserAgentLink::setUserAgentState(qint64 value) {
    log_->add(QStringLiteral("userAgent.setUserAgentState(%1)").arg(value));
    state = value;
}

void FakeUserAgentLink::setUserAgentDebug(bool value) {
    log_->add(QStringLiteral("userAgent.setUserAgentDebug(%1)").arg(flag(value)));
    debug = value;
}

void FakeUserAgentLink::saveSettings() {
    log_->add(QStringLiteral("userAgent.saveSettings"));
    // The snapshot shows what had been set by the time of the save, so a setter called too late is
    // visible as a missing value in that entry.
    settingsAtSave.append(settings());
}

void FakeUserAgentLink::setOrvestaAgentInstance(OrvestaAgent* value) {
    log_->add(QStringLiteral("userAgent.setOrvestaAgentInstance"));
    agent = value;
}

void FakeUserAgentLink::startServer() { log_->add(QStringLiteral("userAgent.startServer")); }

void FakeUserAgentLink::stopServer() { log_->add(QStringLiteral("userAgent.stopServer")); }

// Flushes are counted and not logged, so they never appear in an expected sequence of calls, and
// failOn cannot make them throw.
void FakeUserAgentLink::flushPeerLines() {
    ++peerLineFlushes;
    if (onFlushPeerLines) onFlushPeerLines();
}

void FakeUserAgentLink::postMessageDictNotification(const QVariantMap& message) {
    log_->add(QStringLiteral("userAgent.postMessageDictNotification"));
    messages.append(message);
    // Appended together with the message, so settingsAtPost at an index holds the settings in
    // force when the message at the same index was posted.
    settingsAtPost.append(settings());
}

void FakeRestartController::setSystemRestartWithOptions(const RestartOptions& options) {
    // The options are logged as JSON on a single line; if they cannot be serialized, the
    // parentheses stay empty.
    const QByteArray json =
        JSONSerialization::dataWithJSONObject(options.dictionary(), QJsonDocument::Compact).value_or(QByteArray());
    log_->add(QStringLiteral("restartController.setSystemRestartWithOptions(%1)").arg(QString::fromUtf8(json)));
}

void FakeRestartController::updateNotifyPromptTimer() { log_->add(QStringLiteral("restartController.updateNotifyPromptTimer")); }

void FakeRestartController::setOrvestaAgentInterface(OrvestaAgentInterface*) {
    log_->add(QStringLiteral("restartController.setOrvestaAgentInterface"));
}

void FakeRestartController::restartSystem() { log_->add(QStringLiteral("restartController.restartSystem")); }

bool FakeRestartController::postponeRestart(double seconds) {
    // The number is written with up to six significant digits: 3600 gives "3600", but 1234567
    // gives "1.23457e+06". The other delays in this class are written the same way.
    log_->add(QStringLiteral("restartController.postponeRestart(%1)").arg(seconds));
    return postpones;
}

void FakeRestartController::setSystemRestart(double seconds) {
    log_->add(QStringLiteral("restartController.setSystemRestart(%1)").arg(seconds));
}

void FakeRestartController::setUserRestartReminderDelay(double seconds) {
    log_->add(QStringLiteral("restartController.setUserRestartReminderDelay(%1)").arg(seconds));
}

bool FakeDiagnostics::startDiagnostics(const std::optional<QString>& username, const std::shared_ptr<CommandContext>& context,
                                       OrvestaAgentInterface*, DiagnosticCmdDelegate*) {
    log_->add(QStringLiteral("diagnostics.startDiagnostics(%1)").arg(username.value_or(QStringLiteral("nil"))));
    // Contexts pile up, one for each logged start, including those that answer false through
    // starts.
    contexts.append(context);
    return starts;
}

void FakeProcessExit::exitProcess(int value) {
    // The hook runs ahead of the log entry, so calls it makes are listed before
    // "process.exit(...)". The method then returns to its caller and the process goes on, with the
    // exit code kept in status.
    if (onExit) onExit();
    log_->add(QStringLiteral("process.exit(%1)").arg(value));
    status = value;
}

// The connection counts as connected as soon as this returns; there is no connecting phase and no
// event is raised.
void FakeWendrakeConnection::connect() {
    log_->add(QStringLiteral("wendrake.connect(%1)").arg(url_.toString()));
    status_ = Status::Connected;
}

void FakeWendrakeConnection::disconnect() {
    log_->add(QStringLiteral("wendrake.disconnect"));
    status_ = Status::Disconnected;
}

// Members are initialized in the order of their declaration, not of this list, so log must be
// declared ahead of the fakes that take it, and networkState ahead of addressMonitor. The random
// source, network state, system events and routes get no log.
FakeAgentServices::FakeAgentServices()
    : log(std::make_shared<CallLog>()),
      policy(std::make_shared<FakePolicyStore>(log)),
      scheduler(std::make_shared<FakeScheduler>(log)),
      exclusions(std::make_shared<FakeExclusions>(log)),
      pluginManager(std::make_shared<FakePluginManager>(log)),
      agentUpdater(std::make_shared<FakeAgentUpdater>(log)),
      userAgentUpdater(std::make_shared<FakeUpdater>(log, QStringLiteral("userAgentUpdater"), PackageTypeUserAgent,
                                                     QStringLiteral("User Agent"))),
      pluginUpdater(std::make_shared<FakeUpdater>(log, QStringLiteral("pluginUpdater"), PackageTypePlugin,
                                                  QStringLiteral("Plugin"))),
      uninstaller(std::make_shared<FakeUninstaller>(log)),
      userAgentLink(std::make_shared<FakeUserAgentLink>(log)),
      restartController(std::make_shared<FakeRestartController>(log)),
      diagnostics(std::make_shared<FakeDiagnostics>(log)),
      process(std::make_shared<FakeProcessExit>(log)),
      random(std::make_shared<FakeRandomSource>()),
      networkState(std::make_shared<FakeNetworkState>()),
      addressMonitor(std::make_shared<IPAddressMonitor>(networkState)),
      systemEvents(std::make_shared<FakeSystemEvents>()),
      routes(std::make_shared<FakeRoutes>()) {}

// The bundle shares the fakes with this object, so answers changed here later still reach an agent
// that already holds the services.
AgentServices FakeAgentServices::services() const {
    AgentServices services;
    services.policy = policy;
    services.scheduler = scheduler;
    services.exclusions = exclusions;
    services.pluginManager = pluginManager;
    services.agentUpdater = agentUpdater;
    services.userAgentUpdater = userAgentUpdater;
    services.pluginUpdater = pluginUpdater;
    services.uninstaller = uninstaller;
    services.userAgentLink = userAgentLink;
    services.restartController = restartController;
    services.diagnostics = diagnostics;
    services.process = process;
    services.random = random;
    // Passed as a plain pointer, which does not keep the monitor alive: this object has to outlive
    // the use of the services.
    services.addressMonitor = addressMonitor.get();
    services.systemEvents = systemEvents;
    // The factory captures its own share of the log, not this object. It drops the handlers, so
    // the connections it makes cannot report events to the agent.
    services.wendrakeConnections = [log = log](const SocketIOConnection::Options& options, SocketIOConnection::Handlers) {
        return std::make_unique<FakeWendrakeConnection>(log, options.url);
    };
    return services;
}

// Gives the fake behind a package type, so a test can run the same steps for each one. A type
// other than agent daemon or user agent yields the plugin updater.
FakeUpdater& FakeAgentServices::updater(int32_t packageType) {
    switch (packageType) {
    case PackageTypeAgentDaemon: return agentUpdater->updater();
    case PackageTypeUserAgent: return *userAgentUpdater;
    default: return *pluginUpdater;
    }
}

}  // namespace TestSupport
