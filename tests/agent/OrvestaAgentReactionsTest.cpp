// The controller's reactions to the push channel, to the scheduler's due tasks and to the
// diagnostics command. In-process, with fake neighbours, a manual clock and a temporary root.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRegularExpression>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/Command.h"
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/ManualClock.h"
#include "foundation/SystemLogger.h"
#include "support/FakeAgentServices.h"
#include "support/LineOrder.h"
#include "support/LogCapture.h"
#include "support/RecordingAgent.h"
#include "support/ScopedLogLevel.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::inOrder;
using TestSupport::RecordingAgent;

// A due task as the scheduler hands it over.
class DueTask : public ScheduledTaskView {
public:
    // Only the id and the command vary between tests. The other accessors return constants, so the
    // expectations on the name, data, ETag and recurrence rule below can be written as literals.
    DueTask(QString id, QString command) : id_(std::move(id)), command_(std::move(command)) {}
    std::optional<QString> command() const override { return command_; }
    std::optional<QString> taskID() const override { return id_; }
    std::optional<QString> name() const override { return QStringLiteral("Nightly scan"); }
    std::optional<QString> data() const override { return QStringLiteral("{\"depth\":2}"); }
    std::optional<QString> etag() const override { return QStringLiteral("etag-77"); }
    std::optional<QString> rrule() const override { return QStringLiteral("FREQ=DAILY;BYHOUR=2"); }
    std::optional<QDateTime> lastExecuteTime() const override { return QDateTime(QDate(2024, 5, 1), QTime(2, 0), Qt::UTC); }

private:
    const QString id_;
    const QString command_;
};

// Members are built in the order they are declared and destroyed in reverse. The agent stands last
// because its initialiser uses the fakes, clock, settings, queue and web service above it, and so
// it is also the first to be released.
class OrvestaAgentReactions : public ::testing::Test {
protected:
    // The expected log lines name this plugin, for example "Plugin alpha is executing command".
    OrvestaAgentReactions() { fakes.pluginManager->commandPlugins.insert(kScan, "alpha"); }

    // A command queued for a schedule (pending).
    void queueForSchedule(const QString& command, const QString& scheduleId) {
        auto context = std::make_shared<CommandContext>();
        // The schedule id is what the due-task check compares, so nothing else is set on the
        // context.
        context->setScheduleId(scheduleId);
        queue.addCommand(command, context, QString(""));
    }
    int linesWith(const QString& text) const { return int(capture.linesWith(text).size()); }
    // A push-channel client trying to reach a port where nothing listens.
    void connectingClient() {
        // The token and endpoint are in the settings before initWendrake, and connect() is then
        // called on the client that wendrake() returns. Callers find a socket manager present
        // afterwards.
        settings.setAuthToken(QString("token-1"));
        settings.setWendrakeEndpoint(QStringLiteral("ws://127.0.0.1:%1/").arg(TestSupport::closedLoopbackPort()));
        agent->initWendrake();
        agent->wendrake()->connect();
    }

    const QString kScan = QStringLiteral("command.threat.scan");

    TestSupport::ScopedRoot root;
    TestSupport::ScopedLogLevel debug{LogLevelDebug};
    TestSupport::LogCapture capture;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TestSupport::FakeAgentServices fakes;
    AgentSettings settings;
    CommandQueue queue;
    OrvestaWebService webService{settings};
    // The agent writes its events into the same fakes.log as the neighbours' calls, so one list
    // shows the order between them.
    std::shared_ptr<RecordingAgent> agent =
        RecordingAgent::create(fakes.services(), fakes.log, clock, settings, queue, webService);
};

TEST_F(OrvestaAgentReactions, PushedEventsRunTheirReaction) {
    struct Row {
        QString event;
        QString reaction;
    };
    // The last two rows show that an unlisted event is logged as an error and that matching is
    // case sensitive: the upper-case form of a known event counts as unknown.
    const Row rows[] = {
        {"event.policy.refresh", "Kelvora: Getting policy..."},
        {"event.schedule.refresh", "Kelvora: Getting schedule..."},
        {"event.exclusion.refresh", "Kelvora: Getting exclusions..."},
        {"event.uninstall", "Kelvora: uninstallAgent"},
        {"event.machine.reboot", "ERROR   Kelvora: Unknown event: event.machine.reboot"},
        {"EVENT.POLICY.REFRESH", "ERROR   Kelvora: Unknown event: EVENT.POLICY.REFRESH"},
    };
    for (const Row& row : rows) {
        capture.clear();
        agent->wendrakeEvent(row.event);
        EXPECT_TRUE(inOrder(capture.lines(), {"Kelvora: Wendrake - event received: " + row.event, row.reaction}))
            << row.event.toStdString() << "\n" << capture.lines().join('\n').toStdString();
        // inOrder accepts extra lines between the expected ones, so this count is what catches an
        // event that starts a second reaction as well.
        const QStringList fetches = capture.lines().filter(QRegularExpression("Getting |uninstallAgent|Unknown event"));
        EXPECT_EQ(fetches.size(), 1) << row.event.toStdString();
    }
    // Only the schedule's refresh is announced, with a context of its own.
    EXPECT_EQ(agent->eventLines(), QStringList{"event.command.received job="});
    // The flag was set by the event.uninstall row and outlasts the two unknown events after it,
    // since the rows share one agent.
    EXPECT_TRUE(agent->uninstallFromConsole());
}

TEST_F(OrvestaAgentReactions, MachineSyncClosesTheChannelAndForcesASyncAfterARandomWholeNumberOfSeconds) {
    struct Row {
        qint64 storedInterval;
        qint64 draw;  // moved into the range asked for
        double delay;
    };
    // An interval n allows 0 to n - 1 seconds, and a stored value of zero or less is taken as 300.
    // A draw of 100000 therefore becomes 299 for 0 and -5, and 59 for 60, while a draw of 17 stays
    // 17. Interval 1 leaves nothing but 0.
    const Row rows[] = {{0, 100000, 299}, {-5, 100000, 299}, {60, 100000, 59}, {60, 17, 17}, {1, 100000, 0}, {300, 0, 0}};
    for (const Row& row : rows) {
        const std::string label = "interval " + std::to_string(row.storedInterval) + ", draw " + std::to_string(row.draw);
        // The fake's value is still 0 here, so this checks the lower end of the range before the
        // row's own draw is set.
        EXPECT_EQ(OrvestaAgent::machineSyncDelay(row.storedInterval, *fakes.random), 0) << label;
        fakes.random->value = row.draw;
        EXPECT_EQ(OrvestaAgent::machineSyncDelay(row.storedInterval, *fakes.random), qint64(row.delay)) << label;

        settings.setPollingIntervalSecs(row.storedInterval);
        connectingClient();
        // Without a socket manager at this point, the null check after the event would pass
        // without proving that the event closed anything.
        ASSERT_NE(agent->wendrake()->socketManager(), nullptr) << label;
        capture.clear();
        agent->wendrakeEvent("event.machine.sync");
        EXPECT_EQ(agent->wendrake()->socketManager(), nullptr) << label;
        EXPECT_FALSE(agent->wendrake()->isConnecting()) << label;
        if (row.delay > 0) {
            // A millisecond short of the delay nothing has run. For a delay of 59 the clock goes
            // to 58.999 s, then 0.001 s more brings the sync.
            clock->advance(row.delay - 0.001);
            EXPECT_EQ(linesWith("Kelvora: getSync(Yes)"), 0) << label;
        }
        clock->advance(row.delay > 0 ? 0.001 : 0);
        EXPECT_EQ(linesWith("Kelvora: getSync(Yes)"), 1) << label;
        // Puts the draw back to 0 for the lower-bound check that opens the next row.
        fakes.random->value = 0;
    }
}

TEST_F(OrvestaAgentReactions, OnlyTheDisconnectAfterATokenRefreshReconnectsOnce) {
    settings.setAuthToken(QString("token-1"));
    agent->initWendrake();
    const QString attempt = QStringLiteral("Wendrake: Connecting to wendrake...");

    agent->wendrakeDidDisconnect();
    EXPECT_EQ(linesWith(attempt), 0);

    agent->setShouldReconnectWendrake(true);
    // The flag is consumed by this one disconnect, which is why the third call below opens
    // nothing.
    agent->wendrakeDidDisconnect();
    EXPECT_EQ(linesWith(attempt), 1);
    EXPECT_FALSE(agent->shouldReconnectWendrake());

    // A later disconnect (sleep, network loss, a pushed sync) leaves the channel closed.
    agent->wendrakeDidDisconnect();
    EXPECT_EQ(linesWith(attempt), 1);
    EXPECT_EQ(linesWith("Kelvora: Wendrake disconnected."), 3);
}

TEST_F(OrvestaAgentReactions, AReconnectForcesASyncAndOtherReportsOnlyLog) {
    agent->wendrakeDidReconnect();
    agent->wendrakeDidConnect();
    agent->wendrakeError({QStringLiteral("handshake refused")});
    EXPECT_TRUE(inOrder(capture.lines(), {"Kelvora: Wendrake reconnected.", "Kelvora: getSync(Yes)",
                                          "Kelvora: Wendrake connected.",
                                          "Kelvora: Wendrake error: [\"handshake refused\"]."}))
        << capture.lines().join('\n').toStdString();
    // The open bracket matches both the Yes and the No form, so a sync started by the connect or
    // the error report would raise the count.
    EXPECT_EQ(linesWith("Kelvora: getSync("), 1);
}

TEST_F(OrvestaAgentReactions, APushedCommandRunsLikeAJobAndAScanClearsTheScanOwnerFirst) {
    for (const QString& command : {kScan, QStringLiteral("command.other")}) {
        fakes.pluginManager->commandPlugins.insert("command.other", "alpha");
        fakes.userAgentLink->username = QStringLiteral("someone");
        fakes.log->clear();
        // From here the agent's log lines join the fakes' calls in one list, so the expectation
        // can place "Processing command" after the user agent's settings are saved.
        agent->recordLog();
        auto context = std::make_shared<CommandContext>();
        context->setJobId(QString("job-") + command);

        agent->wendrakeCommand(command, context, QString("{\"a\":1}"));

        const QStringList calls = fakes.log->calls();
        const bool scan = command == kScan;
        // The username stays for the other command. QString() compares equal to an empty string,
        // so a null and an empty name both pass for the scan.
        EXPECT_EQ(fakes.userAgentLink->username, scan ? QString() : QStringLiteral("someone"));
        EXPECT_EQ(calls.filter("userAgent.setUsernameStartedThreatScan").size(), scan ? 1 : 0);
        QStringList expected{"Kelvora: Wendrake - command received: " + command};
        if (scan) expected << "userAgent.setUsernameStartedThreatScan()" << "userAgent.saveSettings";
        expected << "Kelvora: Processing command: " + command << "event event.command.received job=job-" + command
                 << "pluginManager.execCommand(" + command + ",{\"a\":1})";
        EXPECT_TRUE(inOrder(calls, expected));
        // Compares pointers: the plugin is given the very context that came with the pushed
        // command, not a copy.
        EXPECT_EQ(fakes.pluginManager->lastContext, context);
    }
}

TEST_F(OrvestaAgentReactions, ADueTaskRunsUnlessItsScheduleIsQueuedOrExecuting) {
    const auto task = std::make_shared<DueTask>("task-5", kScan);

    // The same schedule waiting in the queue.
    queueForSchedule(kScan, "task-5");
    agent->scheduledTaskShouldStart(task);
    EXPECT_EQ(linesWith("Kelvora: Scheduled task is already queued: Nightly scan"), 1);
    queue.removeAllCommands();

    // The same schedule run by its plugin.
    fakes.pluginManager->executingTasks.insert("task-5", kScan);
    agent->scheduledTaskShouldStart(task);
    EXPECT_EQ(linesWith("Kelvora: Scheduled task is already executing: Nightly scan"), 1);
    fakes.pluginManager->executingTasks.clear();
    EXPECT_TRUE(fakes.log->callsOf("pluginManager.execCommand").isEmpty());
    EXPECT_TRUE(agent->events().isEmpty());

    // The same command for another schedule, queued and executing, does not hold it back.
    queueForSchedule(kScan, "task-other");
    // The check goes by schedule id. The command is the same in both places, yet task-other does
    // not stand for task-5, so the run goes ahead.
    fakes.pluginManager->executingTasks.insert("task-other", kScan);
    capture.clear();
    agent->scheduledTaskShouldStart(task);
    EXPECT_TRUE(inOrder(capture.lines(),
                        {"Kelvora: scheduledTaskShouldStart:", "Kelvora: Running scheduled task: Nightly scan @ time: ",
                         "Kelvora: Task RRULE: FREQ=DAILY;BYHOUR=2", "Kelvora: Last run: ",
                         "Kelvora: Task command: command.threat.scan",
                         "Kelvora: Plugin alpha is executing command: command.threat.scan"}))
        << capture.lines().join('\n').toStdString();
    EXPECT_EQ(fakes.log->callsOf("pluginManager.execCommand"),
              QStringList{"pluginManager.execCommand(command.threat.scan,{\"depth\":2})"});
    const std::shared_ptr<CommandContext> context = fakes.pluginManager->lastContext;
    ASSERT_TRUE(context);
    // A scheduled run belongs to no job. Its job id is an empty string, and the event below ends
    // in "job=" with nothing after it.
    EXPECT_EQ(context->jobId(), QString(""));
    EXPECT_EQ(context->scheduleId(), "task-5");
    EXPECT_EQ(context->scheduleETAG(), "etag-77");
    EXPECT_EQ(agent->eventLines(), QStringList{"event.command.received job="});
}

TEST_F(OrvestaAgentReactions, ADueTaskLogsWhatItsPluginAnswered) {
    const auto task = std::make_shared<DueTask>("task-6", kScan);
    // The loaded plugin that registered the command: a busy answer queues the command for it.
    fakes.pluginManager->modules.insert(kScan, std::make_shared<TestSupport::FakePluginModule>());
    struct Row {
        int32_t answer;
        QString line;
    };
    for (const Row& row : {Row{-1, "ERROR   Kelvora: Plugin is busy: alpha.  Cannot execute command: command.threat.scan"},
                           Row{0, "ERROR   Kelvora: Scheduled command failed to execute: command.threat.scan"}}) {
        capture.clear();
        // The busy row leaves this schedule's command pending. If it stayed, the next row would
        // stop at "already queued" and not reach the plugin's answer.
        queue.removeAllCommands();
        // An answer of -1 means busy and queues the command for later; 0 means failure and leaves
        // nothing in the queue.
        fakes.pluginManager->execAnswer = row.answer;
        agent->scheduledTaskShouldStart(task);
        EXPECT_EQ(linesWith(row.line), 1) << row.answer;
        // A busy plugin's command waits in the queue for the plugin, as pending.
        EXPECT_EQ(queue.countForState(CommandStatePending), row.answer == -1 ? 1 : 0) << row.answer;
        EXPECT_EQ(queue.countForState(CommandStateProcessing), 0) << row.answer;
    }

    capture.clear();
    // A null task is met with an error line and goes no further: no command is processed.
    agent->scheduledTaskShouldStart(nullptr);
    EXPECT_EQ(linesWith("Kelvora: scheduledTaskShouldStart: Invalid task!"), 1);
    EXPECT_EQ(linesWith("Kelvora: Processing command:"), 0);
}

TEST_F(OrvestaAgentReactions, OnlyAUsersDiagnosticsRunReachesTheUserAgent) {
    agent->diagnosticCmdStarted(std::nullopt);
    // Without a user the result is logged but nothing is posted, and the fake's state keeps its
    // starting -1.
    agent->diagnosticCmdResult(true, std::nullopt, QString("/tmp/diag.zip"));
    EXPECT_TRUE(fakes.userAgentLink->messages.isEmpty());
    EXPECT_EQ(fakes.userAgentLink->state, -1);
    EXPECT_EQ(linesWith("Kelvora: Diagnostic command completed successfully."), 1);

    agent->diagnosticCmdStarted(QString("anna"));
    EXPECT_EQ(fakes.userAgentLink->state, 8);
    // A failed run still moves the state to 9 and still reports its path; the status value in the
    // message is what tells failure from success.
    agent->diagnosticCmdResult(false, QString("anna"), QString("/tmp/diag-2.zip"));
    EXPECT_EQ(fakes.userAgentLink->state, 9);
    EXPECT_EQ(linesWith("ERROR   Kelvora: Diagnostic command failed."), 1);
    ASSERT_EQ(fakes.userAgentLink->messages.size(), 2);
    EXPECT_EQ(fakes.userAgentLink->messages[0],
              QVariantMap({{"msgType", "generatingDiagnosticLogs"}, {"currentUser", "anna"}}));
    EXPECT_EQ(fakes.userAgentLink->messages[1],
              QVariantMap({{"msgType", "diagnosticLogsComplete"}, {"currentUser", "anna"}, {"status", false},
                           {"path", "/tmp/diag-2.zip"}}));
    // Each state is saved once its message has gone.
    EXPECT_TRUE(inOrder(fakes.log->calls(),
                        {"userAgent.postMessageDictNotification", "userAgent.setUserAgentState(8)", "userAgent.saveSettings",
                         "userAgent.postMessageDictNotification", "userAgent.setUserAgentState(9)", "userAgent.saveSettings"}));
}

}  // namespace
