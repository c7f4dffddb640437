// The daemon updating itself: a copy of the built daemon runs from the temporary root's install
// folder against the test update service, and the test starts it again as the service manager
// would after it ended.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "agent/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "plugins/DownloadManager.h"
#include "support/TestUpdateService.h"
#include "support/UpdateFixture.h"

namespace {

using namespace TestSupport;

#define SKIP_UNLESS_DAEMON_CAN_RUN()                                         \
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) { \
        GTEST_SKIP() << reason->toStdString();                               \
    }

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
        EXPECT_TRUE(writeFile(tree.build() + "/KelvoraDaemon", newDaemon));
        ::chmod((tree.build() + "/KelvoraDaemon").toUtf8().constData(), 0755);
        EXPECT_TRUE(signWithTestKey(tree.build() + "/KelvoraDaemon"));
        archive = tree.zip();
        EXPECT_FALSE(archive.isEmpty());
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
