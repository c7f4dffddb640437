// The daemon installed by scripts/install under a temporary root and turned into the older layout
// (the "OrvestaAgent" folder, its "OrvestaAgentDaemon" and the "com.quelvane.OrvestaAgent" job),
// then run by its older path: it moves itself to the current layout, writes its jobs and ends
// with 0. Started again from the current layout, it only says that there is nothing to move.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "e2e/DaemonHarness.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::DaemonHarness;

const QString kQuelvane = QStringLiteral("/Library/Application Support/Quelvane");
const QString kCurrent = kQuelvane + "/Quelvane Kelvora";
const QString kOlder = kQuelvane + "/OrvestaAgent";
const QString kCurrentPlist = QStringLiteral("/Library/LaunchDaemons/com.quelvane.Kelvora.plist");
const QString kOlderPlist = QStringLiteral("/Library/LaunchDaemons/com.quelvane.OrvestaAgent.plist");
const QString kCurrentUnit = QStringLiteral("/etc/systemd/system/com.quelvane.Kelvora.service");
const QString kOlderUnit = QStringLiteral("/etc/systemd/system/com.quelvane.OrvestaAgent.service");
const QString kUserAgentPlist = QStringLiteral("/Library/LaunchAgents/com.quelvane.UserAgent.plist");
const QString kUpgradeLog = QStringLiteral("/var/log/QuelvaneAgentUpgrade.log");
// Written whatever the log level is, at info level.
const QString kChecking = QStringLiteral("INFO    AgentUpdater: Checking for old file paths to upgrade...");
const QString kNothing =
    QStringLiteral("INFO    AgentUpdater: Did not detect old daemon or plist files - no folder path update required.");

bool renamed(const DaemonHarness& daemon, const QString& from, const QString& to) {
    return QDir().rename(daemon.path(from), daemon.path(to));
}

TEST(DaemonMigration, TheOlderLayoutRunByItsOlderPathMovesToTheCurrentOneAndTheNextStartFindsNothingToMove) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    DaemonHarness daemon;
    ASSERT_TRUE(daemon.console().ok());
    ASSERT_EQ(daemon.install("account-e2e-migration"), 0);
    // The older layout: its folder, daemon, job property list and unit.
    ASSERT_TRUE(renamed(daemon, kCurrent, kOlder));
    ASSERT_TRUE(renamed(daemon, kOlder + "/KelvoraDaemon", kOlder + "/OrvestaAgentDaemon"));
    ASSERT_TRUE(renamed(daemon, kCurrentPlist, kOlderPlist));
    ASSERT_TRUE(renamed(daemon, kCurrentUnit, kOlderUnit));
    ASSERT_TRUE(TestSupport::writeFile(daemon.path(kOlder + "/PlugIns/Older.plugin/Contents/Info.plist"), "plugin"));
    const QByteArray executable = TestSupport::readFile(daemon.path(kOlder + "/OrvestaAgentDaemon"));
    ASSERT_FALSE(executable.isEmpty());

    daemon.setProgram(daemon.path(kOlder + "/OrvestaAgentDaemon"));
    const DaemonHarness::Run moved = daemon.runOnce({}, 60000);
    ASSERT_TRUE(moved.finished);
    EXPECT_EQ(moved.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(moved.exitCode, 0);
    // After its first line the program's log is off: the move writes to its own log.
    EXPECT_EQ(TestSupport::DaemonHarness::logMessages(moved.standardError), QStringList{kChecking})
        << moved.standardError.toStdString();
    const QByteArray upgradeLog = TestSupport::readFile(daemon.path(kUpgradeLog));
    EXPECT_TRUE(upgradeLog.contains("AgentUpdater: Daemon renamed successfully!")) << upgradeLog.toStdString();
    EXPECT_TRUE(upgradeLog.contains("AgentUpdater: The agent endpoint was removed.")) << upgradeLog.toStdString();
    EXPECT_TRUE(upgradeLog.endsWith("AgentUpdater: Exiting...\n")) << upgradeLog.toStdString();

    // The current layout, its daemon the older one's executable, with both jobs.
    EXPECT_EQ(TestSupport::readFile(daemon.path(kCurrent + "/KelvoraDaemon")), executable);
    EXPECT_TRUE(QFileInfo(daemon.path(kCurrent + "/Data")).isDir());
    for (const QString& path : {kCurrentPlist, kCurrentUnit, kUserAgentPlist})
        EXPECT_TRUE(QFileInfo(daemon.path(path)).isFile()) << path.toStdString();
    for (const QString& path : {kOlder, kOlderPlist, kOlderUnit, kCurrent + "/OrvestaAgentDaemon", kCurrent + "/PlugIns"})
        EXPECT_FALSE(QFileInfo::exists(daemon.path(path))) << path.toStdString();

    // The next start, from the current layout, runs on; of the move it only writes its two lines.
    daemon.setProgram(daemon.path(kCurrent + "/KelvoraDaemon"));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine(" starting...", 30000))
        << daemon.lines().join('\n').toStdString();
    // The move's lines (the program's own update check logs "INFO    AgentUpdater: ..." lines too).
    QStringList systemLogLines;
    for (const QString& line : daemon.lines())
        if (line.contains("old file paths") || line.contains("old daemon or plist")) systemLogLines.append(line);
    EXPECT_EQ(systemLogLines, QStringList({kChecking, kNothing}));
    EXPECT_EQ(daemon.lines().mid(0, 2), QStringList({kChecking, kNothing}));
    daemon.stop();
    EXPECT_EQ(TestSupport::readFile(daemon.path(kUpgradeLog)), upgradeLog);
}

}  // namespace
