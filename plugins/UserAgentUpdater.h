// The user agent's updater: asks the update service for a newer user agent ("UserAgent.app"),
// downloads its archive, puts the new bundle in place of the installed one and restarts the user
// agent.
//
// A check answered 200 with download YES starts the download at once; the downloaded archive is
// reported to the delegate, which installs it (installUpdate). The install always ends the check
// with the completion carrying its result; the other endings of a check (nothing newer, a failed
// check or download) report the completion NO.
//
// The install checks before it touches anything installed: the archive's MD5 and size against the
// offer, then, unpacked into a folder of its own, the bundle's code signature. Only then is the
// bundle copied beside the installed one and exchanged with it. The old bundle is kept beside it
// and the new version is on trial (UserAgentUpdateTrial): the daemon's starts of it are watched
// (UserAgentStartWatch), and a version that does not complete its start-up is rolled back and
// refused when offered again.
#pragma once

#include <QString>
#include <atomic>
#include <memory>
#include <optional>
#include <sys/types.h>

#include "inventory/RunningApplication.h"
#include "plugins/PackageUpdater.h"

class AgentClock;
class DownloadManager;
class OrvestaPalomirWebService;
class UserAgentStartWatch;

class UserAgentUpdater : public PackageUpdater {
public:
    // Replaces the user agent's launch job and starts the user agent again.
    class Restarter {
    public:
        virtual ~Restarter() = default;
        virtual void restartUserAgent() = 0;
    };

    // The shared updater over the shared update-service client and downloader, made at first use
    // and never destroyed.
    static UserAgentUpdater& instance();
    // An updater over the given client, downloader, restarter (none: its own restart) and clock
    // of the restart's wait (none: the system clock), which must outlive it (tests).
    UserAgentUpdater(OrvestaPalomirWebService& client, DownloadManager& downloads,
                     std::shared_ptr<Restarter> restarter = nullptr, std::shared_ptr<AgentClock> clock = nullptr);
    ~UserAgentUpdater() override;

    int32_t packageType() const override { return PackageTypeUserAgent; }
    QString packageTypeName() const override { return QStringLiteral("User Agent"); }

    // Asks for a user agent newer than the version and package version; with `download` the
    // offered archive is downloaded, unless its version was rolled back and is refused. Nothing
    // while a check waits or a download or install runs. Always YES.
    bool checkForUpdate(const QString& version, const QString& semver, bool download, PackageUpdaterDelegate* delegate);
    // The same check with the installed user agent's versions ("1.5.0" for both when none is
    // installed).
    bool checkForUpdate(bool download, PackageUpdaterDelegate* delegate);
    // Starts the download of the offered archive into the updates folder; YES when it started.
    bool downloadUpdate() override;
    // Installs the downloaded archive at userAgentFilePath and restarts the user agent; YES when
    // the new bundle is in place. The completion with the result always follows.
    bool installUpdate() override;
    // The install's file work with the destination; YES when the new bundle is there, on trial
    // when the bundle it replaced is kept.
    bool extractUserAgentUpdate(const QString& destination);
    // packageUpdateCheckComplete with PackageTypeUserAgent and the flag, on the main thread.
    void notifyUpdated(bool updated) override;

    // The installed user agent: the install folder's "UserAgent.app" when something is there, else
    // the older layout's when something is there, else the install folder's.
    static QString userAgentFilePath();
    // Its executable, "Contents/MacOS/UserAgent".
    static QString userAgentFileBinaryPath();

    // Replaces the user agent's launch job and starts the user agent: the job is unloaded and
    // removed, running copies are asked to quit, the job is added again, and after 8 seconds (the
    // calling thread waits) loaded, then startUserAgent, whose start is watched while a version is
    // on trial. With a restarter, the restarter does it.
    void restartUserAgent();
    // Starts the installed user agent as the user at the console, when the bundle's code signature
    // is valid. Never as root, and not while that user already runs it. Whether the user's copy
    // runs afterwards; `started` receives the pid of the process it started (unchanged when it
    // started none).
    static bool startUserAgent(pid_t* started = nullptr);
    // The daemon's socket server listens: a version still on trial is started and watched.
    void resumeTrial();
    // A user agent connected to the daemon's socket as the user, from the process: a version on
    // trial is confirmed when that process is the user agent (UserAgentStartWatch).
    void userAgentConnected(uid_t uid, pid_t pid);
    // Whether a copy of the user agent runs: by the name "UserAgent.app" or the bundle identifier
    // of either layout.
    static bool isUserAgentRunning();
    // The running copy the same three tests find, a later test's find replacing an earlier one.
    static std::optional<RunningApplication> userAgentRunningApplication();

private:
    void checkAnswered(qint64 status, const std::optional<QVariantMap>& answer, bool download);
    void downloadFinished(qint64 errorCode, const std::optional<QString>& error, const QString& path);
    // packageUpdateRolledBack with the refused version.
    void notifyRolledBack();

    OrvestaPalomirWebService& client_;
    DownloadManager& downloads_;
    const std::shared_ptr<Restarter> restarter_;
    const std::shared_ptr<AgentClock> clock_;
    const std::unique_ptr<UserAgentStartWatch> startWatch_;
};
