// The daemon installed by scripts/install under a temporary root, then uninstalled: from the
// command line ("-uninstall", in the process itself) and at the console's request (a sync marked
// for deletion, through a detached "-uninstall" run of the installed executable). Nothing of the
// installation stays, and nothing a link inside it points to is touched.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "foundation/SystemLogger.h"
#include "support/LineOrder.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::inOrder;
using TestSupport::TestConsole;

const QString kInstallFolder = QStringLiteral("/Library/Application Support/Quelvane/Quelvane Kelvora");
const QString kDaemonPlist = QStringLiteral("/Library/LaunchDaemons/com.quelvane.Kelvora.plist");
const QString kDaemonUnit = QStringLiteral("/etc/systemd/system/com.quelvane.Kelvora.service");

// The installed daemon, registered, with its log, and a link inside the install folder to a file
// outside the root.
struct Installed {
    explicit Installed(const QVariantMap& script) : daemon(script) {}

    ::testing::AssertionResult prepare() {
        if (!daemon.console().ok()) return ::testing::AssertionFailure() << "the test console did not start";
        if (daemon.install("account-e2e-uninstall") != 0) return ::testing::AssertionFailure() << "scripts/install failed";
        daemon.writeSettings([](AgentSettings& settings) {
            settings.setAuthToken(QString("auth-e2e-uninstall"));
            settings.setLogLevel(LogLevelInfo);
        });
        if (!outside.isValid() || !TestSupport::writeFile(outside.filePath("sentinel"), "kept"))
            return ::testing::AssertionFailure() << "no sentinel";
        const QString folder = daemon.path(kInstallFolder);
        if (!QFile::link(outside.filePath("sentinel"), folder + "/Data/linked-sentinel") ||
            !QFile::link(outside.path(), folder + "/linked-folder"))
            return ::testing::AssertionFailure() << "no links";
        daemon.setProgram(folder + "/KelvoraDaemon");
        return ::testing::AssertionSuccess();
    }

    // Nothing of the installation is left, and the linked files outside are as they were.
    void expectGone() {
        for (const QString& path : {kInstallFolder, kDaemonPlist, kDaemonUnit})
            EXPECT_FALSE(QFileInfo::exists(daemon.path(path)) || QFileInfo(daemon.path(path)).isSymLink()) << path.toStdString();
        EXPECT_EQ(TestSupport::readFile(outside.filePath("sentinel")), "kept");
        EXPECT_TRUE(QFileInfo(outside.path()).isDir());
    }

    DaemonHarness daemon;
    QTemporaryDir outside;
};

TEST(DaemonUninstall, TheCommandLineUninstallUnregistersAndRemovesEverything) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    Installed installed({{"DELETE /api/v1/machine", QVariantList{TestConsole::answer(200)}}});
    ASSERT_TRUE(installed.prepare());
    DaemonHarness& daemon = installed.daemon;
    ASSERT_TRUE(QFileInfo::exists(daemon.path(kDaemonPlist)));

    const DaemonHarness::Run run = daemon.runOnce({"-uninstall"}, 60000);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(daemon.console().countOf("DELETE", "/api/v1/machine"), 1);
    const QStringList printed = QString::fromUtf8(run.standardOutput).split('\n');
    EXPECT_TRUE(inOrder(printed, {"Uninstalling Orvesta Kelvora...", "Removing endpoint files and folders...",
                                  "Unloading and removing endpoint user agent...", "Kelvora uninstall complete."}))
        << run.standardOutput.toStdString();
    installed.expectGone();
}

TEST(DaemonUninstall, ASyncMarkedForDeletionEndsTheDaemonAndItsDetachedRunRemovesTheInstall) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    const QVariantMap sync{{"marked_for_deletion", true}};
    // The first start registers with the installer's token.
    const QVariantMap tokens{{"auth_token", QVariantMap{{"token", "auth-e2e-issued"}, {"expiration", "2099-01-01T00:00:00Z"}}},
                             {"refresh_token", QVariantMap{{"token", "refresh-e2e-issued"}, {"expiration", "2099-01-01T00:00:00Z"}}}};
    const QVariantMap registration{{"tokens", tokens}, {"this_machine", QVariantMap{{"id", "machine-e2e"}}}};
    Installed installed(
        {{"POST /api/v1/machine",
          QVariantList{TestConsole::answer(201, QString::fromUtf8(QJsonDocument::fromVariant(registration).toJson(QJsonDocument::Compact)))}},
         {"GET /api/v1/machine/sync",
          QVariantList{TestConsole::answer(200, QString::fromUtf8(QJsonDocument::fromVariant(sync).toJson(QJsonDocument::Compact)))}},
         {"DELETE /api/v1/machine", QVariantList{TestConsole::answer(200), TestConsole::answer(200)}}});
    ASSERT_TRUE(installed.prepare());
    DaemonHarness& daemon = installed.daemon;

    // The detached run keeps the daemon's standard error, which this harness stops reading once
    // the daemon has ended; a write there would end it. As the service manager's log does, a
    // reader stays: what the harness no longer takes goes to /dev/null.
    ASSERT_TRUE(daemon.start({}, {"/bin/bash", "-c", "exec \"$@\" 2> >(trap '' PIPE; cat >&2; exec cat >/dev/null)", "bash"}));
    ASSERT_TRUE(daemon.waitForExit(60000)) << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(daemon.exitCode(), 0);
    EXPECT_TRUE(inOrder(daemon.lines(), {"Kelvora: uninstallAgent", "Kelvora: Unregistering agent endpoint from Orvesta.",
                                         "Kelvora: Deleting agent endpoint..."}))
        << daemon.lines().join('\n').toStdString();
    // The detached "-uninstall" run unregisters once more and removes the installation.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !QFileInfo::exists(daemon.path(kInstallFolder)); }, 60000))
        << daemon.filesUnder(kInstallFolder + "/Logs").right(6000).toStdString() << daemon.standardError().right(3000).toStdString();
    EXPECT_EQ(daemon.console().countOf("DELETE", "/api/v1/machine"), 2);
    installed.expectGone();
}

}  // namespace
