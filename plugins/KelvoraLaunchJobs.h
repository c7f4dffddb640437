// The launch jobs the daemon writes: its own daemon job and the user agent's launch-agent job, as
// job descriptions for LaunchJobControl. Their paths lie under the root folder. The daemon job
// for the root "/" is what packaging/com.quelvane.Kelvora.plist and .service hold.
#pragma once

#include <QString>
#include <QVariantMap>

namespace KelvoraLaunchJobs {

inline const QString kDaemonLabel = QStringLiteral("com.quelvane.Kelvora");
inline const QString kUserAgentLabel = QStringLiteral("com.quelvane.UserAgent");
// The daemon job of the older install layout.
inline const QString kOlderDaemonLabel = QStringLiteral("com.quelvane.OrvestaAgent");

// The daemon job written by the migration: "Program" the installed daemon, run at load, kept
// alive, "Nice" 20, both output streams appended to "/var/log/com.quelvane.Kelvora.log".
QVariantMap daemonJob();
// The user agent's job written by the migration: "open" "-a" and the installed "UserAgent.app",
// run at load, kept alive.
QVariantMap migrationUserAgentJob();
// The user agent's job written by a restart: its executable alone, run at load, kept alive,
// "ThrottleInterval" 30.
QVariantMap restartUserAgentJob(const QString& userAgentFileBinaryPath);

}  // namespace KelvoraLaunchJobs
