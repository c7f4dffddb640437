/*
 * Drives the daemon's self-update as a chain of asynchronous steps over the update-service client
 * and the downloader. A check that asks for a download runs from checkForUpdate through
 * checkAnswered to downloadUpdate; downloadFinished then hands over the result, and installUpdate
 * later does the file work through extractAgentUpdate. The checking and updating flags hold the
 * chain together: they turn overlapping checks away, so an ending that leaves its flag set would
 * block later ones. AgentUpdateTrial comes in at two points: before a download, to refuse a
 * version already rolled back, and around the replacement of the executable, to keep the old one
 * and start the trial.
 */
#include "plugins/AgentUpdater.h"

#include <QScopeGuard>
#include <QUrl>
#include <exception>
#include <unistd.h>

#include "cloud/WebService.h"
#include "platform/BundleExtensions.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "foundation/UserFolderWalk.h"
#include "foundation/Utility.h"
#include "platform/Bundle.h"
#include "platform/CodeSignature.h"
#include "platform/ProcessTable.h"
#include "plugins/AgentUpdateTrial.h"
#include "plugins/DownloadManager.h"
#include "plugins/OrvestaPalomirWebService.h"
#include "plugins/PackageInstall.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

// The names of the daemon in an archive's "build" folder: the current one, then the older
// layout's.
const QStringList kDaemonNames{QStringLiteral("KelvoraDaemon"), QStringLiteral("OrvestaAgentDaemon")};

}  // namespace

AgentUpdater& AgentUpdater::instance() {
    // Leaked: a download's thread may still report while the process ends.
    static AgentUpdater* updater = new AgentUpdater(OrvestaPalomirWebService::instance(), DownloadManager::instance());
    return *updater;
}

AgentUpdater::AgentUpdater(OrvestaPalomirWebService& client, DownloadManager& downloads)
    : client_(client), downloads_(downloads) {}

bool AgentUpdater::checkForUpdate(const QString& version, const QString& semver, bool download,
                                  PackageUpdaterDelegate* delegate) {
    // A call turned away here still returns true, but its delegate is not taken: the one set by
    // the earlier check stays in place.
    if (checkingForUpdate() || updating()) return true;
    setCheckingForUpdate(true);
    // downloadUpdate and installUpdate both test this flag, so an offer from an earlier check must
    // not survive into a check that finds nothing or fails.
    setUpdateAvailable(false);
    setDelegate(delegate);
    logger().info(QStringLiteral("AgentUpdater: Checking for kelvora update on channel %1..."),
                  client_.channel().value_or(QString()));
    logger().info(QStringLiteral("AgentUpdater: Agent version: %1 (%2)"), version, semver);
    client_.checkUpdatedAgent(version, semver, [this, download](qint64 status, const std::optional<QVariantMap>& answer) {
        checkAnswered(status, answer, download);
    });
    return true;
}

// The checking flag stays set until the last line, so a check requested while the answer is being
// handled is turned away. With `download` false an offer is only taken in, and nothing is fetched.
void AgentUpdater::checkAnswered(qint64 status, const std::optional<QVariantMap>& answer, bool download) {
    if (takeCheckAnswer(status, answer, QStringLiteral("AgentUpdater: No agent update is available."),
                        QStringLiteral("AgentUpdater: Error checking for agent update, return code: %1")) &&
        download) {
        const QString version = updateVersionAvailable().value_or(QString());
        // The trial is asked about the same path installUpdate will replace, and before the
        // download, so a refused version costs no transfer. `updating` has not been set on this
        // branch, hence only the completion is reported.
        if (AgentUpdateTrial(destinationPath()).refusesOffer(version)) {
            logger().info(QStringLiteral("AgentUpdater: Version %1 was rolled back on this machine: it is not installed again."),
                          version);
            notifyUpdated(false);
        } else if (!downloadUpdate()) {
            // downloadUpdate sets `updating`. Nothing to download (no URL, or an offer above the
            // archives' cap) ends the check here rather than leave it set with no completion to come.
            setUpdating(false);
            notifyUpdated(false);
        }
    }
    setCheckingForUpdate(false);
}

// Unlike the delegate form, this one leaves the delegate and the earlier offer's flag alone at the
// start, and an update under way does not stop it. When another check is waiting, the callback is
// dropped without being called, although the result is true.
bool AgentUpdater::checkForUpdate(const QString& version, const QString& semver, CheckCallback callback) {
    if (checkingForUpdate()) return true;
    setCheckingForUpdate(true);
    logger().info(QStringLiteral("AgentUpdater: Checking for Orvesta kelvora update on channel %1..."),
                  client_.channel().value_or(QString()));
    client_.checkUpdatedAgent(
        version, semver, [this, callback = std::move(callback)](qint64 status, const std::optional<QVariantMap>& answer) {
            if (status == 200) {
                // A 200 without a body is handed on as an empty map, so takeOffer has a map to
                // read in either case.
                takeOffer(answer.value_or(QVariantMap()));
            } else if (status == UpdateStatusNoAgentUpdate) {
                logger().info(QStringLiteral("AgentUpdater: No agent update is available."));
                notifyUpdated(false);
            } else {
                logger().error(QStringLiteral("AgentUpdater: Error checking for agent update, return code: %1"), status);
                notifyUpdated(false);
            }
            // The callback runs after the offer was taken, so it can read the updater's new state.
            // The checking flag is still set at this point: a check started from inside the
            // callback does nothing.
            if (callback) callback(status, answer);
            setCheckingForUpdate(false);
        });
    return true;
}

bool AgentUpdater::downloadUpdate() {
    const std::optional<QString> url = updateDownloadURL();
    // This return and the size refusal below come before `updating` is set, so a false from either
    // leaves the flag as it was.
    if (!updateAvailable() || !url) return false;
    if (const std::optional<QString> refusal = DownloadManager::offerRefusal(offeredFileSize())) {
        logger().error(QStringLiteral("AgentUpdater: The agent update is not downloaded: %1."), *refusal);
        return false;
    }
    const QString path = DownloadManager::newUpdateFilePath();
    // Set before the download starts, because the completion may clear it: set afterwards, it
    // could overwrite the end of a download that failed at once.
    setUpdating(true);
    logger().info(QStringLiteral("AgentUpdater: Downloading updated kelvora from URL: %1"),
                  WebService::displayURL(QUrl(*url)));
    // The offered size bounds the download (a stated ceiling when the offer gives none).
    return downloads_.downloadFile(QUrl(*url), path, DownloadManager::sizeLimitForOffer(offeredFileSize()), [this, path](qint64 errorCode, const std::optional<QString>& error) {
        downloadFinished(errorCode, error, path);
    });
}

void AgentUpdater::downloadFinished(qint64 errorCode, const std::optional<QString>& error, const QString& path) {
    // Either sign counts as a failure: a nonzero code without a text, or a text with code 0.
    const bool failed = errorCode != 0 || error;
    takeDownloadResult(errorCode, error, path, QStringLiteral("AgentUpdater: Error downloading agent update, return code: %1"),
                       [this, failed] {
                           // Only a failure ends the update here. After a good download `updating`
                           // stays set until installUpdate clears it, which keeps the delegate
                           // form of checkForUpdate from starting over the waiting archive.
                           if (failed) setUpdating(false);
                       });
}

bool AgentUpdater::installUpdate() {
    bool installed = false;
    try {
        if (updateAvailable()) {
            logger().info(QStringLiteral("AgentUpdater: Installing update: %1"),
                          updateVersionAvailable().value_or(QString()));
            installed = extractAgentUpdate(destinationPath());
            if (installed)
                logger().info(QStringLiteral("AgentUpdater: The updated agent was installed."));
            else
                logger().error(QStringLiteral("AgentUpdater: The updated agent failed to install."));
        }
    } catch (const std::exception& exception) {
        logger().error(QStringLiteral("AgentUpdater: installUpdate: %1"), QString::fromUtf8(exception.what()));
        installed = false;
    }
    // Whatever happened, nothing of this download is kept: a later check downloads anew.
    removeDownloadedArchive();
    setUpdating(false);
    // Reported after the archive is gone and `updating` is cleared, so a delegate that answers
    // with a new check is not turned away by the update that just failed.
    if (!installed) notifyUpdated(false);
    return installed;
}

// The order is the protection: everything up to the signature check works on the archive and its
// unpacked folder, and a failure there leaves the installed executable as it was.
bool AgentUpdater::extractAgentUpdate(const QString& destination) {
    logger().info(QStringLiteral("AgentUpdater: Extracting agent update..."));
    // Only an existing executable is replaced; without one there would be nothing for the trial to
    // keep.
    if (!Utility::fileExists(destination)) return false;
    if (const std::optional<QString> mismatch = archiveMismatch()) {
        logger().error(QStringLiteral("AgentUpdater: Error verifying the agent update: %1"), *mismatch);
        return false;
    }
    logger().info(QStringLiteral("AgentUpdater: Unzipping agent update..."));
    QString error;
    const std::optional<QString> folder = PackageInstall::unpack(updatePackageFilePath().value_or(QString()), &error);
    if (!folder) {
        logger().error(
            QStringLiteral("AgentUpdater: Error updating the agent daemon: %1 - failed to extract the archived update file."),
            error);
        return false;
    }
    removeDownloadedArchive();
    // Removes the unpacked folder on every way out from here on, the successful one included, so
    // the new daemon has to be copied out before the function returns.
    const auto removeFolder = qScopeGuard([&] { UserFolderWalk::removeTree(*folder); });
    const std::optional<QString> daemon = PackageInstall::findItem(*folder + QStringLiteral("/build"), kDaemonNames, false);
    if (!daemon) {
        logger().error(QStringLiteral("AgentUpdater: Error updating the agent daemon: the archive holds no daemon."));
        return false;
    }
    const CodeSignState state = CodeSignature::validateFile(*daemon);
    if (state != CodeSignStateValid) {
        logger().error(QStringLiteral("AgentUpdater: Error updating the agent daemon: the code signature is not valid (%1)."),
                       qint64(state));
        return false;
    }
    // The installed executable is kept beside it: should the new one not start, it comes back.
    AgentUpdateTrial trial(destination);
    // Has to come before replaceFile, since afterwards the destination holds the new executable
    // and the old one could no longer be kept from it.
    if (!trial.keepInstalled(&error)) {
        logger().error(QStringLiteral("AgentUpdater: Error updating the agent daemon: the installed daemon cannot be kept: %1"),
                       error);
        return false;
    }
    logger().info(QStringLiteral("AgentUpdater: Deleting old daemon from %1..."), PathCodec::display(destination));
    if (!PackageInstall::replaceFile(*daemon, destination, &error)) {
        logger().error(QStringLiteral("AgentUpdater: Error updating the agent daemon: %1"), error);
        return false;
    }
    // Recorded only once the replacement succeeded; otherwise the old executable's starts would
    // count against a version that was never put in place.
    trial.beginTrial(updateVersionAvailable().value_or(QString()),
                     BundleExtensions::palomirPackageBundleVersion(Bundle::mainBundle()));
    return true;
}

void AgentUpdater::notifyUpdated(bool updated) {
    // The flag is captured by value because the report may run after this function has returned.
    report([updated](PackageUpdaterDelegate& delegate, PackageUpdaterService* updater) {
        delegate.packageUpdateCheckComplete(updater, PackageTypeAgentDaemon, updated);
    });
}

QString AgentUpdater::runningExecutablePath() { return ProcessTable::ownExecutablePath(); }

void AgentUpdater::setDestinationPathForTesting(const std::optional<QString>& path) { destinationForTesting_ = path; }

// The check's refusal test and the install both take their path from here, so the two cannot
// disagree about which executable is on trial.
QString AgentUpdater::destinationPath() const { return destinationForTesting_.value_or(runningExecutablePath()); }
