// The controller's staged start-up, update pass, main loop and shutdown, run in-process with fake
// neighbours, a manual clock and a temporary root.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QFileInfo>
#include <QTimer>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/shared/AgentSettings.h"
#include "agent/controller/CmdLine.h"
#include "agent/shared/CommandQueue.h"
#include "agent/JobJournal.h"
#include "agent/controller/OrvestaAgent.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/WebServiceStore.h"
#include "platform/BundleExtensions.h"
#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "foundation/QueueDatabase.h"
#include "foundation/RC4Encrypt.h"
#include "foundation/ManualClock.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"
#include "inventory/AgentInfoState.h"
#include "platform/Bundle.h"
#include "platform/InstanceLock.h"
#include "plugins/OrvestaPalomirWebService.h"
#include "support/FakeAgentServices.h"
#include "support/FakeSystemProbe.h"
#include "support/LineOrder.h"
#include "support/LogCapture.h"
#include "support/SmallDisk.h"
#include "support/TestConsole.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::inOrder;

const QString kBootIdFile = QStringLiteral("/proc/sys/kernel/random/boot_id");


class OrvestaAgentStartup : public ::testing::Test {
protected:
    OrvestaAgentStartup() {
        probe->writeFile(kBootIdFile, "6f1e2d3c-0000-4000-8000-000000000001\n");
        // Debug lines show once stage 1 has applied the stored level.
        AgentSettings stored;
        stored.setLogLevel(LogLevelDebug);
        stored.save();
        SystemLogger::instance().setLogLevel(LogLevelDebug);
    }
    ~OrvestaAgentStartup() override { SystemLogger::instance().setLogLevel(LogLevelInfo); }

    // Stores a console auth token and the console's address.
    void storeConsole(const QString& url) {
        AgentSettings stored;
        stored.load();
        stored.setAuthToken(QString("token-abc"));
        stored.setOrvestaURL(url);
        stored.save();
    }

    // Stores a console auth token, as after a registration.
    void storeToken() {
        AgentSettings stored;
        stored.load();
        stored.setAuthToken(QString("token-abc"));
        stored.save();
    }

    // The updater of the package type reports that its check is over.
    void complete(int32_t packageType, bool updated = false) {
        agent->packageUpdateCheckComplete(&fakes.updater(packageType), packageType, updated);
    }

    // Stage 1, then the start-up's agent check completes and stage 2 follows 0.5 s later.
    void throughStage2() {
        agent->startupDaemon();
        complete(PackageTypeAgentDaemon);
        clock->advance(0.5);
    }

    // The first full pass: agent, plugins, user agent.
    void completePass() {
        complete(PackageTypeAgentDaemon);
        complete(PackageTypePlugin);
        complete(PackageTypeUserAgent);
    }

    // The names of the job's events in the request store, in order.
    QStringList eventsOf(const QString& jobId) {
        QStringList names;
        for (const std::shared_ptr<RequestEntry>& record : agent->requestStore().getAllEntries())
            if (record->jobId() == jobId) names.append(record->eventName().value_or(QString()));
        return names;
    }

    QStringList lines() const { return capture.lines(); }
    int linesWith(const QString& text) const { return int(capture.linesWith(text).size()); }

    TestSupport::ScopedRoot root;
    std::shared_ptr<TestSupport::FakeSystemProbe> probe = std::make_shared<TestSupport::FakeSystemProbe>();
    TestSupport::ScopedProbe scopedProbe{probe};
    TestSupport::LogCapture capture;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TestSupport::FakeAgentServices fakes;
    AgentSettings settings;
    CommandQueue queue;
    OrvestaWebService webService{settings};
    std::shared_ptr<OrvestaAgent> agent = OrvestaAgent::create(fakes.services(), clock, settings, queue, webService);
};

TEST_F(OrvestaAgentStartup, FreshStartRunsStageOneThenStopsAtRegistration) {
    fakes.random->value = 7;
    agent->startupDaemon();

    const Bundle& bundle = Bundle::mainBundle();
    const QString version = bundle.shortVersionString().value_or(QString());
    EXPECT_EQ(fakes.log->calls(),
              QStringList({"agentUpdater.checkRenameAgentFilePathsAndUpdate", "restartController.setOrvestaAgentInterface",
                           "agentUpdater.setDelegate", "userAgentUpdater.setDelegate", "pluginUpdater.setDelegate",
                           QStringLiteral("agentUpdater.checkForUpdate(%1,%2,1)")
                               .arg(version, BundleExtensions::palomirPackageBundleVersion(bundle)),
                           "userAgent.setUsernameStartedThreatScan()", "userAgent.saveSettings",
                           "userAgent.setUserAgentState(0)", "userAgent.saveSettings"}));
    EXPECT_TRUE(inOrder(lines(), {OrvestaAgent::kSeparatorLine,
                                  QStringLiteral("INFO    Kelvora: v%1 (%2) starting...")
                                      .arg(version, BundleExtensions::palomirPackageBundleVersion(bundle)),
                                  "Kelvora: Using ", OrvestaAgent::kSeparatorLine,
                                  "Kelvora: Checking for kelvora update...",
                                  "Kelvora: checkAgentUpdate: Checking for an updated kelvora."}));
    EXPECT_EQ(agent->postRetryDelayMinutes(), 22);
    EXPECT_EQ(fakes.agentUpdater->updater().checkDelegate, agent.get());
    EXPECT_TRUE(agent->agentStartupCheck());
    EXPECT_TRUE(agent->updateCheckPending());
    EXPECT_TRUE(agent->updateCheckActive());
    EXPECT_FALSE(agent->agentInfoState().postUpdateAgentInfo());
    EXPECT_EQ(fakes.addressMonitor->delegate(), agent.get());
    EXPECT_EQ(OrvestaPalomirWebService::instance().userAgent(), "QuelvaneMacOrvestaAgent/" + version);
    EXPECT_EQ(webService.userAgent(), "QuelvaneMacOrvestaAgent/" + version);

    // The start-up's agent check: stage 2 follows 0.5 s later, not at once.
    fakes.log->clear();
    complete(PackageTypeAgentDaemon);
    EXPECT_FALSE(agent->agentStartupCheck());
    EXPECT_TRUE(agent->firstPackageUpdateCheck());
    clock->advance(0.49);
    EXPECT_EQ(linesWith("Kelvora: continueStartup"), 0);
    clock->advance(0.01);
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: Agent update check complete.", "Kelvora: Continuing with kelvora startup...",
                                  "Kelvora: continueStartup", "Kelvora: addNotifications",
                                  "Kelvora: checkRefreshTokens: Yes", "Kelvora: Needs a valid token - registering...",
                                  "Kelvora: Registering kelvora with Orvesta."}));
    EXPECT_EQ(linesWith("Kelvora: finishStartup"), 0);
    EXPECT_TRUE(fakes.log->calls().isEmpty()) << fakes.log->calls().join(", ").toStdString();

    // The largest random draw gives the longest delay.
    fakes.random->value = 45;
    agent->startupDaemon();
    EXPECT_EQ(agent->postRetryDelayMinutes(), 60);
}

TEST_F(OrvestaAgentStartup, RegisteredStartRunsEveryStageInOrderAndLeavesTheGateClosed) {
    storeToken();
    throughStage2();
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: This client endpoint already registered with Orvesta.",
                                  "Kelvora: finishStartup(No)", "Kelvora: Orvesta event: event.agent.start",
                                  "Kelvora: Getting policy...", "Kelvora: Checking for kelvora update..."}));
    // Without a stored policy its etag is emptied and saved before it is fetched.
    AgentSettings stored;
    stored.load();
    EXPECT_EQ(stored.policyETAG(), QString(""));
    EXPECT_FALSE(agent->agentStartupCheck());
    EXPECT_TRUE(agent->firstPackageUpdateCheck());

    fakes.log->clear();
    completePass();
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: finishStartup(No)", "Kelvora: Agent update check complete.",
                                  "Kelvora: Checking for plugin updates...", "Kelvora: Plugin update check complete.",
                                  "Kelvora: Checking for user agent updates...",
                                  "Kelvora: checkAgentUpdate: Checking for an updated user agent.",
                                  "Kelvora: User agent update check complete.",
                                  "Kelvora: Component package check and update complete.",
                                  "Kelvora: Finalizing startup initialization...",
                                  "Kelvora: finalizeStartupInitialization", "Kelvora: Reloading plugins.",
                                  "Kelvora: Connecting to wendrake...", "Kelvora: getSync(Yes)",
                                  "Kelvora: There are no failed jobs in the command queue."}));
    EXPECT_EQ(fakes.log->calls(),
              QStringList({"pluginManager.checkForUpdatedPlugins(1)",
                           // No user agent installed: its check sends the default versions.
                           "userAgentUpdater.checkForUpdate(1.5.0,1.5.0,1)", "pluginManager.setOrvestaAgentInterface",
                           "pluginManager.setKvEngineInterface", "pluginManager.setDelegate", "pluginManager.unload",
                           "pluginManager.load(1,0)", "scheduler.setDelegate", "scheduler.start",
                           "userAgent.setOrvestaAgentInstance", "userAgent.startServer"}));
    EXPECT_EQ(fakes.pluginManager->delegate, agent.get());
    EXPECT_EQ(fakes.scheduler->delegate, agent.get());
    EXPECT_EQ(fakes.userAgentLink->agent, agent.get());
    EXPECT_FALSE(agent->agentInfoState().postUpdateAgentInfo());
    EXPECT_FALSE(agent->firstPackageUpdateCheck());
    EXPECT_FALSE(agent->updateCheckPending());
    EXPECT_FALSE(agent->updateCheckActive());
    EXPECT_EQ(linesWith("Kelvora: Updating agent info..."), 0);

    // A later pass ends with the pass: stage 4 runs once.
    completePass();
    EXPECT_EQ(linesWith("Kelvora: finalizeStartupInitialization"), 1);
    EXPECT_EQ(linesWith("Kelvora: Component package check and update complete."), 2);
}

TEST_F(OrvestaAgentStartup, StoredPolicyPermissionsReachTheUserAgentAndNothingIsFetched) {
    storeToken();
    fakes.policy->json = QStringLiteral("{}");
    fakes.policy->trayIcon = true;
    fakes.policy->runThreatScan = false;
    agent->startupDaemon();
    complete(PackageTypeAgentDaemon);
    fakes.log->clear();
    clock->advance(0.5);
    EXPECT_EQ(fakes.log->calls().mid(0, 3),
              QStringList({"userAgent.setShowMenuIcon(1)", "userAgent.setAllowRunThreatScan(0)", "userAgent.saveSettings"}));
    EXPECT_EQ(linesWith("Kelvora: Getting policy..."), 0);
}

TEST_F(OrvestaAgentStartup, AfterAFreshRegistrationStartUpPostsTheDocumentOnce) {
    agent->startupDaemon();
    complete(PackageTypeAgentDaemon);
    clock->advance(0.5);
    // The registration's success runs stage 3 marked as following it.
    agent->finishStartup(true);
    EXPECT_TRUE(agent->needUpdateAgentInfo());
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: finishStartup(Yes)"}));
    completePass();
    EXPECT_EQ(linesWith("Kelvora: Updating agent info..."), 1);
    EXPECT_FALSE(agent->needUpdateAgentInfo());
    EXPECT_FALSE(agent->agentInfoState().postUpdateAgentInfo());
}

TEST_F(OrvestaAgentStartup, RegistrationAfterStartUpPostsTheDocumentOnce) {
    storeToken();
    throughStage2();
    completePass();
    ASSERT_TRUE(inOrder(lines(), {"Kelvora: finalizeStartupInitialization"}));
    EXPECT_EQ(linesWith("Kelvora: Updating agent info..."), 0);

    // A 401 later brings a registration, whose success runs stage 3 again; stage 4 does not run
    // again, so the end of this pass posts the document.
    agent->finishStartup(true);
    completePass();
    EXPECT_EQ(linesWith("Kelvora: Updating agent info..."), 1);
    EXPECT_EQ(linesWith("Kelvora: finalizeStartupInitialization"), 1);
    EXPECT_FALSE(agent->needUpdateAgentInfo());

    // Later passes post nothing more.
    agent->checkUpdates(false);
    completePass();
    EXPECT_EQ(linesWith("Kelvora: Updating agent info..."), 1);
}

TEST_F(OrvestaAgentStartup, TheHandOversChainAPassAndTheirFlags) {
    storeToken();
    throughStage2();

    // A plugin request still listed holds the user agent's check back.
    fakes.log->clear();
    complete(PackageTypeAgentDaemon);
    fakes.pluginManager->updatingPlugin = true;
    complete(PackageTypePlugin, true);
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: Plugins are still updating."}));
    EXPECT_TRUE(fakes.log->callsOf("userAgentUpdater.checkForUpdate").isEmpty());
    EXPECT_TRUE(agent->agentNeedsRestart());
    fakes.pluginManager->updatingPlugin = false;
    complete(PackageTypePlugin, false);
    EXPECT_EQ(fakes.log->callsOf("userAgentUpdater.checkForUpdate").size(), 1);
    EXPECT_TRUE(agent->agentNeedsRestart()) << "an update earlier in the pass still counts";

    // A plugin was updated and a policy request is in flight: the pass and stage 4 end, and the
    // policy's answer ends the process.
    agent->setGettingPolicy(true);
    complete(PackageTypeUserAgent);
    EXPECT_FALSE(fakes.process->status.has_value());
    EXPECT_EQ(linesWith("Kelvora: finalizeStartupInitialization"), 1);
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: Agent is restarting due to updated plugins.",
                                  "Kelvora: Component package check and update complete."}));
    agent->setGettingPolicy(false);
    agent->policyUpdateRestartNeeded();
    EXPECT_EQ(fakes.process->status, 0);
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: policyUpdateRestartNeeded Agent is restarting due to update"}));

    // Without a policy request in flight the user agent's completion ends the process at once.
    fakes.process->status.reset();
    fakes.log->clear();
    agent->setUpdateCheckPending(true);
    complete(PackageTypeUserAgent);
    EXPECT_EQ(fakes.process->status, 0);
    EXPECT_TRUE(agent->updateCheckPending()) << "nothing after the exit";

    // A later agent completion goes on with the plugins; no stage 2 is armed.
    fakes.log->clear();
    const QList<double> armed = clock->timerDelays();
    complete(PackageTypeAgentDaemon);
    EXPECT_EQ(fakes.log->calls(), QStringList({"pluginManager.checkForUpdatedPlugins(1)"}));
    EXPECT_EQ(clock->timerDelays(), armed);

    // Without a plugin update the policy's answer changes nothing.
    agent->setAgentNeedsRestart(false);
    fakes.process->status.reset();
    agent->policyUpdateRestartNeeded();
    EXPECT_FALSE(fakes.process->status.has_value());

    // Every completion closes the posting gate.
    agent->agentInfoState().startAgentInfoPosting();
    complete(PackageTypeUserAgent);
    EXPECT_FALSE(agent->agentInfoState().postUpdateAgentInfo());
}

TEST_F(OrvestaAgentStartup, FailuresWithoutAnAnswerMarkThePassForARetry) {
    struct Case {
        bool download;
        qint64 status;
        bool marked;
    };
    const Case cases[] = {{false, 0, true}, {false, 500, false}, {true, 0, true}, {true, 404, false}};
    for (const Case& c : cases) {
        capture.clear();
        agent->setUpdateCheckPending(false);
        agent->setUpdateCheckActive(true);
        agent->setUpdateCheckError(false);
        if (c.download) {
            agent->packageUpdateDownloadError(fakes.agentUpdater.get(), PackageTypeAgentDaemon, c.status);
            EXPECT_EQ(lines().value(0), QStringLiteral("ERROR   Kelvora: Error downloading Kelvora Daemon update: %1").arg(c.status));
        } else {
            agent->packageUpdateCheckError(fakes.agentUpdater.get(), PackageTypeAgentDaemon, c.status);
            EXPECT_EQ(lines().value(0), QStringLiteral("ERROR   Kelvora: Error checking for package update: %1").arg(c.status));
        }
        EXPECT_EQ(agent->updateCheckPending(), c.marked) << c.download << " " << c.status;
        EXPECT_EQ(agent->updateCheckError(), c.marked);
        EXPECT_EQ(agent->updateCheckActive(), !c.marked);
        EXPECT_EQ(linesWith(c.download ? "Package download error.  Will retry upon network connection."
                                       : "Package update error.  Will retry upon network connection."),
                  c.marked ? 1 : 0);
    }
}

TEST_F(OrvestaAgentStartup, CheckPendingUpdateStartsANewPassOnlyAfterAnUnfinishedOrFailedOne) {
    struct Case {
        bool pending, error, active;
        bool starts;
    };
    const Case cases[] = {{false, false, false, false}, {true, false, false, true}, {false, true, false, true},
                          {true, true, true, false},    {true, false, true, false}};
    for (const Case& c : cases) {
        fakes.log->clear();
        agent->setUpdateCheckPending(c.pending);
        agent->setUpdateCheckError(c.error);
        agent->setUpdateCheckActive(c.active);
        agent->checkPendingUpdate();
        EXPECT_EQ(fakes.log->callsOf("agentUpdater.checkForUpdate").size(), c.starts ? 1 : 0)
            << c.pending << c.error << c.active;
        if (c.starts) {
            EXPECT_TRUE(agent->updateCheckPending());
            EXPECT_TRUE(agent->updateCheckActive());
            EXPECT_FALSE(agent->updateCheckError());
        }
    }
}

TEST_F(OrvestaAgentStartup, UpdatePassesAreRefusedWhileARestartIsPending) {
    fakes.restartController->scanRestartPending = true;
    agent->checkUpdates(false);
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: Ignoring update check - there is a pending restart from a threat scan."}));
    EXPECT_TRUE(fakes.log->calls().isEmpty());
    EXPECT_FALSE(agent->lastUpdateCheck().has_value());

    // A package downloaded meanwhile is not installed, only dropped.
    agent->packageUpdateDownloaded(fakes.agentUpdater.get(), PackageTypeAgentDaemon, "2.0.0", "/tmp/x.zip");
    EXPECT_EQ(fakes.log->calls(), QStringList({"agentUpdater.discardDownloadedUpdate"}));

    fakes.restartController->scanRestartPending = false;
    agent->checkUpdates(false);
    EXPECT_EQ(agent->lastUpdateCheck(), clock->now());
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: Checking for kelvora update...", "Kelvora: Checking for expired tokens...",
                                  "Kelvora: checkRefreshTokens: No"}));
}

TEST_F(OrvestaAgentStartup, DownloadedPackagesAreInstalled) {
    // The agent: an install that succeeds ends the process; one that fails lets the pass go on.
    agent->packageUpdateDownloaded(fakes.agentUpdater.get(), PackageTypeAgentDaemon, "2.0.0", "/x.zip");
    EXPECT_EQ(fakes.log->calls(), QStringList({"agentUpdater.installUpdate"}));
    EXPECT_FALSE(fakes.process->status.has_value());
    fakes.agentUpdater->updater().installs = true;
    agent->packageUpdateDownloaded(fakes.agentUpdater.get(), PackageTypeAgentDaemon, "2.0.0", "/x.zip");
    EXPECT_EQ(fakes.process->status, 0);
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: An agent update downloaded: version 2.0.0.",
                                  "Kelvora: Agent update installed.  Exiting and restarting..."}));

    // The user agent is restarted after its install.
    fakes.log->clear();
    fakes.userAgentUpdater->installs = true;
    agent->packageUpdateDownloaded(fakes.userAgentUpdater.get(), PackageTypeUserAgent, "3.0", "/y.zip");
    EXPECT_EQ(fakes.log->calls(), QStringList({"userAgentUpdater.installUpdate", "userAgentUpdater.restartUserAgent"}));

    // Plugin archives are the plugin manager's.
    fakes.log->clear();
    agent->packageUpdateDownloaded(fakes.pluginUpdater.get(), PackageTypePlugin, "4.0", "/z.zip");
    EXPECT_TRUE(fakes.log->calls().isEmpty());
}

TEST_F(OrvestaAgentStartup, FailedJobsAreReportedOnceAndRemovedWhilePendingOnesStay) {
    {
        CommandQueue stored;
        auto failedContext = std::make_shared<CommandContext>();
        failedContext->setJobId(QString("job-failed"));
        failedContext->setTimeStamp(std::nullopt);
        auto runningContext = std::make_shared<CommandContext>();
        runningContext->setJobId(QString("job-running"));
        runningContext->setTimeStamp(QString("2026-03-02T10:11:12Z"));
        stored.addCommand(QString("command.asset.refresh"), failedContext, QString(""), CommandStateFailed);
        // Left processing at the last stop: failed once loaded.
        stored.addCommand(QString("command.threat.scan"), runningContext, QString(""), CommandStateProcessing);
        stored.addCommand(QString("command.threat.quarantine.list"), nullptr, QString(""), CommandStatePending);
    }
    queue.load();
    agent->postFailedQueuedJobs();
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: postFailedQueuedJobs",
                                  "Kelvora: Posting event.command.failure for failed commands:",
                                  "Kelvora: Posting command failed: command.asset.refresh",
                                  "Kelvora: Orvesta event: event.command.failure",
                                  "Kelvora: Posting command failed: command.threat.scan",
                                  "Kelvora: Orvesta event: event.command.failure"}));
    // Each failure says why: the endpoint stopped while the command ran (and when it started, where
    // its context kept that).
    QStringList causes;
    for (const std::shared_ptr<RequestEntry>& record : agent->requestStore().getAllEntries()) {
        const QVariantMap document = QJsonDocument::fromJson(record->data().value_or(QString()).toUtf8()).toVariant().toMap();
        causes.append(QStringLiteral("%1 %2 %3").arg(record->jobId().value_or("nil"), document.value("error_code").toString(),
                                                    document.value("error_message").toString()));
    }
    EXPECT_EQ(causes, QStringList({"job-failed -1 The endpoint stopped while the job ran.\r\n",
                                   "job-running -1 The endpoint stopped while the job ran (the job started at "
                                   "2026-03-02T10:11:12Z).\r\n"}));
    ASSERT_EQ(queue.count(), 1);
    EXPECT_EQ(queue.commandAtIndex(0)->command(), QString("command.threat.quarantine.list"));
    EXPECT_EQ(queue.commandAtIndex(0)->state(), CommandStatePending);
    CommandQueue reread;
    reread.load();
    EXPECT_EQ(reread.count(), 1);

    capture.clear();
    agent->postFailedQueuedJobs();
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: There are no failed jobs in the command queue."}));
    EXPECT_EQ(linesWith("event.command.failure"), 0);
}

// The jobs in hand that the last run left: one that had started is reported failed, once; one
// that never started runs now, in order.
TEST_F(OrvestaAgentStartup, JobsLeftInHandAreReportedFailedOrRunOnce) {
    {
        JobJournal journal;
        ASSERT_TRUE(journal.record({{"command.logging.level.set", QString("{'value':'info'}"), "job-started"},
                                    {"command.logging.level.set", QString("{'value':'info'}"), "job-waiting"}}));
        const std::shared_ptr<RequestEntry> received = RequestEntry::requestEntry();
        received->setResultType(7);
        received->setEventName(QString("event.command.received"));
        received->setJobId(QString("job-started"));
        WebServiceStore(StateFile::dataFilePath("queuedRequests.dat")).add(received);
    }
    agent->resumeJobsInHand();
    EXPECT_EQ(eventsOf("job-started"), QStringList({"event.command.received", "event.command.failure"}));
    // Its failure says why; when it started is not known here.
    const QVariantMap failure =
        QJsonDocument::fromJson(agent->requestStore().getAllEntries().value(1)->data().value_or(QString()).toUtf8()).toVariant().toMap();
    EXPECT_EQ(failure.value("event_name"), "event.command.failure");
    EXPECT_EQ(failure.value("error_code"), -1);
    EXPECT_EQ(failure.value("error_message"), "The endpoint stopped while the job ran.\r\n");
    EXPECT_EQ(eventsOf("job-waiting"), QStringList({"event.command.received", "event.logging.changed", "event.command.success"}));
    EXPECT_TRUE(JobJournal().leftovers().unfinished.isEmpty());
    EXPECT_TRUE(JobJournal().leftovers().notStarted.isEmpty());

    // Nothing is left for a second start.
    agent->resumeJobsInHand();
    EXPECT_EQ(eventsOf("job-started").size(), 2);
    EXPECT_EQ(eventsOf("job-waiting").size(), 3);
}

namespace {

// What the last run left, as the next start finds it: a command left running, a job started and
// never ended, one recorded and never started, one announced and held back before it ran.
void leaveLastRun() {
    CommandQueue queue;
    auto commandContext = std::make_shared<CommandContext>();
    commandContext->setJobId(QString("job-command"));
    ASSERT_TRUE(queue.addCommand(QString("command.threat.scan"), commandContext, QString(""), CommandStateProcessing));
    JobJournal journal;
    ASSERT_TRUE(journal.record({{"command.logging.level.set", QString("{'value':'info'}"), "job-started"},
                                {"command.logging.level.set", QString("{'value':'info'}"), "job-waiting"},
                                {"command.logging.level.set", QString("{'value':'info'}"), "job-held"}}));
    WebServiceStore store(StateFile::dataFilePath("queuedRequests.dat"));
    for (const char* jobId : {"job-started", "job-held"}) {
        const std::shared_ptr<RequestEntry> received = RequestEntry::requestEntry();
        received->setResultType(7);
        received->setEventName(QString("event.command.received"));
        received->setJobId(QString(jobId));
        store.add(received);
    }
    ASSERT_TRUE(journal.markStarted("job-held", false));
}

}  // namespace

// What the start could not read because the file key could not be read then (a command left
// running, the jobs in hand) is taken up in this run as soon as it reads, whatever reads fail in
// between: each reported or run once.
TEST_F(OrvestaAgentStartup, WhatTheStartCouldNotReadIsTakenUpOnceItReads) {
    leaveLastRun();
    const QString key = RC4Encrypt::keyFilePath();
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0666), 0);
    queue.load();
    agent->postFailedQueuedJobs();
    agent->resumeJobsInHand();
    // A started job is reported without reading its bytes; the others wait.
    EXPECT_TRUE(eventsOf("job-command").isEmpty());
    EXPECT_EQ(eventsOf("job-started"), QStringList({"event.command.received", "event.command.failure"}));
    EXPECT_TRUE(eventsOf("job-waiting").isEmpty());

    // The key reads again, but the next reads of the jobs in hand fail.
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(StateFile::dataFilePath(QueueDatabase::kFileName));
    database->setFaultForTesting("FROM jobs WHERE id", SQLITE_IOERR);
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0600), 0);
    // The command queue reads its rows again every few seconds.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            clock->advance(OrvestaAgent::kUnreadRetrySeconds);
            return eventsOf("job-command") == QStringList{"event.command.failure"};
        },
        30000));
    EXPECT_TRUE(eventsOf("job-waiting").isEmpty());
    clock->advance(OrvestaAgent::kUnreadRetrySeconds);
    database->setFaultForTesting({}, 0);
    clock->advance(OrvestaAgent::kUnreadRetrySeconds);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return eventsOf("job-held").size() == 3 && eventsOf("job-waiting").size() == 3; }));
    clock->advance(OrvestaAgent::kUnreadRetrySeconds);
    QCoreApplication::processEvents();
    EXPECT_EQ(eventsOf("job-command"), QStringList{"event.command.failure"});
    EXPECT_EQ(eventsOf("job-started"), QStringList({"event.command.received", "event.command.failure"}));
    EXPECT_EQ(eventsOf("job-waiting"), QStringList({"event.command.received", "event.logging.changed", "event.command.success"}));
    // Announced in the last run, not again.
    EXPECT_EQ(eventsOf("job-held"), QStringList({"event.command.received", "event.logging.changed", "event.command.success"}));
}

// The queues' database cannot be opened at the start (its disk is full): what the last run left is
// taken up in this run once it opens, and the job pushed meanwhile, this run's own, runs once and
// is not taken for the last run's.
TEST_F(OrvestaAgentStartup, WhatTheLastRunLeftIsTakenUpWhenTheQueuesOpenLate) {
    const QString file = StateFile::dataFilePath(QueueDatabase::kFileName);
    TestSupport::SmallDisk disk(QFileInfo(file).path(), 16 * 1024 * 1024);
    SKIP_UNLESS_SMALL_DISK(disk);
    leaveLastRun();
    // The shared memory file is made again at the next open; the disk has no room for it.
    QFile::remove(file + "-shm");
    ASSERT_TRUE(disk.fill());
    queue.load();
    agent->listenForStoredQueues();
    agent->postFailedQueuedJobs();
    agent->resumeJobsInHand();
    ASSERT_FALSE(QueueDatabase::open(file)->isOpen());
    auto pushed = std::make_shared<CommandContext>();
    pushed->setJobId(QString("job-pushed"));
    agent->wendrakeCommand("command.logging.level.set", pushed, QString("{'value':'info'}"));
    EXPECT_EQ(linesWith("event.command.failure"), 0);
    EXPECT_EQ(linesWith("Kelvora: Set Log Level..."), 0);

    disk.empty();
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return eventsOf("job-waiting").size() == 3 && eventsOf("job-held").size() == 3 && eventsOf("job-pushed").size() == 3; },
        30000))
        << lines().join('\n').toStdString();
    clock->advance(OrvestaAgent::kUnreadRetrySeconds);
    QCoreApplication::processEvents();
    EXPECT_EQ(eventsOf("job-command"), QStringList{"event.command.failure"});
    EXPECT_EQ(eventsOf("job-started"), QStringList({"event.command.received", "event.command.failure"}));
    for (const char* jobId : {"job-waiting", "job-held", "job-pushed"})
        EXPECT_EQ(eventsOf(jobId), QStringList({"event.command.received", "event.logging.changed", "event.command.success"})) << jobId;
    EXPECT_EQ(linesWith("Kelvora: Set Log Level..."), 3);
}

TEST_F(OrvestaAgentStartup, APendingRebootCountsAsDoneAfterALowerUptimeOrAnotherBoot) {
    const QString bootNow = QStringLiteral("6f1e2d3c-0000-4000-8000-000000000001");
    struct Case {
        double uptimeShift;  // the request's uptime less the uptime now
        std::optional<QString> requestBoot;
        bool rebooted;
    };
    const Case cases[] = {
        {+100, bootNow, true},  {+100, QString("another-boot"), true},  {+100, std::nullopt, true},
        {-100, bootNow, false}, {-100, QString("another-boot"), true},  {-100, std::nullopt, false},
    };
    for (const Case& c : cases) {
        capture.clear();
        settings.setRebootPending(true);
        settings.setLastSystemUptime(clock->bootTime() + c.uptimeShift);
        settings.setLastBootID(c.requestBoot);
        agent->checkSystemRebooted();
        const QString row = QStringLiteral("%1 %2").arg(c.uptimeShift).arg(c.requestBoot.value_or("absent"));
        EXPECT_EQ(linesWith("Kelvora: There was a pending reboot set."), 1) << row.toStdString();
        EXPECT_EQ(linesWith("Kelvora: The system was rebooted.  Updating reboot required status."), c.rebooted ? 1 : 0)
            << row.toStdString();
        EXPECT_EQ(linesWith("Kelvora: postOrvestaRebootRequiredEvent: 0"), c.rebooted ? 1 : 0) << row.toStdString();
        EXPECT_EQ(settings.rebootPending(), !c.rebooted) << row.toStdString();
        if (c.rebooted) {
            EXPECT_EQ(settings.lastSystemUptime(), 0);
            EXPECT_FALSE(settings.lastBootID().has_value());
        }
    }
    // The boot id of a boot that cannot be read: the uptime alone decides.
    EXPECT_FALSE(OrvestaAgent::systemRebootedSince(10, 20, QString("a"), std::nullopt));
    EXPECT_TRUE(OrvestaAgent::systemRebootedSince(30, 20, QString("a"), std::nullopt));

    // Without a pending reboot nothing is checked.
    capture.clear();
    settings.setRebootPending(false);
    agent->checkSystemRebooted();
    EXPECT_TRUE(lines().isEmpty());
}

TEST_F(OrvestaAgentStartup, ARebootRequestStoresTheUptimeAndTheBootId) {
    clock->advance(250);
    agent->setRebootPending(true);
    AgentSettings stored;
    stored.load();
    EXPECT_TRUE(stored.rebootPending());
    EXPECT_EQ(stored.lastSystemUptime(), clock->bootTime());
    EXPECT_EQ(stored.lastBootID(), QString("6f1e2d3c-0000-4000-8000-000000000001"));
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: Setting a pending reboot."}));

    agent->setRebootPending(false);
    stored.load();
    EXPECT_FALSE(stored.rebootPending());
    EXPECT_EQ(stored.lastSystemUptime(), 0);
    EXPECT_FALSE(stored.lastBootID().has_value());
}

TEST_F(OrvestaAgentStartup, TheConsoleUrlIsLoggedWithoutItsUserInformation) {
    AgentSettings stored;
    stored.load();
    stored.setOrvestaURL(QString("https://user:pass@console.example:8443/base/"));
    stored.save();
    agent->startupDaemon();
    EXPECT_TRUE(inOrder(lines(), {"DEBUG   Kelvora: Using https://console.example:8443/base/"}));
    for (const QString& line : lines()) EXPECT_FALSE(line.contains("pass")) << line.toStdString();
}

TEST_F(OrvestaAgentStartup, UnregisterStartsNoUpdateCheckAndShutsDownInOrderOnceRunningClears) {
    storeToken();
    bool loopedOn = false;
    QTimer::singleShot(0, [&] {
        // Still turning after a 5 s check while `running` is set.
        clock->advance(5);
        QTimer::singleShot(0, [&] {
            loopedOn = true;
            fakes.log->clear();
            agent->setRunning(false);
            clock->advance(5);
        });
    });
    const char* const argv[] = {"KelvoraDaemon", "-unregister"};
    // The console never answered: the run's status says that the unregistration failed.
    EXPECT_EQ(agent->run(2, argv), 1);
    EXPECT_TRUE(loopedOn);
    EXPECT_TRUE(agent->shouldUnregister());
    EXPECT_FALSE(agent->shouldDelete());
    EXPECT_TRUE(inOrder(lines(), {OrvestaAgent::kSeparatorLine, "Kelvora: Uninstalling kelvora.",
                                  OrvestaAgent::kSeparatorLine, "Kelvora: Calling unregister...",
                                  "Kelvora: Unregistering agent endpoint from Orvesta.", "Kelvora: Endpoint stopping....",
                                  "Kelvora: Orvesta event: event.agent.stop"}));
    EXPECT_EQ(linesWith("starting..."), 0);
    EXPECT_EQ(linesWith("Kelvora: Checking for kelvora update..."), 0);
    EXPECT_EQ(fakes.log->calls(), QStringList({"userAgent.stopServer", "scheduler.stop", "pluginManager.unload"}));
}

TEST_F(OrvestaAgentStartup, AStopRequestEndsTheMainLoopRunsTheShutdownAndWaitsForTheStopEventUntilItsDeadline) {
    // The console takes the stop event's post and does not answer in time.
    TestSupport::TestConsole console({{"POST /api/v1/machine/results", QVariantList{QVariantMap{{"status", 200}, {"delay", 30}}}}});
    ASSERT_TRUE(console.ok());
    storeConsole(console.url());
    bool secondRequest = false;
    QTimer::singleShot(0, [&] {
        fakes.log->clear();
        agent->requestStop(QStringLiteral("SIGTERM"));
        agent->requestStop(QStringLiteral("SIGINT"));
        secondRequest = linesWith("received: stopping.") == 1;
        QTimer::singleShot(200, [&] { clock->advance(OrvestaAgent::kStopPostSeconds); });
    });
    EXPECT_EQ(agent->run(), 0);
    EXPECT_TRUE(secondRequest) << "a second request changes nothing";
    EXPECT_EQ(console.countOf("POST", "/api/v1/machine/results"), 1);
    EXPECT_TRUE(inOrder(lines(), {"INFO    Kelvora: SIGTERM received: stopping.", "INFO    Kelvora: Endpoint stopping....",
                                  "Kelvora: Orvesta event: event.agent.stop",
                                  "INFO    Kelvora: The stop event stays queued for the next start."}));
    EXPECT_EQ(fakes.log->calls(), QStringList({"userAgent.stopServer", "scheduler.stop", "pluginManager.unload"}));
    EXPECT_FALSE(agent->running());
}

// The stop waits for its event only while the event can reach the console in time: at the head of
// the queue, its post in flight, the console answering. The clock never reaches the deadline here:
// a run that returns did not wait for it.
TEST_F(OrvestaAgentStartup, TheStopWaitsForItsEventOnlyWhileItCanBePostedInTime) {
    struct Case {
        const char* name;
        QVariantMap resultsAnswer;
        int queuedBefore;  // records queued ahead of the stop event
        int posts;         // posts the console receives
        bool leftQueued;
    };
    const Case cases[] = {
        {"the console answers: the wait ends at its answer", QVariantMap{{"status", 200}, {"delay", 0.3}}, 0, 1, false},
        {"a backlog ahead of it: no wait", QVariantMap{{"status", 503}, {"delay", 30}}, 3, 1, true},
        {"no answer to its post (nothing listens): no further wait", {}, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::ScopedRoot caseRoot;
        TestSupport::LogCapture caseLog;
        TestSupport::TestConsole console({{"POST /api/v1/machine/results", QVariantList{c.resultsAnswer}}});
        ASSERT_TRUE(console.ok());
        {
            AgentSettings stored;
            stored.setAuthToken(QString("token-abc"));
            stored.setLogLevel(LogLevelInfo);
            stored.setOrvestaURL(c.resultsAnswer.isEmpty() ? QStringLiteral("http://127.0.0.1:%1/").arg(TestSupport::closedLoopbackPort())
                                                           : console.url());
            stored.save();
            WebServiceStore backlog(StateFile::dataFilePath("queuedRequests.dat"));
            for (int i = 0; i < c.queuedBefore; ++i) {
                const std::shared_ptr<RequestEntry> record = RequestEntry::requestEntry();
                record->setResultType(7);
                record->setEventName(QString("event.command.received"));
                backlog.add(record);
            }
        }
        AgentSettings caseSettings;
        CommandQueue caseQueue;
        OrvestaWebService caseWebService{caseSettings};
        const std::shared_ptr<OrvestaAgent> stopped =
            OrvestaAgent::create(fakes.services(), clock, caseSettings, caseQueue, caseWebService);
        QTimer::singleShot(0, [&] { stopped->requestStop(QStringLiteral("SIGTERM")); });
        QElapsedTimer elapsed;
        elapsed.start();
        EXPECT_EQ(stopped->run(), 0);
        // Loosely: the console's 30 s answer would have ended a wait.
        EXPECT_LT(elapsed.elapsed(), TestSupport::scaledMs(10000));
        EXPECT_TRUE(console.waitForRequests(c.posts));
        EXPECT_EQ(console.countOf("POST", "/api/v1/machine/results"), c.posts);
        EXPECT_EQ(caseLog.linesWith("Kelvora: The stop event stays queued for the next start.").size(), c.leftQueued ? 1 : 0)
            << caseLog.lines().join('\n').toStdString();
        EXPECT_EQ(stopped->requestStore().count(), c.queuedBefore + (c.leftQueued ? 1 : 0));
    }
}

// From the moment the stop begins nothing starts again: the timers the start-up armed are
// cancelled, and no answer, push, plugin notice, start-up stage, package check, address change or
// request of the controller's own runs a job, loads a plugin, opens the push channel, sends a
// request or arms a timer. The answer's jobs stay in hand and the queued command stays queued.
TEST_F(OrvestaAgentStartup, FromTheMomentTheStopBeginsNothingStartsAgain) {
    TestSupport::TestConsole console({{"*", QVariantList{TestSupport::TestConsole::answer(200, "{}")}}});
    ASSERT_TRUE(console.ok());
    storeConsole(console.url());
    const QString command = QStringLiteral("command.threat.quarantine.list");
    fakes.pluginManager->commandPlugins.insert(command, QStringLiteral("scanner"));
    auto module = std::make_shared<TestSupport::FakePluginModule>();
    fakes.pluginManager->namedModules.insert(QStringLiteral("scanner"), module);
    fakes.pluginManager->modules.insert(command, module);
    queue.addCommand(command, std::make_shared<CommandContext>(), QString(""), CommandStatePending);
    throughStage2();
    completePass();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !agent->gettingSync() && !agent->gettingPolicy(); }));
    const auto consoleRequests = [&] {
        QStringList requests;
        for (const TestSupport::RecordedRequest& request : console.requests())
            if (request.path != "/api/v1/machine/results") requests.append(request.method + " " + request.path);
        return requests;
    };
    const QStringList before = consoleRequests();
    fakes.log->clear();

    agent->beginStop();
    agent->parseSyncResponse(QVariant(QVariantMap{{"wendrake_endpoint", "ws://127.0.0.1:9/"},
                                                  {"policy_etag", "a-new-one"},
                                                  {"jobs", QVariantList{QVariantMap{{"command", command}, {"id", "j1"}}}}}));
    agent->setShouldReconnectWendrake(true);
    agent->wendrakeDidDisconnect();
    agent->postPluginAvailable(QStringLiteral("scanner"));
    agent->pluginDidLoad(QStringLiteral("scanner"));
    agent->continueStartup();
    agent->finishStartup(false);
    agent->finalizeStartupInitialization();
    agent->checkUpdates(false);
    complete(PackageTypeAgentDaemon);
    agent->getSync(true);
    agent->getPolicy();
    agent->registerAgent();
    agent->refreshTokens(false);
    agent->reloadPlugins(true);
    agent->notifyNetworkAddressChange(QString("10.0.0.2"));
    for (int turn = 0; turn < 3; ++turn) {
        clock->advance(100000);
        QCoreApplication::processEvents();
    }

    EXPECT_EQ(consoleRequests(), before);
    for (const char* started : {"pluginManager.execCommand", "pluginManager.load", "pluginManager.checkForUpdatedPlugins",
                                   "wendrake.connect", "scheduler.start", "agentUpdater.checkForUpdate", "userAgent.startServer"})
        EXPECT_TRUE(fakes.log->callsOf(started).isEmpty()) << started;
    EXPECT_EQ(queue.countForState(CommandStatePending), 1);
    ASSERT_EQ(JobJournal().leftovers().notStarted.size(), 1);
    EXPECT_EQ(JobJournal().leftovers().notStarted.first().jobId, "j1");
    EXPECT_GE(linesWith("Kelvora: The endpoint is stopping: "), 8);
}

TEST_F(OrvestaAgentStartup, WhileAnotherDaemonHoldsTheLockTheRunEndsBeforeAnythingElseStarts) {
    InstanceLock first(OrvestaAgent::instanceLockFilePath());
    ASSERT_EQ(first.acquire(), InstanceLock::Outcome::Held);
    fakes.log->clear();
    const char* const none[] = {"KelvoraDaemon"};
    EXPECT_EQ(agent->run(1, none), 3);
    EXPECT_EQ(lines().value(lines().size() - 1),
              QStringLiteral("ERROR   Kelvora: Another daemon is running on this installation (process %1).")
                  .arg(qint64(::getpid())));
    EXPECT_EQ(fakes.log->calls(), QStringList{"agentUpdater.checkRenameAgentFilePathsAndUpdate"});
    // The short runs do not ask for it.
    const char* const version[] = {"KelvoraDaemon", "version"};
    EXPECT_EQ(agent->run(2, version), 0);
}

TEST_F(OrvestaAgentStartup, TheServiceStatusLineSaysEnrolmentLastGoodSyncAndQueuedPosts) {
    const QDateTime synced(QDate(2026, 12, 17), QTime(12, 43, 47, 123), Qt::UTC);
    EXPECT_EQ(OrvestaAgent::serviceStatusText(false, std::nullopt, 0), "Not enrolled; no sync answered yet; 0 queued posts");
    EXPECT_EQ(OrvestaAgent::serviceStatusText(true, synced, 1),
              "Enrolled; last sync answered 200 at 2026-12-17T12:43:47Z; 1 queued post");
    EXPECT_EQ(OrvestaAgent::serviceStatusText(true, synced.toOffsetFromUtc(3600), 12),
              "Enrolled; last sync answered 200 at 2026-12-17T12:43:47Z; 12 queued posts");
}

TEST_F(OrvestaAgentStartup, TheCommandLineSetsTheFlagsOrEndsTheProcess) {
    struct Case {
        QByteArray argument;
        bool run, unregister, remove;
    };
    const Case cases[] = {
        {"unregister", true, true, false},  {"-unregister", true, true, false}, {"uninstall", true, true, true},
        {"-uninstall", true, true, true},   {"--uninstall", false, false, false}, {"Uninstall", false, false, false},
        {"version", false, false, false},
    };
    for (const Case& c : cases) {
        const CmdLine::Outcome outcome = CmdLine::outcome(c.argument, QStringLiteral("1.0"));
        EXPECT_EQ(outcome.run, c.run) << c.argument.constData();
        EXPECT_EQ(outcome.shouldUnregister, c.unregister) << c.argument.constData();
        EXPECT_EQ(outcome.shouldDelete, c.remove) << c.argument.constData();
    }
    const char* const none[] = {"KelvoraDaemon"};
    EXPECT_TRUE(CmdLine::parseCommand(*agent, 1, none));
    const char* const two[] = {"KelvoraDaemon", "unregister", "uninstall"};
    EXPECT_FALSE(CmdLine::parseCommand(*agent, 3, two));
    EXPECT_FALSE(agent->shouldUnregister());
    fakes.log->clear();

    // "uninstall" sets all three flags; any other argument ends the process before anything starts.
    const char* const uninstall[] = {"KelvoraDaemon", "uninstall"};
    EXPECT_TRUE(CmdLine::parseCommand(*agent, 2, uninstall));
    EXPECT_TRUE(agent->shouldUnregister());
    EXPECT_TRUE(agent->shouldDelete());
    EXPECT_TRUE(agent->cmdLineUninstall());
    const char* const version[] = {"KelvoraDaemon", "version"};
    EXPECT_EQ(agent->run(2, version), 0);
    EXPECT_EQ(fakes.log->calls(), QStringList({"process.exit(0)"}));
    EXPECT_FALSE(agent->running());
}

TEST_F(OrvestaAgentStartup, AFailureInStartUpOrInACallbackEndsInTheShutdown) {
    // In stage 1.
    fakes.log->failOn = QStringLiteral("restartController.setOrvestaAgentInterface");
    EXPECT_EQ(agent->run(), 0);
    EXPECT_TRUE(inOrder(lines(), {"EXCEPTION: ERROR   Kelvora: run: restartController.setOrvestaAgentInterface",
                                  "Kelvora: Endpoint stopping...."}));

    // In the delayed stage 2, while the main loop turns.
    capture.clear();
    fakes.log->failOn = QStringLiteral("userAgent.setShowMenuIcon");
    storeToken();
    fakes.policy->json = QStringLiteral("{}");
    QTimer::singleShot(0, [&] {
        complete(PackageTypeAgentDaemon);
        clock->advance(0.5);
    });
    EXPECT_EQ(agent->run(), 0);
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: finishStartup(No)",
                                  "EXCEPTION: ERROR   Kelvora: run: userAgent.setShowMenuIcon",
                                  "Kelvora: Endpoint stopping...."}));
    EXPECT_FALSE(agent->running());
}

}  // namespace

namespace {

TEST_F(OrvestaAgentStartup, UnreadableSettingsAtStartAreSetAsideAndTheInstallersVariablesEnrolAgain) {
    const QString variables = FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + "/install_vars.txt";
    for (const bool variablesRemain : {true, false}) {
        SCOPED_TRACE(variablesRemain ? "installer's variables remain" : "no installer's variables");
        capture.clear();
        ASSERT_TRUE(TestSupport::writeFile(AgentSettings::settingsFilePath(), "damaged"));
        if (variablesRemain) {
            ASSERT_TRUE(TestSupport::writeFile(variables, "ACCOUNTTOKEN=account-9f-secret\nORVESTAURL=https://console.example.test/\n"));
            ASSERT_EQ(::chmod(PathCodec::encode(variables).constData(), 0600), 0);
        }

        AgentSettings fresh;
        agent = OrvestaAgent::create(fakes.services(), clock, fresh, queue, webService);
        agent->startupDaemon();

        EXPECT_EQ(TestSupport::readFile(AgentSettings::settingsFilePath() + ".corrupt"), "damaged");
        if (variablesRemain) {
            EXPECT_EQ(linesWith("ERROR   Kelvora: The stored settings could not be read: enrolling again with the installer's variables."), 1);
            EXPECT_EQ(fresh.accountToken(), QString("account-9f-secret"));
            EXPECT_EQ(fresh.orvestaURL(), QString("https://console.example.test/"));
            EXPECT_EQ(fresh.authToken(), QString(""));
        } else {
            EXPECT_EQ(linesWith("ERROR   Kelvora: The stored settings could not be read and no installer's variables remain"), 1);
            EXPECT_EQ(fresh.accountToken(), std::nullopt);
        }
        // Stage 2 then registers (there is no auth token).
        complete(PackageTypeAgentDaemon);
        clock->advance(0.5);
        EXPECT_EQ(linesWith("Kelvora: Needs a valid token - registering..."), 1);
        agent.reset();
    }
}

}  // namespace
