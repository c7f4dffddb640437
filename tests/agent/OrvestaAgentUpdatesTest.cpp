// The controller's update pass and its reactions to the package updaters, run in-process with fake
// updaters, a manual clock and a recorded process exit.
#include <gtest/gtest.h>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/ManualClock.h"
#include "foundation/SystemLogger.h"
#include "support/FakeAgentServices.h"
#include "support/FakeSystemProbe.h"
#include "support/LineOrder.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::inOrder;

class OrvestaAgentUpdates : public ::testing::Test {
protected:
    OrvestaAgentUpdates() {
        probe->writeFile("/proc/sys/kernel/random/boot_id", "6f1e2d3c-0000-4000-8000-000000000001\n");
        AgentSettings stored;
        stored.setAuthToken(QString("token-abc"));
        stored.setLogLevel(LogLevelDebug);
        stored.save();
    }
    ~OrvestaAgentUpdates() override { SystemLogger::instance().setLogLevel(LogLevelInfo); }

    void complete(int32_t packageType, bool updated = false) {
        agent->packageUpdateCheckComplete(&fakes.updater(packageType), packageType, updated);
    }
    // Start-up up to the first full pass, which is under way afterwards.
    void startUp() {
        agent->startupDaemon();
        complete(PackageTypeAgentDaemon);
        clock->advance(0.5);
        ASSERT_TRUE(agent->firstPackageUpdateCheck());
    }
    // The first full pass: two plugin requests, the first to end an update; then the user
    // agent's check completes (a machine restart pending by then when asked).
    void passWithAnUpdatedPlugin(bool policyInFlight, bool restartPending = false) {
        startUp();
        complete(PackageTypeAgentDaemon);
        fakes.pluginManager->updatingPlugin = true;
        complete(PackageTypePlugin, true);
        EXPECT_EQ(linesWith("Kelvora: Plugins are still updating."), 1);
        EXPECT_TRUE(fakes.log->callsOf("userAgentUpdater.checkForUpdate").isEmpty());
        fakes.pluginManager->updatingPlugin = false;
        complete(PackageTypePlugin, false);
        EXPECT_EQ(fakes.log->callsOf("userAgentUpdater.checkForUpdate").size(), 1);
        agent->setGettingPolicy(policyInFlight);
        fakes.restartController->scanRestartPending = restartPending;
        complete(PackageTypeUserAgent);
    }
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

}  // namespace

TEST_F(OrvestaAgentUpdates, AStartUpWithNothingNewerLogsThePassInOrder) {
    startUp();
    complete(PackageTypeAgentDaemon);
    complete(PackageTypePlugin);
    complete(PackageTypeUserAgent);
    EXPECT_TRUE(inOrder(capture.lines(),
                        {"Kelvora: Agent update check complete.", "Kelvora: Continuing with kelvora startup...",
                         "Kelvora: continueStartup", "Kelvora: finishStartup(No)", "Kelvora: Agent update check complete.",
                         "Kelvora: Checking for plugin updates...", "Kelvora: Plugin update check complete.",
                         "Kelvora: Checking for user agent updates...", "Kelvora: User agent update check complete.",
                         "Kelvora: Component package check and update complete.",
                         "Kelvora: Finalizing startup initialization...", "Kelvora: finalizeStartupInitialization"}))
        << capture.lines().join("\n").toStdString();
    EXPECT_EQ(linesWith("Kelvora: Continuing with kelvora startup..."), 1);
    EXPECT_FALSE(fakes.process->status.has_value());
    // A start-up whose checks ended in time is not held, and its hold ends with it.
    clock->advance(OrvestaAgent::kStartupUpdateHoldSeconds);
    EXPECT_EQ(linesWith("held the start-up"), 0);
    EXPECT_EQ(linesWith("Kelvora: finalizeStartupInitialization"), 1);
}

// The agent's own check at start-up (a download that drips, say) holds the start-up for the bound,
// not longer: stage 2 follows, stage 3 finalizes at once, and the check's completion, when it
// comes, goes on with the plugins and the user agent as a later pass does.
TEST_F(OrvestaAgentUpdates, AnAgentCheckThatOutlastsTheBoundEndsInTheBackground) {
    agent->startupDaemon();
    clock->advance(OrvestaAgent::kStartupUpdateHoldSeconds - 0.01);
    EXPECT_EQ(linesWith("Kelvora: continueStartup"), 0);
    clock->advance(0.01);
    EXPECT_EQ(linesWith("Kelvora: The agent update check has held the start-up for 120 s: it goes on in the background."), 1);
    clock->advance(0.5);
    EXPECT_TRUE(inOrder(capture.lines(), {"Kelvora: continueStartup", "Kelvora: finishStartup(No)",
                                          "Kelvora: The update checks have held the start-up for 120 s: they go on in the background.",
                                          "Kelvora: Finalizing startup initialization...", "Kelvora: finalizeStartupInitialization"}))
        << capture.lines().join("\n").toStdString();
    EXPECT_FALSE(agent->firstPackageUpdateCheck());
    EXPECT_TRUE(agent->updateCheckActive());

    // The start-up's check completes late: the pass runs on to its end, and stage 4 ran once.
    complete(PackageTypeAgentDaemon);
    EXPECT_EQ(fakes.log->callsOf("pluginManager.checkForUpdatedPlugins").size(), 1);
    complete(PackageTypePlugin);
    complete(PackageTypeUserAgent);
    EXPECT_EQ(linesWith("Kelvora: Component package check and update complete."), 1);
    EXPECT_FALSE(agent->updateCheckActive());
    EXPECT_EQ(linesWith("Kelvora: finalizeStartupInitialization"), 1);
    EXPECT_EQ(linesWith("Kelvora: Continuing with kelvora startup..."), 1);
    EXPECT_FALSE(fakes.process->status.has_value());
}

// The first full pass is held to what is left of the bound; a stage 3 that comes after the bound
// (a registration took that long) does not wait for its pass at all.
TEST_F(OrvestaAgentUpdates, TheFirstFullPassHoldsTheStartUpOnlyUntilTheBound) {
    startUp();
    clock->advance(OrvestaAgent::kStartupUpdateHoldSeconds - 1);
    EXPECT_EQ(linesWith("Kelvora: finalizeStartupInitialization"), 0);
    clock->advance(0.5);
    EXPECT_EQ(linesWith("Kelvora: The update checks have held the start-up for 120 s: they go on in the background."), 1);
    EXPECT_EQ(linesWith("Kelvora: finalizeStartupInitialization"), 1);
    complete(PackageTypeAgentDaemon);
    complete(PackageTypePlugin);
    complete(PackageTypeUserAgent);
    EXPECT_EQ(linesWith("Kelvora: finalizeStartupInitialization"), 1);
    EXPECT_FALSE(agent->updateCheckActive());
}

TEST_F(OrvestaAgentUpdates, AStageThreeAfterTheBoundFinalizesAtOnce) {
    agent->startupDaemon();
    // The agent check ended in time; stage 2 is still under way (a registration) when the bound ends.
    agent->setAgentStartupCheck(false);
    agent->setFirstPackageUpdateCheck(true);
    clock->advance(OrvestaAgent::kStartupUpdateHoldSeconds);
    EXPECT_EQ(linesWith("held the start-up"), 0);
    EXPECT_EQ(linesWith("Kelvora: finalizeStartupInitialization"), 0);
    agent->finishStartup(true);
    EXPECT_TRUE(inOrder(capture.lines(), {"Kelvora: finishStartup(Yes)", "Kelvora: Checking for kelvora update...",
                                          "Kelvora: The update checks have held the start-up for 120 s: they go on in the background.",
                                          "Kelvora: finalizeStartupInitialization"}))
        << capture.lines().join("\n").toStdString();
    EXPECT_FALSE(agent->needUpdateAgentInfo()) << "the document after a registration is posted by stage 4";
}

TEST_F(OrvestaAgentUpdates, AnUpdatedPluginEndsTheProcessAtTheUserAgentsCompletion) {
    passWithAnUpdatedPlugin(false);
    EXPECT_EQ(fakes.log->callsOf("process.exit"), QStringList({"process.exit(0)"}));
    EXPECT_EQ(linesWith("Kelvora: Finalizing startup initialization..."), 0) << "the process ends first";
}

TEST_F(OrvestaAgentUpdates, AnUpdatedPluginEndsTheProcessAtThePolicyAnswerAfterFinalizing) {
    passWithAnUpdatedPlugin(true);
    EXPECT_TRUE(fakes.log->callsOf("process.exit").isEmpty());
    EXPECT_TRUE(inOrder(capture.lines(), {"Kelvora: Agent is restarting due to updated plugins.",
                                          "Kelvora: Component package check and update complete.",
                                          "Kelvora: Finalizing startup initialization..."}));
    agent->setGettingPolicy(false);
    agent->policyUpdateRestartNeeded();
    EXPECT_EQ(fakes.log->callsOf("process.exit"), QStringList({"process.exit(0)"}));
}

// A machine restart asked for while plugins update: the process does not end under its countdown,
// neither at the user agent's completion nor at a policy answer; once no restart is pending, the
// next policy answer ends it.
TEST_F(OrvestaAgentUpdates, APendingMachineRestartOutlivesAPassThatUpdatedAPlugin) {
    passWithAnUpdatedPlugin(false, true);
    EXPECT_TRUE(fakes.log->callsOf("process.exit").isEmpty());
    EXPECT_EQ(linesWith("Kelvora: Agent is restarting due to updated plugins."), 0);
    EXPECT_TRUE(inOrder(capture.lines(), {"Kelvora: A restart of the machine is pending: the updated plugins load once it has run.",
                                          "Kelvora: Component package check and update complete.",
                                          "Kelvora: Finalizing startup initialization..."}))
        << capture.lines().join("\n").toStdString();
    EXPECT_TRUE(agent->agentNeedsRestart());
    agent->policyUpdateRestartNeeded();
    EXPECT_TRUE(fakes.log->callsOf("process.exit").isEmpty());

    fakes.restartController->scanRestartPending = false;
    agent->policyUpdateRestartNeeded();
    EXPECT_EQ(fakes.log->callsOf("process.exit"), QStringList({"process.exit(0)"}));
}

TEST_F(OrvestaAgentUpdates, ADownloadDuringAPendingRestartEndsThePassAndALaterPassRuns) {
    startUp();
    for (const int32_t type : {PackageTypeAgentDaemon, PackageTypeUserAgent}) {
        SCOPED_TRACE(type);
        agent->checkUpdates(false);
        ASSERT_TRUE(agent->updateCheckActive());
        fakes.log->clear();
        fakes.restartController->scanRestartPending = true;
        agent->packageUpdateDownloaded(&fakes.updater(type), type, "9.0.0", "/updates/x");
        const QString name = type == PackageTypeAgentDaemon ? "agentUpdater" : "userAgentUpdater";
        EXPECT_EQ(fakes.log->calls(), QStringList({name + ".discardDownloadedUpdate"}));
        EXPECT_FALSE(agent->updateCheckPending());
        EXPECT_FALSE(agent->updateCheckActive());
        EXPECT_FALSE(fakes.process->status.has_value());

        // Nothing is retried on a regained connection; the next pass runs once no restart is
        // pending.
        agent->checkPendingUpdate();
        EXPECT_TRUE(fakes.log->callsOf("agentUpdater.checkForUpdate").isEmpty());
        fakes.restartController->scanRestartPending = false;
        agent->checkUpdates(false);
        EXPECT_EQ(fakes.log->callsOf("agentUpdater.checkForUpdate").size(), 1);
        complete(PackageTypeAgentDaemon);
        complete(PackageTypePlugin);
        complete(PackageTypeUserAgent);
        EXPECT_FALSE(agent->updateCheckActive());
    }
}

TEST_F(OrvestaAgentUpdates, AFailedDaemonInstallGoesOnWithThePlugins) {
    startUp();
    agent->checkUpdates(false);
    fakes.log->clear();
    // As the daemon's updater does: a failed install ends its check with NO.
    fakes.agentUpdater->updater().onInstall = [this] { complete(PackageTypeAgentDaemon, false); };
    agent->packageUpdateDownloaded(fakes.agentUpdater.get(), PackageTypeAgentDaemon, "9.0.0", "/updates/x");
    EXPECT_EQ(fakes.log->calls(), QStringList({"agentUpdater.installUpdate", "pluginManager.checkForUpdatedPlugins(1)"}));
    EXPECT_TRUE(inOrder(capture.lines(), {"Kelvora: Installing updated agent daemon...",
                                          "Kelvora: Agent update check complete.", "Kelvora: Checking for plugin updates..."}));
    EXPECT_EQ(linesWith("Kelvora: Agent update installed."), 0);
    EXPECT_FALSE(fakes.process->status.has_value());
}

TEST_F(OrvestaAgentUpdates, AUserAgentInstallRestartsItTwice) {
    startUp();
    complete(PackageTypeAgentDaemon);
    complete(PackageTypePlugin);
    fakes.log->clear();
    // As the user agent's updater does: the install restarts it and ends the check.
    auto& updater = *fakes.userAgentUpdater;
    updater.installs = true;
    updater.onInstall = [&] {
        updater.restartUserAgent();
        complete(PackageTypeUserAgent, true);
    };
    agent->packageUpdateDownloaded(&updater, PackageTypeUserAgent, "3.0.0", "/updates/y");
    EXPECT_EQ(fakes.log->callsOf("userAgentUpdater"),
              QStringList({"userAgentUpdater.installUpdate", "userAgentUpdater.restartUserAgent",
                           "userAgentUpdater.restartUserAgent"}));
    EXPECT_TRUE(inOrder(capture.lines(), {"Kelvora: A user agent update downloaded: version 3.0.0.",
                                          "Kelvora: Component package check and update complete.",
                                          "Kelvora: User agent update installed.  Restarting user agent..."}));
    EXPECT_FALSE(fakes.process->status.has_value());
}
