// The controller's agent-information check and post, and its reaction to a settings file
// replaced by another process, with fake neighbours, a fake machine and a manual clock.
#include <gtest/gtest.h>


#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/ManualClock.h"
#include "foundation/SystemLogger.h"
#include "inventory/AgentInfoState.h"
#include "inventory/MachineInfo.h"
#include "support/FakeAgentServices.h"
#include "support/FakeSystemProbe.h"
#include "support/LineOrder.h"
#include "support/LogCapture.h"
#include "support/RecordingAgent.h"
#include "support/ScopedLogLevel.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::inOrder;
using TestSupport::probedInterface;

// Gives each of the controller's eight facts a known value and opens the posting gate, so that a
// test can change one fact, run a check and count the documents.
class OrvestaAgentAgentInfo : public ::testing::Test {
protected:
    // The members, the agent among them, are built before this body runs: the values set here
    // reach the document because the facts are read at the check, not at construction.
    OrvestaAgentAgentInfo() {
        probe->interfaceList = {probedInterface("en0", 2, "00:1a:2b:3c:4d:5e", {"10.0.0.2"})};
        probe->kernelHostName = QStringLiteral("mac-7");
        // VERSION_ID "12" is expected back as OS version 12.0.0 in the log of the first test.
        probe->writeFile("/etc/os-release", "VERSION_ID=\"12\"\n");
        fakes.pluginManager->versions = QStringLiteral("{\"product_name\":\"alpha\"}");
        fakes.pluginManager->dictionaries = {QVariantMap{{"product_name", "alpha"}}};
        fakes.scheduler->hash = QStringLiteral("hash-1");
        fakes.scheduler->entries = {{QString("schedule-1"), QString("etag-s1")}};
        fakes.policy->etag = QStringLiteral("etag-1");
        // Nothing exists at this path; the first test expects an empty tray_version with it.
        fakes.userAgentUpdater->userAgentPath = QStringLiteral("/nonexistent/UserAgent.app");
        settings.setWendrakeEndpoint(QString("wss://push.example/"));
        agent->agentInfoState().startAgentInfoPosting();
    }
    // The documents posted so far.
    QList<QVariantMap> posts() const {
        QList<QVariantMap> documents;
        for (const TestSupport::RecordingAgent::Result& result : agent->results()) {
            // A result of another type fails the test here but is still added to the list, so it
            // also shows in the counts.
            EXPECT_EQ(result.type, 2) << "AGENT_INFORMATION";
            documents.append(result.document);
        }
        return documents;
    }
    // The check, then the post it may have started, to its end.
    void check() {
        agent->checkUpdateAgentInfo();
        waitForPost();
    }
    // The check only starts a post, which ends on a later turn of the event loop. A timeout here
    // returns from this helper alone: the calling test goes on with its next line.
    void waitForPost() { ASSERT_TRUE(TestSupport::waitUntil([&] { return !agent->updatingAgentInfo(); })); }

    // The eight values recorded in the stored settings, in the table's order.
    static QStringList recorded() {
        // Reads the settings file into a fresh object, so the values compared are those that were
        // saved, not those merely set in memory.
        AgentSettings stored;
        stored.load();
        QStringList values;
        for (const std::optional<QString>& value :
             {stored.lastNetworkInterfaces(), stored.lastHostName(), stored.lastWendrakeEndpoint(), stored.lastOSVersion(),
              stored.lastPluginVersions(), stored.lastAgentVersion(), stored.lastPolicyETAG(), stored.lastScheduleHASH()})
            values.append(value.value_or(QStringLiteral("(none)")));
        return values;
    }
    // The eight facts as they are now.
    QStringList current() const {
        // Same order as recorded(), because the two lists are compared position by position. A
        // missing value is "(none)" in both, so absent matches absent.
        return {MachineInfo::getNetworkInterfacesString(), MachineInfo::getHostName().value_or("(none)"),
                settings.wendrakeEndpoint().value_or("(none)"), MachineInfo::getOSVersion(),
                fakes.pluginManager->versions, agent->agentVersion(), fakes.policy->etag.value_or("(none)"),
                fakes.scheduler->hash};
    }
    int linesWith(const QString& text) const { return int(capture.linesWith(text).size()); }

    // Members are built in this order and destroyed in reverse. The agent comes last because it is
    // given the clock, settings, queue and web service, and the web service is itself built on the
    // settings.
    TestSupport::ScopedRoot root;
    std::shared_ptr<TestSupport::FakeSystemProbe> probe = std::make_shared<TestSupport::FakeSystemProbe>();
    TestSupport::ScopedProbe scopedProbe{probe};
    // The tests look for DEBUG lines, which a higher threshold would keep out of the log.
    TestSupport::ScopedLogLevel level{LogLevelDebug};
    TestSupport::LogCapture capture;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TestSupport::FakeAgentServices fakes;
    // The controller works on this same object: tests change a fact or a recorded value through it
    // and read back what a post recorded.
    AgentSettings settings;
    CommandQueue queue;
    OrvestaWebService webService{settings};
    std::shared_ptr<TestSupport::RecordingAgent> agent =
        TestSupport::RecordingAgent::create(fakes.services(), fakes.log, clock, settings, queue, webService);
};

TEST_F(OrvestaAgentAgentInfo, EachFactChangedAlonePostsOnceAndRecordsAllEight) {
    // Nothing posted before: every fact differs.
    check();
    // Stops the test here if nothing was posted, since the next line takes the first element.
    ASSERT_EQ(posts().size(), 1);
    const QVariantMap document = posts()[0];
    EXPECT_EQ(document.value("host_name"), "mac-7");
    EXPECT_EQ(document.value("plugins"), QVariantList({QVariantMap{{"product_name", "alpha"}}}));
    EXPECT_EQ(document.value("schedules"),
              QVariantList({QVariantMap{{"schedule_id", "schedule-1"}, {"schedule_etag", "etag-s1"}}}));
    EXPECT_EQ(document.value("tray_version"), "");
    EXPECT_EQ(recorded(), current());
    // Each fact is logged beside its recorded value before the post starts; "(null)" means nothing
    // was recorded yet. The lines about saving come after the document, so the facts are recorded
    // only once it has been put together.
    EXPECT_TRUE(inOrder(capture.lines(),
                        {"INFO    Kelvora: checkUpdateAgentInfo",
                         "DEBUG   checkUpdateAgentInfo: networkInterfacesString: ", "DEBUG   checkUpdateAgentInfo: hostName: mac-7  lastHostName: (null)",
                         "DEBUG   checkUpdateAgentInfo: wendrakeEndpoint: wss://push.example/  lastWendrakeEndpoint: (null)",
                         "DEBUG   checkUpdateAgentInfo: osVersion: 12.0.0  lastOSVersion: (null)",
                         "DEBUG   checkUpdateAgentInfo: pluginVersions: ", "DEBUG   checkUpdateAgentInfo: agentVersion: ",
                         "DEBUG   checkUpdateAgentInfo: policyFileETAGString: etag-1  policyFilePolicyETAG: (null)",
                         "DEBUG   checkUpdateAgentInfo: agentSchedulerScheduleHash: hash-1  agentSettingsLastScheduleHash: (null)",
                         "INFO    Kelvora: Updating agent info...", "INFO    Kelvora: AgentInfo: {",
                         "DEBUG   Kelvora: updateAgentInfo: saving last known settings.",
                         "DEBUG   Kelvora: updateAgentInfo: after saving last known settings.",
                         "DEBUG   Kelvora: updateAgentInfo: finished."}));

    // Each row makes one current fact differ from its recorded value. The agent version is fixed
    // while the test runs, so its row changes the recorded side instead, to 0.9.
    const struct {
        const char* fact;
        std::function<void()> change;
    } changes[] = {
        {"network interfaces", [&] { probe->interfaceList[0].ipv4Addresses = {"10.0.0.3"}; }},
        {"host name", [&] { probe->kernelHostName = QStringLiteral("mac-8"); }},
        {"push endpoint", [&] { settings.setWendrakeEndpoint(QString("wss://push2.example/")); }},
        {"OS version", [&] { probe->writeFile("/etc/os-release", "VERSION_ID=\"13\"\n"); }},
        {"plugin versions", [&] { fakes.pluginManager->versions = QStringLiteral("{\"product_name\":\"beta\"}"); }},
        {"agent version", [&] { settings.setLastAgentVersion(QString("0.9")); }},
        {"policy etag", [&] { fakes.policy->etag = QStringLiteral("etag-2"); }},
        {"schedule hash", [&] { fakes.scheduler->hash = QStringLiteral("hash-2"); }},
    };
    for (const auto& c : changes) {
        // Without this step the change would fall within the minimum interval and be put off to a
        // timer, and the count below would not grow.
        clock->advance(AgentInfoState::kMinimumPostInterval);
        const qsizetype before = posts().size();
        c.change();
        check();
        EXPECT_EQ(posts().size(), before + 1) << c.fact;
        // With all eight level again, the next round starts from no difference and its post can
        // only come from its own change.
        EXPECT_EQ(recorded(), current()) << c.fact;
    }

    // Nothing changed: no post, and no timer either.
    clock->advance(AgentInfoState::kMinimumPostInterval);
    // The interval has passed once more, so the time limit is not what holds a post back here.
    const qsizetype before = posts().size();
    check();
    EXPECT_EQ(posts().size(), before);
    EXPECT_TRUE(clock->timerDelays().isEmpty());
}

// No turn of the event loop runs between the three calls, so the second and third arrive while the
// first one's post is still under way.
TEST_F(OrvestaAgentAgentInfo, TwoChecksInARowPostOnceAndAPostAskedForWhileOneIsBuiltIsDropped) {
    agent->checkUpdateAgentInfo();
    agent->checkUpdateAgentInfo();
    agent->updateAgentInfo();
    waitForPost();
    EXPECT_EQ(posts().size(), 1);
    EXPECT_EQ(linesWith("Kelvora: Updating agent info..."), 1);
    EXPECT_FALSE(agent->agentInfoState().updateAgentInfo());
    // The dropped request is not kept for later either: nothing is left pending once the post has
    // ended.
    EXPECT_FALSE(agent->pendingUpdateAgentInfo());

    check();
    EXPECT_EQ(posts().size(), 1);
}

TEST_F(OrvestaAgentAgentInfo, AClosedGateOrAnAbsentPolicyEtagPostsNothing) {
    agent->agentInfoState().stopAgentInfoPosting();
    check();
    EXPECT_TRUE(posts().isEmpty());
    EXPECT_TRUE(agent->agentInfoState().updateAgentInfo()) << "the change stays for a later check";
    EXPECT_EQ(linesWith("Kelvora: Updating agent info..."), 0);

    agent->agentInfoState().startAgentInfoPosting();
    // The facts have not changed since the refused check; the difference it found is enough for a
    // post now that the gate is open.
    check();
    ASSERT_EQ(posts().size(), 1);

    // A policy etag nil against "abc" is no change.
    clock->advance(AgentInfoState::kMinimumPostInterval);
    fakes.policy->etag.reset();
    // Alters the recorded side in memory, so that an absent current etag meets a recorded one.
    settings.setLastPolicyETAG(QString("abc"));
    check();
    EXPECT_EQ(posts().size(), 1);
}

TEST_F(OrvestaAgentAgentInfo, WithinTheHourTheTrackersTimerPostsLaterWhateverTheGate) {
    check();
    ASSERT_EQ(posts().size(), 1);
    clock->advance(30);
    fakes.scheduler->hash = QStringLiteral("hash-2");
    check();
    EXPECT_EQ(posts().size(), 1);
    EXPECT_EQ(clock->timerDelays(), QList<double>({AgentInfoState::kMinimumPostInterval - 30}));

    // Closed only after the timer was set: the gate holds back a check's post, not the one the
    // timer already owes.
    agent->agentInfoState().stopAgentInfoPosting();
    clock->advance(AgentInfoState::kMinimumPostInterval - 30.5);
    waitForPost();
    EXPECT_EQ(posts().size(), 1);
    clock->advance(0.5);
    waitForPost();
    EXPECT_EQ(posts().size(), 2);
    EXPECT_EQ(recorded(), current());
}

TEST_F(OrvestaAgentAgentInfo, AFactThatChangesWhileTheDocumentIsBuiltIsPostedAtTheNextCheck) {
    agent->checkUpdateAgentInfo();
    // Makes sure the post is still under way, so that the change below falls between the reading
    // of the facts and the end of the post.
    ASSERT_TRUE(agent->updatingAgentInfo());
    // The post ends on a later turn of the main loop.
    fakes.scheduler->hash = QStringLiteral("hash-2");
    waitForPost();
    ASSERT_EQ(posts().size(), 1);
    // The value recorded is the one the document was built with. Recording hash-2 here would make
    // the next check see no difference, and the new hash would never be posted.
    EXPECT_EQ(settings.lastScheduleHASH(), QString("hash-1"));

    clock->advance(AgentInfoState::kMinimumPostInterval);
    check();
    EXPECT_EQ(posts().size(), 2);
    EXPECT_EQ(settings.lastScheduleHASH(), QString("hash-2"));
}

// A failed post must leave things as they were: the change still marked and no fact recorded, so
// that a later check tries again.
TEST_F(OrvestaAgentAgentInfo, ADocumentWithoutJsonTextPostsAndRecordsNothing) {
    // A date has no JSON form.
    fakes.pluginManager->dictionaries = {QVariantMap{{"installed", QDateTime::currentDateTimeUtc()}}};
    check();
    EXPECT_TRUE(posts().isEmpty());
    EXPECT_EQ(linesWith("ERROR   Kelvora: updateAgentInfo: the document has no JSON text; nothing was posted."), 1);
    EXPECT_TRUE(agent->agentInfoState().updateAgentInfo());
    EXPECT_FALSE(settings.lastHostName().has_value());

    // The clock has not moved since the failure, yet this check posts: a post that failed does not
    // start the minimum interval.
    fakes.pluginManager->dictionaries = {};
    check();
    EXPECT_EQ(posts().size(), 1);
}

TEST_F(OrvestaAgentAgentInfo, ANewLogLevelInTheSettingsFileReachesTheLogTheUserAgentAndThePlugins) {
    // Debug is put both in memory and in the file, so the info level saved next is a real
    // difference.
    settings.setLogLevel(LogLevelDebug);
    settings.save();
    // Stands for another process: it loads the same file, changes the level and saves, while the
    // controller's settings still hold debug.
    AgentSettings other;
    other.load();
    other.setLogLevel(LogLevelInfo);
    other.save();
    // The file monitor's callback is called directly, so the test depends on no real file watching
    // or its timing.
    agent->fileMonitorFileChangeDetected(nullptr, AgentSettings::settingsFilePath());
    EXPECT_EQ(settings.logLevel(), LogLevelInfo);
    EXPECT_EQ(SystemLogger::instance().logLevel(), LogLevelInfo);
    EXPECT_EQ(capture.lines(), QStringList({"DEBUG   Kelvora: Settings file log level has changed - reloading settings.",
                                            "DEBUG   Kelvora: Setting log level to: INFO   "}));
    // 3 is LogLevelInfo. The user agent gets the level and saves it before the plugins are told.
    EXPECT_EQ(fakes.log->calls(),
              QStringList({"userAgent.setLogLevel(3)", "userAgent.saveSettings", "pluginManager.setPluginLogLevel(3)"}));

    // Another change that keeps the level changes no level.
    capture.clear();
    // Both records are emptied, so what they hold below can come only from the next notification.
    fakes.log->clear();
    other.setAccountToken(QString("account-2"));
    other.save();
    agent->fileMonitorFileChangeDetected(nullptr, AgentSettings::settingsFilePath());
    EXPECT_EQ(settings.accountToken(), QString("account-2"));
    EXPECT_TRUE(capture.lines().isEmpty());
    EXPECT_TRUE(fakes.log->calls().isEmpty());

    // The daemon's own save is reported too: the reload turns debug notifications off.
    settings.setDebugNotifications(true);
    settings.save();
    agent->fileMonitorFileChangeDetected(nullptr, AgentSettings::settingsFilePath());
    // Saved as true just above, yet false after the reload, while the account token from the same
    // file stays: only this flag is turned off.
    EXPECT_FALSE(settings.debugNotifications());
    EXPECT_EQ(settings.accountToken(), QString("account-2"));
    EXPECT_TRUE(fakes.log->calls().isEmpty());
}

}  // namespace

namespace {

// Loading defaults over the settings in memory would lose the account, the token and the console
// address, so an unreadable file must not replace them.
TEST_F(OrvestaAgentAgentInfo, ASettingsFileThatCannotBeReadLeavesTheEnrolmentInMemoryAndIsWrittenAgain) {
    settings.setAccountToken(QString("account-secret"));
    settings.setAuthToken(QString("auth-secret"));
    settings.setOrvestaURL(QString("https://console.example.test/"));
    settings.save();
    // Overwrites the good file just saved; if this failed, the controller would simply reload
    // valid settings and the case would not be tested.
    ASSERT_TRUE(TestSupport::writeFile(AgentSettings::settingsFilePath(), "not a settings file"));

    agent->fileMonitorFileChangeDetected(nullptr, AgentSettings::settingsFilePath());

    EXPECT_EQ(settings.authToken(), QString("auth-secret"));
    EXPECT_EQ(settings.orvestaURL(), QString("https://console.example.test/"));
    // The unreadable content is kept beside the settings file under ".corrupt", so writing the
    // settings again does not destroy it.
    EXPECT_EQ(TestSupport::readFile(AgentSettings::settingsFilePath() + ".corrupt"), "not a settings file");
    EXPECT_EQ(linesWith("ERROR   Kelvora: The settings file could not be read: the settings in memory are kept and written again."), 1);
    // Written again at once: a restart now finds the enrolment.
    AgentSettings stored;
    // A fresh object has only the file to read from, so Loaded and the values below show that the
    // file itself is whole again.
    EXPECT_EQ(stored.load(), AgentSettings::LoadOutcome::Loaded);
    EXPECT_EQ(stored.accountToken(), QString("account-secret"));
    EXPECT_EQ(stored.authToken(), QString("auth-secret"));
    EXPECT_EQ(stored.orvestaURL(), QString("https://console.example.test/"));
}

}  // namespace
