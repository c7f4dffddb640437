// The daemon's own updater: asks the update service for a newer daemon, downloads its archive and
// replaces the running daemon's executable with the archive's.
//
// A check that is answered 200 with download YES sets `updating` and starts the download at once;
// the downloaded archive is reported to the delegate, which installs it (installUpdate) and, once
// it is installed, ends the process so that the service manager starts the new executable. Every
// other ending of a check (nothing newer, a failed check, a failed download, a failed install)
// reports the completion with NO.
//
// The install checks before it touches anything installed: the archive's MD5 and size against the
// offer, then, unpacked into a folder of its own, the new executable's code signature
// ("<name>.sig" beside it). Only then is it copied beside the running executable and renamed
// over it. The destination is the running executable as the kernel names it, never argv[0].
#pragma once

#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "plugins/PackageUpdater.h"

class AgentClock;
class DownloadManager;
class OrvestaPalomirWebService;

class AgentUpdater : public PackageUpdater {
public:
    // (status, answer) of a check that reports to a block.
    using CheckCallback = std::function<void(qint64 status, const std::optional<QVariantMap>& answer)>;

    // The shared updater over the shared update-service client and downloader, made at first use
    // and never destroyed.
    static AgentUpdater& instance();
    // An updater over the given client and downloader, which must outlive it (tests).
    AgentUpdater(OrvestaPalomirWebService& client, DownloadManager& downloads);

    int32_t packageType() const override { return PackageTypeAgentDaemon; }
    QString packageTypeName() const override { return QStringLiteral("Kelvora Daemon"); }

    // Asks for a daemon newer than the version and package version; with `download` the offered
    // archive is downloaded. Nothing while a check waits or an update is under way. Always YES.
    bool checkForUpdate(const QString& version, const QString& semver, bool download, PackageUpdaterDelegate* delegate);
    // A check that reports to the block only (besides the completion NO when nothing is offered
    // or the check fails); it downloads nothing. Nothing while a check waits. Always YES.
    bool checkForUpdate(const QString& version, const QString& semver, CheckCallback callback);
    // Starts the download of the offered archive into the updates folder; YES when it started.
    bool downloadUpdate() override;
    // Installs the downloaded archive over the running executable; YES when the new executable is
    // in place. Clears `updating`; a NO is followed by the completion NO.
    bool installUpdate() override;
    // The install's file work with the destination; YES when the new executable is there.
    bool extractAgentUpdate(const QString& destination);
    // packageUpdateCheckComplete with PackageTypeAgentDaemon and the flag, on the main thread.
    void notifyUpdated(bool updated) override;

    // The running executable: /proc/self/exe, without the " (deleted)" the kernel adds once the
    // file was replaced.
    static QString runningExecutablePath();
    // Test seam: the path installUpdate replaces in place of the running executable; nullopt
    // restores it.
    void setDestinationPathForTesting(const std::optional<QString>& path);

    // The move from the older install layout ("OrvestaAgent", its daemon "OrvestaAgentDaemon" and
    // job "com.quelvane.OrvestaAgent") to the current one, run once at every start before the
    // settings are read. It applies when the process was started as the older daemon or the older
    // job's property list is there, and the older install folder exists. Then the program's log
    // is switched off, the steps are written to "/var/log/QuelvaneAgentUpgrade.log", the older
    // folder is copied to the current install folder, its daemon renamed, its plugins removed, the
    // daemon and user-agent jobs written and loaded, the older folder and job removed, and the
    // process ends with status 0. Otherwise it returns after two lines to the system log.
    // It touches neither the update-service client nor the downloader: made, those start work on
    // threads of their own in the install folder this moves.
    static void checkRenameAgentFilePathsAndUpdate();
    // The first argument the process was started with (/proc/self/cmdline), as given.
    static QString processFirstArgument();
    // Test seams of the migration: the first argument it sees (nullopt: the process's own), how
    // the process ends (nullptr: it does) and the clock of its wait (nullptr: the system clock).
    struct MigrationSeams {
        std::optional<QString> firstArgument;
        std::function<void(int status)> exit;
        std::shared_ptr<AgentClock> clock;
    };
    static void setMigrationSeamsForTesting(MigrationSeams seams);

private:
    void checkAnswered(qint64 status, const std::optional<QVariantMap>& answer, bool download);
    void downloadFinished(qint64 errorCode, const std::optional<QString>& error, const QString& path);
    QString destinationPath() const;

    OrvestaPalomirWebService& client_;
    DownloadManager& downloads_;
    std::optional<QString> destinationForTesting_;
};
