/*
 * Builds the launch job descriptions of the daemon and of the user agent as maps, looking up the
 * installed paths through FolderPaths on each call. Nothing is written or loaded here; the caller
 * passes the maps on.
 */
#include "plugins/KelvoraLaunchJobs.h"

#include <QVariantList>

#include "foundation/FolderPaths.h"

namespace {
// The keys are spelled as launchd reads them in a job's property list.
const QString kLabel = QStringLiteral("Label");
const QString kRunAtLoad = QStringLiteral("RunAtLoad");
const QString kKeepAlive = QStringLiteral("KeepAlive");
}  // namespace

QVariantMap KelvoraLaunchJobs::daemonJob() {
    const QString log = FolderPaths::systemPath(QStringLiteral("/var/log/com.quelvane.Kelvora.log"));
    return {
        {kLabel, kDaemonLabel},
        {QStringLiteral("Program"),
         FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + QStringLiteral("/KelvoraDaemon")},
        {kRunAtLoad, true},
        {kKeepAlive, true},
        {QStringLiteral("Nice"), qint64(20)},
        {QStringLiteral("StandardOutPath"), log},
        {QStringLiteral("StandardErrorPath"), log},
    };
}

// Carries the same label as restartUserAgentJob, so the two describe one job in two forms, not two
// jobs.
QVariantMap KelvoraLaunchJobs::migrationUserAgentJob() {
    const QString application = FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + QStringLiteral("/UserAgent.app");
    return {
        {kLabel, kUserAgentLabel},
        {QStringLiteral("ProgramArguments"), QVariantList{QStringLiteral("open"), QStringLiteral("-a"), application}},
        {kRunAtLoad, true},
        {kKeepAlive, true},
    };
}

// The path is used as given, with no root folder put in front.
QVariantMap KelvoraLaunchJobs::restartUserAgentJob(const QString& userAgentFileBinaryPath) {
    return {
        {kLabel, kUserAgentLabel},
        {QStringLiteral("ProgramArguments"), QVariantList{userAgentFileBinaryPath}},
        {kRunAtLoad, true},
        {kKeepAlive, true},
        {QStringLiteral("ThrottleInterval"), qint64(30)},
    };
}
