#include "plugins/UserAgentUpdater.h"

#include <QScopeGuard>
#include <QUrl>
#include <exception>

#include "cloud/WebService.h"
#include "foundation/BundleExtensions.h"
#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "foundation/UserFolderWalk.h"
#include "foundation/Utility.h"
#include "platform/Bundle.h"
#include "platform/CodeSignature.h"
#include "plugins/DownloadManager.h"
#include "plugins/OrvestaPalomirWebService.h"
#include "plugins/PackageInstall.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

// The names of the bundle in an archive's "build" folder: the current one, then the older
// layout's.
const QStringList kBundleNames{QStringLiteral("UserAgent.app"), QStringLiteral("OrvestaUserAgent.app")};

// The versions a check sends when no user agent is installed.
const QString kDefaultVersion = QStringLiteral("1.5.0");

QString currentUserAgentPath() {
    return FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + QStringLiteral("/UserAgent.app");
}

QString olderUserAgentPath() {
    return FolderPaths::systemPath(QStringLiteral("/Library/Application Support/Quelvane/OrvestaAgent/UserAgent.app"));
}

// Until the user agent's launch job is managed here, a restart only says that it was asked for.
class LoggedRestarter : public UserAgentUpdater::Restarter {
public:
    void restartUserAgent() override { logger().info(QStringLiteral("UserAgentUpdater: Restarting user agent...")); }
};

}  // namespace

UserAgentUpdater& UserAgentUpdater::instance() {
    // Leaked: a download's thread may still report while the process ends.
    static UserAgentUpdater* updater =
        new UserAgentUpdater(OrvestaPalomirWebService::instance(), DownloadManager::instance());
    return *updater;
}

UserAgentUpdater::UserAgentUpdater(OrvestaPalomirWebService& client, DownloadManager& downloads,
                                   std::shared_ptr<Restarter> restarter)
    : client_(client),
      downloads_(downloads),
      restarter_(restarter ? std::move(restarter) : std::make_shared<LoggedRestarter>()) {}

bool UserAgentUpdater::checkForUpdate(const QString& version, const QString& semver, bool download,
                                      PackageUpdaterDelegate* delegate) {
    if (checkingForUpdate() || downloadingUpdate() || installingUpdate()) return true;
    setCheckingForUpdate(true);
    setUpdateAvailable(false);
    setDelegate(delegate);
    logger().info(QStringLiteral("UserAgentUpdater: Checking for endpoint user agent update on channel %1..."),
                  client_.channel().value_or(QString()));
    logger().info(QStringLiteral("UserAgentUpdater: user agent version: %1"), version);
    logger().info(QStringLiteral("UserAgentUpdater: user agent semver: %1"), semver);
    client_.checkUpdatedUserAgent(version, semver,
                                  [this, download](qint64 status, const std::optional<QVariantMap>& answer) {
                                      checkAnswered(status, answer, download);
                                  });
    return true;
}

bool UserAgentUpdater::checkForUpdate(bool download, PackageUpdaterDelegate* delegate) {
    QString version = kDefaultVersion;
    QString semver = kDefaultVersion;
    const QString installed = currentUserAgentPath();
    if (Utility::fileExists(installed)) {
        const Bundle bundle(installed);
        semver = BundleExtensions::palomirPackageBundleVersion(bundle);
        version = bundle.shortVersionString().value_or(QString());
    }
    return checkForUpdate(version, semver, download, delegate);
}

void UserAgentUpdater::checkAnswered(qint64 status, const std::optional<QVariantMap>& answer, bool download) {
    // Nothing to download (no URL) ends the check here rather than leave it without a completion.
    if (takeCheckAnswer(status, answer, QStringLiteral("UserAgentUpdater: No user agent update is available."),
                        QStringLiteral("UserAgentUpdater: Error checking for user agent update, return code: %1")) &&
        download && !downloadUpdate())
        notifyUpdated(false);
    setCheckingForUpdate(false);
}

bool UserAgentUpdater::downloadUpdate() {
    const std::optional<QString> url = updateDownloadURL();
    if (!updateAvailable() || !url || downloadingUpdate()) return false;
    const QString path = DownloadManager::newUpdateFilePath();
    setDownloadingUpdate(true);
    logger().info(QStringLiteral("UserAgentUpdater: Downloading updated user agent..."));
    return downloads_.downloadFile(QUrl(*url), path, [this, path](qint64 errorCode, const std::optional<QString>& error) {
        downloadFinished(errorCode, error, path);
    });
}

void UserAgentUpdater::downloadFinished(qint64 errorCode, const std::optional<QString>& error, const QString& path) {
    takeDownloadResult(errorCode, error, path,
                       QStringLiteral("AgentUpdater: Error downloading user agent update, return code: %1"),
                       [this] { setDownloadingUpdate(false); });
}

bool UserAgentUpdater::installUpdate() {
    if (!updateAvailable() || installingUpdate()) {
        notifyUpdated(false);
        return false;
    }
    bool installed = false;
    setInstallingUpdate(true);
    try {
        logger().info(QStringLiteral("UserAgentUpdater: Installing update: %1"),
                      updateVersionAvailable().value_or(QString()));
        installed = extractUserAgentUpdate(userAgentFilePath());
        if (installed)
            logger().info(QStringLiteral("UserAgentUpdater: The updated user agent was installed."));
        else
            logger().error(QStringLiteral("UserAgentUpdater: The updated user agent failed to install."));
    } catch (const std::exception& exception) {
        logger().error(QStringLiteral("UserAgentUpdater: installUpdate: %1"), QString::fromUtf8(exception.what()));
        installed = false;
    }
    // Whatever happened, nothing of this download is kept: a later check downloads anew.
    removeDownloadedArchive();
    setInstallingUpdate(false);
    notifyUpdated(installed);
    return installed;
}

bool UserAgentUpdater::extractUserAgentUpdate(const QString& destination) {
    if (const std::optional<QString> mismatch = archiveMismatch()) {
        logger().error(QStringLiteral("UserAgentUpdater: Error updating the user agent application: %1"), *mismatch);
        return false;
    }
    logger().info(QStringLiteral("UserAgentUpdater: Extracting updated user agent..."));
    QString error;
    const std::optional<QString> folder = PackageInstall::unpack(updatePackageFilePath().value_or(QString()), &error);
    if (!folder) {
        logger().error(QStringLiteral("UserAgentUpdater: Error updating the user agent application: %1"), error);
        return false;
    }
    removeDownloadedArchive();
    const auto removeFolder = qScopeGuard([&] { UserFolderWalk::removeTree(*folder); });
    const std::optional<QString> bundle = PackageInstall::findItem(*folder + QStringLiteral("/build"), kBundleNames, true);
    if (!bundle) {
        logger().error(QStringLiteral("UserAgentUpdater: Could not install the udpated user agent application."));
        return false;
    }
    const CodeSignState state = CodeSignature::validateBundle(*bundle);
    if (state != CodeSignStateValid) {
        logger().error(
            QStringLiteral("UserAgentUpdater: Error updating the user agent application: the code signature is not valid (%1)."),
            qint64(state));
        return false;
    }
    if (!PackageInstall::replaceBundle(*bundle, destination, &error)) {
        logger().error(QStringLiteral("UserAgentUpdater: Error updating the user agent application: %1"), error);
        return false;
    }
    logger().info(QStringLiteral("UserAgentUpdater: Udpated user agent copied to: %1"), PathCodec::display(destination));
    restartUserAgent();
    return true;
}

void UserAgentUpdater::notifyUpdated(bool updated) {
    report([updated](PackageUpdaterDelegate& delegate, PackageUpdaterService* updater) {
        delegate.packageUpdateCheckComplete(updater, PackageTypeUserAgent, updated);
    });
}

QString UserAgentUpdater::userAgentFilePath() {
    const QString current = currentUserAgentPath();
    if (Utility::fileExists(current)) return current;
    const QString older = olderUserAgentPath();
    if (Utility::fileExists(older)) return older;
    return current;
}

QString UserAgentUpdater::userAgentFileBinaryPath() {
    return userAgentFilePath() + QStringLiteral("/Contents/MacOS/UserAgent");
}

void UserAgentUpdater::restartUserAgent() { restarter_->restartUserAgent(); }
