// The plugin host: what the controller does when the plugin manager reports a load or an update,
// the plugins' notices, events before the push channel exists, the identity getters, and the
// order in which calls from many threads take effect. In-process, with fake neighbours, a manual
// clock and a temporary root.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>
#include <vector>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/Command.h"
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/ManualClock.h"
#include "foundation/SystemLogger.h"
#include "plugins/PluginModule.h"
#include "support/FakeAgentServices.h"
#include "support/LineOrder.h"
#include "support/LogCapture.h"
#include "support/RecordingAgent.h"
#include "support/ScopedLogLevel.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::inOrder;
using TestSupport::RecordingAgent;

// A load starts this command whenever the loaded plugin owns it; the asset refresh below also
// needs the first scan to be still unrecorded.
const QString kQuarantineList = QStringLiteral("command.threat.quarantine.list");
const QString kAssetRefresh = QStringLiteral("command.asset.refresh");

// Runs what was handed to the main thread.
void runHandedOver() { QCoreApplication::sendPostedEvents(); }

// A controller over fakes; the plugin "alpha" is the one the notices are about.
struct Host {
    // The values set here come back in the assertions: the name in "Protection name = Alpha
    // Protection", rtpEnabled as setRtpEnabled(1), menuIcon as icon(1). The body runs after the
    // members are built, so the agent already exists when its interface is handed to the fake
    // manager.
    Host() {
        fakes.pluginManager->friendlyName = QStringLiteral("Alpha Protection");
        fakes.pluginManager->rtpEnabled = true;
        fakes.userAgentLink->menuIcon = true;
        fakes.pluginManager->agentInterface = agent->orvestaAgentInterface();
    }
    // A destructor's body runs before the members are destroyed, so calls still posted at the end
    // of a test run while the queue, settings and fakes are alive.
    ~Host() { runHandedOver(); }

    // The queue's entries as "<command> state=<n> context=<job id or none> data=<data>".
    QStringList queued() const {
        // An absent context prints "none", while a context without a job id prints "nil". Empty
        // data prints as nothing after "data=", which keeps it apart from data that was never set,
        // printed as "nil".
        QStringList entries;
        for (const std::shared_ptr<Command>& command : queue.commands()) {
            const std::shared_ptr<CommandContext> context = command->context();
            entries.append(QStringLiteral("%1 state=%2 context=%3 data=%4")
                               .arg(command->command().value_or("nil"))
                               .arg(command->state())
                               .arg(context ? context->jobId().value_or("nil") : QStringLiteral("none"))
                               .arg(command->data().value_or("nil")));
        }
        return entries;
    }
    int linesWith(const QString& text) const { return int(capture.linesWith(text).size()); }

    // Members are built from the top down and released from the bottom up. The agent takes the
    // fakes, clock, settings, queue and web service, so it must stay below them; the capture comes
    // first so that it covers the building of the others and outlives them.
    TestSupport::LogCapture capture;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TestSupport::FakeAgentServices fakes;
    AgentSettings settings;
    CommandQueue queue;
    OrvestaWebService webService{settings};
    std::shared_ptr<RecordingAgent> agent =
        RecordingAgent::create(fakes.services(), fakes.log, clock, settings, queue, webService);
    // Refers into the agent, so it is valid no longer than the agent is. Tests call through it
    // what a plugin would call, and call the agent directly for what the plugin manager reports.
    OrvestaAgentInterface& host = *agent->orvestaAgentInterface();
};

class OrvestaAgentPluginHost : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so tests do not share a root. Several Hosts
    // made inside one test do share it, and with it whatever settings an earlier one saved.
    TestSupport::ScopedRoot root;
    // With debug lines let through, an expected count of 0 means that the line was not logged,
    // rather than that the level filtered it out.
    TestSupport::ScopedLogLevel debug{LogLevelDebug};
};

// A loaded module that describes itself.
class NamedModule : public PluginModule {
public:
    // Gives the agent info notice something to describe: the version returned below must turn up
    // in the logged dictionary line.
    QString name() const override { return QStringLiteral("alpha"); }
    QString palomirPackageVersion() const override { return QStringLiteral("3.1.0.57"); }
};

// Crosses four ownerships, two scan states and three answers, 24 rows in all, and works out the
// expected calls, queue and log lines from the row. Each row gets its own Host, so no queue entry
// or log line carries over.
TEST_F(OrvestaAgentPluginHost, ALoadedPluginRunsTheStartupCommandsItOwns) {
    // RefreshByAnother still gives alpha the quarantine list; just the refresh belongs to beta.
    // Those rows must therefore run one command, not none.
    enum class Owns { None, QuarantineList, Both, RefreshByAnother };
    struct Row {
        Owns owns;
        bool firstAssetScan;
        // What the plugin says to execCommand: 1 means it started, and the command is queued as
        // processing (state=1); -1 means busy, and it is queued as pending (state=0); 0 leaves no
        // entry.
        int32_t answer;
    };
    std::vector<Row> rows;
    for (Owns owns : {Owns::None, Owns::QuarantineList, Owns::Both, Owns::RefreshByAnother})
        for (bool scanned : {false, true})
            for (int32_t answer : {1, -1, 0}) rows.push_back({owns, scanned, answer});

    for (const Row& row : rows) {
        const std::string label = "owns " + std::to_string(int(row.owns)) + ", firstAssetScan " +
                                  std::to_string(row.firstAssetScan) + ", answer " + std::to_string(row.answer);
        Host h;
        h.settings.setFirstAssetScan(row.firstAssetScan);
        h.fakes.pluginManager->execAnswer = row.answer;
        QMap<QString, QString>& owners = h.fakes.pluginManager->commandPlugins;
        if (row.owns != Owns::None) owners.insert(kQuarantineList, "alpha");
        if (row.owns == Owns::Both) owners.insert(kAssetRefresh, "alpha");
        if (row.owns == Owns::RefreshByAnother) owners.insert(kAssetRefresh, "beta");
        // The loaded plugin that registered each command: a busy answer queues the command for it.
        for (const QString& command : owners.keys())
            h.fakes.pluginManager->modules.insert(command, std::make_shared<TestSupport::FakePluginModule>());

        // The load is handled within this call, so the checks below need no hand-over first.
        h.agent->pluginDidLoad("alpha");

        // The order is part of what is checked: the quarantine list comes before the asset
        // refresh. With Both, no first scan yet and answer -1, run holds both commands, so two
        // execCommand calls, two state=0 entries and two busy lines are expected.
        QStringList run;
        if (row.owns != Owns::None) run << kQuarantineList;
        if (row.owns == Owns::Both && !row.firstAssetScan) run << kAssetRefresh;
        QStringList expectedCalls;
        QStringList expectedQueue;
        for (const QString& command : run) {
            expectedCalls << QStringLiteral("pluginManager.execCommand(%1,)").arg(command);
            if (row.answer == 1) expectedQueue << command + " state=1 context=none data=";
            if (row.answer == -1) expectedQueue << command + " state=0 context=none data=";
        }
        EXPECT_EQ(h.fakes.log->callsOf("pluginManager.execCommand"), expectedCalls) << label;
        EXPECT_EQ(h.queued(), expectedQueue) << label;
        EXPECT_EQ(h.linesWith("Kelvora: Plugin is busy: alpha"), row.answer == -1 ? run.size() : 0) << label;
        // This line depends on the refresh being tried, not on the answer: it is expected once
        // even when the plugin is busy or answers 0.
        EXPECT_EQ(h.linesWith("Kelvora: Running asset scan at first install startup."), run.contains(kAssetRefresh) ? 1 : 0)
            << label;
        EXPECT_EQ(h.linesWith("Kelvora: Executing startup command: "), run.size()) << label;
        // Straight to the plugin: the console hears nothing of start-up commands.
        EXPECT_TRUE(h.agent->events().isEmpty()) << label;
        // The rest of the load runs whatever the commands did.
        EXPECT_TRUE(inOrder(h.capture.lines(),
                            {"Kelvora: Plugin was loaded: alpha", "Kelvora: checkUpdateAgentInfo",
                             "Kelvora: Protection name = Alpha Protection",
                             "Kelvora: Checking for queued commands for plugin: alpha"}))
            << label;
    }
}

TEST_F(OrvestaAgentPluginHost, ALoadSavesTheProtectionStateAndSendsTheIconStateButSkipsTheInfoCheckDuringAnUpdate) {
    Host h;
    // An update in progress holds back the info check alone. The protection name, the state and
    // the icon are still sent.
    h.fakes.pluginManager->updatingPlugin = true;
    h.agent->pluginDidLoad("alpha");
    EXPECT_EQ(h.linesWith("Kelvora: checkUpdateAgentInfo"), 0);
    // Compares the whole record of neighbour calls, so an extra call or a changed order fails too.
    // The name and state must be set before saveSettings, or the save would miss them. No command
    // is owned here, so no execCommand appears.
    EXPECT_EQ(h.fakes.log->calls(),
              QStringList({"userAgent.setProtectionName(Alpha Protection)", "userAgent.setRtpEnabled(1)",
                           "userAgent.saveSettings", "icon(1)"}));
}

TEST_F(OrvestaAgentPluginHost, AnUpdatedPluginRunsTheAssetRefreshOnlyWhenItOwnsItAndItStarts) {
    for (const QString& owner : {QStringLiteral("alpha"), QStringLiteral("beta")}) {
        for (int32_t answer : {1, -1, 0}) {
            const std::string label = owner.toStdString() + " answers " + std::to_string(answer);
            Host h;
            h.fakes.pluginManager->commandPlugins.insert(kAssetRefresh, owner);
            h.fakes.pluginManager->execAnswer = answer;
            // The first scan is already marked done, which would stop the refresh on a load. An
            // update must run it all the same, because the plugin has changed since that scan.
            h.settings.setFirstAssetScan(true);

            h.agent->pluginDidUpdate("alpha");

            const bool owns = owner == "alpha";
            EXPECT_EQ(h.fakes.log->callsOf("pluginManager.execCommand"),
                      owns ? QStringList{"pluginManager.execCommand(command.asset.refresh,)"} : QStringList{})
                << label;
            // Logged for the owner whatever it answers, so a busy plugin leaves this line but no
            // queue entry.
            EXPECT_EQ(h.linesWith("Kelvora: The alpha plugin was updated - running an asset scan."), owns ? 1 : 0) << label;
            // Only a refresh that runs is recorded; a busy plugin's is dropped.
            EXPECT_EQ(h.queued(), owns && answer == 1 ? QStringList{"command.asset.refresh state=1 context=none data="}
                                                      : QStringList{})
                << label;
            // Unlike a load, which logs the busy plugin and keeps its command as pending, an
            // update does neither.
            EXPECT_EQ(h.linesWith("Kelvora: Plugin is busy:"), 0) << label;
        }
    }
}

TEST_F(OrvestaAgentPluginHost, ACompletionRemovesTheFirstProcessingEntryOfItsNameAfterADispatch) {
    Host h;
    // Three entries share one name and differ in job and state. The pending one stands first, so a
    // removal that matched on the name alone would take job-1.
    for (const auto& [job, state] : {std::pair{"job-1", CommandStatePending}, std::pair{"job-2", CommandStateProcessing},
                                      std::pair{"job-3", CommandStateProcessing}}) {
        auto context = std::make_shared<CommandContext>();
        context->setJobId(QString(job));
        ASSERT_TRUE(h.queue.addCommand(QString("command.threat.scan"), context, QString(""), state));
    }

    h.host.postPluginComplete("alpha", "command.threat.scan", true);
    // Handed over, also from the main thread.
    EXPECT_EQ(h.linesWith("Kelvora: Plugin processing complete:"), 0);
    runHandedOver();
    // job-1 is passed over because it is pending, and job-2 is the first one processing. job-3
    // stays: one completion removes one entry, even when more of that name are processing.
    EXPECT_EQ(h.queued(), QStringList({"command.threat.scan state=0 context=job-1 data=",
                                       "command.threat.scan state=1 context=job-3 data="}));
    EXPECT_TRUE(inOrder(h.capture.lines(),
                        {"Kelvora: Plugin processing complete: alpha for command: command.threat.scan",
                         "Kelvora: Removing command from queue: command.threat.scan",
                         "Kelvora: Checking for queued commands for plugin: alpha"}));

    // Nothing processing of that name: the error line, and the plugin's next command still runs.
    h.capture.clear();
    h.host.postPluginComplete("alpha", "command.unknown", true);
    runHandedOver();
    EXPECT_TRUE(inOrder(h.capture.lines(),
                        {"Kelvora: Could not remove completed command from the queue.  Command: command.unknown",
                         "Kelvora: Checking for queued commands for plugin: alpha"}));
    // The failed removal must leave job-1 and job-3 in place.
    EXPECT_EQ(h.queue.count(), 2);
}

// The mark is what keeps a later load from running the refresh again, so a failed refresh must not
// set it. The queue is empty in these rows, which shows that the mark does not depend on finding
// an entry to remove.
TEST_F(OrvestaAgentPluginHost, OnlyASuccessfulAssetRefreshMarksTheFirstScanDone) {
    struct Row {
        QString command;
        bool success;
        bool marked;
    };
    // The row that sets the mark comes last. The rows share the test's root, so a mark saved
    // earlier would be loaded again by the rows after it.
    for (const Row& row : {Row{kAssetRefresh, false, false}, Row{kQuarantineList, true, false}, Row{kAssetRefresh, true, true}}) {
        const std::string label = row.command.toStdString() + (row.success ? " succeeded" : " failed");
        Host h;
        h.host.postPluginComplete("alpha", row.command, row.success);
        runHandedOver();
        EXPECT_EQ(h.settings.firstAssetScan(), row.marked) << label;
        // A second settings object reads back what was saved, so a mark set in memory but not
        // stored fails here.
        AgentSettings stored;
        stored.load();
        EXPECT_EQ(stored.firstAssetScan(), row.marked) << label;
    }
}

TEST_F(OrvestaAgentPluginHost, APluginCompletingInsideItsExecCommandLeavesNoProcessingEntry) {
    Host h;
    h.fakes.pluginManager->commandPlugins.insert(kQuarantineList, "alpha");
    // The plugin reports completion before execCommand has returned, that is, before the agent
    // knows the answer that decides the entry's state.
    h.fakes.pluginManager->onExec = [&](const QString& command) { h.host.postPluginComplete("alpha", command, true); };

    h.agent->pluginDidLoad("alpha");
    // The entry is still there because the completion was posted, not handled inside the call.
    // Handled at once, it would have found nothing to remove, and the entry recorded afterwards
    // would have stayed as processing for good.
    EXPECT_EQ(h.queued(), QStringList{"command.threat.quarantine.list state=1 context=none data="});
    runHandedOver();
    EXPECT_TRUE(h.queued().isEmpty());
    EXPECT_EQ(h.linesWith("Kelvora: Could not remove completed command from the queue."), 0);
}

TEST_F(OrvestaAgentPluginHost, InitAvailableAndAgentInfoNoticesRunTheirChecksOnALaterTurn) {
    Host h;
    // Only alpha is known as a loaded module; beta is left out on purpose for the second info
    // change below.
    h.fakes.pluginManager->namedModules.insert("alpha", std::make_shared<NamedModule>());
    h.host.postPluginInit("alpha", false);
    h.host.postPluginAvailable("alpha");
    h.host.postPluginAgentInfoChange("alpha");
    EXPECT_TRUE(h.capture.lines().isEmpty());
    runHandedOver();
    // Set by hand to stand for a post under way, so that beta's notice is logged but starts no
    // further check.
    h.agent->setPendingUpdateAgentInfo(true);
    h.host.postPluginAgentInfoChange("beta");
    runHandedOver();
    // The notices take effect in the order they were posted. Init runs the info check and then
    // looks for queued commands, available just looks for queued commands, and an info change logs
    // the dictionary before its check.
    EXPECT_TRUE(inOrder(h.capture.lines(), {"Kelvora: Plugin initialized: alpha (success = No)",
                                            "Kelvora: checkUpdateAgentInfo",
                                            "Kelvora: Checking for queued commands for plugin: alpha",
                                            "Kelvora: Plugin available: alpha",
                                            "Kelvora: Checking for queued commands for plugin: alpha",
                                            "Kelvora: Plugin agent info change: alpha", "Kelvora: Plugin dictionary: ",
                                            "Kelvora: checkUpdateAgentInfo", "Kelvora: Plugin agent info change: beta"}));
    // value(0) gives an empty string if the line is absent, so the check fails instead of reading
    // past the end of the list.
    EXPECT_TRUE(h.capture.linesWith("Kelvora: Plugin dictionary: ").value(0).contains("3.1.0.57"));
    // A post is pending already: no second check, and no dictionary for a module not loaded.
    EXPECT_EQ(h.linesWith("Kelvora: checkUpdateAgentInfo"), 2);
    EXPECT_EQ(h.linesWith("Kelvora: Plugin dictionary: "), 1);
}

TEST_F(OrvestaAgentPluginHost, GettersReadTheStoreAndTheTokenIsNeverLogged) {
    Host h;
    // Before anything is stored the getters return no value, which a plugin can tell apart from an
    // empty string.
    EXPECT_EQ(h.host.getOrvestaMachineId(), std::nullopt);
    EXPECT_EQ(h.host.getOrvestaJWT(), std::nullopt);

    const QString token = QStringLiteral("jwt-58c1-secret");
    h.settings.setAuthToken(token);
    h.settings.setOrvestaMachineID(QString("orv-machine-9"));
    h.settings.setChannel(QString("beta"));
    h.settings.setOrvesta_account_id(QString("account-3"));
    h.settings.setOrvesta_group_id(QString("group-4"));
    h.settings.setOrvesta_policy_id(QString("policy-5"));
    // The ETag comes from the policy neighbour, while the other values set here come from the
    // settings.
    h.fakes.policy->etag = QStringLiteral("etag-6");
    std::optional<QString> jwt;
    std::optional<QString> machineId;
    // Read from a plugin's thread.
    TestSupport::onWorkerThread([&] {
        // The answers must be there as soon as the getters return on the worker: nothing is handed
        // to the main thread, and no posted events are run before the checks.
        jwt = h.host.getOrvestaJWT();
        machineId = h.host.getOrvestaMachineId();
    });
    EXPECT_EQ(jwt, token);
    EXPECT_EQ(machineId, "orv-machine-9");
    EXPECT_EQ(h.host.getOrvestaAgentChannel(), "beta");
    EXPECT_EQ(h.host.getOrvestaAccountId(), "account-3");
    EXPECT_EQ(h.host.getOrvestaGroupId(), "group-4");
    EXPECT_EQ(h.host.getOrvestaPolicyId(), "policy-5");
    EXPECT_EQ(h.host.getOrvestaPolicyETag(), "etag-6");
    // Version and machine name depend on the build and the computer, so just their presence is
    // checked.
    EXPECT_TRUE(h.host.getOrvestaAgentVersion().has_value());
    EXPECT_TRUE(h.host.getOrvestaMachineName().has_value());
    // Covers all the getter calls above, on both threads, and debug lines as well.
    EXPECT_TRUE(h.capture.linesWith(token).isEmpty());
}

TEST_F(OrvestaAgentPluginHost, AnEventBeforeThePushChannelExistsMakesTheClientUnconnectedAndIsQueued) {
    {
        Host h;
        ASSERT_EQ(h.agent->wendrake(), nullptr);
        // On the main thread the client is made within the call, so no hand-over is needed before
        // the checks. The null context shows as an empty job.
        h.host.orvestaEvent("event.test.main", nullptr);
        // Stops the test on null, since the next lines dereference the client.
        ASSERT_NE(h.agent->wendrake(), nullptr);
        EXPECT_FALSE(h.agent->wendrake()->isConnected());
        EXPECT_FALSE(h.agent->wendrake()->isConnecting());
        EXPECT_EQ(h.agent->eventLines(), QStringList{"event.test.main job="});
    }
    {
        // From a plugin's thread the event waits for the main thread, which makes the client.
        Host h;
        auto context = std::make_shared<CommandContext>();
        context->setJobId(QString("job-w"));
        // With no client yet, even the event's record has to wait. Once a client exists, a
        // worker's event is recorded at once, as the many-threads test relies on.
        TestSupport::onWorkerThread([&] { h.host.orvestaEvent("event.test.worker", context); });
        EXPECT_EQ(h.agent->wendrake(), nullptr);
        EXPECT_TRUE(h.agent->events().isEmpty());
        runHandedOver();
        ASSERT_NE(h.agent->wendrake(), nullptr);
        EXPECT_FALSE(h.agent->wendrake()->isConnected());
        EXPECT_EQ(h.agent->eventLines(), QStringList{"event.test.worker job=job-w"});
    }
}

TEST_F(OrvestaAgentPluginHost, CallsFromManyThreadsTakeEffectInEachThreadsOrder) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    Host h;
    // The start-up's first event makes the client on the main thread.
    h.host.orvestaEvent("event.agent.start", nullptr);
    // Each name is unique, "c3-5" for thread 3 and round 5, so a completion can remove no entry
    // but its own, and an empty queue at the end means that none was lost.
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kRounds; ++k)
            h.queue.addCommand(QStringLiteral("c%1-%2").arg(t).arg(k), nullptr, QString(""), CommandStateProcessing);
    // Records, popups and log lines in one stream, in the order they happen.
    h.agent->recordLog();
    // Drops the start event from the log, but not from the agent's own event list, which is why
    // that list counts one more below.
    h.fakes.log->clear();

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop goes on changing its own t while the threads
        // run.
        threads.emplace_back([&, t] {
            for (int k = 0; k < kRounds; ++k) {
                const QString round = QStringLiteral("%1-%2").arg(t).arg(k);
                auto context = std::make_shared<CommandContext>();
                context->setJobId("t" + round);
                h.host.orvestaEvent("event.test", context);
                // The code 100 + t tells the threads apart: a result line carries no job id, so
                // "result 103" is how thread 3 is recognised.
                h.host.postResultsToOrvestaAsync(context, 100 + t, QStringLiteral("r"));
                h.host.postPluginComplete(QStringLiteral("p%1").arg(t), "c" + round, true);
                h.host.showUserAgentPopupMessage("t" + round, 2, QString("m"));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // The records were made on the threads; the main thread's state waits for its turn.
    EXPECT_EQ(h.agent->events().size(), kThreads * kRounds + 1);
    // All 96 entries are still queued although every thread has finished, as removals happen on
    // the main thread alone. The hand-over then empties the queue.
    EXPECT_EQ(h.queue.count(), kThreads * kRounds);
    runHandedOver();
    EXPECT_EQ(h.queue.count(), 0);

    const QStringList calls = h.fakes.log->calls();
    for (int t = 0; t < kThreads; ++t) {
        // Records made on the calling thread and effects run later on the main thread are compared
        // as two lists, since all the effects come after the join. How the threads interleave is
        // left open; just the order within one thread is fixed.
        QStringList records;
        QStringList effects;
        for (const QString& call : calls) {
            // The hyphen ends the thread number, so that "t1-" would not also match a thread 10 if
            // kThreads grew.
            if (call.contains(QStringLiteral("job=t%1-").arg(t)) || call == QStringLiteral("result %1").arg(100 + t))
                records.append(call);
            else if (call.startsWith(QStringLiteral("popup(t%1-").arg(t)))
                effects.append(call);
            else if (call.contains(QStringLiteral("Kelvora: Removing command from queue: c%1-").arg(t)))
                effects.append(call.mid(call.indexOf("Removing")));
        }
        QStringList expectedRecords;
        QStringList expectedEffects;
        for (int k = 0; k < kRounds; ++k) {
            const QString round = QStringLiteral("%1-%2").arg(t).arg(k);
            expectedRecords << "event event.test job=t" + round << QStringLiteral("result %1").arg(100 + t);
            // The completion is posted before the popup in each round, so its removal must come
            // first. Thread 3 in round 5 gives "Removing command from queue: c3-5", then
            // "popup(t3-5|m)".
            expectedEffects << "Removing command from queue: c" + round << "popup(t" + round + "|m)";
        }
        EXPECT_EQ(records, expectedRecords) << "thread " << t;
        EXPECT_EQ(effects, expectedEffects) << "thread " << t;
    }
}

}  // namespace
