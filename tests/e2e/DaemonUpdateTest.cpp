// The daemon updating itself and its plugins: a copy of the built daemon runs from the temporary
// root's install folder against the test update service, and the test starts it again as the
// service manager would after it ended.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "foundation/FolderPaths.h"
#include "foundation/Utility.h"
#include "platform/Bundle.h"
#include "plugins/DownloadManager.h"
#include "policy/PolicyFile.h"
#include "support/FixturePlugins.h"
#include "support/LineOrder.h"
#include "support/ScopedEnvironment.h"
#include "support/TestUpdateService.h"
#include "support/UpdateFixture.h"
#include "support/ZipFixture.h"

namespace {

using namespace TestSupport;

const QString kInstalledDaemon = "/Library/Application Support/Quelvane/Quelvane Kelvora/KelvoraDaemon";
const QString kInstalledLine = "Kelvora: Agent update installed.  Exiting and restarting...";

// A daemon installed in the root (with its library), registered with the test console, asking the update service,
// and a newer daemon in an archive: the built one with bytes appended, signed.
struct UpdateBench {
    UpdateBench() {
        installed = daemon.path(kInstalledDaemon);
        EXPECT_TRUE(QDir().mkpath(QFileInfo(installed).path()));
        EXPECT_TRUE(QFile::copy(DaemonHarness::daemonPath(), installed));
        // As the install lays it out: the library beside the daemon.
        EXPECT_TRUE(QFile::copy(QFileInfo(DaemonHarness::daemonPath()).path() + "/libkelvora.so",
                                QFileInfo(installed).path() + "/libkelvora.so"));
        ::chmod(installed.toUtf8().constData(), 0755);
        daemon.setProgram(installed);
        daemon.writeSettings([](AgentSettings& settings) {
            settings.setAuthToken(QString("auth-token"));
            settings.setRefreshToken(QString("refresh-token"));
            settings.setAccountToken(QString("account-token"));
        });
        EXPECT_TRUE(service.ok());
        daemon.setUpdateService(service.url(""));

        newDaemon = readFile(DaemonHarness::daemonPath()) + QByteArray("\nnewer daemon\n");
        packDaemon(newDaemon);
    }

    // The archive's daemon becomes the file's bytes, signed.
    void packDaemon(const QByteArray& bytes) {
        ASSERT_TRUE(writeFile(tree.build() + "/KelvoraDaemon", bytes));
        ::chmod((tree.build() + "/KelvoraDaemon").toUtf8().constData(), 0755);
        ASSERT_TRUE(signWithTestKey(tree.build() + "/KelvoraDaemon"));
        archive = tree.zip();
        ASSERT_FALSE(archive.isEmpty());
    }
    // The daemon's checks (the start-up's and the pass's) are offered the archive as this version;
    // the user agent's check is offered nothing.
    void offerToTheDaemonChecks(const QString& version) {
        ASSERT_TRUE(offerArchive(service, files.path(), archive, version));
        const QVariantMap offer = offerAnswer(version, service.url("/" + kServedArchive), md5Of(archive), QFileInfo(archive).size());
        ASSERT_TRUE(service.setScript({{kManifestRequest, QVariantList{offer, offer, offerAnswer("0.0.1", "https://x.invalid/a.zip", "0", 1)}},
                                       {"GET /" + kServedArchive, QVariantList{TestUpdateService::fileAnswer(kServedArchive)}}}));
    }

    // The service offers the newer daemon once, then nothing newer; its archive is answered with
    // `download`.
    void offerOnce(const QVariantMap& download = {}) {
        // Serves the archive; the script then offers it only once.
        ASSERT_TRUE(offerArchive(service, files.path(), archive, "99.0.0", std::nullopt, std::nullopt, download));
        QVariantMap script{{kManifestRequest, QVariantList{offerAnswer("99.0.0", service.url("/" + kServedArchive),
                                                                       md5Of(archive), QFileInfo(archive).size()),
                                                           offerAnswer("0.0.1", "https://x.invalid/a.zip", "0", 1)}},
                           {"GET /" + kServedArchive,
                            QVariantList{download.isEmpty() ? TestUpdateService::fileAnswer(kServedArchive) : download}}};
        ASSERT_TRUE(service.setScript(script));
    }

    DaemonHarness daemon;
    QTemporaryDir files;
    TestUpdateService service{files.path()};
    UpdateArchiveTree tree;
    QString installed;
    QByteArray newDaemon;
    QString archive;
};

QVariantMap jsonAnswer(const QVariant& body) {
    return TestConsole::answer(200, QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)));
}

mode_t modeOf(const QString& path) {
    struct stat status {};
    return ::lstat(path.toUtf8().constData(), &status) == 0 ? status.st_mode & 07777 : 0;
}

}  // namespace

TEST(DaemonUpdate, ANewerDaemonIsInstalledAndTheInstalledOneStartsAndFindsNothingNewer) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    UpdateBench bench;
    bench.offerOnce();
    DaemonHarness& daemon = bench.daemon;

    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForExit(60000)) << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(daemon.exitCode(), 0);
    EXPECT_EQ(daemon.linesWith(kInstalledLine).size(), 1) << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(readFile(bench.installed), bench.newDaemon);
    EXPECT_EQ(modeOf(bench.installed), 0755u);
    EXPECT_EQ(QDir(QFileInfo(bench.installed).path()).entryList({"KelvoraDaemon*"}, QDir::Files | QDir::Hidden),
              QStringList({"KelvoraDaemon"}));

    // Started again, the installed daemon finds nothing newer and finishes its start-up.
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Finalizing startup initialization...", 60000))
        << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(daemon.linesWith("AgentUpdater: No agent update is available.").size(), 2);
    EXPECT_EQ(daemon.linesWith(kInstalledLine).size(), 1);
    EXPECT_TRUE(daemon.isRunning());
    EXPECT_EQ(bench.service.countOf("GET", "/" + kServedArchive), 1);
    daemon.stop();
}

TEST(DaemonUpdate, ADaemonKilledDuringTheDownloadIsIntactAndTheNextRunCompletesTheUpdate) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    UpdateBench bench;
    bench.offerOnce(TestUpdateService::stalledAnswer(kServedArchive, 1000));
    DaemonHarness& daemon = bench.daemon;
    const QByteArray original = readFile(bench.installed);

    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(waitUntil([&] { return bench.service.countOf("GET", "/" + kServedArchive) == 1; }, 60000))
        << daemon.lines().join('\n').toStdString();
    // The first bytes are in the updates folder when the daemon is killed.
    ASSERT_TRUE(waitUntil(
        [&] {
            const QStringList left = updatesFolderEntries();
            return left.size() == 1 && QFileInfo(DownloadManager::updatesFolder() + "/" + left.first()).size() == 1000;
        },
        30000));
    daemon.kill();
    EXPECT_EQ(readFile(bench.installed), original);
    EXPECT_EQ(modeOf(bench.installed), 0755u);

    // The next run clears what the killed one left, and this time the archive comes whole.
    bench.offerOnce();
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForExit(60000)) << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(daemon.exitCode(), 0);
    EXPECT_EQ(daemon.linesWith(kInstalledLine).size(), 1) << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(readFile(bench.installed), bench.newDaemon);
    EXPECT_TRUE(updatesFolderEntries().isEmpty()) << updatesFolderEntries().join(", ").toStdString();
}

TEST(DaemonUpdate, ANewerPluginEndsThePassWithOneExitAndTheRestartedDaemonRunsAJobOnIt) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    UpdateBench bench;
    DaemonHarness& daemon = bench.daemon;
    const QString command = "command.fixture.update";
    const QString fixtureLog = daemon.root() + "/fixture.log";
    ScopedEnvironment environment;
    environment.set("KELVORA_FIXTURE_PLUGIN_LOG", fixtureLog.toUtf8());

    // The policy enables the plugin; release 1.0.9 of it is installed.
    daemon.writeSettings([](AgentSettings& settings) { settings.setPolicyETAG(QString("etag-test")); });
    PolicyFile policy;
    const QVariantMap document = pluginPolicyDocument({{"update", fixtureCommands({command})}});
    ASSERT_TRUE(policy.parsePolicyJSONDictionary(document));
    policy.setPolicyJSONDictionary(document);
    policy.save();
    const QString bundle = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentPlugIns) + "/update.plugin";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(bundle).path()));
    ASSERT_EQ(Utility::copyDirectory(fixturePluginBundle("update-1.0.9/update"), bundle), std::nullopt);

    // Release 1.0.10 of the plugin. The daemon's check takes any newer offer whatever its package,
    // so the service answers each run's manifest requests in the order the pass makes them: the
    // start-up's daemon check, the pass's daemon check, the plugin's, the user agent's. Only the
    // plugin's request is offered the release.
    ASSERT_TRUE(makeZip(bench.files.path() + "/update.zip", {}, fixturePluginBundle("update-1.0.10/update"),
                        "build/update.plugin/"));
    const QString archive = bench.files.path() + "/update.zip";
    const QVariantMap available{{"md5", md5Of(archive)},
                                {"semver", "1.0.10"},
                                {"file_hash", QVariantMap{{"file_size", QFileInfo(archive).size()},
                                                          {"url", bench.service.url("/files/update.zip")}}}};
    const QVariantMap offer{
        {"manifest", QVariantMap{{"packages", QVariantList{QVariantMap{{"name", "update"},
                                                                       {"available_packages", QVariantList{available}}}}}}}};
    const QVariantMap nothing = jsonAnswer(QVariantMap{});
    const QVariantMap updateScript{{kManifestRequest, QVariantList{nothing, nothing, jsonAnswer(offer), nothing}},
                                   {"GET /files/update.zip", QVariantList{TestUpdateService::fileAnswer("update.zip")}}};
    ASSERT_TRUE(bench.service.setScript(updateScript));
    const QVariantMap policyUnchanged{{"policy_etag", "etag-test"}};
    ASSERT_TRUE(daemon.console().setScript({{"GET /api/v1/machine/sync", QVariantList{jsonAnswer(policyUnchanged)}}}));

    // The pass installs the new release, then the daemon ends once, with 0.
    const QString restarting = "Kelvora: Agent is restarting due to updated plugins.";
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForExit(60000)) << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(daemon.exitCode(), 0);
    EXPECT_EQ(daemon.linesWith("PluginManager: Plugin was installed to: " + bundle).size(), 1)
        << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(daemon.linesWith(restarting).size(), 1) << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(daemon.linesWith("AgentUpdater: No agent update is available.").size(), 2);
    EXPECT_EQ(Bundle(bundle).stringForInfoDictionaryKey("CFBundleVersion"), QString("1.0.0.10"));
    EXPECT_EQ(bench.service.countOf("GET", "/files/update.zip"), 1);

    // Restarted, the daemon is offered the release it has, finishes its start-up, runs a console
    // job on the new release and goes on running.
    ASSERT_TRUE(bench.service.setScript(updateScript));
    const QVariantMap sync{{"policy_etag", "etag-test"},
                           {"schedule_etag", "se-update"},
                           {"jobs", QVariantList{QVariantMap{{"command", command}, {"data", "success"}, {"id", "job-update-1"}}}}};
    ASSERT_TRUE(daemon.console().setScript({{"GET /api/v1/machine/sync", QVariantList{jsonAnswer(sync), jsonAnswer(policyUnchanged)}},
                                            {"GET /api/v1/machine/schedule", QVariantList{jsonAnswer(QVariantList{})}}}));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine("PluginManager: Executing command: " + command, 60000))
        << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return fixturePluginEvents(fixtureLog, "update").contains("exec " + command + " success"); },
                          15000))
        << fixturePluginEvents(fixtureLog, "update").join('\n').toStdString();
    // Loaded twice, both times the new release: after its install, and at this start-up.
    EXPECT_EQ(daemon.linesWith("PluginManager: Loaded plugin: update version: ").size(), 2);
    EXPECT_EQ(daemon.linesWith("PluginManager: Loaded plugin: update version: 1.0.0 (1.0.10)").size(), 2);
    EXPECT_EQ(daemon.linesWith("PluginManager: No plugin update is available: update").size(), 1)
        << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(daemon.linesWith("AgentUpdater: No agent update is available.").size(), 4);
    EXPECT_EQ(daemon.linesWith("Kelvora: Component package check and update complete.").size(), 1);
    EXPECT_EQ(daemon.linesWith(restarting).size(), 1);
    EXPECT_TRUE(daemon.isRunning());
    EXPECT_EQ(Bundle(bundle).stringForInfoDictionaryKey("CFBundleVersion"), QString("1.0.0.10"));
    EXPECT_EQ(bench.service.countOf("GET", "/files/update.zip"), 1);
    daemon.stop();
}

// The service manager starts the daemon again after each death. An update whose executable
// crashes at start is rolled back after its second start, the kept executable runs again and is
// not offered that version again; a later good update installs and is confirmed by its start-up.
TEST(DaemonUpdate, AnUpdateThatCrashesAtStartIsRolledBackAndALaterGoodOneInstalls) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    UpdateBench bench;
    DaemonHarness& daemon = bench.daemon;
    const QByteArray original = readFile(bench.installed);
    const QString kept = QFileInfo(bench.installed).path() + "/.KelvoraDaemon.previous";
    bench.packDaemon(readFile(binaryDir() + "/kelvora_crashing_daemon"));
    bench.offerToTheDaemonChecks("99.0.0");
    const auto runToItsEnd = [&] { return daemon.start() && daemon.waitForExit(60000); };

    ASSERT_TRUE(runToItsEnd()) << daemon.lines().join('\n').toStdString();
    ASSERT_EQ(daemon.linesWith(kInstalledLine).size(), 1) << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(readFile(kept), original);
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(runToItsEnd());
        EXPECT_EQ(daemon.exitStatus(), QProcess::CrashExit);
    }
    // The third start puts the kept executable back and ends, for the service manager to start it.
    ASSERT_TRUE(runToItsEnd());
    EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(daemon.linesWith("Kelvora: Version 99.0.0 did not complete its start-up 2 times: version ").size(), 1)
        << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(readFile(bench.installed), original);
    EXPECT_FALSE(QFileInfo::exists(kept));

    // The previous executable runs, says so once, refuses the same version and syncs; the console
    // learns of the failed update from the agent information.
    bench.offerToTheDaemonChecks("99.0.0");
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Finalizing startup initialization...", 60000)) << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return daemon.console().countOf("GET", "/api/v1/machine/sync") >= 1; }, 30000));
    EXPECT_EQ(daemon.linesWith("Kelvora: The update to version 99.0.0 did not complete its start-up 2 times: version ").size(), 1);
    EXPECT_EQ(daemon.linesWith("AgentUpdater: Version 99.0.0 was rolled back on this machine: it is not installed again.").size(), 2);
    EXPECT_EQ(bench.service.countOf("GET", "/" + kServedArchive), 1);
    QVariantList failed;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const RecordedRequest& request : daemon.console().requests()) {
                const QVariantMap body = QJsonDocument::fromJson(request.body).toVariant().toMap();
                if (body.value("type") == "AGENT_INFORMATION")
                    failed = QJsonDocument::fromJson(body.value("data").toString().toUtf8()).toVariant().toMap().value("failed_updates").toList();
            }
            return !failed.isEmpty();
        },
        30000));
    EXPECT_EQ(failed, QVariantList({QVariantMap{{"package", "zul.mac.daemon"}, {"semver", "99.0.0"}, {"installed", false}}}));
    EXPECT_TRUE(daemon.isRunning());
    daemon.stop();
    EXPECT_EQ(readFile(bench.installed), original);

    // Another version installs, and its completed start-up confirms it: nothing is kept any more.
    bench.packDaemon(bench.newDaemon);
    bench.offerToTheDaemonChecks("99.0.1");
    ASSERT_TRUE(runToItsEnd());
    EXPECT_EQ(daemon.linesWith(kInstalledLine).size(), 2) << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(readFile(bench.installed), bench.newDaemon);
    ASSERT_TRUE(bench.service.setScript({{kManifestRequest, QVariantList{offerAnswer("0.0.1", "https://x.invalid/a.zip", "0", 1)}}}));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Version 99.0.1 completed its start-up: the update is confirmed.", 60000))
        << daemon.lines().join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(kept));
    daemon.stop();
}

// An update host that offers a newer daemon whose download drips, a byte every few seconds, while an
// unregistered daemon starts: the download holds the start-up for its bound, no longer; then the
// daemon registers, syncs and listens for its user agents while the download goes on.
TEST(DaemonUpdate, ADownloadThatDripsHoldsTheStartUpOnlyForItsBound) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    UpdateBench bench;
    DaemonHarness& daemon = bench.daemon;
    daemon.writeSettings([](AgentSettings& settings) {
        settings.setAuthToken(std::nullopt);
        settings.setRefreshToken(std::nullopt);
    });
    const QJsonObject tokens{{"auth_token", QJsonObject{{"token", "auth-e2e-drip"}, {"expiration", "2099-01-01T00:00:00Z"}}},
                             {"refresh_token", QJsonObject{{"token", "refresh-e2e-drip"}, {"expiration", "2099-01-01T00:00:00Z"}}}};
    ASSERT_TRUE(daemon.console().setScript(
        {{"POST /api/v1/machine",
          QVariantList{jsonAnswer(QJsonObject{{"tokens", tokens}, {"this_machine", QJsonObject{{"id", "machine-e2e"}}}}.toVariantMap())}},
         {"GET /api/v1/machine/sync", QVariantList{jsonAnswer(QVariantMap{})}}}));
    // Half a GiB announced, within the archives' cap; its deadline is an hour.
    const qint64 announced = qint64(512) << 20;
    ASSERT_TRUE(bench.service.setScript(
        {{kManifestRequest, QVariantList{offerAnswer("99.0.0", bench.service.url("/" + kServedArchive), QString(32, '0'), announced),
                                         offerAnswer("0.0.1", "https://x.invalid/a.zip", "0", 1)}},
         {"GET /" + kServedArchive, QVariantList{TestUpdateService::dripAnswer(announced, 5)}}}));
    // The daemon's bound on the update checks' hold of its start-up.
    const double bound = 120;

    QElapsedTimer sinceStart;
    sinceStart.start();
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(waitUntil([&] { return bench.service.countOf("GET", "/" + kServedArchive) == 1; }, scaledMs(30000)))
        << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(daemon.waitForLine("Kelvora: The agent update check has held the start-up for 120 s: it goes on in the background.",
                                   int(bound * 1000) + scaledMs(30000)))
        << daemon.lines().join('\n').toStdString();
    EXPECT_GE(sinceStart.elapsed(), qint64(bound * 1000) - 1000);
    EXPECT_EQ(daemon.console().countOf("POST", "/api/v1/machine"), 0) << "the start-up waited for the check until then";

    // Registration and sync follow at once.
    ASSERT_TRUE(waitUntil([&] { return daemon.console().countOf("GET", "/api/v1/machine/sync") >= 1; }, scaledMs(30000)))
        << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(daemon.console().countOf("POST", "/api/v1/machine"), 1);
    EXPECT_LE(sinceStart.elapsed(), qint64(bound * 1000) + scaledMs(20000));
    ASSERT_TRUE(daemon.waitForLine("UserAgentController: Socket server has started."));
    EXPECT_TRUE(inOrder(daemon.lines(), {"Kelvora: Continuing with kelvora startup...", "Kelvora: Needs a valid token - registering...",
                                         "The update checks have held the start-up for 120 s: they go on in the background.",
                                         "Kelvora: Finalizing startup initialization..."}))
        << daemon.lines().join('\n').toStdString();

    // The download still drips, in the background; the daemon stops on time all the same.
    EXPECT_TRUE(daemon.linesWith("DownloadManager: downloadFile completed:").isEmpty());
    EXPECT_EQ(bench.service.countOf("GET", "/" + kServedArchive), 1);
    EXPECT_TRUE(daemon.isRunning());
    QElapsedTimer stopping;
    stopping.start();
    daemon.stop();
    EXPECT_LE(stopping.elapsed(), scaledMs(5000) + 1000);
    EXPECT_EQ(daemon.exitCode(), 0);
}

// The update host's offer states more than the archives' cap: refused with one line, nothing is
// downloaded, and the start-up goes on at once.
TEST(DaemonUpdate, AnOfferLargerThanTheArchivesCapIsRefusedWithOneLine) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    UpdateBench bench;
    DaemonHarness& daemon = bench.daemon;
    ASSERT_TRUE(bench.service.setScript(
        {{kManifestRequest, QVariantList{offerAnswer("99.0.0", bench.service.url("/" + kServedArchive), QString(32, '0'),
                                                     qint64(1000000000000000)),
                                         offerAnswer("0.0.1", "https://x.invalid/a.zip", "0", 1)}},
         {"GET /" + kServedArchive, QVariantList{TestUpdateService::dripAnswer(qint64(1000000000000000), 30)}}}));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Finalizing startup initialization...", scaledMs(30000)))
        << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(daemon.linesWith("AgentUpdater: The agent update is not downloaded: the offered archive of 1000000000000000 bytes "
                               "is larger than the limit of 1073741824 bytes.")
                  .size(),
              1)
        << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(bench.service.countOf("GET", "/" + kServedArchive), 0);
    EXPECT_TRUE(daemon.linesWith("held the start-up").isEmpty());
    daemon.stop();
}
