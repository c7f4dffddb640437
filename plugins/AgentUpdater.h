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
#include <optional>

#include "plugins/PackageUpdater.h"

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

private:
    void checkAnswered(qint64 status, const std::optional<QVariantMap>& answer, bool download);
    void downloadFinished(qint64 errorCode, const std::optional<QString>& error, const QString& path);
    QString destinationPath() const;

    OrvestaPalomirWebService& client_;
    DownloadManager& downloads_;
    std::optional<QString> destinationForTesting_;
};
