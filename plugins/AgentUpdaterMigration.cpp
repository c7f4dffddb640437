// The one-time move from the older install layout to the current one (AgentUpdater.h).
#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "foundation/AgentClock.h"
#include "foundation/FolderPaths.h"
#include "foundation/Logger.h"
#include "foundation/PathCodec.h"
#include "foundation/ProcessExit.h"
#include "foundation/SystemLogger.h"
#include "foundation/UserFolderWalk.h"
#include "foundation/Utility.h"
#include "platform/Bundle.h"
#include "platform/LaunchJobControl.h"
#include "plugins/AgentUpdater.h"
#include "plugins/KelvoraLaunchJobs.h"

namespace {

// The absolute paths among these constants are passed through FolderPaths::systemPath before use,
// while the two daemon names are joined to a folder or renamed within one.
const QString kOlderFolder = QStringLiteral("/Library/Application Support/Quelvane/OrvestaAgent");
const QString kOlderDaemonName = QStringLiteral("OrvestaAgentDaemon");
const QString kCurrentDaemonName = QStringLiteral("KelvoraDaemon");
const QString kOlderPropertyList = QStringLiteral("/Library/LaunchDaemons/com.quelvane.OrvestaAgent.plist");
const QString kCurrentPropertyList = QStringLiteral("/Library/LaunchDaemons/com.quelvane.Kelvora.plist");
const QString kUpgradeLog = QStringLiteral("/var/log/QuelvaneAgentUpgrade.log");

// The wait after the current install folder was deleted.
constexpr double kAfterDeleteSeconds = 3.0;

QString yesNo(bool value) { return value ? QStringLiteral("Yes") : QStringLiteral("No"); }

// Reads errno as it stands, so it has to be called straight after the failed step, before a log
// write or another system call can change it.
QString lastError() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Renames the item inside the folder, never over an item already at the new name.
bool renameWithin(const QString& folder, const QString& from, const QString& to) {
    // Both names share this prefix, so the rename stays within one folder: "/x" with
    // "OrvestaAgentDaemon" gives "/x/OrvestaAgentDaemon".
    const QByteArray base = PathCodec::encode(folder + QLatin1Char('/'));
    // With RENAME_NOREPLACE the kernel makes the existence check and the rename one step, and an
    // item already at the new name fails the call with EEXIST. errno is left for lastError.
    return ::renameat2(AT_FDCWD, (base + PathCodec::encode(from)).constData(), AT_FDCWD,
                       (base + PathCodec::encode(to)).constData(), RENAME_NOREPLACE) == 0;
}

}  // namespace

QString AgentUpdater::processFirstArgument() {
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly)) return QString();
    // The kernel ends each argument in this file with a NUL byte, so the text before the first one
    // is the argument wanted: "/a/KelvoraDaemon", NUL, "-x", NUL gives "/a/KelvoraDaemon". A file
    // that cannot be opened gives an empty string, which matches no daemon path.
    const QByteArray arguments = file.read(65536);
    return PathCodec::decode(arguments.left(arguments.indexOf('\0')));
}

namespace {

// Built at first use with all its members empty, which selects the real argument, exit and clock.
AgentUpdater::MigrationSeams& migrationSeams() {
    static AgentUpdater::MigrationSeams seams;
    return seams;
}

}  // namespace

// Replaces the seams as a whole: a member left unset in the new value goes back to the real
// behaviour, so passing an empty struct undoes an earlier call.
void AgentUpdater::setMigrationSeamsForTesting(MigrationSeams seams) { migrationSeams() = std::move(seams); }

void AgentUpdater::checkRenameAgentFilePathsAndUpdate() {
    const MigrationSeams& seams = migrationSeams();
    // These two lines go to the system log whatever the program's log level is.
    SystemLogger& systemLog = SystemLogger::instance();
    systemLog.logOutput(LogLevelInfo, QStringLiteral("AgentUpdater: Checking for old file paths to upgrade..."));

    const QString olderFolder = FolderPaths::systemPath(kOlderFolder);
    const QString olderDaemon = olderFolder + QLatin1Char('/') + kOlderDaemonName;
    const QString olderPropertyList = FolderPaths::systemPath(kOlderPropertyList);
    const QString currentFolder = FolderPaths::getSystemFolderPath(SystemFolderTypeAgent);
    const QString firstArgument = seams.firstArgument.value_or(processFirstArgument());
    // The first argument must equal the older daemon's full path. A process started by a relative
    // path does not match, and then the older property list alone decides.
    if (firstArgument != olderDaemon && !Utility::fileExists(olderPropertyList)) {
        systemLog.logOutput(
            LogLevelInfo, QStringLiteral("AgentUpdater: Did not detect old daemon or plist files - no folder path update required."));
        return;
    }
    // An older job's property list left behind without the older install is no install to move:
    // the steps below would delete the working install and then find nothing to copy.
    if (!Utility::folderExists(olderFolder)) {
        systemLog.logOutput(LogLevelInfo, QStringLiteral(
            "AgentUpdater: Found the old daemon plist but not the old install folder - no folder path update required."));
        return;
    }

    // From here on progress goes to the upgrade log. Nothing below switches the system log on
    // again, which matters to a test whose exit seam lets this function return.
    systemLog.setEnable(false);
    Logger upgradeLog;
    upgradeLog.setLogFilePath(FolderPaths::systemPath(kUpgradeLog));
    const auto write = [&upgradeLog](const QString& format, const auto&... args) {
        upgradeLog.writeLogFormat(format, args...);
    };

    write(QStringLiteral("AgentUpdater: Running agent from: %1"), PathCodec::display(firstArgument));
    write(QStringLiteral("AgentUpdater: Agent version: %1"), Bundle::mainBundle().shortVersionString());
    write(QStringLiteral("AgentUpdater: Detected old file path name...copying Quelvane kelvora..."));
    write(QStringLiteral("AgentUpdater: Checking folders and files..."));
    const QString currentDaemon = currentFolder + QLatin1Char('/') + kCurrentDaemonName;
    for (const QString& path : {olderDaemon, currentDaemon})
        write(QStringLiteral("AgentUpdater: Folder %1 exists? %2"), PathCodec::display(path), yesNo(Utility::folderExists(path)));
    for (const QString& path : {olderPropertyList, FolderPaths::systemPath(kCurrentPropertyList)})
        write(QStringLiteral("AgentUpdater: File %1 exists? %2"), PathCodec::display(path), yesNo(Utility::fileExists(path)));

    // The current folder is cleared so that the copy does not mix with what an earlier install or
    // an interrupted move left there. A failed deletion is logged and the copy is still attempted.
    if (Utility::folderExists(currentFolder)) {
        write(QStringLiteral("AgentUpdater: Deleting folder: %1"), PathCodec::display(currentFolder));
        if (!UserFolderWalk::removeTree(currentFolder)) {
            // Taken before the writes below, which may change errno.
            const QString error = lastError();
            write(QStringLiteral("AgentUpdater: Could not delete folder: %1"), PathCodec::display(currentFolder));
            write(QStringLiteral("AgentUpdater: error: %1"), error);
        }
        UserFolderWalk::removeTree(FolderPaths::getSystemFolderPath(SystemFolderTypeAgentLogs));
        (seams.clock ? seams.clock : AgentClock::systemClock())->sleepFor(kAfterDeleteSeconds);
    }

    write(QStringLiteral("AgentUpdater: Copying the old folder to the new folder:"));
    write(QStringLiteral("AgentUpdater: Old folder: %1"), PathCodec::display(olderFolder));
    write(QStringLiteral("AgentUpdater: New folder: %1"), PathCodec::display(currentFolder));
    // `failure` carries the outcome through the next steps: empty means all went well so far, and
    // each step runs only while it is empty. The first error is therefore the one reported at the
    // end.
    std::optional<QString> failure = Utility::copyDirectory(olderFolder, currentFolder);
    if (!failure) {
        write(QStringLiteral("AgentUpdater: Folder copy success...continuing with the folder name upgrade process..."));
        write(QStringLiteral("AgentUpdater: Renaming daemon from %1 to %2"), kOlderDaemonName, kCurrentDaemonName);
        if (renameWithin(currentFolder, kOlderDaemonName, kCurrentDaemonName)) {
            write(QStringLiteral("AgentUpdater: Daemon renamed successfully!"));
        } else {
            failure = lastError();
            write(QStringLiteral("AgentUpdater: ERROR: Daemon rename failed!"));
        }
    }
    // The plugins removed are those in the current folder, just copied there; the older folder
    // still has its own at this point.
    if (!failure) {
        write(QStringLiteral("AgentUpdater: Deleting all existing plugins..."));
        // A copy without a PlugIns folder has no plugins to remove, which counts as done.
        if (UserFolderWalk::removeTree(FolderPaths::getSystemFolderPath(SystemFolderTypeAgentPlugIns))) {
            write(QStringLiteral("AgentUpdater: All existing plugins have been removed."));
        } else {
            failure = lastError();
            write(QStringLiteral("AgentUpdater: ERROR: Failed to remove existing plugins!"));
        }
    }

    // On a failure neither the jobs nor the older install are touched. A later start that meets
    // the same conditions begins again, first deleting the incomplete copy.
    if (failure) {
        write(QStringLiteral("AgentUpdater: Error copying the OrvestaAgent folder: %1"), *failure);
    } else {
        // The older install is given up only from here, once the copy, the rename and the plugin
        // removal have all succeeded. Failures of the job steps are logged and do not stop the
        // sequence.
        const std::shared_ptr<LaunchJobControl> control = LaunchJobControl::current();
        QString error;
        write(QStringLiteral("AgentUpdater: Removing: %1"), PathCodec::display(olderPropertyList));
        QFile::remove(olderPropertyList);

        write(QStringLiteral("AgentUpdater: Adding new Kelvora launch daemon: com.quelvane.Kelvora.plist"));
        if (control->addJob(KelvoraLaunchJobs::daemonJob(), LaunchDomain::Daemon, true, &error))
            write(QStringLiteral("AgentUpdater: /Library/LaunchDaemons/com.quelvane.Kelvora was added."));
        else
            write(QStringLiteral("AgentUpdater: ERROR: Failed to add /Library/LaunchDaemons/com.quelvane.Kelvora"));

        write(QStringLiteral("AgentUpdater: Adding new UserAgent launch agent: com.quelvane.UserAgent.plist"));
        const QVariantMap userAgentJob = KelvoraLaunchJobs::migrationUserAgentJob();
        // The job is loaded only when it was added, and the line logged tells the result of the
        // adding.
        if (control->add(userAgentJob, LaunchDomain::Agent, &error)) {
            control->load(userAgentJob, LaunchDomain::Agent, &error);
            write(QStringLiteral("AgentUpdater: /Library/LaunchAgents/com.quelvane.UserAgent was added."));
        } else {
            write(QStringLiteral("AgentUpdater: ERROR: Failed to add /Library/LaunchAgents/com.quelvane.UserAgent"));
        }

        // With this folder gone, the folder test near the top returns early on later starts, so
        // the move does not run twice even if the older property list were still there.
        UserFolderWalk::removeTree(olderFolder);
        // This process may itself have been started by the older job, so the job's removal comes
        // after all the other changes.
        if (control->remove(KelvoraLaunchJobs::kOlderDaemonLabel, LaunchDomain::Daemon, &error))
            write(QStringLiteral("AgentUpdater: The agent endpoint was removed."));
        else
            write(QStringLiteral("AgentUpdater: Unable to remove the agent endpoint daemon."));
    }

    write(QStringLiteral("AgentUpdater: Exiting..."));
    // The status is 0 on the failure path as well; the upgrade log tells the two apart. With an
    // exit seam that returns, control goes back to the caller.
    if (seams.exit)
        seams.exit(0);
    else
        ProcessExit::exitProcess(0);
}
