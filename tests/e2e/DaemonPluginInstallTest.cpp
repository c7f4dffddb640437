// The built daemon installing the plugins its policy enables from the test update service: on a
// machine freshly installed by scripts/install (no PlugIns folder yet) the plugin is installed,
// loaded at the next start and runs a console job; a daemon killed in the middle of a plugin's
// replacement leaves a whole, validly signed plugin that the next start replaces and loads.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <sys/stat.h>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "platform/BundleExtensions.h"
#include "foundation/FolderPaths.h"
#include "foundation/SystemLogger.h"
#include "foundation/Utility.h"
#include "platform/Bundle.h"
#include "policy/PolicyFile.h"
#include "support/FixturePlugins.h"
#include "support/ScopedEnvironment.h"
#include "support/TestUpdateService.h"
#include "support/ZipFixture.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::TestConsole;
using TestSupport::TestUpdateService;
using TestSupport::waitUntil;

const QString kName = "update";
const QString kCommand = "command.fixture.update";

QVariantMap answer(const QVariant& body, int status = 200) {
    return TestConsole::answer(status, QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)));
}

QString plugInsFolder() { return FolderPaths::getSystemFolderPath(SystemFolderTypeAgentPlugIns); }
QString bundlePath() { return plugInsFolder() + "/" + kName + ".plugin"; }
QString bundleVersion() { return Bundle(bundlePath()).stringForInfoDictionaryKey("CFBundleVersion").value_or(""); }
bool validlySigned() { return BundleExtensions::codeSignState(Bundle(bundlePath())) == CodeSignStateValid; }

// The event names the console received for the job, in order.
QStringList eventsOfJob(DaemonHarness& daemon, const QString& job) {
    QStringList events;
    for (const QVariantMap& event : daemon.postedEventsOfJob(job)) events.append(event.value("event_name").toString());
    return events;
}

// The daemon, its update service offering the fixture plugin's release (zipped under
// "build/update.plugin/" as the service serves it), and the fixture plugins' log.
struct PluginHost {
    DaemonHarness daemon;
    TestSupport::ScopedEnvironment environment;
    TestUpdateService service{daemon.root() + "/served"};
    const QString fixtureLog = daemon.root() + "/fixture.log";

    PluginHost() {
        environment.set("KELVORA_FIXTURE_PLUGIN_LOG", fixtureLog.toUtf8());
        QDir().mkpath(daemon.root() + "/served");
    }

    ::testing::AssertionResult offer(const QString& release) {
        if (!daemon.console().ok() || !service.ok()) return ::testing::AssertionFailure() << "a peer did not start";
        const QString path = daemon.root() + "/served/plugin.zip";
        if (!TestSupport::makeZip(path, {}, TestSupport::fixturePluginBundle(release + "/" + kName), "build/" + kName + ".plugin/"))
            return ::testing::AssertionFailure() << "the archive was not made";
        const QByteArray archive = TestSupport::readFile(path);
        const QVariantMap available{{"md5", QString::fromLatin1(QCryptographicHash::hash(archive, QCryptographicHash::Md5).toHex())},
                                    {"semver", release.mid(release.indexOf('-') + 1)},
                                    {"file_hash", QVariantMap{{"file_size", archive.size()}, {"url", service.url("/files/plugin.zip")}}}};
        const QVariantMap offer{{"manifest", QVariantMap{{"packages", QVariantList{QVariantMap{
                                                           {"name", kName}, {"available_packages", QVariantList{available}}}}}}}};
        if (!service.setScript({{"POST /api/v1/updates/manifest", QVariantList{answer(offer)}},
                                {"GET /files/plugin.zip", QVariantList{TestUpdateService::fileAnswer("plugin.zip")}}}))
            return ::testing::AssertionFailure() << "the update service's script was refused";
        return ::testing::AssertionSuccess();
    }

    // The console's answers: the policy enabling the plugin, syncs naming its etag (and the jobs
    // when given), results accepted, a registration when one is asked.
    ::testing::AssertionResult console(const QVariantList& jobs = {}) {
        const QVariantMap plain{{"policy_etag", "etag-test"}};
        QVariantMap first = plain;
        if (!jobs.isEmpty()) first.insert("jobs", jobs);
        const QJsonObject tokens{{"auth_token", QJsonObject{{"token", "auth-e2e-install"}, {"expiration", "2099-01-01T00:00:00Z"}}},
                                 {"refresh_token", QJsonObject{{"token", "refresh-e2e-install"}, {"expiration", "2099-01-01T00:00:00Z"}}}};
        const QJsonObject registration{{"tokens", tokens}, {"this_machine", QJsonObject{{"id", "machine-e2e-install"}}}};
        if (!daemon.console().setScript(
                {{"POST /api/v1/machine",
                  QVariantList{TestConsole::answer(201, QString::fromUtf8(QJsonDocument(registration).toJson(QJsonDocument::Compact)))}},
                 {"GET /api/v1/machine/sync", QVariantList{answer(first), answer(plain)}},
                 {"GET /api/v1/machine/policy",
                  QVariantList{answer(TestSupport::pluginPolicyDocument({{kName, TestSupport::fixtureCommands({kCommand})}}))}},
                 {"GET /api/v1/machine/schedule", QVariantList{answer(QVariantList{})}},
                 {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(200)}}}))
            return ::testing::AssertionFailure() << "the console's script was refused";
        return ::testing::AssertionSuccess();
    }

    QStringList events() const { return TestSupport::fixturePluginEvents(fixtureLog, kName); }
    std::string output() { return daemon.lines().join('\n').toStdString(); }
};

TEST(DaemonPluginInstall, OnAFreshInstallTheOfferedPluginIsInstalledLoadedAndRunsAJob) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    PluginHost host;
    ASSERT_TRUE(host.offer("update-1.0.10"));
    ASSERT_TRUE(host.console());
    ASSERT_EQ(host.daemon.install("account-e2e-install"), 0);
    // A root as an installer leaves it that makes no PlugIns folder.
    QDir().rmdir(plugInsFolder());
    ASSERT_FALSE(QFileInfo::exists(plugInsFolder()));
    host.daemon.setUpdateService(host.service.url(""));
    host.daemon.setProgram(FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + "/KelvoraDaemon");

    // It registers, fetches the policy, installs the plugin it enables and ends, so that the next
    // start loads the new plugin with its commands.
    ASSERT_TRUE(host.daemon.start());
    ASSERT_TRUE(host.daemon.waitForLine("PluginManager: Plugin was installed to: " + bundlePath(), 60000)) << host.output();
    ASSERT_TRUE(host.daemon.waitForExit(60000)) << host.output();
    EXPECT_EQ(host.daemon.exitCode(), 0);
    EXPECT_TRUE(host.daemon.linesWith("Plugin failed to extract!").isEmpty()) << host.output();
    struct stat status {};
    ASSERT_EQ(::lstat(plugInsFolder().toUtf8().constData(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_EQ(bundleVersion(), "1.0.0.10");
    EXPECT_TRUE(validlySigned());
    EXPECT_FALSE(QFileInfo::exists(bundlePath() + "_folder"));

    // The next start: the plugin loads with its command and runs the console's job.
    ASSERT_TRUE(host.console({QVariantMap{{"command", kCommand}, {"data", "success"}, {"id", "job-installed-1"}}}));
    ASSERT_TRUE(host.daemon.start());
    QStringList events;
    ASSERT_TRUE(waitUntil(
        [&] {
            events = eventsOfJob(host.daemon, "job-installed-1");
            return events.size() >= 2;
        },
        60000))
        << host.output();
    EXPECT_EQ(events, QStringList({"event.command.received", "event.command.success"}));
    EXPECT_FALSE(host.daemon.linesWith("PluginManager:   command: " + kCommand).isEmpty());
    EXPECT_TRUE(host.events().contains("exec " + kCommand + " success")) << host.events().join('\n').toStdString();
    host.daemon.stop();
}

// The old release's uninstall hook holds the replacement after the new bundle was checked; the
// daemon is killed there. The old bundle is whole and valid; the next start replaces it, and the
// start after that loads the new one.
TEST(DaemonPluginInstall, AKillDuringAPluginsReplacementLeavesAWholePlugin) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    PluginHost host;
    ASSERT_TRUE(host.offer("update-1.0.10"));
    ASSERT_TRUE(host.console());
    host.daemon.setUpdateService(host.service.url(""));
    host.daemon.writeSettings([](AgentSettings& settings) {
        settings.setAuthToken(QString("auth-e2e-replace"));
        settings.setRefreshToken(QString("refresh-e2e-replace"));
        settings.setPolicyETAG(QString("etag-test"));
        settings.setLogLevel(LogLevelInfo);
    });
    PolicyFile policy;
    const QVariantMap document = TestSupport::pluginPolicyDocument({{kName, TestSupport::fixtureCommands({kCommand})}});
    ASSERT_TRUE(policy.parsePolicyJSONDictionary(document));
    policy.setPolicyJSONDictionary(document);
    policy.save();
    ASSERT_TRUE(QDir().mkpath(plugInsFolder()));
    ASSERT_EQ(Utility::copyDirectory(TestSupport::fixturePluginBundle("update-1.0.9/" + kName), bundlePath()), std::nullopt);
    const QString hold = host.fixtureLog + ".hold-uninstall";
    ASSERT_TRUE(TestSupport::writeFile(hold, ""));

    ASSERT_TRUE(host.daemon.start());
    ASSERT_TRUE(waitUntil([&] { return host.events().contains("uninstall"); }, 60000)) << host.output();
    host.daemon.kill();
    QFile::remove(hold);
    EXPECT_EQ(bundleVersion(), "1.0.0.9");
    EXPECT_TRUE(validlySigned());

    // The next start installs the new release over it and ends.
    ASSERT_TRUE(host.daemon.start());
    ASSERT_TRUE(host.daemon.waitForLine("PluginManager: Plugin was installed to: " + bundlePath(), 60000)) << host.output();
    ASSERT_TRUE(host.daemon.waitForExit(60000)) << host.output();
    EXPECT_EQ(bundleVersion(), "1.0.0.10");
    EXPECT_TRUE(validlySigned());
    EXPECT_FALSE(QFileInfo::exists(bundlePath() + "_folder"));

    // Loaded with its command this time (the install loaded it without).
    const QString loaded = "PluginManager: Plugin loaded successfully: " + kName;
    const qsizetype loadedBefore = host.daemon.linesWith(loaded).size();
    ASSERT_TRUE(host.daemon.start());
    ASSERT_TRUE(waitUntil([&] { return host.daemon.linesWith(loaded).size() > loadedBefore; }, 60000)) << host.output();
    ASSERT_TRUE(host.daemon.waitForLine("PluginManager:   command: " + kCommand)) << host.output();
    host.daemon.stop();
}

}  // namespace
