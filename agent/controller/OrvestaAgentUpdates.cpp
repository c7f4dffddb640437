// A pass of package checks: the agent's own check first, then the plugins', then the user
// agent's, each started by the completion of the one before. During start-up the completions are
// where the stages hand over: the start-up's agent check continues with stage 2, and the end of
// the first full pass runs stage 4. A plugin installed or updated during a pass ends the process
// once the pass is over (launchd starts the daemon again with the new plugin code), unless a
// restart of the machine is pending, which then brings the new plugin code in its place.
#include "agent/shared/AgentSettings.h"
#include "agent/controller/OrvestaAgent.h"
#include "platform/BundleExtensions.h"
#include "foundation/FolderPaths.h"
#include "foundation/SystemLogger.h"
#include "foundation/Utility.h"
#include "inventory/AgentInfoState.h"
#include "platform/Bundle.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

// The delay between the start-up's agent check and stage 2.
constexpr double kContinueStartupDelaySeconds = 0.5;

// The versions the user-agent check sends when no user agent is installed.
const QString kDefaultUserAgentVersion = QStringLiteral("1.5.0");

QString installedUserAgentBundlePath() {
    return FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + QStringLiteral("/UserAgent.app");
}

}  // namespace

void OrvestaAgent::checkUpdates() { checkUpdates(false); }

void OrvestaAgent::checkUpdates(bool startupForm) { checkUpdates(startupForm, !startupForm); }

void OrvestaAgent::checkUpdates(bool startupForm, bool checkTokens) {
    if (refusedWhileStopping(QStringLiteral("the update check"))) return;
    if (services_.restartController->isScanRestartPending()) {
        logger().info(QStringLiteral("Kelvora: Ignoring update check - there is a pending restart from a threat scan."));
        return;
    }
    lastUpdateCheck_ = clock_->now();
    agentStartupCheck_ = startupForm;
    logger().info(QStringLiteral("Kelvora: Checking for kelvora update..."));
    checkAgentUpdate();
    if (startupForm) return;
    if (checkTokens) {
        logger().info(QStringLiteral("Kelvora: Checking for expired tokens..."));
        checkRefreshTokens(false);
    }
    setCheckUpdateTimer(true);
}

QString OrvestaAgent::agentVersion() const { return Bundle::mainBundle().shortVersionString().value_or(QString()); }

void OrvestaAgent::checkAgentUpdate() {
    const Bundle& bundle = Bundle::mainBundle();
    const QString semver = BundleExtensions::palomirPackageBundleVersion(bundle);
    const QString shortVersion = agentVersion();
    logger().info(QStringLiteral("Kelvora: checkAgentUpdate: Checking for an updated kelvora."));
    updateCheckPending_ = true;
    updateCheckActive_ = true;
    updateCheckError_ = false;
    services_.agentUpdater->checkForUpdate(shortVersion, semver, true, this);
}

void OrvestaAgent::checkUserAgentUpdate() {
    const QString path = services_.userAgentUpdater->userAgentFilePath();
    std::optional<QString> shortVersion = kDefaultUserAgentVersion;
    std::optional<QString> semver = kDefaultUserAgentVersion;
    logger().info(QStringLiteral("Kelvora: checkAgentUpdate: Checking for an updated user agent."));
    if (Utility::fileExists(path)) {
        const Bundle bundle(installedUserAgentBundlePath());
        semver = BundleExtensions::palomirPackageBundleVersion(bundle);
        shortVersion = bundle.shortVersionString();
    }
    services_.userAgentUpdater->checkForUpdate(shortVersion, semver, true, this);
}

void OrvestaAgent::checkPendingUpdate() {
    logger().debug(QStringLiteral("Kelvora: checkPendingUpdate"));
    if (!updateCheckPending_ && !updateCheckError_) return;
    if (updateCheckActive_) return;
    if (refusedWhileStopping(QStringLiteral("the update check"))) return;
    logger().debug(QStringLiteral("Kelvora: checkPendingUpdate: Checking for updates..."));
    checkAgentUpdate();
}

void OrvestaAgent::endActiveUpdateCheck() {
    updateCheckActive_ = false;
    updateCheckRequests_.ended(clock_->bootTime());
}

void OrvestaAgent::startupUpdateHoldEnded() {
    startupUpdateHoldOver_ = true;
    if (agentStartupCheck_) {
        // Its completion, when it comes, goes on with the plugins' checks as a later pass's does.
        agentStartupCheck_ = false;
        firstPackageUpdateCheck_ = true;
        logger().info(QStringLiteral("Kelvora: The agent update check has held the start-up for %1 s: it goes on in the "
                                     "background."),
                      kStartupUpdateHoldSeconds);
        logger().info(QStringLiteral("Kelvora: Continuing with kelvora startup..."));
        continueStartupTimer_ = later(kContinueStartupDelaySeconds, [this] { continueStartup(); });
        return;
    }
    // Stage 3 not reached yet (a registration under way) finalizes once it has started its pass.
    if (firstPackageUpdateCheck_ && firstPassStarted_) finalizeStartupWithoutThePass();
}

void OrvestaAgent::finalizeStartupWithoutThePass() {
    firstPackageUpdateCheck_ = false;
    logger().info(QStringLiteral("Kelvora: The update checks have held the start-up for %1 s: they go on in the "
                                 "background."),
                  kStartupUpdateHoldSeconds);
    logger().info(QStringLiteral("Kelvora: Finalizing startup initialization..."));
    finalizeStartupInitialization();
}

// ---- Reports of the package updaters -------------------------------------------------------------

void OrvestaAgent::packageUpdateAvailable(PackageUpdaterService*, int32_t packageType, const QString& version) {
    logger().info(QStringLiteral("Kelvora: A package update (%1) is available: version %2"),
                  PackageUpdaterService::packageTypeName(packageType), version);
}

void OrvestaAgent::packageUpdateDownloaded(PackageUpdaterService* updater, int32_t packageType, const QString& version,
                                           const QString&) {
    runGuarded([&] { packageDownloaded(updater, packageType, version); });
}

void OrvestaAgent::packageDownloaded(PackageUpdaterService* updater, int32_t packageType, const QString& version) {
    if (refusedWhileStopping(QStringLiteral("the update's install"))) {
        // The next start checks again.
        if (updater) updater->discardDownloadedUpdate();
        return;
    }
    if (services_.restartController->isScanRestartPending()) {
        logger().info(
            QStringLiteral("Kelvora: Ignoring updated package download (%1) - there is a pending restart from a threat scan."),
            PackageUpdaterService::packageTypeName(packageType));
        // The pass stops here without a completion. It is ended, so that the next timer, policy or
        // menu pass checks again: the archive goes and the updater's check is over.
        if (updater) updater->discardDownloadedUpdate();
        updateCheckPending_ = false;
        endActiveUpdateCheck();
        return;
    }
    switch (packageType) {
    case PackageTypeAgentDaemon:
        logger().info(QStringLiteral("Kelvora: An agent update downloaded: version %1."), version);
        logger().info(QStringLiteral("Kelvora: Installing updated agent daemon..."));
        if (services_.agentUpdater->installUpdate()) {
            logger().info(QStringLiteral("Kelvora: Agent update installed.  Exiting and restarting..."));
            logger().flush();
            exitProcess();
        }
        return;
    case PackageTypeUserAgent:
        logger().info(QStringLiteral("Kelvora: A user agent update downloaded: version %1."), version);
        logger().info(QStringLiteral("Kelvora: Installing updated user agent..."));
        if (services_.userAgentUpdater->installUpdate()) {
            logger().info(QStringLiteral("Kelvora: User agent update installed.  Restarting user agent..."));
            services_.userAgentUpdater->restartUserAgent();
        }
        return;
    default: return;  // plugin archives are installed by the plugin manager
    }
}

void OrvestaAgent::packageUpdateRolledBack(PackageUpdaterService*, int32_t packageType, const QString& version) {
    runGuarded([&] {
        logger().info(QStringLiteral("Kelvora: The %1 update to version %2 was rolled back."),
                      PackageUpdaterService::packageTypeName(packageType), version);
        updateAgentInfo();
    });
}

void OrvestaAgent::packageUpdateCheckError(PackageUpdaterService*, int32_t, qint64 statusCode) {
    logger().error(QStringLiteral("Kelvora: Error checking for package update: %1"), statusCode);
    if (statusCode != 0) return;
    logger().error(QStringLiteral("Kelvora: Package update error.  Will retry upon network connection."));
    updateCheckPending_ = true;
    endActiveUpdateCheck();
    updateCheckError_ = true;
}

void OrvestaAgent::packageUpdateDownloadError(PackageUpdaterService* updater, int32_t, qint64 statusCode) {
    logger().error(QStringLiteral("Kelvora: Error downloading %1 update: %2"),
                   updater ? updater->packageTypeName() : QString(), statusCode);
    if (statusCode != 0) return;
    logger().error(QStringLiteral("Kelvora: Package download error.  Will retry upon network connection."));
    updateCheckPending_ = true;
    endActiveUpdateCheck();
    updateCheckError_ = true;
}

void OrvestaAgent::packageUpdateCheckComplete(PackageUpdaterService*, int32_t packageType, bool updated) {
    runGuarded([&] { packageCheckCompleted(packageType, updated); });
}

void OrvestaAgent::packageCheckCompleted(int32_t packageType, bool updated) {
    logger().debug(QStringLiteral("Kelvora: packageUpdateCheckComplete:"));
    agentInfoState_->stopAgentInfoPosting();
    // The next start checks again.
    if (refusedWhileStopping(QStringLiteral("the rest of the update pass"))) return;
    switch (packageType) {
    case PackageTypeAgentDaemon:
        logger().info(QStringLiteral("Kelvora: Agent update check complete."));
        if (agentStartupCheck_) {
            agentStartupCheck_ = false;
            firstPackageUpdateCheck_ = true;
            logger().info(QStringLiteral("Kelvora: Continuing with kelvora startup..."));
            continueStartupTimer_ = later(kContinueStartupDelaySeconds, [this] { continueStartup(); });
            return;
        }
        logger().info(QStringLiteral("Kelvora: Checking for plugin updates..."));
        services_.pluginManager->checkForUpdatedPlugins(true);
        return;
    case PackageTypePlugin:
        if (updated) agentNeedsRestart_ = true;
        if (services_.pluginManager->isUpdatingPlugin()) {
            logger().info(QStringLiteral("Kelvora: Plugins are still updating."));
            return;
        }
        logger().info(QStringLiteral("Kelvora: Plugin update check complete."));
        logger().info(QStringLiteral("Kelvora: Checking for user agent updates..."));
        checkUserAgentUpdate();
        return;
    case PackageTypeUserAgent:
        logger().info(QStringLiteral("Kelvora: User agent update check complete."));
        if (agentNeedsRestart_ && !machineRestartHoldsExit()) {
            logger().info(QStringLiteral("Kelvora: Agent is restarting due to updated plugins."));
            // While a policy request is in flight, its answer ends the process.
            if (!gettingPolicy_) {
                exitProcess();
                return;
            }
        }
        updateCheckPending_ = false;
        endActiveUpdateCheck();
        logger().info(QStringLiteral("Kelvora: Component package check and update complete."));
        if (firstPackageUpdateCheck_) {
            firstPackageUpdateCheck_ = false;
            logger().info(QStringLiteral("Kelvora: Finalizing startup initialization..."));
            finalizeStartupInitialization();
        } else if (needUpdateAgentInfo_) {
            // A registration after start-up ran stage 3 again: its document is posted here, since
            // stage 4 runs only once.
            needUpdateAgentInfo_ = false;
            updateAgentInfo();
        }
        return;
    default: return;
    }
}

void OrvestaAgent::policyUpdateRestartNeeded() {
    logger().debug(QStringLiteral("Kelvora: policyUpdateRestartNeeded:"));
    if (!agentNeedsRestart_ || machineRestartHoldsExit()) return;
    logger().info(QStringLiteral("Kelvora: policyUpdateRestartNeeded Agent is restarting due to update"));
    exitProcess();
}

bool OrvestaAgent::machineRestartHoldsExit() {
    // The restart's countdown lives in this process: ending it now would lose the restart. The
    // machine's restart starts the daemon again with the new plugin code; until then the updated
    // plugins stay loaded without their commands, whose jobs wait in the command queue.
    if (!services_.restartController->isScanRestartPending()) return false;
    logger().info(QStringLiteral("Kelvora: A restart of the machine is pending: the updated plugins load once it has run."));
    return true;
}
