// The move from the older install layout, under a temporary root, with the process's end replaced
// by a recorder: the two system-log lines of a start that has nothing to move, a whole move, and
// the failures that stop it before any job is touched.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <functional>

#include "foundation/FolderPaths.h"
#include "foundation/SystemLogger.h"
#include "platform/LaunchJobFiles.h"
#include "platform/LinuxLaunchJobControl.h"
#include "plugins/AgentUpdater.h"
#include "plugins/KelvoraLaunchJobs.h"
#include "support/FakeConsoleUser.h"
#include "support/ImmutableFlag.h"
#include "support/LineOrder.h"
#include "support/LogCapture.h"
#include "support/RecordingLaunchJobControl.h"
#include "support/TestSupport.h"
#include "support/WaitRecordingClock.h"

namespace {

using namespace TestSupport;

// These are paths as on a real system; the tests pass them through ScopedRoot::under, so the files
// lie in a temporary folder.
const QString kOlder = "/Library/Application Support/Quelvane/OrvestaAgent";
const QString kCurrent = "/Library/Application Support/Quelvane/Quelvane Kelvora";
const QString kOlderPlist = "/Library/LaunchDaemons/com.quelvane.OrvestaAgent.plist";
const QString kCurrentPlist = "/Library/LaunchDaemons/com.quelvane.Kelvora.plist";
const QString kUserAgentPlist = "/Library/LaunchAgents/com.quelvane.UserAgent.plist";
const QString kOlderUnit = "/etc/systemd/system/com.quelvane.OrvestaAgent.service";
const QString kUpgradeLog = "/var/log/QuelvaneAgentUpgrade.log";
// The lines that begin with a level such as INFO are expected in the program's log; kExiting has
// none because it is looked for in the upgrade log.
const QString kChecking = "INFO    AgentUpdater: Checking for old file paths to upgrade...";
const QString kNothing =
    "INFO    AgentUpdater: Did not detect old daemon or plist files - no folder path update required.";
const QString kExiting = "AgentUpdater: Exiting...";

// The migration with its ends recorded; the program's log is switched on again afterwards.
struct Migration {
    // The seams and the log's switch are shared by the whole process. Without this reset, a later
    // test would run with a recorder that points to a destroyed Migration, or with its log
    // switched off.
    ~Migration() {
        AgentUpdater::setMigrationSeamsForTesting({});
        SystemLogger::instance().setEnable(true);
    }

    void run(const QString& firstArgument) {
        // The first argument stands in for the path the program was started with, which is one of
        // the things that decide whether there is anything to move. The recorder returns instead
        // of ending the process, so the test can go on to inspect the result.
        AgentUpdater::setMigrationSeamsForTesting({firstArgument, [this](int status) { exits.append(status); }, clock});
        AgentUpdater::checkRenameAgentFilePathsAndUpdate();
    }
    // The upgrade log's texts, without their time stamps.
    QStringList upgradeLog(const ScopedRoot& root) const {
        QStringList texts;
        // Each line is cut after its first " : ", so a time stamp followed by " : AgentUpdater:
        // Exiting..." becomes "AgentUpdater: Exiting...". A line without that separator would lose
        // its first two characters, as indexOf gives -1 and -1 + 3 is 2.
        for (const QString& line : QString::fromUtf8(readFile(root.under(kUpgradeLog))).split('\n', Qt::SkipEmptyParts))
            texts.append(line.mid(line.indexOf(" : ") + 3));
        return texts;
    }

    std::shared_ptr<WaitRecordingClock> clock = std::make_shared<WaitRecordingClock>();
    // The exit statuses in the order they were asked for; an empty list means that the migration
    // returned without ending the process.
    QList<int> exits;
};

// The older install: its daemon, settings, a plugin and a user agent; the older job's property
// list when asked.
void makeOlderInstall(const ScopedRoot& root, bool withPlugIns = true) {
    // The ASSERT macros below return from this helper only, not from the test that called it.
    const QString folder = root.under(kOlder);
    ASSERT_TRUE(writeFile(folder + "/OrvestaAgentDaemon", "older daemon"));
    ASSERT_TRUE(writeFile(folder + "/Data/settings.dat", "settings"));
    ASSERT_TRUE(writeFile(folder + "/UserAgent.app/Contents/Info.plist", "plist"));
    if (withPlugIns) {
        ASSERT_TRUE(writeFile(folder + "/PlugIns/Older.plugin/Contents/Info.plist", "plugin"));
    }
}

// Every path under the root, with the bytes of each file.
QStringList treeOf(const ScopedRoot& root) {
    QStringList entries;
    // Hidden and system entries are included, so that a stray dot file also counts as a change.
    QDirIterator it(root.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // A file "/a/b" that holds "x" becomes "/a/b=x" and a folder "/a" stays "/a", so changed
        // contents show up as well as added or removed paths.
        entries.append(path.mid(root.path().size()) + (QFileInfo(path).isFile() ? "=" + readFile(path) : QByteArray()));
    }
    // The iterator promises no order, and two snapshots can be compared only when both are sorted.
    entries.sort();
    return entries;
}

}  // namespace

TEST(AgentUpdaterMigration, NothingToMoveWritesTwoSystemLogLinesAndChangesNothing) {
    struct Case {
        const char* name;
        bool olderPlist;  // a stale older job's property list, without the older install
        QString second;
    };
    // Neither case has the older install folder. A property list on its own is not enough to start
    // a move; it only changes the second log line.
    for (const Case& c : {Case{"neither the older daemon nor its plist", false, kNothing},
                          Case{"a stale older plist beside a current install", true,
                               "INFO    AgentUpdater: Found the old daemon plist but not the old install folder - no folder "
                               "path update required."}}) {
        SCOPED_TRACE(c.name);
        const ScopedRoot root;
        const auto control = std::make_shared<RecordingLaunchJobControl>();
        const ScopedLaunchJobControl scoped(control);
        ASSERT_TRUE(writeFile(root.under(kCurrent + "/KelvoraDaemon"), "current daemon"));
        ASSERT_TRUE(writeFile(root.under(kCurrentPlist), "current job"));
        if (c.olderPlist) {
            ASSERT_TRUE(writeFile(root.under(kOlderPlist), "older job"));
        }
        SystemLogger::instance();  // its own files, made at its first use, are no change of the move's
        const QStringList before = treeOf(root);

        const LogCapture log;
        Migration migration;
        // Started from the current daemon's path, so the first argument gives no sign of the older
        // install either.
        migration.run(root.under(kCurrent + "/KelvoraDaemon"));

        EXPECT_EQ(log.lines(), QStringList({kChecking, c.second}));
        EXPECT_TRUE(migration.exits.isEmpty());
        EXPECT_TRUE(SystemLogger::instance().enable());
        // No launch job may be looked up or changed through the control when there is nothing to
        // move.
        EXPECT_TRUE(control->lines().isEmpty());
        // Equal snapshots also show that no upgrade log was created, as it would lie under the
        // same root.
        EXPECT_EQ(treeOf(root), before);
    }
}

TEST(AgentUpdaterMigration, AWholeMoveLeavesTheCurrentLayoutWithItsJobsAndEnds) {
    struct Case {
        const char* name;
        bool startedAsOlderDaemon;  // otherwise the older job's property list is there
        bool currentInstall;        // a current install folder is there beforehand
        bool olderPlugIns;
    };
    // The older install is recognised in either of two ways: by the path the program was started
    // with, as in the first and third case, or by the older property list, as in the second, where
    // the program runs from an unrelated path.
    for (const Case& c : {Case{"started as the older daemon, no older plist", true, false, true},
                          Case{"older plist, a current install replaced", false, true, true},
                          Case{"an older install without plugins", true, false, false}}) {
        SCOPED_TRACE(c.name);
        const ScopedRoot root;
        const ScopedConsoleUser console;
        const auto runner = std::make_shared<RecordingSystemctlRunner>(true);
        // The real job control runs over a recorded systemctl: unit files are written and removed
        // under the root, while the commands are only noted down.
        const ScopedLaunchJobControl scoped(std::make_shared<LinuxLaunchJobControl>(runner));
        // The program's log, made at its first use, keeps its files in the current install folder;
        // a case without a current install starts without them.
        SystemLogger::instance();
        removeTree(root.under(kCurrent));
        makeOlderInstall(root, c.olderPlugIns);
        // Gives the older job a unit file, so that its removal can be checked below.
        ASSERT_TRUE(writeFile(root.under(kOlderUnit), "[Service]\n"));
        if (!c.startedAsOlderDaemon) {
            ASSERT_TRUE(writeFile(root.under(kOlderPlist), "older job"));
        }
        // These files differ from the older install's, so leftovers of a merge would be noticed:
        // the daemon must end up as "older daemon" and old.log must be gone.
        if (c.currentInstall) {
            ASSERT_TRUE(writeFile(root.under(kCurrent + "/KelvoraDaemon"), "stale current daemon"));
            ASSERT_TRUE(writeFile(root.under(kCurrent + "/Logs/old.log"), "old log"));
        }

        const LogCapture log;
        Migration migration;
        const QString olderDaemon = root.under(kOlder + "/OrvestaAgentDaemon");
        migration.run(c.startedAsOlderDaemon ? olderDaemon : root.under("/usr/sbin/somewhere-else"));

        // The program's log was switched off after the first line; the rest went to the upgrade log.
        EXPECT_EQ(log.lines(), QStringList{kChecking});
        EXPECT_FALSE(SystemLogger::instance().enable());
        EXPECT_EQ(migration.exits, QList<int>{0});
        // A wait of 3 is asked for only where a current folder had to be deleted first. The
        // recording clock notes it down.
        EXPECT_EQ(migration.clock->waits(), c.currentInstall ? QList<double>{3} : QList<double>{});

        const QString current = root.under(kCurrent);
        // The older daemon's bytes under the current name show that the file was copied and
        // renamed, and that the stale daemon did not survive.
        EXPECT_EQ(readFile(current + "/KelvoraDaemon"), "older daemon");
        EXPECT_EQ(readFile(current + "/Data/settings.dat"), "settings");
        EXPECT_TRUE(QFileInfo(current + "/UserAgent.app/Contents/Info.plist").isFile());
        // Covers each leftover a partial move could leave: the daemon under its older name in the
        // new folder, its plugins, a file of the replaced install, and the older folder, property
        // list and unit.
        for (const QString& gone : {current + "/OrvestaAgentDaemon", current + "/PlugIns", current + "/Logs/old.log",
                                    root.under(kOlder), root.under(kOlderPlist), root.under(kOlderUnit)})
            EXPECT_FALSE(QFileInfo::exists(gone)) << gone.toStdString();
        // The fallback "none" makes a unit text that could not be generated fail the comparison,
        // where an empty text could match an empty or missing file.
        EXPECT_EQ(readFile(LinuxLaunchJobControl::unitPath(KelvoraLaunchJobs::kDaemonLabel, LaunchDomain::Daemon)),
                  LaunchJobFiles::systemUnit(KelvoraLaunchJobs::daemonJob(), nullptr).value_or("none"));
        EXPECT_TRUE(QFileInfo(root.under(kCurrentPlist)).isFile());
        EXPECT_TRUE(QFileInfo(root.under(kUserAgentPlist)).isFile());
        // The current job must be enabled before the older one is disabled: "disable --now" also
        // stops the older unit, and the process doing the move may itself be running as that unit.
        EXPECT_TRUE(inOrder(runner->lines(), {"systemctl enable --now --no-block com.quelvane.Kelvora.service",
                                              "systemctl disable --now --no-block com.quelvane.OrvestaAgent.service"}));

        const QString olderPlist = root.under(kOlderPlist);
        // The two "Folder" lines say No although the older daemon is there, because those paths
        // name files and are tested as folders. The plugin lines and "Removing:" are expected in
        // each case, even where there were no plugins or no older property list.
        QStringList expected{"AgentUpdater: Running agent from: " +
                                 (c.startedAsOlderDaemon ? olderDaemon : root.under("/usr/sbin/somewhere-else")),
                             "AgentUpdater: Agent version: ",
                             "AgentUpdater: Detected old file path name...copying Quelvane kelvora...",
                             "AgentUpdater: Checking folders and files...",
                             "AgentUpdater: Folder " + olderDaemon + " exists? No",
                             "AgentUpdater: Folder " + current + "/KelvoraDaemon exists? No",
                             "AgentUpdater: File " + olderPlist + " exists? " + (c.startedAsOlderDaemon ? "No" : "Yes"),
                             "AgentUpdater: File " + root.under(kCurrentPlist) + " exists? No"};
        // The only line that depends on a current install; it comes before the copy, as the target
        // folder has to be gone by then.
        if (c.currentInstall) expected << "AgentUpdater: Deleting folder: " + current;
        expected << "AgentUpdater: Copying the old folder to the new folder:"
                 << "AgentUpdater: Old folder: " + root.under(kOlder) << "AgentUpdater: New folder: " + current
                 << "AgentUpdater: Folder copy success...continuing with the folder name upgrade process..."
                 << "AgentUpdater: Renaming daemon from OrvestaAgentDaemon to KelvoraDaemon"
                 << "AgentUpdater: Daemon renamed successfully!" << "AgentUpdater: Deleting all existing plugins..."
                 << "AgentUpdater: All existing plugins have been removed." << "AgentUpdater: Removing: " + olderPlist
                 << "AgentUpdater: Adding new Kelvora launch daemon: com.quelvane.Kelvora.plist"
                 << "AgentUpdater: /Library/LaunchDaemons/com.quelvane.Kelvora was added."
                 << "AgentUpdater: Adding new UserAgent launch agent: com.quelvane.UserAgent.plist"
                 << "AgentUpdater: /Library/LaunchAgents/com.quelvane.UserAgent was added."
                 << "AgentUpdater: The agent endpoint was removed." << kExiting;
        const QStringList upgradeLog = migration.upgradeLog(root);
        EXPECT_TRUE(inOrder(upgradeLog, expected));
        // The ordered match alone could pass with additional lines in between; equal sizes rule
        // them out.
        EXPECT_EQ(upgradeLog.size(), expected.size()) << upgradeLog.join('\n').toStdString();
    }
}

namespace {

// The move of an older install (started as its daemon, with its plist) after `prepare`: it ends
// with the lines given, the copy's error line and "Exiting...", status 0, and no job touched.
void expectFailedMove(const std::function<void(const ScopedRoot&, ImmutableGuard&)>& prepare, const QStringList& lines) {
    const ScopedRoot root;
    ImmutableGuard guard;  // cleared before the root is removed
    const auto control = std::make_shared<RecordingLaunchJobControl>();
    const ScopedLaunchJobControl scoped(control);
    makeOlderInstall(root);
    ASSERT_TRUE(writeFile(root.under(kOlderPlist), "older job"));
    // Runs after the older install is complete, so it can damage that install or put an obstacle
    // in the way of the move.
    prepare(root, guard);
    // A failed ASSERT or a GTEST_SKIP inside the callback leaves only the callback. Without this
    // check the move would run on a half-prepared root and report misleading failures.
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;

    const LogCapture log;
    Migration migration;
    migration.run(root.under(kOlder + "/OrvestaAgentDaemon"));
    const QStringList upgradeLog = migration.upgradeLog(root);
    // Whatever stopped the copy or the rename, the same closing error line has to follow the lines
    // of the particular case.
    EXPECT_TRUE(inOrder(upgradeLog, lines + QStringList{"AgentUpdater: Error copying the OrvestaAgent folder: "}));
    // Stops here on an empty log, because last() must not be called on an empty list.
    ASSERT_FALSE(upgradeLog.isEmpty());
    EXPECT_EQ(upgradeLog.last(), kExiting);
    // A failed move ends the process too, and with the same status 0 as a successful one, so only
    // the upgrade log tells them apart.
    EXPECT_EQ(migration.exits, QList<int>{0});
    EXPECT_TRUE(control->lines().isEmpty());
    // The older property list and folder are still in place, so the older install remains
    // registered and the failure has not removed its files.
    EXPECT_TRUE(QFileInfo(root.under(kOlderPlist)).isFile());
    EXPECT_TRUE(QFileInfo(root.under(kOlder)).isDir());
}

}  // namespace

TEST(AgentUpdaterMigration, ACurrentInstallThatCannotBeDeletedEndsTheMoveBeforeAnyJobIsTouched) {
    expectFailedMove(
        [](const ScopedRoot& root, ImmutableGuard& guard) {
            // The file lies deep in the current install, so deleting that folder fails on the way
            // down.
            ASSERT_TRUE(writeFile(root.under(kCurrent + "/Data/kept"), "kept"));
            // An immutable file cannot be deleted even by root. Setting the flag needs privileges
            // and a file system that supports it, hence the skip instead of a failure.
            if (!guard.lock(root.under(kCurrent + "/Data/kept"))) GTEST_SKIP() << "the immutable flag cannot be set here";
        },
        {"AgentUpdater: Could not delete folder: ", "AgentUpdater: error: ", "AgentUpdater: Copying the old folder"});
}

// The copy itself succeeds, since it takes whatever the folder holds; the failure comes at the
// rename, which finds no OrvestaAgentDaemon in the copy. The log therefore shows the copy's
// success line first and the general copy error afterwards.
TEST(AgentUpdaterMigration, ACopyWithoutTheOlderDaemonEndsTheMoveBeforeAnyJobIsTouched) {
    expectFailedMove([](const ScopedRoot& root, ImmutableGuard&) { ASSERT_TRUE(QFile::remove(root.under(kOlder + "/OrvestaAgentDaemon"))); },
                     {"AgentUpdater: Folder copy success", "AgentUpdater: ERROR: Daemon rename failed!"});
}
