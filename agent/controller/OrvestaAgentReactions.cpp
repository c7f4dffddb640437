// The reactions to the push channel, the scheduler's due tasks and the diagnostics command, all on
// the main thread.
#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "foundation/LogFormat.h"
#include "foundation/SystemLogger.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

// Sent by the schedule refresh branch below, never compared with an incoming name: an incoming
// event of this name ends in the unknown-event branch.
const QString kCommandReceivedEvent = QStringLiteral("event.command.received");
const QString kPolicyRefreshEvent = QStringLiteral("event.policy.refresh");
const QString kScheduleRefreshEvent = QStringLiteral("event.schedule.refresh");
const QString kExclusionRefreshEvent = QStringLiteral("event.exclusion.refresh");
const QString kMachineUninstallEvent = QStringLiteral("event.uninstall");
const QString kMachineSyncEvent = QStringLiteral("event.machine.sync");

}  // namespace

// ---- Push channel -------------------------------------------------------------------------------------

void OrvestaAgent::wendrakeCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                   const std::optional<QString>& data) {
    runGuarded([&] {
        logger().info(QStringLiteral("Kelvora: Wendrake - command received: %1"), command);
        showDebugNotification(LogFormat::format(QStringLiteral("Wendrake - incoming command: %1"), command));
        checkResetUserInitiatedCommand(command);
        // In hand before it runs, like a sync answer's jobs. A busy plugin's command is queued by
        // the dispatch itself.
        if (context && context->jobId() && !context->jobId()->isEmpty())
            jobJournal_.record({{command, data, *context->jobId()}});
        // The dispatch's answer is not looked at here; scheduledTaskShouldStart, by contrast,
        // picks its log line by it.
        execCommand(command, context, data);
    });
}

// An event carries only a name, so each branch fetches or starts what the name stands for. The
// comparison is exact, and an unknown name is logged and otherwise ignored.
void OrvestaAgent::wendrakeEvent(const QString& eventName) {
    runGuarded([&] {
        logger().info(QStringLiteral("Kelvora: Wendrake - event received: %1"), eventName);
        showDebugNotification(LogFormat::format(QStringLiteral("Wendrake - incoming event: %1"), eventName));
        if (eventName == kPolicyRefreshEvent) {
            getPolicy();
        } else if (eventName == kScheduleRefreshEvent) {
            // The event and the schedule request share this one context object, so both refer to
            // the same instance.
            auto context = std::make_shared<CommandContext>();
            orvestaEvent(kCommandReceivedEvent, context);
            getSchedule(context);
        } else if (eventName == kExclusionRefreshEvent) {
            getExclusions();
        } else if (eventName == kMachineUninstallEvent) {
            // Set before the uninstall starts, because finishUninstalling reads it: when true, the
            // user agent link is stopped and the plugins are uninstalled and removed before the
            // uninstaller runs, and the uninstaller is given the flag too.
            uninstallFromConsole_ = true;
            uninstallAgent();
        } else if (eventName == kMachineSyncEvent) {
            // The forced sync opens the channel again; the random wait spreads the machines' syncs.
            disconnectWendrake();
            // With an effective interval of 3600 the bounds passed are 0 and 3599, so the sync is
            // set to come within one interval. The disconnect above does not reopen the channel by
            // itself: wendrakeDidDisconnect does so only when shouldReconnectWendrake_ is set.
            const qint64 delay = machineSyncDelay(settings_.pollingIntervalSecs(), *services_.random);
            machineSyncTimer_ = later(double(delay), [this] { checkSync(); });
        } else {
            logger().error(QStringLiteral("Kelvora: Unknown event: %1"), eventName);
        }
    });
}

// The random source is a parameter, so the result depends on the arguments alone. The effective
// interval must be at least 1, or the upper bound falls below the lower one; a result of 0 means
// no wait.
qint64 OrvestaAgent::machineSyncDelay(qint64 pollingIntervalSecs, RandomSource& random) {
    return random.uniform(0, effectivePollingInterval(pollingIntervalSecs) - 1);
}

// A first connection is only reported; it is the reconnect that asks for a sync.
void OrvestaAgent::wendrakeDidConnect() {
    runGuarded([&] {
        logger().info(QStringLiteral("Kelvora: Wendrake connected."));
        showDebugNotification(QStringLiteral("Wendrake connected"));
    });
}

void OrvestaAgent::wendrakeDidDisconnect() {
    runGuarded([&] {
        logger().info(QStringLiteral("Kelvora: Wendrake disconnected."));
        showDebugNotification(QStringLiteral("Wendrake disconnected"));
        // Only the disconnect that follows a token refresh opens the channel again.
        if (!shouldReconnectWendrake_) return;
        // Checked before the flag is cleared, so a refusal leaves the flag set.
        if (refusedWhileStopping(QStringLiteral("the push channel"))) return;
        // Cleared before connecting, so one token refresh reopens the channel once:
        // refreshCompleted sets the flag and then disconnects, this report uses it up, and a later
        // disconnect returns at the test above.
        shouldReconnectWendrake_ = false;
        if (wendrake_) wendrake_->connect();
    });
}

void OrvestaAgent::wendrakeDidReconnect() {
    runGuarded([&] {
        logger().info(QStringLiteral("Kelvora: Wendrake reconnected."));
        getSync(true);
    });
}

// Only logged: no state changes and no reconnect is started from here.
void OrvestaAgent::wendrakeError(const QVariantList& data) {
    logger().info(QStringLiteral("Kelvora: Wendrake error: %1."), data);
}

// ---- Scheduler --------------------------------------------------------------------------------------------

void OrvestaAgent::scheduledTaskShouldStart(const std::shared_ptr<ScheduledTaskView>& task) {
    logger().info(QStringLiteral("Kelvora: scheduledTaskShouldStart:"));
    if (!task) {
        // This test has to come first, since the stop check below already reads the task's name.
        logger().exception(QStringLiteral("Kelvora: scheduledTaskShouldStart: Invalid task!"));
        return;
    }
    if (refusedWhileStopping(LogFormat::format(QStringLiteral("the scheduled task %1"), task->name()))) return;
    try {
        // A task that falls due again while its earlier run still waits or executes is skipped, so
        // runs of one task do not pile up. The waiting ones are known to the queue, the executing
        // ones to the plugin manager, hence two checks.
        if (isScheduledTaskQueued(task)) {
            logger().info(QStringLiteral("Kelvora: Scheduled task is already queued: %1"), task->name());
            return;
        }
        if (isScheduledTaskExecuting(task)) {
            logger().info(QStringLiteral("Kelvora: Scheduled task is already executing: %1"), task->name());
            return;
        }
        // Checked here because the dispatch and the plugin lookup below both dereference it.
        const std::optional<QString> command = task->command();
        if (!command) {
            logger().exception(QStringLiteral("Kelvora: scheduledTaskShouldStart: %1"), QStringLiteral("the task has no command"));
            return;
        }
        const std::optional<QDateTime> lastRun = task->lastExecuteTime();
        logger().info(QStringLiteral("Kelvora: Running scheduled task: %1 @ time: %2"), task->name(), lastRun);
        logger().info(QStringLiteral("Kelvora: Task RRULE: %1"), task->rrule());
        logger().info(QStringLiteral("Kelvora: Last run: %1"), lastRun);
        logger().info(QStringLiteral("Kelvora: Task command: %1"), command);
        showDebugNotification(LogFormat::format(QStringLiteral("Running scheduled task: %1 @ time: %2"), task->name(), lastRun));

        auto context = std::make_shared<CommandContext>();
        context->setJobId(QString(""));
        // The schedule's ID and ETag tie the command to its task. Unlike a pushed command, nothing
        // is recorded in jobJournal_ here.
        context->setScheduleId(task->taskID());
        context->setScheduleETAG(task->etag());
        const int32_t answer = execCommand(*command, context, task->data());
        // Looked up for the log lines only; the dispatch has already answered by now.
        const std::optional<QString> pluginName = services_.pluginManager->pluginNameForCommand(*command);
        // The answer decides only what is logged; nothing is retried from here.
        if (answer == PluginManagerService::PluginExecStarted)
            logger().info(QStringLiteral("Kelvora: Plugin %1 is executing command: %2"), pluginName, command);
        else if (answer == PluginManagerService::PluginExecBusy)
            logger().error(QStringLiteral("Kelvora: Plugin is busy: %1.  Cannot execute command: %2"), pluginName, command);
        else
            logger().error(QStringLiteral("Kelvora: Scheduled command failed to execute: %1"), command);
    } catch (const std::exception& exception) {
        // Whatever the task, the plugin manager or the dispatch throws ends here, so it does not
        // reach the caller.
        logger().exception(QStringLiteral("Kelvora: scheduledTaskShouldStart: %1"), exception.what());
    } catch (...) {
        logger().exception(QStringLiteral("Kelvora: scheduledTaskShouldStart: %1"), "unknown exception");
    }
}

// A null task counts as not queued, and likewise as not executing in the method below.
bool OrvestaAgent::isScheduledTaskQueued(const std::shared_ptr<ScheduledTaskView>& task) {
    return task && commandQueue_.isTaskQueued(*task);
}

bool OrvestaAgent::isScheduledTaskExecuting(const std::shared_ptr<ScheduledTaskView>& task) {
    return task && services_.pluginManager->isTaskExecuting(*task);
}

// ---- Diagnostics -------------------------------------------------------------------------------------------

void OrvestaAgent::diagnosticCmdStarted(const std::optional<QString>& username) {
    runGuarded([&] {
        // Without a username there is nobody to notify, and the start leaves no other trace here.
        if (username) notifyGenerateDiagnosticsLogStarted(*username);
    });
}

void OrvestaAgent::diagnosticCmdResult(bool success, const std::optional<QString>& username,
                                       const std::optional<QString>& filePath) {
    runGuarded([&] {
        if (success) {
            logger().info(QStringLiteral("Kelvora: Diagnostic command completed successfully."));
            showDebugNotification(QStringLiteral("Diagnostic command completed"));
        } else {
            logger().error(QStringLiteral("Kelvora: Diagnostic command failed."));
            showDebugNotification(QStringLiteral("Diagnostic command failed"));
        }
        // Sent before the next waiting run starts, so the notice of this run's end comes ahead of
        // anything that run reports.
        if (username) notifyGenerateDiagnosticsLogCompleted(*username, success, filePath);
        // Must be cleared before the loop, whose condition tests it; otherwise no waiting run
        // would ever start.
        diagnosticsRunning_ = false;
        diagnosticsRequests_.ended(clock_->bootTime());
        // The next run that waited, in order; one that does not start lets the one after it go.
        while (!diagnosticsRunning_ && !diagnosticsWaiting_.isEmpty()) {
            if (refusedWhileStopping(QStringLiteral("the diagnostics run that waited"))) {
                // Its job stays in hand: the next start reports it.
                diagnosticsWaiting_.clear();
                return;
            }
            logger().info(QStringLiteral("Kelvora: Starting the diagnostics run that waited."));
            // Taken off the list before it starts, so the loop ends even if every start fails.
            // With A, B and C waiting, if A does not start the flag stays false and B is tried;
            // once B runs the flag is true, and C waits for B's result to come through this
            // method.
            startDiagnosticsRun(diagnosticsWaiting_.takeFirst());
        }
    });
}
