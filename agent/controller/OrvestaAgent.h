// The daemon's controller: one object that starts the daemon in stages, turns its main loop,
// talks to the console and to the plugins, reacts to the package updaters, the push channel and
// the system, and shuts the daemon down. Its state belongs to the main thread; the operations that
// plugins and other threads may call say so.
//
// How the class is laid out. The header declares everything, grouped by area; each area has a
// source file of its own in this folder, named in its section (OrvestaAgentStartup.cpp,
// OrvestaAgentUpdates.cpp, ...). A change to an area goes into its file and its section: its
// private helpers, the timers it keeps (each timer is a field, see AgentClock) and its fields,
// below the shared ones. A new console command is a case of the dispatch
// (OrvestaAgentDispatch.cpp); a new area gets a section here and a file of its own. Areas call
// each other through the public operations only.
//
// The controller owns nothing of its neighbours: it reaches them through `AgentServices` (policy
// store, scheduler, exclusions, plugin manager, package updaters, uninstaller, user-agent link,
// restart controller, diagnostics, process exit, random source), waits on its `AgentClock`, and
// uses the settings store, command queue and console client it was made with. `instance()`
// wires the daemon's own; tests make a controller of their own with `create()`, fakes and a
// ManualClock. Decisions that need no state of the controller are static pure functions.
//
// Every callback the controller arms (timers, delayed calls, completions) goes through
// `guarded`, and every report a neighbour delivers from the event loop through `runGuarded`: a
// failure inside is logged as "Kelvora: run: ..." and ends the main loop, so the daemon shuts
// down as it does after a failure in start-up.
#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <list>
#include <set>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/controller/AgentServices.h"
#include "agent/shared/CommandContext.h"
#include "agent/DiagnosticCmdDelegate.h"
#include "agent/JobJournal.h"
#include "agent/shared/KVEngineInterface.h"
#include "agent/shared/OrvestaAgentInterface.h"
#include "agent/controller/MenuRequestGate.h"
#include "agent/controller/RequestFlag.h"
#include "cloud/IPAddressMonitor.h"
#include "cloud/Reachability.h"
#include "cloud/WebService.h"
#include "cloud/Wendrake.h"
#include "foundation/AgentClock.h"
#include "platform/FileMonitor.h"
#include "inventory/AgentInfoUpdater.h"
#include "plugins/PackageUpdaterDelegate.h"
#include "plugins/PluginManagerDelegate.h"
#include "policy/AgentSchedulerDelegate.h"
#include "useragent/CommSocketServerDelegate.h"

class AgentInfoState;
class InstanceLock;
class AgentSettings;
class Command;
class CommandQueue;
class OrvestaWebService;
class QEventLoop;
class QThreadPool;
class RequestEntry;
class WebServiceStore;

class OrvestaAgent : public QObject,
                     public OrvestaAgentInterface,
                     public AgentInfoUpdater,
                     public PluginManagerDelegate,
                     public AgentSchedulerDelegate,
                     public DiagnosticCmdDelegate,
                     public PackageUpdaterDelegate,
                     public WendrakeDelegate,
                     public IPAddressMonitorDelegate,
                     public FileMonitorDelegate,
                     public CommSocketServerDelegate,
                     public std::enable_shared_from_this<OrvestaAgent> {
public:
    // The "=" line of the start-up banner.
    static const QString kSeparatorLine;
    // The threat scan's command, which the user agent starts and cancels.
    static const QString kThreatScanCommand;
    // The asset refresh's command, which plugins run at their load and the user agent starts.
    static const QString kAssetRefreshCommand;

    // ==== Creation (OrvestaAgent.cpp) ===========================================================
    // The daemon's controller, made by the first call on any thread and never destroyed: the
    // system's neighbours, the system clock, the shared settings store, a command queue and a
    // console client of its own.
    static OrvestaAgent& instance();
    // A controller over the given neighbours, clock, settings store, command queue and console
    // client, which must outlive it. It makes its own agent-information tracker, which knows it.
    static std::shared_ptr<OrvestaAgent> create(AgentServices services, std::shared_ptr<AgentClock> clock,
                                                AgentSettings& settings, CommandQueue& commandQueue,
                                                OrvestaWebService& orvestaWebService);
    ~OrvestaAgent() override;

    // ==== Process, main loop and shutdown (OrvestaAgent.cpp) ====================================
    // Reads the command line, runs the daemon, flushes the log; the process's exit status
    // (ExitStatus.h). A failure of the command line is logged and the daemon does not start.
    int run(int argc, const char* const* argv);
    // Sets `running`, starts the daemon, turns the main loop while `running` is set (clearing it
    // ends the loop at once, so the loop needs no wake of its own to look at it), then shuts down
    // and flushes the log; the exit status (0 unless a command failed). The daemon's run (not
    // unregistering) takes the installation's lock right after the layout migration: while
    // another daemon holds it, one line names that one and the run ends at once, starting and
    // stopping nothing.
    int run();
    // The stop begins (beginStop), then in order: "STOPPING=1" to the service manager,
    // "event.agent.stop", the user-agent link, the notifications, the scheduler, the push channel,
    // the plugins.
    void shutdownDaemon();
    // A stop asked by the service manager or the operator (the signal's name): the stop begins, the
    // main loop ends and the shutdown runs. The stop event is then waited for only while it can
    // reach the console in time: while it heads the request store, its post is in flight and the
    // console answered the post before it. The wait ends at its post's answer, or
    // kStopPostSeconds after the request; otherwise the event stays queued for the next start at
    // once. A second request changes nothing. Main thread.
    void requestStop(const QString& signalName);
    static constexpr double kStopPostSeconds = 4.0;
    // From the moment the stop begins nothing new starts, whatever would bring it: no job or
    // command runs (a sync answer's or a pushed command's jobs stay in hand for the next start,
    // queued commands stay queued), no start-up stage goes on, no timer is armed, no plugin loads,
    // no sync, document, registration, token or update request is sent and the push channel does
    // not open. What is under way is cut short: the armed timers are cancelled and the jobs in hand
    // wait for the next start. Main thread; a second call changes nothing.
    void beginStop();
    // The status the process ends with (ExitStatus.h).
    int exitStatus() const { return exitStatus_; }
    // The one line the service manager shows: enrolled or not, the last sync the console answered
    // with 200 and when (UTC), the number of queued posts.
    static QString serviceStatusText(bool enrolled, const std::optional<QDateTime>& lastGoodSync, qsizetype queuedPosts);
    // Sends the service status line when it differs from the one sent last. Main thread.
    void updateServiceStatus();
    // The Data folder's lock file that keeps a second daemon from running on the installation.
    static QString instanceLockFilePath();
    void reloadPlugins(bool initialize);
    // Makes the push-channel client once, unconnected, with the controller as its delegate and
    // engine.
    void initWendrake();
    // Closes the push channel when there is a client, then opens it anew.
    void connectWendrake();
    // Closes the push channel; nothing when there is no client.
    void disconnectWendrake();
    // The push-channel client; null until initWendrake.
    Wendrake* wendrake() const { return wendrake_.get(); }
    void postClientsMessageDict(const QVariantMap& message);
    void setUserAgentState(qint64 state);

    // ==== Staged start-up (OrvestaAgentStartup.cpp) =============================================
    // The update checks hold the start-up (stage 1 the agent's own check, stage 3 the first full
    // pass) for this long from its beginning at most. Past it the start-up goes on and the check
    // or pass under way ends in the background, as any later pass does.
    static constexpr double kStartupUpdateHoldSeconds = 120;
    // Stage 1; ends with the agent's own update check, whose completion continues the start-up.
    void startupDaemon();
    void setWebServiceUserAgent();
    // Stage 2, 0.5 s after the start-up's agent check completed.
    void continueStartup();
    // Stage 3; `afterRegistration` when a fresh registration came before it.
    void finishStartup(bool afterRegistration);
    // Stage 4, when the first full pass of package checks has ended.
    void finalizeStartupInitialization();
    void checkSystemRebooted();
    void postFailedQueuedJobs();
    // The jobs in hand that the last run left: a started one is reported failed, one never started
    // runs now, in order (one held back before it ran is not announced again). `onlyUnread`: what
    // an earlier call could not read (the file key, or the queues' database, could not be read
    // then).
    void resumeJobsInHand(bool onlyUnread = false);
    // What the last run left and the start could not read (commands left running, jobs in hand) is
    // taken up as soon as it reads, in this run: read again every kUnreadRetrySeconds while some is
    // left, and at once when the queues' database has stored what waited or has opened.
    void takeUpUnreadLeftovers();
    static constexpr double kUnreadRetrySeconds = 5;
    void setRebootPending(bool pending);
    void retryPostStoredRequests();
    void checkExternalSettingsFile(bool saveChanges);
    // Whether the machine restarted since a reboot was requested: the uptime now is lower than
    // at the request, or the boot id differs from the one stored then (when both are known).
    static bool systemRebootedSince(double requestUptime, double uptimeNow, const std::optional<QString>& requestBootId,
                                    const std::optional<QString>& currentBootId);
    // The kernel's id of the current boot; nullopt when it cannot be read.
    static std::optional<QString> currentBootId();

    // ==== Update pass and package-updater reactions (OrvestaAgentUpdates.cpp) ==================
    // The update timer's target: checkUpdates(false).
    void checkUpdates();
    // Starts a pass of package checks (agent, plugins, user agent). The start-up form starts only
    // the agent check; the plain form also checks the tokens and remakes the update timer.
    void checkUpdates(bool startupForm);
    // The same; the plain form checks the tokens only with `checkTokens`.
    void checkUpdates(bool startupForm, bool checkTokens);
    void checkAgentUpdate();
    void checkUserAgentUpdate();
    // Starts a new pass when the last one failed or did not finish, unless one is under way.
    void checkPendingUpdate();
    // The end of kStartupUpdateHoldSeconds: the start-up stops waiting for the update checks
    // (stage 2 follows at once, or stage 4 when stage 3 waits for its pass).
    void startupUpdateHoldEnded();
    // The main bundle's short version.
    QString agentVersion() const;
    void packageUpdateAvailable(PackageUpdaterService* updater, int32_t packageType, const QString& version) override;
    void packageUpdateDownloaded(PackageUpdaterService* updater, int32_t packageType, const QString& version,
                                 const QString& filePath) override;
    void packageUpdateCheckError(PackageUpdaterService* updater, int32_t packageType, qint64 statusCode) override;
    void packageUpdateDownloadError(PackageUpdaterService* updater, int32_t packageType, qint64 statusCode) override;
    void packageUpdateCheckComplete(PackageUpdaterService* updater, int32_t packageType, bool updated) override;
    // The console learns of the roll-back from the agent information, posted now.
    void packageUpdateRolledBack(PackageUpdaterService* updater, int32_t packageType, const QString& version) override;
    // The policy answer has cleared `gettingPolicy`: ends the process when a plugin was updated.
    void policyUpdateRestartNeeded();

    // ==== Events (OrvestaAgentEvents.cpp) ========================================================
    // Any thread: the push-channel client formats the event and it is queued for the console.
    void orvestaEvent(const QString& eventName, const std::shared_ptr<CommandContext>& commandContext) override;
    // "event.machine.reboot.required" with {"reasons": n}.
    void postOrvestaRebootRequiredEvent(quint64 reasons);

    // ==== Posting of events and results (OrvestaAgentPosting.cpp) ===============================
    // Makes the request store, which loads the stored posts; once. Any thread.
    void openRequestStore();
    // The request store ("queuedRequests.dat" of the Data folder), opened at first use. Any thread.
    WebServiceStore& requestStore();
    // Any thread: queues one result post in the request store and starts the posting loop.
    void postResultsToOrvestaAsync(const std::shared_ptr<CommandContext>& context, int32_t type,
                                   const std::optional<QString>& results) override;
    // Any thread: makes the record and adds it to the store on the calling thread (the file holds
    // it when this returns), then has the main thread post the queue.
    void postToOrvestaAsync(const QString& url, const std::optional<QString>& eventName, int32_t type,
                            const std::shared_ptr<CommandContext>& context, const std::optional<QString>& results);
    // Posts the oldest record unless a post is in flight; `force` posts it even then. Any thread:
    // the loop itself runs on the main thread.
    void postNextQueuedOrvestaRequest(bool force);
    // Main thread: sends one record; its answer decides what follows (postAnswer). A send that
    // fails before any request goes out is tried again 60 s later.
    void postToOrvestaAsyncWithRetryForever(const std::shared_ptr<RequestEntry>& record);

    // What one answer to a result post does.
    struct PostAnswer {
        // The row of the answer table, which also names the log lines.
        enum Row { Posted, Retried, Dropped, Unauthorized, ServerError, Unhandled };
        // Removed from the store; kept (in memory); kept, its stored copy rewritten.
        enum Record { Removed, Kept, Rewritten };
        // The next record at once; the same record after `waitSeconds`; a registration; nothing
        // until the next new record, network change or start.
        enum Next { NextRecord, SameRecordLater, Register, Waits };
        Row row = Unhandled;
        Record record = Rewritten;
        // The post in flight ends: the in-flight mark is cleared.
        bool endsPost = false;
        Next next = Waits;
        double waitSeconds = 0;
        // The record's retry count from now on.
        qint32 retry = 0;
    };
    // The answer table: the status, the record's retry count and the answer's header fields
    // (none when no answer came), with the console client's retry rule and the controller's
    // retry delay for the server errors the client does not retry.
    static PostAnswer postAnswer(qint64 status, qint32 retry, const std::optional<QVariantMap>& headerFields,
                                 const OrvestaWebService& client, qint64 postRetryDelayMinutes);

    // ==== Queued commands (OrvestaAgentQueue.cpp) ================================================
    // The queue holds a pending command.
    bool anyPendingQueuedCommands();
    // The queue's commands, at debug level.
    void logQueuedCommands();
    // Adds the command as pending; false when an equal command is queued. `entry`, when given,
    // is set to the entry added.
    bool queueCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                      const std::optional<QString>& data, std::shared_ptr<Command>* entry = nullptr);
    // The first pending command, in queue order, that the plugin manager gives to the plugin;
    // null when none.
    std::shared_ptr<Command> nextQueuedCommandForPluginName(const QString& pluginName);
    // When the plugin is loaded and not busy, runs its next pending command through the
    // dispatch, which moves that very entry; one command per call.
    void checkRunNextQueuedCommandForPluginName(const QString& pluginName);

    // ==== Registration and tokens (OrvestaAgentRegistration.cpp) =================================
    // `register:` of the console (a keyword of C++). Nothing while a registration or a token
    // refresh is in flight (the refresh's answer decides); while the credential backoff runs, the
    // registration is sent when it ends.
    void registerAgent();
    // Stores the "auth_token" and "refresh_token" objects' tokens and expiry dates (and when the
    // auth token was received) and saves the settings; false for no dictionary. Arms the refresh
    // for when the new tokens fall due.
    bool parseTokenValues(const std::optional<QVariantMap>& tokens);
    // Refreshes the tokens when they are due (tokensDue); true when it started a refresh (or one
    // is under way or waits for the backoff). Otherwise arms the refresh for when they fall due.
    bool checkRefreshTokens(bool startupForm);
    // A registration instead when the refresh token has expired. After success the start-up form
    // continues the start-up; the plain form reopens the push channel with the new token. Nothing
    // while a registration is in flight; joined to a refresh in flight; sent when the backoff ends.
    void refreshTokens(bool startupForm);
    // The delayed retry of a failed refresh.
    void retryRefreshTokens(bool startupForm);
    // DELETE of the machine; its completion ends the uninstall (finishUninstalling) and the main
    // loop.
    void unregister();
    // Nothing more for a plain unregistration; otherwise the log goes off, the services stop
    // (when the console asked), the uninstaller runs and the process ends.
    void finishUninstalling();
    // Applies "install_vars.txt" of the install folder.
    void importInstallerVariables();
    // The whole days from `now` until `expiry`, truncated toward zero (negative once it passed).
    static qint64 daysUntil(const QDateTime& now, const QDateTime& expiry);
    // The moment after which tokens are refreshed: fewer than four whole days left and, when the
    // moment the auth token was received is known, less than half its lifetime left, whichever
    // comes later. Short-lived tokens are so refreshed halfway, long-lived ones four days ahead.
    static QDateTime tokensDueAfter(const QDateTime& expiry, const std::optional<QDateTime>& received);
    static bool tokensDue(const QDateTime& now, const QDateTime& expiry, const std::optional<QDateTime>& received);
    // The wait before the next registration or refresh after that many failures in a row: 60 s,
    // doubling, at most 30 minutes; 0 for none.
    static double credentialBackoffSeconds(int failures);
    // A 401 answer to a request sent with `sentWith`: true when the auth token has been replaced
    // since, so that the request is sent again with the current one. Otherwise the tokens were
    // refused: a failure of the credentials, and a registration once the backoff allows.
    bool unauthorizedAnswer(const std::optional<QString>& sentWith, const QString& request);
    // A sync answered 200: the credential backoff starts again from nothing.
    void resetCredentialBackoff();
    // Failed registrations and refreshes (and refused tokens) since the last sync answered 200.
    int credentialFailures() const { return credentialFailures_; }

    // ==== Console sync, documents and jobs (OrvestaAgentSync.cpp, OrvestaAgentDispatch.cpp) ======
    // What the controller knows when a sync answer arrives.
    struct SyncState {
        std::optional<QString> wendrakeEndpoint;
        std::optional<QString> policyETAG;
        std::optional<QString> scheduleETAG;
        std::optional<QString> exclusionsETAG;
        // A push-channel client exists and reports itself connected.
        bool wendrakeConnected = false;
        // The scheduler's answers.
        std::function<bool(const QString& etag)> hasScheduleETag;
        qint64 scheduledTaskCount = 0;
    };
    enum class SyncDocument { Policy, Schedule, Exclusions };
    enum class ChannelAction { None, Close, Reconnect, Connect };
    // What one sync answer asks for, in the order it is applied.
    struct SyncPlan {
        std::optional<QString> groupId;
        std::optional<QString> accountId;
        std::optional<QString> policyId;
        // Only the ids are stored, then the uninstall starts.
        bool markedForDeletion = false;
        std::optional<QString> wendrakeEndpoint;
        bool endpointValid = false;
        qint64 pollingIntervalSecs = 0;
        ChannelAction channel = ChannelAction::None;
        // The documents whose etag changed, in the order policy, schedule, exclusions, each with
        // the etag stored (and saved) before its fetch.
        QList<std::pair<SyncDocument, QString>> fetches;
        // What the answer's shape ends: set, the application stops at that point with the text.
        std::optional<QString> jobsFault;
        QVariantList jobs;
        std::optional<QString> schedulesFault;
        // The schedule list names an etag no task has, or its length differs from the task count.
        bool fetchScheduleList = false;
    };
    static SyncPlan planSyncResponse(const QVariantMap& answer, const SyncState& state);
    // The form an answer with a success status must have to be read: the sync and the policy are
    // JSON objects, the schedule and the exclusion list JSON arrays.
    enum class AnswerForm { Object, Array };
    // Why such an answer cannot be read (its body, parsed, is not of the form: an empty body, a
    // page, another JSON value); nothing when it can. It is then a failed answer, never applied.
    static std::optional<QString> unreadableAnswer(const std::optional<QVariant>& answer, AnswerForm form);

    // A sync is sent only when its answer's jobs can be kept (JobJournal::whyJobsCannotBeKept):
    // until then it waits, with one line, and goes on by itself once they can, looked at every
    // kSyncWaitLookSeconds and at once when the queues have stored what waited. The console keeps
    // the jobs meanwhile.
    void getSync(bool force);
    static constexpr double kSyncWaitLookSeconds = 1;
    // The sync's answer (status 200 or 201); nothing for no answer.
    void parseSyncResponse(const std::optional<QVariant>& answer);
    void uninstallAgent();
    void getPolicy();
    void getSchedule(const std::shared_ptr<CommandContext>& context);
    void getExclusions();

    // The rows of the dispatch's decision table.
    enum class DispatchRow {
        ServiceCommand,    // run by the controller: 1
        PluginStarted,     // the plugin answered 1: queued as processing
        PluginBusyAnswer,  // the plugin answered -1: queued as pending through the busy handling
        PluginFailed,      // the plugin answered anything else: logged
        PluginBusy,        // its loaded plugin is busy: queued as pending through the busy handling, -1
        PluginNotLoaded,   // its plugin is not loaded: queued as pending, 0
        NoPlugin,          // no plugin registered it: failure event, queued as pending, 0
    };
    // The row from the plugin manager's answers; `pluginAnswer` counts only when it can take the
    // command now.
    static DispatchRow dispatchRow(bool serviceCommand, bool canExec, int32_t pluginAnswer, bool hasPluginName,
                                   bool pluginBusy);
    // The jobs of a sync answer, each a dictionary with "command", "data" and "id": recorded among
    // the jobs in hand (a large answer in slices, over turns of the loop), then run in order.
    void runJobs(const QVariantList& jobs);
    // Runs jobs already recorded, in order, after those still waiting to run: one per turn of the
    // event loop, so that a timer, a pushed command, a local request or a post's answer waits at
    // most one job. No post starts until they have run.
    void runRecordedJobs(const QList<JobJournal::Job>& jobs);
    // The failure reported for a job that a stop or a kill interrupted: the code of a command
    // ended with errors (CommandCompletion::errors, -1) and a message saying that the endpoint
    // stopped while it ran, with the time the job started (its "event.command.received" time
    // stamp) when that is known.
    static void setInterruptedFailure(CommandContext& context, const std::optional<QString>& startedAt);
    // Jobs of an answer are being recorded, or wait for their turn.
    bool runningJobs() const { return runningJobs_ || !answersToRecord_.isEmpty(); }
    void checkResetUserInitiatedCommand(const QString& command);
    // 1 running (or a service command run), -1 waiting for a busy plugin, 0 failed or waiting in
    // the queue. `queued` is the queue's own entry when the command comes from the queue: it is
    // then set to processing (answer 1), removed (the plugin's own failure) or left pending, and
    // no second entry is made. `entry`, when given, is set to the entry the dispatch added to the
    // queue for the command (running or waiting), and left alone when it added none.
    int32_t execCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                        const std::optional<QString>& data, const std::shared_ptr<Command>& queued = nullptr,
                        std::shared_ptr<Command>* entry = nullptr);
    // All of execCommand after its "event.command.received": the service command run, or the
    // plugin asked, or the command queued. A console job is run only once the mark that it started
    // is on the disk; until then it is held (-1) and goes on in queuesStoredAgain.
    int32_t dispatchCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                            const std::optional<QString>& data, const std::shared_ptr<Command>& queued,
                            QueueDatabase::Joint& joined, std::shared_ptr<Command>* entry = nullptr);
    // Takes the command out of the queue: its work has ended, however it ended.
    void removeQueuedCommand(const std::shared_ptr<Command>& command);
    // Whether the command may run now as far as its start mark goes; when not, it is held.
    bool startIsStored(const QString& command, const std::shared_ptr<CommandContext>& context,
                       const std::optional<QString>& data, const std::shared_ptr<Command>& queued);
    bool isHeldForStorage(const std::shared_ptr<CommandContext>& context) const;
    // Sets a queued command running before its plugin is asked; false (and pending again) when
    // that cannot be stored now.
    bool markQueuedCommandRunning(const std::shared_ptr<Command>& command);
    // The queues' database stored what waited for the disk: held jobs, queued commands and posting
    // go on (main thread).
    void queuesStoredAgain();
    void listenForStoredQueues();
    bool execServiceCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                            const std::optional<QString>& data);
    void handleBusyPluginCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                 const std::optional<QString>& data, std::shared_ptr<Command>* entry = nullptr);
    // 1 when a diagnostics run started or waits for its turn, 0 when it was refused. Runs come
    // one at a time, whatever their cause: a run asked for while one is under way waits, in
    // order, until the runs before it have reported their result, so that no run's package is
    // removed before its upload.
    int32_t execDiagnosticCommand(const std::shared_ptr<CommandContext>& context,
                                  const std::optional<QString>& username);
    // A diagnostics run is under way or waits for its turn.
    bool diagnosticsUnderWay() const { return diagnosticsRunning_ || !diagnosticsWaiting_.isEmpty(); }
    // The log, the user agent's settings, the agent settings and the plugins, in that order.
    void setLogLevel(qint64 level);
    // Applies the first of "debug", "error", "warn", "info" the text contains (any case) and
    // reports the change; any other text changes nothing.
    void setLogLevelText(const std::shared_ptr<CommandContext>& context, const std::optional<QString>& logLevel);
    // The level word of a "command.logging.level.set" command's data: "value" of the JSON object
    // the text holds, its single quotes read as double ones.
    static std::optional<QString> logLevelWord(const std::optional<QString>& data);
    void postLoggingChangedEvent(const std::shared_ptr<CommandContext>& context, const QString& level);

    // ==== System events, network check and timers (OrvestaAgentSystemEvents.cpp) ================
    // Observes the system events and the three reachability watchers (made, named and started
    // here), then starts the network check. removeNotifications ends the observations; the
    // watchers and the network check go on.
    void addNotifications();
    void removeNotifications();
    // The network check every 5 s, and once at once; a second call does nothing.
    void startNetworkStateMonitor();
    // Compares the console host's reachability with `networkConnected`: the first known value is
    // only recorded; a change runs the connected or disconnected handler.
    void checkNetworkConnectedState();
    void handleNetworkConnected();
    void handleNetworkDisconnected();
    void sleepNotification();
    void wakeNotification();
    void powerOffNotification();
    void clockDidChangeNotification();
    void reachabilityChangedNotification(Reachability* watcher);
    void notifyNetworkAddressChange(const std::optional<QString>& address) override;
    // Makes the update timer for the policy's interval, unless that interval is the timer's
    // already and `force` is false.
    void setCheckUpdateTimer(bool force);
    // A repeating update timer of that many seconds (nothing for a value not above 0), then
    // prepNextUpdateCheck.
    void setCheckUpdateTimerInterval(double seconds);
    void prepNextUpdateCheck();
    void startPollingTimer();
    void stopPollingTimer();
    void restartPollingTimer();
    void pollingTimerTick();
    // A forced sync.
    void checkSync();
    // The polling timer's interval for the stored seconds: 300 for a value not above 0.
    static qint64 effectivePollingInterval(qint64 storedSeconds);
    // The update timer's interval for the policy's seconds: the default for a value not above 0.
    static double effectiveUpdateInterval(double policySeconds, double defaultSeconds);
    // What is left of the interval since the last update check (negative when it is over).
    static double updateCheckRemainder(double intervalSeconds, const QDateTime& lastUpdateCheck, const QDateTime& now);
    // The watchers of the console host ("Orvesta server"), the update-service host ("Palomir
    // server") and the internet ("Internet"); null until addNotifications.
    Reachability* orvestaHostReachability() const { return orvestaHostReachability_.get(); }
    Reachability* palomirHostReachability() const { return palomirHostReachability_.get(); }
    Reachability* internetReachability() const { return internetReachability_.get(); }

    // ==== Agent-information posting and the settings file (OrvestaAgentAgentInfo.cpp) ===========
    // Hands the tracker the eight facts with the values last posted, and posts when it answers
    // yes.
    void checkUpdateAgentInfo();
    // Posts the document, whatever the tracker says. It is built on a worker of the global thread
    // pool (its host-name lookup may wait) and posted back on the main thread; meanwhile
    // `updatingAgentInfo` is set and a second post is dropped. The values recorded as posted are
    // read before the document is built, so a fact that changes meanwhile is posted at a later
    // check. A document that has no JSON text posts and records nothing. The settings store is
    // read by the worker: it must outlive a build in flight.
    void updateAgentInfo() override;
    // The plugin manager's text of the loaded plugins.
    QString pluginVersions() const;
    // "settings.dat" was replaced: reloads the settings and, when the level changed, passes it to
    // the log, the user agent's settings and the plugins.
    void fileMonitorFileChangeDetected(FileMonitor* monitor, const QString& filePath) override;

    // ==== Plugin host and reactions (OrvestaAgentPluginHost.cpp, OrvestaAgentReactions.cpp) =====
    // The controller as the interfaces it hands to plugins and its neighbours. The plugin
    // interface may be called on any thread, any number of times at once. Called on the main
    // thread, an operation runs at once; called on another thread, it is handed to the main thread
    // before it touches the controller's state, so that each thread's calls take effect in the
    // order it made them. The four plugin notices (init, available, complete, agent-information
    // change) are always handed over, also on the main thread, so that a plugin's completion
    // always comes after the dispatch that recorded its command. Results are queued for the
    // console on the caller's thread, and so are events once the push-channel client exists (a
    // thread's events and results keep its order); the getters read on the caller's thread.
    OrvestaAgentInterface* orvestaAgentInterface();
    KVEngineInterface* kvEngineInterface();
    // The plugin manager's notices, on the main thread. A loaded plugin runs the start-up
    // commands it registered: "command.threat.quarantine.list", and "command.asset.refresh" until
    // one has completed successfully; an updated plugin runs "command.asset.refresh" again when
    // it owns it.
    void pluginDidLoad(const QString& pluginName) override;
    void pluginDidUnload(const QString& pluginName) override;
    void pluginDidUpdate(const QString& pluginName) override;
    void pluginLoadError(const QString& pluginName) override;
    // The controller's own bodies of the plugin interface run on the main thread; plugins and
    // other threads call them through orvestaAgentInterface().
    void postPluginInit(const QString& pluginName, bool success) override;
    void postPluginAvailable(const QString& pluginName) override;
    void postPluginComplete(const QString& pluginName, const QString& command, bool success) override;
    void postPluginAgentInfoChange(const QString& pluginName) override;
    std::optional<QString> getOrvestaAgentVersion() const override;
    std::optional<QString> getOrvestaAgentChannel() const override;
    std::optional<QString> getOrvestaJWT() const override;
    std::optional<QString> getOrvestaAccountId() const override;
    std::optional<QString> getOrvestaMachineId() const override;
    std::optional<QString> getOrvestaMachineName() const override;
    std::optional<QString> getOrvestaGroupId() const override;
    std::optional<QString> getOrvestaPolicyId() const override;
    std::optional<QString> getOrvestaPolicyETag() const override;
    void wendrakeCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                         const std::optional<QString>& data) override;
    void wendrakeEvent(const QString& eventName) override;
    void wendrakeDidConnect() override;
    void wendrakeDidDisconnect() override;
    void wendrakeDidReconnect() override;
    void wendrakeError(const QVariantList& data) override;
    void scheduledTaskShouldStart(const std::shared_ptr<ScheduledTaskView>& task) override;
    // A queued command runs the task's command for that task.
    bool isScheduledTaskQueued(const std::shared_ptr<ScheduledTaskView>& task);
    // A busy plugin runs the task's command for that task.
    bool isScheduledTaskExecuting(const std::shared_ptr<ScheduledTaskView>& task);
    // The user agent hears of the diagnostics runs a user asked for; a console's run tells it
    // nothing.
    void diagnosticCmdStarted(const std::optional<QString>& username) override;
    void diagnosticCmdResult(bool success, const std::optional<QString>& username,
                             const std::optional<QString>& filePath) override;
    // The wait in whole seconds before the forced sync that follows a pushed "event.machine.sync":
    // drawn from 0 to one less than the effective polling interval.
    static qint64 machineSyncDelay(qint64 pollingIntervalSecs, RandomSource& random);

    // ==== Restart requests (OrvestaAgentRestart.cpp) =============================================
    void setSystemRestart(double seconds, const std::optional<QString>& message, bool allowPostpone,
                          const std::optional<QString>& delayRule, const std::optional<QString>& jobID,
                          const std::optional<QString>& scheduleID) override;
    void setSystemRestart(double seconds, const std::optional<QString>& message, bool allowPostpone,
                          const std::optional<QString>& delayRule, const std::optional<QString>& jobID,
                          const std::optional<QString>& scheduleID, qint64 reason) override;
    void setSystemNeedsScanReboot(bool needsReboot) override;
    // Any thread: the fetch service that kvEngineInterface() hands to plugins. Answers true at
    // once; the request runs on a pool of its own, and its answer reaches the plugin's
    // orvestaFetchResults on that pool's thread, never on the main thread.
    // ":is_scheduled:<id or name>" answers "1" or "0"; ":schedule:<task JSON>" adds the task and
    // saves the schedule unless a task of its name exists, and answers the task's JSON ("" for
    // text that is not an object or a task without a name); any other text is a URL fetched with
    // the console's headers, answering the body ("" when no answer came). The request holds the
    // scheduler and the clock; the console client must outlive it.
    bool fetchFromOrvesta(const QVariant& fetchID, const QString& url, const std::weak_ptr<PluginModule>& plugin);

    // ==== Notices for the user agent (OrvestaAgentUserAgent.cpp) ================================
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
    // Shows the text as a popup on the user agent while debug notifications are on.
    void showDebugNotification(const QString& text);
    // A user's diagnostics run has started (user-agent state 8), has ended (state 9).
    void notifyGenerateDiagnosticsLogStarted(const QString& username);
    void notifyGenerateDiagnosticsLogCompleted(const QString& username, bool success,
                                               const std::optional<QString>& filePath);
    // The answer to the user agent's communication test.
    void replyUserAgentTestCommand();

    // ==== Requests of the user agent (OrvestaAgentUserAgent.cpp) =================================
    // The "commandId" of a "systemCommand".
    enum SystemCommandId : qint64 {
        SystemCommandRestartNow = 8600,
        SystemCommandRemindLater = 8700,
        SystemCommandPostponeRestart = 8800,
        SystemCommandSetRestartDelay = 8801,
        SystemCommandCancelThreatScan = 8900,
    };
    // The "tag" of an "execMenuCommand".
    enum MenuCommandTag : qint64 {
        MenuCommandThreatScanReport = 9100,
        MenuCommandThreatScanQuarantine = 9101,
        MenuCommandAssetRefresh = 9150,
        MenuCommandEnableRealTimeProtection = 9151,
        MenuCommandDisableRealTimeProtection = 9152,
        MenuCommandEnableAppBlock = 9153,
        MenuCommandDisableAppBlock = 9164,
        MenuCommandCheckUpdates = 9171,
        MenuCommandDiagnostics = 9172,
        MenuCommandLogLevelDebug = 9215,
        MenuCommandLogLevelInfo = 9216,
        MenuCommandLogLevelWarning = 9217,
        MenuCommandLogLevelError = 9218,
        MenuCommandDebugLoggingOn = 9220,
        MenuCommandDebugLoggingOff = 9221,
        MenuCommandTestDaemon = 9250,
        MenuCommandQuit = 9300,
    };
    // The socket server's reports, on the main thread. A request names a user: a peer other than
    // root acts in its own name, whatever name its request gives.
    void handleSocketServerStopped(CommSocketServer* server) override;
    void handleSocketClientConnect(CommSocketClient* client) override;
    void handleSocketClientDisconnect(CommSocketClient* client) override;
    void handleSocketServerMsgURL(const QUrl& url, CommSocketClient* client) override;
    void handleSocketServerMsgString(const QString& string, CommSocketClient* client) override;
    void handleSocketServerMsgDict(const QVariantMap& dict, CommSocketClient* client) override;
    void handleSocketServerMsgCommand(const QString& command, const QVariant& data, CommSocketClient* client) override;
    void processUserAgentMenuCommand(qint64 tag, const std::optional<QString>& username);
    // Whether a menu request may start its work (see MenuRequestGate); when not, its line, at
    // most once per span, names the work and the user.
    bool menuRequestMayStart(MenuRequestGate& gate, bool underWay, const QString& work,
                             const std::optional<QString>& username);
    // The menu's log levels and protection switches, each with its outcome line.
    void setLogLevelForUser(qint64 level, const std::optional<QString>& username);
    void switchProtectionForUser(bool appBlock, bool enabled, const std::optional<QString>& username);
    void postEndpointStatusResponse(const QVariantMap& response);
    // The text of a menu scan's data: the name written as a JSON string; nullopt for no name
    // with `remove` NO.
    static std::optional<QString> threatScanData(const std::optional<QString>& username, bool remove);

    // ==== Neighbours, clock and own objects =====================================================
    const AgentServices& services() const { return services_; }
    const std::shared_ptr<AgentClock>& clock() const { return clock_; }
    AgentSettings& settings() const { return settings_; }
    CommandQueue& commandQueue() const { return commandQueue_; }
    OrvestaWebService& orvestaWebService() const { return orvestaWebService_; }
    AgentInfoState& agentInfoState() const { return *agentInfoState_; }

    // ==== Fields ================================================================================
    qint32 networkConnected() const { return networkConnected_; }
    void setNetworkConnected(qint32 value) { networkConnected_ = value; }
    bool agentStartupCheck() const { return agentStartupCheck_; }
    void setAgentStartupCheck(bool value) { agentStartupCheck_ = value; }
    bool firstPackageUpdateCheck() const { return firstPackageUpdateCheck_; }
    void setFirstPackageUpdateCheck(bool value) { firstPackageUpdateCheck_ = value; }
    bool agentNeedsRestart() const { return agentNeedsRestart_; }
    void setAgentNeedsRestart(bool value) { agentNeedsRestart_ = value; }
    bool needUpdateAgentInfo() const { return needUpdateAgentInfo_; }
    void setNeedUpdateAgentInfo(bool value) { needUpdateAgentInfo_ = value; }
    bool running() const { return running_; }
    // Clearing it ends the main loop.
    void setRunning(bool value);
    bool shouldUnregister() const { return shouldUnregister_; }
    void setShouldUnregister(bool value) { shouldUnregister_ = value; }
    bool shouldDelete() const { return shouldDelete_; }
    void setShouldDelete(bool value) { shouldDelete_ = value; }
    bool cmdLineUninstall() const { return cmdLineUninstall_; }
    void setCmdLineUninstall(bool value) { cmdLineUninstall_ = value; }
    bool shouldReconnectWendrake() const { return shouldReconnectWendrake_; }
    void setShouldReconnectWendrake(bool value) { shouldReconnectWendrake_ = value; }
    bool uninstallFromConsole() const { return uninstallFromConsole_; }
    void setUninstallFromConsole(bool value) { uninstallFromConsole_ = value; }
    bool registeringAgent() const { return registeringAgent_; }
    void setRegisteringAgent(bool value) { registeringAgent_ = value; }
    bool gettingSync() const { return gettingSync_; }
    // When a sync was last answered with an answer that could be read.
    const std::optional<QDateTime>& lastGoodSync() const { return lastGoodSync_; }
    void setGettingSync(bool value) { gettingSync_ = value; }
    bool gettingPolicy() const { return gettingPolicy_; }
    void setGettingPolicy(bool value) { gettingPolicy_ = value; }
    bool gettingSchedule() const { return gettingSchedule_; }
    void setGettingSchedule(bool value) { gettingSchedule_ = value; }
    bool gettingExclusions() const { return gettingExclusions_; }
    void setGettingExclusions(bool value) { gettingExclusions_ = value; }
    bool updatingAgentInfo() const { return updatingAgentInfo_; }
    void setUpdatingAgentInfo(bool value) { updatingAgentInfo_ = value; }
    bool updateCheckPending() const { return updateCheckPending_; }
    void setUpdateCheckPending(bool value) { updateCheckPending_ = value; }
    bool updateCheckActive() const { return updateCheckActive_; }
    void setUpdateCheckActive(bool value) { updateCheckActive_ = value; }
    bool updateCheckError() const { return updateCheckError_; }
    void setUpdateCheckError(bool value) { updateCheckError_ = value; }
    bool pendingUpdateAgentInfo() const { return pendingUpdateAgentInfo_; }
    void setPendingUpdateAgentInfo(bool value) { pendingUpdateAgentInfo_ = value; }
    qint64 postRetryDelayMinutes() const { return postRetryDelayMinutes_; }
    void setPostRetryDelayMinutes(qint64 value) { postRetryDelayMinutes_ = value; }
    const std::optional<QDateTime>& sleepTime() const { return sleepTime_; }
    void setSleepTime(const std::optional<QDateTime>& value) { sleepTime_ = value; }
    const std::optional<QDateTime>& wakeTime() const { return wakeTime_; }
    void setWakeTime(const std::optional<QDateTime>& value) { wakeTime_ = value; }
    const std::optional<QDateTime>& nextUpdateCheck() const { return nextUpdateCheck_; }
    void setNextUpdateCheck(const std::optional<QDateTime>& value) { nextUpdateCheck_ = value; }
    const std::optional<QDateTime>& lastUpdateCheck() const { return lastUpdateCheck_; }
    void setLastUpdateCheck(const std::optional<QDateTime>& value) { lastUpdateCheck_ = value; }

protected:
    OrvestaAgent(AgentServices services, std::shared_ptr<AgentClock> clock, AgentSettings& settings,
                 CommandQueue& commandQueue, OrvestaWebService& orvestaWebService);
    // What create() does once the controller is made (a test's subclass makes its own).
    static void finishCreation(const std::shared_ptr<OrvestaAgent>& agent);

    // The call, made safe to run from the event loop: a failure inside it is logged with the
    // main loop's exception line and ends the main loop.
    std::function<void()> guarded(std::function<void()> call);
    // Runs the body at once, guarded as above: for the reports that neighbours deliver from the
    // event loop.
    void runGuarded(const std::function<void()>& body);
    // Arms a one-shot timer of the controller's clock on the main thread for a guarded call,
    // dropped when the controller is gone. Once the stop has begun nothing is armed (the handle
    // is empty): what it would start waits for the next start.
    [[nodiscard]] AgentClock::Timer later(double seconds, std::function<void()> call);
    // The same, armed during the stop too: for what carries the stop event to the console.
    [[nodiscard]] AgentClock::Timer laterEvenWhileStopping(double seconds, std::function<void()> call);
    // True, with a line naming what is not started, once the stop has begun.
    bool refusedWhileStopping(const QString& what);
    // Ends the process with status 0 through the process-exit service; returns only in tests.
    void exitProcess();

private:
    // The main loop's exception line, then the loop ends.
    void mainLoopFailed(const QString& description);

    const AgentServices services_;
    const std::shared_ptr<AgentClock> clock_;
    AgentSettings& settings_;
    CommandQueue& commandQueue_;
    OrvestaWebService& orvestaWebService_;
    std::unique_ptr<AgentInfoState> agentInfoState_;

    qint32 networkConnected_ = -1;
    bool agentStartupCheck_ = false;
    bool firstPackageUpdateCheck_ = false;
    bool agentNeedsRestart_ = false;
    bool needUpdateAgentInfo_ = false;
    // This start follows the roll-back of an update: the agent information goes at its end.
    bool reportRestoredUpdate_ = false;
    bool running_ = false;
    bool shouldUnregister_ = false;
    bool shouldDelete_ = false;
    bool cmdLineUninstall_ = false;
    bool shouldReconnectWendrake_ = false;
    bool uninstallFromConsole_ = false;
    bool registeringAgent_ = false;
    RequestFlag gettingSync_;
    bool gettingPolicy_ = false;
    bool gettingSchedule_ = false;
    bool gettingExclusions_ = false;
    bool updatingAgentInfo_ = false;
    bool updateCheckPending_ = false;
    bool updateCheckActive_ = false;
    bool updateCheckError_ = false;
    bool pendingUpdateAgentInfo_ = false;
    qint64 postRetryDelayMinutes_ = 0;
    std::optional<QDateTime> sleepTime_;
    std::optional<QDateTime> wakeTime_;
    std::optional<QDateTime> nextUpdateCheck_;
    std::optional<QDateTime> lastUpdateCheck_;

    // ---- main loop and push channel
    // Turns the event loop after the shutdown while the stop event's post is under way (see
    // stopPostUnderWay), until the stop's deadline at most.
    void waitForStopPost();
    // The stop event's record heads the request store, its post is in flight and the console
    // answered the post before it.
    bool stopPostUnderWay();
    // Cancels the timers whose turn would start work again.
    void cancelTimersForStop();
    // Ends the run of the jobs in hand: those not yet run stay in the journal for the next start.
    void leaveJobsInHand();
    bool stopping_ = false;
    // The stop event's record once it is queued, and whether it has left the queue.
    std::shared_ptr<RequestEntry> stopRecord_;
    bool stopRecordLeft_ = false;
    QEventLoop* stopWait_ = nullptr;
    // What the daemon writes is on disk when the process ends.
    void closeStores();
    // Takes the installation's lock for the daemon's run; false when another daemon holds it (its
    // line is written). A lock file that cannot be used is logged and the daemon runs.
    bool holdInstanceLock();
    QEventLoop* mainLoop_ = nullptr;
    int exitStatus_ = 0;
    bool stopRequested_ = false;
    // When the stop event's wait ends, on the clock's boot-time scale.
    double stopDeadline_ = 0;
    std::optional<QDateTime> lastGoodSync_;
    QString lastServiceStatus_;
    std::unique_ptr<InstanceLock> instanceLock_;
    std::unique_ptr<Wendrake> wendrake_;
    // ---- staged start-up and update pass
    void packageCheckCompleted(int32_t packageType, bool updated);
    // Whether a pending machine restart keeps the process from ending for updated plugins
    // (logged when it does).
    bool machineRestartHoldsExit();
    void packageDownloaded(PackageUpdaterService* updater, int32_t packageType, const QString& version);
    // Stage 4 at once, the first pass going on in the background: the hold is over.
    void finalizeStartupWithoutThePass();
    // The pass is no longer active: a menu's update check may start again once its span is over.
    void endActiveUpdateCheck();
    AgentClock::Timer continueStartupTimer_;
    AgentClock::Timer startupUpdateHoldTimer_;
    // The start-up no longer waits for update checks; stage 3 has started the first full pass.
    bool startupUpdateHoldOver_ = false;
    bool firstPassStarted_ = false;
    // ---- system events, network check and timers
    void observeWatcher(std::unique_ptr<Reachability>& field, std::unique_ptr<Reachability> watcher,
                        const QString& name);
    void forcedSyncAfterReconnect();
    std::unique_ptr<Reachability> orvestaHostReachability_;
    std::unique_ptr<Reachability> palomirHostReachability_;
    std::unique_ptr<Reachability> internetReachability_;
    QList<QMetaObject::Connection> notificationConnections_;
    AgentClock::Timer networkCheckTimer_;
    AgentClock::Timer updateTimer_;
    AgentClock::Timer pollingTimer_;
    AgentClock::Timer syncFollowUpTimer_;
    // One delayed push-channel connect per address change.
    std::list<AgentClock::Timer> wendrakeConnectTimers_;
    // The interval the update timer was last asked for, refused or not.
    double lastUpdateTimerInterval_ = 0;
    // ---- posting of events and results
    void handlePostAnswer(const std::shared_ptr<RequestEntry>& record, quint64 attempt,
                          const std::optional<QString>& sentWith, qint64 status, const std::optional<QVariant>& response,
                          const std::optional<QVariantMap>& headerFields);
    // Arms the one re-post timer for the record, replacing any wait before.
    void postRecordLater(const std::shared_ptr<RequestEntry>& record, double seconds);
    std::mutex requestStoreMutex_;
    std::unique_ptr<WebServiceStore> requestStore_;
    // The console jobs in hand (main thread).
    JobJournal jobJournal_;
    // The jobs to run, in order, whichever answer or start brought them. They run one per turn of
    // the main thread's event loop, so that what else comes in (a post's answer among it: a kill
    // before it is taken would have the console receive the record again) waits at most one job.
    // No post starts while they run; the queue is posted once they have run.
    QList<JobJournal::Job> jobsToRun_;
    bool runningJobs_ = false;
    // Console jobs held before they ran because their start could not be stored, in order; the
    // plugins whose queued commands wait for the same; the subscription that hears when the
    // queues are stored again.
    struct HeldCommand {
        QString command;
        std::shared_ptr<CommandContext> context;
        std::optional<QString> data;
    };
    QList<HeldCommand> heldForStorage_;
    std::set<QString> pluginsWaitingForStorage_;
    std::shared_ptr<void> storedSubscription_;
    bool postingDeferred_ = false;
    bool postAwaitingAnswer_ = false;
    // The last post had an answer (status other than 0); none yet counts as answered.
    bool postAnswered_ = true;
    // The record the main thread queued last (the stop event's, right after it is posted). Held
    // here: the store keeps only the front of its queue in memory, and reads a record again, as
    // another object, once the front reaches it.
    std::shared_ptr<RequestEntry> lastMainThreadRecord_;
    // Whether the record is the stop event's (by its guid, whichever object holds it).
    bool isStopRecord(const std::shared_ptr<RequestEntry>& record) const;
    // Runs the next job in hand, and asks for another turn while more wait.
    void runQueuedJobs();
    // The jobs of an answer are recorded in slices, one per turn of the loop, so that a large
    // answer holds the loop no longer than a job does; the answer runs once it is recorded whole
    // (an answer that comes meanwhile waits for it). The stop records what is left at once.
    static constexpr qsizetype kRecordSlice = 100;
    struct AnswerInRecording {
        QList<JobJournal::Job> jobs;
        qsizetype recorded = 0;
        qsizetype answerSize = 0;  // the answer's jobs, those of another shape included
    };
    QList<AnswerInRecording> answersToRecord_;
    // Records the next slice of the oldest answer being recorded (or all that is left, during the
    // stop), hands a whole answer to runRecordedJobs, and asks for another turn while more wait.
    void recordNextSlice();
    void runJob(const JobJournal::Job& job);
    AgentClock::Timer postRetryTimer_;
    // The next read of what the last run left and the start could not read.
    AgentClock::Timer unreadLeftoversTimer_;
    // The start's pass over what the last run left has run; the jobs in hand could not all be read.
    bool leftoversPassed_ = false;
    bool jobsInHandUnread_ = false;
    // Arms the next read of what the last run left while some could not be read.
    void readUnreadLeftoversLater();
    // Runs the jobs held before they ran, in order, each once its start is stored; stops at the
    // first whose start cannot be stored yet.
    void runHeldJobs();
    // Posting after the queue's front could not be read; a next turn asked for the clean-up.
    AgentClock::Timer postResumeTimer_;
    bool postingNextTurnAsked_ = false;
    // Numbers the sends; only the answer to the latest one counts.
    quint64 postAttempt_ = 0;
    // ---- plugin host and reactions
    // The interface plugins and other threads are given.
    class PluginHost;
    std::shared_ptr<PluginHost> makePluginHost();
    const std::shared_ptr<PluginHost> pluginHost_ = makePluginHost();
    // The push-channel client once the main thread has made it and handed it over here: other
    // threads format and queue their events with it.
    std::atomic<Wendrake*> eventClient_{nullptr};
    // Hands a start-up command to its plugin with no context and empty data; the plugin's answer.
    int32_t execStartupCommand(const QString& command);
    // Adds a start-up command the plugin runs to the command queue, processing, without a context.
    void addStartupCommand(const QString& command);
    AgentClock::Timer machineSyncTimer_;
    // ---- agent-information posting
    // The eight facts the tracker compares, as read at one moment.
    struct AgentInfoFacts {
        QString networkInterfaces;
        std::optional<QString> hostName;
        std::optional<QString> wendrakeEndpoint;
        QString osVersion;
        QString pluginVersions;
        QString agentVersion;
        std::optional<QString> policyETAG;
        QString scheduleHash;
    };
    AgentInfoFacts currentAgentInfoFacts() const;
    // The end of a post on the main thread, with the built document (no JSON text: nothing is
    // posted).
    void finishUpdateAgentInfo(const std::shared_ptr<CommandContext>& context, const AgentInfoFacts& facts,
                               const QVariantMap& dictionary, const std::optional<QString>& json);
    // ---- registration and tokens
    void registerCompleted(qint64 status, const std::optional<QVariant>& response);
    void refreshCompleted(qint64 status, const std::optional<QVariant>& response);
    void unregisterCompleted(qint64 status, const std::optional<QVariant>& response);
    // A registration or refresh failed: the backoff grows and the request waits for its end.
    enum class CredentialRequest { None, Register, Refresh };
    void credentialFailed(CredentialRequest retry, bool startupForm);
    // Arms the one pending registration or refresh for the end of the backoff; a registration
    // takes the place of a pending refresh, a refresh joins a pending one (keeping the start-up
    // form when either had it).
    void scheduleCredentialRequest(CredentialRequest request, bool startupForm, bool afterFailure);
    // Seconds until the backoff ends; 0 when it has.
    double credentialWait() const;
    // Arms the refresh of the stored tokens for when they fall due.
    void scheduleTokenRefresh();
    bool refreshingTokens_ = false;
    // The start-up form of the refresh in flight.
    bool refreshStartupForm_ = false;
    int credentialFailures_ = 0;
    // The boot-time reading before which no registration or refresh is sent.
    std::optional<double> credentialNotBefore_;
    CredentialRequest pendingCredential_ = CredentialRequest::None;
    bool pendingRefreshStartup_ = false;
    AgentClock::Timer credentialTimer_;
    AgentClock::Timer tokenRefreshTimer_;
    // "event.agent.start" went out in this process.
    bool agentStartSent_ = false;
    // Requests answered 401 for a replaced token, sent again on the next turn of the loop.
    std::map<QString, AgentClock::Timer> replayTimers_;
    // ---- console sync, documents and jobs
    // A console answer's completion on the main thread, guarded, dropped when the controller is
    // gone.
    WebService::Completion consoleCompletion(std::function<void(qint64 status, const std::optional<QVariant>& answer)> body);
    void applySyncPlan(const SyncPlan& plan);
    // The user agent takes the policy's icon and scan permissions and is sent the icon state twice.
    void applyPolicyPermissions();
    void applyPolicy(const QVariantMap& policy);
    // Sets the request's flag, then its line and popup; false, doing nothing, while one of its kind
    // is in flight.
    bool beginDocumentRequest(bool& inFlight, const QString& line, const QString& popup);
    // A 401 answer to the request sent with `sentWith`: sent `again` on the next turn when the
    // token has been replaced since (true); otherwise logged, and a registration renews the
    // tokens once the backoff allows.
    bool registerAfterUnauthorized(qint64 status, const std::optional<QString>& sentWith, const QString& request,
                                   std::function<void()> again);
    // The agent-information check with the posting gate open, closed again after.
    void checkAgentInfoThroughOpenGate();
    std::optional<QString> storedETag(SyncDocument document) const;
    void storeETag(SyncDocument document, const std::optional<QString>& etag);
    // The etag a sync replaced before it fetched the document: put back when that fetch fails.
    void documentFetched(SyncDocument document, bool success);
    std::map<SyncDocument, std::optional<QString>> replacedETags_;
    // A sync waits while its answer's jobs could not be kept: true, with its line once, when it
    // must; resumeWaitingSync sends it, forced, once they can.
    bool syncWaitsForTheQueues();
    void resumeWaitingSync();
    bool syncWaiting_ = false;
    AgentClock::Timer syncWaitTimer_;
    // ---- restart requests and fetch service
    class FetchService : public KVEngineInterface {
    public:
        explicit FetchService(OrvestaAgent& agent) : agent_(agent) {}
        bool fetchFromOrvesta(const QVariant& fetchID, const QString& url,
                              const std::weak_ptr<PluginModule>& plugin) override {
            return agent_.fetchFromOrvesta(fetchID, url, plugin);
        }

    private:
        OrvestaAgent& agent_;
    };
    FetchService fetchService_{*this};
    // ---- user agent
    // The name a request of the client acts in: the text sent by root (or in-process), else the
    // peer's login name.
    std::optional<QString> requestUsername(const CommSocketClient* client, const std::optional<QString>& sent) const;
    void processUserAgentSystemCommand(qint64 commandId, const QVariantMap& data, const std::optional<QString>& username);
    void postponeRestartForUser(const QVariantMap& data, const std::optional<QString>& username);
    void answerEndpointStatus();
    // Saves the user agent's settings for a scan's progress: at once, then at most once per window;
    // the last change of a window is saved at its end.
    void saveScanProgress();
    // One timer per status reply waiting to go out.
    std::list<AgentClock::Timer> statusReplyTimers_;
    AgentClock::Timer scanProgressSaveTimer_;
    // The menu's requests that start work of their own.
    MenuRequestGate diagnosticsRequests_;
    MenuRequestGate updateCheckRequests_;
    // A menu request whose work is a plugin's command: under way while the queue holds the entry
    // its dispatch made, running or waiting for its plugin. Whatever takes that entry out of the
    // queue (the plugin's completion, its refusal, no plugin for it) ends the work; a dispatch that
    // queues nothing ends it at once.
    struct MenuPluginWork {
        QString command;
        MenuRequestGate requests;
        std::shared_ptr<Command> entry;
    };
    // The command through the dispatch, with no context and the data.
    void startMenuPluginWork(MenuPluginWork& work, const std::optional<QString>& data);
    // The command left the queue: the menu's work it was ends.
    void menuPluginWorkLeftQueue(const std::shared_ptr<Command>& command);
    MenuPluginWork menuAssetRefresh_{kAssetRefreshCommand, {}, nullptr};
    // Both menu scans, the report's and the quarantine's.
    MenuPluginWork menuThreatScan_{kThreatScanCommand, {}, nullptr};
    // ---- diagnostics: one run at a time
    struct DiagnosticsRequest {
        std::shared_ptr<CommandContext> context;
        std::optional<QString> username;
    };
    // Starts the run; false when none started.
    bool startDiagnosticsRun(const DiagnosticsRequest& request);
    bool diagnosticsRunning_ = false;
    QList<DiagnosticsRequest> diagnosticsWaiting_;
    bool scanProgressSavePending_ = false;
    // ---- agent information
    // Where the agent-information document is built, one at a time. Declared last, so that it goes
    // first: its end waits for a build under way, which reads the settings store and neighbours
    // this controller was given.
    std::unique_ptr<QThreadPool> agentInfoBuilds_;
};
