// The built daemon with plugins: signed fixture plugins in its PlugIns folder, loaded at the end
// of its start-up and running a console job's command; an altered bundle refused; a missing
// plugin downloaded from the update service and installed; a plugin's restart request and fetch
// (private bus, fake login manager).
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <csignal>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QMap>
#include <QSet>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "platform/BundleExtensions.h"
#include "foundation/FolderPaths.h"
#include "foundation/SystemLogger.h"
#include "foundation/Utility.h"
#include "policy/PolicyFile.h"
#include "support/FakeLogin1.h"
#include "support/FixturePlugins.h"
#include "support/LineOrder.h"
#include "support/PrivateBus.h"
#include "platform/Bundle.h"
#include "support/ScopedEnvironment.h"
#include "support/TestUpdateService.h"
#include "support/ZipFixture.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::inOrder;
using TestSupport::TestConsole;
using TestSupport::TestUpdateService;

const QString kCommand = "command.fixture.run";

QVariantMap answer(const QVariant& body) {
    return TestConsole::answer(200, QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)));
}

QString plugInsFolder() { return FolderPaths::getSystemFolderPath(SystemFolderTypeAgentPlugIns); }

// A registered daemon whose policy (stored before it starts) enables the plugins, whose update
// service is the test's, and whose fixture plugins write what they run to a file of the root.
struct PluginDaemon {
    DaemonHarness daemon;
    TestSupport::ScopedEnvironment environment;
    TestUpdateService updateService;
    const QString fixtureLog = daemon.root() + "/fixture.log";

    // The update service serves the files of "served" in the root.
    PluginDaemon(const QVariantMap& consoleScript, const QVariantMap& updateScript)
        : daemon(consoleScript), updateService(daemon.root() + "/served", updateScript) {
        environment.set("KELVORA_FIXTURE_PLUGIN_LOG", fixtureLog.toUtf8());
        QDir().mkpath(daemon.root() + "/served");
    }

    ::testing::AssertionResult prepare(const QList<std::pair<QString, QVariantMap>>& plugins) {
        if (!daemon.console().ok() || !updateService.ok()) return ::testing::AssertionFailure() << "a peer did not start";
        daemon.writeSettings([](AgentSettings& settings) {
            settings.setAuthToken(QString("auth-e2e-plugins"));
            settings.setRefreshToken(QString("refresh-e2e-plugins"));
            settings.setLogLevel(LogLevelInfo);
            settings.setPolicyETAG(QString("etag-test"));
        });
        PolicyFile policy;
        const QVariantMap document = TestSupport::pluginPolicyDocument(plugins);
        if (!policy.parsePolicyJSONDictionary(document)) return ::testing::AssertionFailure() << "the policy was refused";
        policy.setPolicyJSONDictionary(document);
        policy.save();
        const QString installFolder = FolderPaths::getSystemFolderPath(SystemFolderTypeAgent);
        if (!QDir().mkpath(installFolder) || !QDir().mkpath(plugInsFolder()) ||
            !TestSupport::writeFile(installFolder + "/update_service.txt", ("url=" + updateService.url("") + "\n").toUtf8()))
            return ::testing::AssertionFailure() << "the install folder could not be written";
        return ::testing::AssertionSuccess();
    }

    // Copies a built fixture bundle into the PlugIns folder as <name>.plugin.
    QString install(const QString& fixture, const QString& name) {
        const QString path = plugInsFolder() + "/" + name + ".plugin";
        EXPECT_EQ(Utility::copyDirectory(TestSupport::fixturePluginBundle(fixture), path), std::nullopt);
        return path;
    }

    // The manifest's offer of release 1.0.10 of the "update" plugin, whose archive is served as
    // "/files/update.zip"; empty when the archive could not be made.
    QVariantMap offerOfRelease1010() {
        const QString archivePath = daemon.root() + "/served/update.zip";
        if (!TestSupport::makeZip(archivePath, {}, TestSupport::fixturePluginBundle("update-1.0.10/update"), "build/update.plugin/"))
            return {};
        const QByteArray archive = TestSupport::readFile(archivePath);
        const QVariantMap available{{"md5", QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Md5).toHex())},
                                    {"semver", "1.0.10"},
                                    {"file_hash", QVariantMap{{"file_size", archive.size()}, {"url", updateService.url("/files/update.zip")}}}};
        return {{"manifest", QVariantMap{{"packages", QVariantList{QVariantMap{{"name", "update"}, {"available_packages", QVariantList{available}}}}}}}};
    }

    QStringList events(const QString& label) const { return TestSupport::fixturePluginEvents(fixtureLog, label); }
    QString output() { return daemon.lines().join('\n'); }
};

// Every request of the update service answered: nothing offered.
QVariantMap nothingOffered() {
    return {{"POST /api/v1/updates/manifest", QVariantList{TestConsole::answer(200, "{}")}}};
}

TEST(DaemonPlugins, AnEnabledPluginLoadsAtTheEndOfStartUpAndRunsAConsoleJob) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    // A new schedule etag: the schedule's answer lets the agent information be posted.
    const QVariantMap sync{{"policy_etag", "etag-test"},
                           {"schedule_etag", "se-plugins"},
                           {"jobs", QVariantList{QVariantMap{{"command", kCommand}, {"data", "success"}, {"id", "job-plugin-1"}}}}};
    // Results are refused, so that every event and the agent information stay in the request store.
    PluginDaemon host({{"GET /api/v1/machine/sync", QVariantList{answer(sync), answer(QVariantMap{{"policy_etag", "etag-test"}})}},
                       {"GET /api/v1/machine/schedule", QVariantList{answer(QVariantList{})}},
                       {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(503)}}},
                      nothingOffered());
    ASSERT_TRUE(host.prepare({{"alpha", TestSupport::fixtureCommands({kCommand})},
                              {"beta", TestSupport::fixtureCommands({"command.fixture.beta"})}}));
    host.install("alpha", "alpha");
    // Altered after it was signed: one byte of its code.
    const QString beta = host.install("beta", "beta");
    QByteArray code = TestSupport::readFile(beta + "/Contents/MacOS/Fixture");
    ASSERT_FALSE(code.isEmpty());
    code[code.size() / 2] = char(code[code.size() / 2] ^ 0x01);
    ASSERT_TRUE(TestSupport::writeFile(beta + "/Contents/MacOS/Fixture", code));

    ASSERT_TRUE(host.daemon.start());
    QStringList records;
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            records.clear();
            for (const QVariantMap& record : host.daemon.queuedRequests())
                if (record.value("job_id").toString() == "job-plugin-1") records.append(record.value("eventName").toString());
            return records.size() >= 2;
        },
        30000))
        << host.output().toStdString();
    EXPECT_EQ(records, QStringList({"event.command.received", "event.command.success"}));
    // The store can be ahead of the daemon's output as read so far.
    ASSERT_TRUE(host.daemon.waitForLine("PluginManager: Executing command: " + kCommand)) << host.output().toStdString();

    // Loaded at the end of the start-up, before the sync that brought the job.
    EXPECT_TRUE(inOrder(host.daemon.lines(), {"Kelvora: Finalizing startup initialization...", "PluginManager: Loading plugins.",
                                              "PluginManager: Plugin loaded successfully: alpha",
                                              "PluginManager:   command: " + kCommand,
                                              "Kelvora: Processing command: " + kCommand,
                                              "PluginManager: Executing command: " + kCommand}))
        << host.output().toStdString();
    EXPECT_EQ(host.events("alpha").mid(0, 3), QStringList({"library loaded", "init", "initialize"}));
    EXPECT_TRUE(host.events("alpha").contains("exec " + kCommand + " success"));

    // The altered copy: refused, deleted, its code never run.
    EXPECT_FALSE(host.daemon.linesWith("PluginManager: Plugin beta file does not exist: ").isEmpty());
    EXPECT_FALSE(Utility::fileExists(beta));
    EXPECT_TRUE(host.events("beta").isEmpty());

    // The agent information lists the loaded plugin.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            for (const QVariantMap& record : host.daemon.queuedRequests())
                if (record.value("data").toString().contains("\"plugins\":[{")) return true;
            return false;
        },
        15000))
        << host.output().toStdString();
    QVariantList plugins;
    for (const QVariantMap& record : host.daemon.queuedRequests()) {
        const QVariant document = QJsonDocument::fromJson(record.value("data").toString().toUtf8()).toVariant();
        if (document.toMap().contains("plugins")) plugins = document.toMap().value("plugins").toList();
    }
    ASSERT_EQ(plugins.size(), 1);
    EXPECT_EQ(plugins.at(0).toMap(), QVariantMap({{"product_name", "alpha"}, {"sdk_version", "1"}, {"plugin_version", "3.1.57"}}));
    host.daemon.stop();
}

TEST(DaemonPlugins, AnEnabledPluginTheDaemonLacksIsDownloadedAndInstalled) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    PluginDaemon host({{"GET /api/v1/machine/sync", QVariantList{answer(QVariantMap{{"policy_etag", "etag-test"}})}},
                       {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(503)}}},
                      {});
    ASSERT_TRUE(host.prepare({{"update", TestSupport::fixtureCommands({"command.fixture.update"})}}));
    const QVariantMap offer = host.offerOfRelease1010();
    ASSERT_FALSE(offer.isEmpty());
    ASSERT_TRUE(host.updateService.setScript({{"POST /api/v1/updates/manifest", QVariantList{answer(offer)}},
                                              {"GET /files/update.zip", QVariantList{TestUpdateService::fileAnswer("update.zip")}}}));

    ASSERT_TRUE(host.daemon.start());
    const QString bundle = plugInsFolder() + "/update.plugin";
    ASSERT_TRUE(host.daemon.waitForLine("PluginManager: Plugin was installed to: " + bundle, 30000)) << host.output().toStdString();

    // The manifest request, then the download, which carries no credential.
    QStringList requests;
    const QList<TestSupport::RecordedRequest> recorded = host.updateService.requests();
    for (const TestSupport::RecordedRequest& request : recorded) requests.append(request.method + " " + request.path);
    EXPECT_TRUE(inOrder(requests, {"POST /api/v1/updates/manifest", "GET /files/update.zip"})) << requests.join('\n').toStdString();
    for (const TestSupport::RecordedRequest& request : recorded) {
        if (request.path == "/files/update.zip") {
            EXPECT_EQ(request.header("Authorization"), std::nullopt);
        }
    }
    // The new bundle, validly signed, in the PlugIns folder.
    EXPECT_EQ(Bundle(bundle).stringForInfoDictionaryKey("CFBundleVersion"), QString("1.0.0.10"));
    EXPECT_EQ(BundleExtensions::codeSignState(Bundle(bundle)), CodeSignStateValid);
    EXPECT_FALSE(QFileInfo::exists(bundle + "_folder"));
    host.daemon.stop();
}

// Two jobs ask for a restart in 2 s from the plugin's own thread: the first arms it, the second
// finds it pending; the login manager is asked once. A third job fetches the console's sync URL
// through the daemon, with the daemon's credential.
using PostedEvent = DaemonHarness::PostedEvent;

// The records (distinct traces) of that event for the job.
int recordsOf(const QList<PostedEvent>& posted, const QString& jobId, const QString& name) {
    QSet<QString> traces;
    for (const PostedEvent& event : posted)
        if (event.jobId == jobId && event.name == name) traces.insert(event.trace);
    return int(traces.size());
}

TEST(DaemonPlugins, ACommandKilledWhileItsPluginRunsItIsReportedFailedOnceAndNeverRunAgain) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    // The first job keeps the plugin busy ("1": running until cancelled); the second waits in the
    // queue for it.
    const QVariantMap sync{{"policy_etag", "etag-test"},
                           {"jobs", QVariantList{QVariantMap{{"command", kCommand}, {"data", "1"}, {"id", "job-busy"}},
                                                 QVariantMap{{"command", kCommand}, {"data", "success"}, {"id", "job-waits"}}}}};
    PluginDaemon host({{"GET /api/v1/machine/sync", QVariantList{answer(sync), answer(QVariantMap{{"policy_etag", "etag-test"}})}},
                       {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(200)}}},
                      nothingOffered());
    ASSERT_TRUE(host.prepare({{"alpha", TestSupport::fixtureCommands({kCommand})}}));
    host.install("alpha", "alpha");

    ASSERT_TRUE(host.daemon.start());
    ASSERT_TRUE(host.daemon.waitForLine("Kelvora: Queueing command " + kCommand + " for plugin: alpha", 30000))
        << host.output().toStdString();
    host.daemon.kill();

    // The next start reports the running command failed and runs the waiting one; killed again as
    // soon as the failure has reached the console.
    ASSERT_TRUE(host.daemon.start());
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return recordsOf(host.daemon.postedEvents(), "job-busy", "event.command.failure") >= 1; }, 30000))
        << host.output().toStdString();
    host.daemon.kill();

    ASSERT_TRUE(host.daemon.start());
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return recordsOf(host.daemon.postedEvents(), "job-waits", "event.command.success") >= 1; }, 30000))
        << host.output().toStdString();
    ASSERT_TRUE(host.daemon.waitForLine("Kelvora: There are no queued items to post.", 30000));
    host.daemon.stop();

    const QList<PostedEvent> posted = host.daemon.postedEvents();
    EXPECT_EQ(recordsOf(posted, "job-busy", "event.command.failure"), 1);
    EXPECT_EQ(recordsOf(posted, "job-busy", "event.command.success"), 0);
    // The failure says why, and since when the job ran.
    for (const QVariantMap& event : host.daemon.postedEventsOfJob("job-busy")) {
        if (event.value("event_name") != "event.command.failure") continue;
        EXPECT_EQ(event.value("error_code").toInt(), -1);
        EXPECT_TRUE(event.value("error_message").toString().startsWith("The endpoint stopped while the job ran (the job started at 20"))
            << event.value("error_message").toString().toStdString();
    }
    EXPECT_EQ(recordsOf(posted, "job-busy", "event.command.received"), 1);
    EXPECT_EQ(recordsOf(posted, "job-waits", "event.command.success"), 1);
    EXPECT_EQ(recordsOf(posted, "job-waits", "event.command.failure"), 0);
    // Each command reached the plugin once.
    EXPECT_EQ(host.events("alpha").filter("exec " + kCommand + " 1").size(), 1) << host.events("alpha").join('\n').toStdString();
    EXPECT_EQ(host.events("alpha").filter("exec " + kCommand + " success").size(), 1);
    QMap<QString, int> posts;
    for (const PostedEvent& event : posted) EXPECT_LE(++posts[event.trace], 2) << event.name.toStdString();
}

// A stop that begins while a sync answer with plugin jobs is on its way: the answer arrives during
// the stop (its post of the stop event still awaiting the console's answer); its jobs start neither
// against the unloaded plugin nor at all, nothing is reported failed, and the next start runs each
// job once.
TEST(DaemonStop, ASyncAnswerThatArrivesDuringTheStopLeavesItsJobsForTheNextStart) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    QVariantMap slowSync = answer(QVariantMap{{"policy_etag", "etag-test"},
                                              {"jobs", QVariantList{QVariantMap{{"command", kCommand}, {"data", "success"}, {"id", "job-a"}},
                                                                    QVariantMap{{"command", kCommand}, {"data", "success"}, {"id", "job-b"}}}}});
    slowSync.insert("delay", 1.5);
    const QVariantMap noJobs = answer(QVariantMap{{"policy_etag", "etag-test"}});
    PluginDaemon host({{"GET /api/v1/machine/sync", QVariantList{slowSync, noJobs}},
                       {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(200)}}},
                      nothingOffered());
    ASSERT_TRUE(host.prepare({{"alpha", TestSupport::fixtureCommands({kCommand})}}));
    host.install("alpha", "alpha");

    ASSERT_TRUE(host.daemon.start());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return host.daemon.console().countOf("GET", "/api/v1/machine/sync") == 1; }, 30000))
        << host.output().toStdString();
    // The start's events have been posted: the stop event will head the queue.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return host.daemon.queuedRequests().isEmpty(); }, 10000)) << host.output().toStdString();
    // From now on the console answers posts slowly (the stop waits for its event) and has no jobs.
    QVariantMap slowPost = TestConsole::answer(200);
    slowPost.insert("delay", 2.5);
    ASSERT_TRUE(host.daemon.console().setScript({{"GET /api/v1/machine/sync", QVariantList{noJobs}},
                                                 {"POST /api/v1/machine/results", QVariantList{slowPost}}}));
    ::kill(pid_t(host.daemon.processId()), SIGTERM);
    ASSERT_TRUE(host.daemon.waitForExit(10000)) << host.output().toStdString();
    EXPECT_TRUE(inOrder(host.daemon.lines(), {"Kelvora: SIGTERM received: stopping.", "Kelvora: Endpoint stopping....",
                                              "Kelvora: Processing 2 jobs from Orvesta.",
                                              "Kelvora: The endpoint is stopping: 2 jobs stay in hand for the next start."}))
        << host.output().toStdString();
    EXPECT_TRUE(host.daemon.linesWith("No plugin is loaded").isEmpty());
    EXPECT_TRUE(host.daemon.linesWith("Kelvora: Job command: ").isEmpty());
    EXPECT_EQ(recordsOf(host.daemon.postedEvents(), "job-a", "event.command.failure"), 0);
    EXPECT_TRUE(host.events("alpha").filter("exec " + kCommand).isEmpty());

    // The next start runs each job once.
    ASSERT_TRUE(host.daemon.console().setScript({{"GET /api/v1/machine/sync", QVariantList{noJobs}},
                                                 {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(200)}}}));
    ASSERT_TRUE(host.daemon.start());
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            const QList<PostedEvent> posted = host.daemon.postedEvents();
            return recordsOf(posted, "job-a", "event.command.success") == 1 && recordsOf(posted, "job-b", "event.command.success") == 1;
        },
        30000))
        << host.output().toStdString();
    host.daemon.stop();
    const QList<PostedEvent> posted = host.daemon.postedEvents();
    for (const QString& job : {QStringLiteral("job-a"), QStringLiteral("job-b")}) {
        EXPECT_EQ(recordsOf(posted, job, "event.command.received"), 1) << job.toStdString();
        EXPECT_EQ(recordsOf(posted, job, "event.command.failure"), 0) << job.toStdString();
    }
    EXPECT_EQ(host.events("alpha").filter("exec " + kCommand + " success").size(), 2) << host.events("alpha").join('\n').toStdString();
    EXPECT_TRUE(host.daemon.linesWith("No plugin is loaded").isEmpty());
}

TEST(DaemonRestart, APluginsRestartRequestRebootsOnceAndItsFetchCarriesTheDaemonsCredential) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    TestSupport::PrivateBus bus;
    ASSERT_TRUE(bus.start());
    TestSupport::FakeLogin1 login1;
    ASSERT_TRUE(login1.start(bus));
    PluginDaemon host({}, nothingOffered());
    ASSERT_TRUE(host.prepare({{"alpha", TestSupport::fixtureCommands({kCommand})}}));
    host.install("alpha", "alpha");
    const QString fetchURL = host.daemon.console().url("/api/v1/machine/sync?from=fixture");
    const QVariantMap plain{{"policy_etag", "etag-test"}};
    const QVariantList jobs{QVariantMap{{"command", kCommand}, {"data", "restart 2"}, {"id", "job-restart-1"}},
                            QVariantMap{{"command", kCommand}, {"data", "restart 2"}, {"id", "job-restart-2"}},
                            QVariantMap{{"command", kCommand}, {"data", "fetch " + fetchURL}, {"id", "job-fetch"}}};
    // The jobs come once; every later sync, the plugin's fetch included, gets the plain answer.
    ASSERT_TRUE(host.daemon.console().setScript(
        {{"GET /api/v1/machine/sync", QVariantList{answer(QVariantMap{{"policy_etag", "etag-test"}, {"jobs", jobs}}), answer(plain)}},
         {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(503)}}}));
    host.daemon.setSystemBusAddress(bus.address());

    ASSERT_TRUE(host.daemon.start());
    ASSERT_TRUE(host.daemon.waitForLine("Kelvora: Setting system restart: ", 30000)) << host.output().toStdString();
    QElapsedTimer sinceArmed;
    sinceArmed.start();
    ASSERT_TRUE(login1.waitForCalls("Reboot", 1, 15000)) << host.output().toStdString();
    // Armed for 2 s; loosely bounded above, only to catch a restart that never waits.
    EXPECT_GE(sinceArmed.elapsed(), 1000);
    const QList<QVariantMap> reboots = login1.calls("Reboot");
    ASSERT_EQ(reboots.size(), 1);
    EXPECT_EQ(reboots.at(0).value("interactive"), false);
    EXPECT_EQ(reboots.at(0).value("error").toString(), QString());

    // Both jobs ran and completed; the second request found the first pending.
    QMap<QString, QStringList> records;
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            records.clear();
            for (const QVariantMap& record : host.daemon.queuedRequests())
                records[record.value("job_id").toString()].append(record.value("eventName").toString());
            return records.value("job-restart-1").size() >= 2 && records.value("job-restart-2").size() >= 2;
        },
        15000))
        << host.output().toStdString();
    for (const QString job : {"job-restart-1", "job-restart-2"})
        EXPECT_EQ(records.value(job), QStringList({"event.command.received", "event.command.success"})) << job.toStdString();
    EXPECT_EQ(host.events("alpha").filter("restart asked").size(), 2);
    EXPECT_EQ(host.daemon.linesWith("Kelvora: setSystemRestart:").size(), 2);
    EXPECT_EQ(host.daemon.linesWith("Kelvora: Setting system restart: ").size(), 1);
    EXPECT_EQ(host.daemon.linesWith("Kelvora: A previous system restart is pending.").size(), 1) << host.output().toStdString();
    EXPECT_TRUE(host.daemon.readSettings()->rebootPending());

    // The fetch: answered to the plugin with the console's plain answer, asked with the daemon's token.
    const QString fetched = "fetched job-fetch " + QString::fromUtf8(QJsonDocument::fromVariant(plain).toJson(QJsonDocument::Compact));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return host.events("alpha").contains(fetched); }, 15000))
        << host.events("alpha").join('\n').toStdString() << "\n" << host.output().toStdString();
    int fetches = 0;
    for (const TestSupport::RecordedRequest& request : host.daemon.console().requests()) {
        if (request.path != "/api/v1/machine/sync?from=fixture") continue;
        ++fetches;
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Authorization"), QString("Bearer auth-e2e-plugins"));
    }
    EXPECT_EQ(fetches, 1);
    // Still one restart asked of the login manager.
    EXPECT_EQ(login1.calls("Reboot").size(), 1);
    host.daemon.stop();
}

}  // namespace

// The daemon started again after each death, as the service manager does: a plugin that crashes it
// at load, and one that crashes it when given a command, are each set aside after their second
// crash in a row, and the daemon runs on without them; a fixed release from the update service
// takes the set-aside plugin's place and runs.
TEST(DaemonPlugins, PluginsThatCrashTheDaemonAreSetAsideAndAFixedReleaseRunsAgain) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    PluginDaemon host({}, nothingOffered());
    const QString crashing = "command.fixture.beta";
    ASSERT_TRUE(host.prepare({{"alpha", TestSupport::fixtureCommands({kCommand})},
                              {"beta", TestSupport::fixtureCommands({crashing})},
                              {"update", TestSupport::fixtureCommands({"command.fixture.update"}, {{"crashOnInitialize", "1.0.9"}})}}));
    host.install("alpha", "alpha");
    host.install("beta", "beta");
    host.install("update-1.0.9/update", "update");
    // Each run's first sync brings its job; a new schedule etag lets the agent information be posted.
    const auto syncWithJob = [&](const QString& command, const QString& data, const QString& id) {
        const QVariantMap sync{{"policy_etag", "etag-test"},
                               {"schedule_etag", "se-" + id},
                               {"jobs", QVariantList{QVariantMap{{"command", command}, {"data", data}, {"id", id}}}}};
        return host.daemon.console().setScript({{"GET /api/v1/machine/sync", QVariantList{answer(sync), answer(QVariantMap{{"policy_etag", "etag-test"}})}},
                                                {"GET /api/v1/machine/schedule", QVariantList{answer(QVariantList{})}},
                                                {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(200)}}});
    };
    const auto runUntilItDies = [&](const QString& crashed) {
        if (!host.daemon.start() || !host.daemon.waitForExit(60000)) return ::testing::AssertionFailure() << "it did not die";
        if (host.daemon.exitStatus() != QProcess::CrashExit) return ::testing::AssertionFailure() << "it ended without a crash";
        if (!host.events(crashed).contains("crash")) return ::testing::AssertionFailure() << crashed.toStdString() << " did not crash";
        return ::testing::AssertionSuccess();
    };

    // Two crashes at load; then the plugin is set aside, the daemon syncs, and a command crashes it twice.
    ASSERT_TRUE(syncWithJob(crashing, "crash", "job-crash-1"));
    ASSERT_TRUE(runUntilItDies("update")) << host.output().toStdString();
    ASSERT_TRUE(runUntilItDies("update")) << host.output().toStdString();
    ASSERT_TRUE(runUntilItDies("beta")) << host.output().toStdString();
    EXPECT_EQ(host.daemon.linesWith("PluginManager: Plugin update is not loaded: it crashed the daemon 2 times in a row.").size(), 1);
    ASSERT_TRUE(syncWithJob(crashing, "crash", "job-crash-2"));
    ASSERT_TRUE(runUntilItDies("beta")) << host.output().toStdString();
    EXPECT_EQ(host.events("update").filter("initialize").size(), 2);

    // Both set aside: the daemon is up and syncing, a job for another plugin runs, and the agent
    // information lists the two as not loaded.
    ASSERT_TRUE(syncWithJob(kCommand, "success", "job-other"));
    ASSERT_TRUE(host.daemon.start());
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return recordsOf(host.daemon.postedEvents(), "job-other", "event.command.success") == 1; }, 30000))
        << host.output().toStdString();
    ASSERT_TRUE(host.daemon.waitForLine("PluginManager: Plugin beta is not loaded: it crashed the daemon 2 times in a row.", 5000));
    QVariantList listed;
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            for (const TestSupport::RecordedRequest& request : host.daemon.console().requests()) {
                const QVariantMap body = QJsonDocument::fromJson(request.body).toVariant().toMap();
                if (body.value("type") == "AGENT_INFORMATION")
                    listed = QJsonDocument::fromJson(body.value("data").toString().toUtf8()).toVariant().toMap().value("plugins").toList();
            }
            return !listed.isEmpty();
        },
        30000))
        << host.output().toStdString();
    EXPECT_EQ(listed.size(), 3) << QJsonDocument::fromVariant(listed).toJson().toStdString();
    EXPECT_TRUE(listed.contains(QVariantMap{{"product_name", "update"}, {"plugin_version", "1.0.9"}, {"loaded", false}}));
    EXPECT_TRUE(listed.contains(QVariantMap{{"product_name", "beta"}, {"plugin_version", ""}, {"loaded", false}}));
    EXPECT_TRUE(host.daemon.isRunning());
    host.daemon.stop();
    EXPECT_EQ(host.events("beta").filter("exec " + crashing).size(), 2);

    // The update service offers the fixed release to the plugin requests (the daemon's two checks
    // and the user agent's are offered nothing): the pass installs it and the daemon restarts once.
    const QVariantMap offer = host.offerOfRelease1010();
    ASSERT_FALSE(offer.isEmpty());
    const QVariantMap nothing = TestConsole::answer(200, "{}");
    ASSERT_TRUE(host.updateService.setScript({{"POST /api/v1/updates/manifest", QVariantList{nothing, nothing, answer(offer), answer(offer), answer(offer), nothing}},
                                              {"GET /files/update.zip", QVariantList{TestUpdateService::fileAnswer("update.zip")}}}));
    ASSERT_TRUE(syncWithJob("command.fixture.update", "success", "job-fixed"));
    ASSERT_TRUE(host.daemon.start());
    ASSERT_TRUE(host.daemon.waitForExit(60000)) << host.output().toStdString();
    EXPECT_EQ(host.daemon.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.daemon.linesWith("PluginManager: Plugin was installed to: " + plugInsFolder() + "/update.plugin").size(), 1)
        << host.output().toStdString();

    // Started again, the fixed release loads and runs its job; beta stays set aside.
    ASSERT_TRUE(host.updateService.setScript(nothingOffered()));
    ASSERT_TRUE(host.daemon.start());
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return recordsOf(host.daemon.postedEvents(), "job-fixed", "event.command.success") == 1; }, 30000))
        << host.output().toStdString();
    EXPECT_TRUE(host.events("update").contains("exec command.fixture.update success"));
    // Set aside at each load: in the run before and in this one (the run that installed loaded none).
    EXPECT_EQ(host.daemon.linesWith("PluginManager: Plugin beta is not loaded: it crashed the daemon 2 times in a row.").size(), 2);
    host.daemon.stop();
}
