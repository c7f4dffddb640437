/*
 * Carries one user agent update from the check to the restarted process. A check stores the
 * service's offer, a download fetches the archive, and installUpdate unpacks it, tests it,
 * exchanges the bundles and restarts the agent. The checking, downloading and installing flags
 * keep these stages from overlapping. A replaced bundle goes on trial, which must be recorded
 * before the restart, because the start watch built in the constructor then follows the new
 * version's start and calls back when that version was rolled back.
 */
#include "plugins/UserAgentUpdater.h"

#include <QScopeGuard>
#include <QUrl>
#include <exception>
#include <functional>

#include "cloud/WebService.h"
#include "foundation/AgentClock.h"
#include "platform/BundleExtensions.h"
#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "foundation/UserFolderWalk.h"
#include "foundation/Utility.h"
#include "inventory/Processes.h"
#include "platform/Bundle.h"
#include "platform/CodeSignature.h"
#include "platform/ConsoleUser.h"
#include "platform/LaunchJobControl.h"
#include "platform/ProcessTable.h"
#include "platform/UserProcessLauncher.h"
#include "plugins/DownloadManager.h"
#include "plugins/KelvoraLaunchJobs.h"
#include "plugins/OrvestaPalomirWebService.h"
#include "plugins/PackageInstall.h"
#include "plugins/UserAgentStartWatch.h"
#include "plugins/UserAgentUpdateTrial.h"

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

// The installed user agent as the watch of its starts acts on it.
class InstalledUserAgent : public UserAgentStartWatch::UserAgentControl {
public:
    // Starts through the static startUserAgent and remembers the process it made. When the agent
    // already ran, or nothing was launched, the pid stays 0 and started_ keeps the process of an
    // earlier start.
    bool start() override {
        pid_t pid = 0;
        const bool running = UserAgentUpdater::startUserAgent(&pid);
        if (pid > 0) {
            // The start time tells this process from a later one that is given its pid.
            if (const std::optional<ProcessRecord> record = ProcessTable::current().process(pid))
                started_ = std::make_pair(pid, record->startTime);
        }
        return running;
    }
    bool isRunning() override { return Processes::isApplicationFilePathRunning(UserAgentUpdater::userAgentFileBinaryPath()); }
    void stop() override { Processes::terminateProcessFilePath(UserAgentUpdater::userAgentFileBinaryPath()); }
    // Accepts a process as the one start() launched, by pid and start time together, or by its
    // executable path. If start() made pid 501 and that number later goes to another process, the
    // start times differ and only the path can still qualify it. A pid that is no longer in the
    // process table is refused.
    bool isUserAgentProcess(pid_t pid) override {
        if (pid <= 0) return false;
        const std::optional<ProcessRecord> record = ProcessTable::current().process(pid);
        if (!record) return false;
        if (started_ && started_->first == pid && started_->second == record->startTime) return true;
        return record->executablePath == UserAgentUpdater::userAgentFileBinaryPath();
    }

private:
    // The process of the last start: its pid and start time.
    std::optional<std::pair<pid_t, quint64>> started_;
};

}  // namespace

UserAgentUpdater& UserAgentUpdater::instance() {
    // Leaked: a download's thread may still report while the process ends.
    static UserAgentUpdater* updater =
        new UserAgentUpdater(OrvestaPalomirWebService::instance(), DownloadManager::instance());
    return *updater;
}

// A null restarter stays null, which makes restartUserAgent do the work itself. The watch is given
// clock_, not the moved-from parameter, so clock_ has to stay declared before startWatch_ in the
// class.
UserAgentUpdater::UserAgentUpdater(OrvestaPalomirWebService& client, DownloadManager& downloads,
                                   std::shared_ptr<Restarter> restarter, std::shared_ptr<AgentClock> clock)
    : client_(client),
      downloads_(downloads),
      restarter_(std::move(restarter)),
      clock_(clock ? std::move(clock) : AgentClock::systemClock()),
      startWatch_(std::make_unique<UserAgentStartWatch>(std::make_shared<InstalledUserAgent>(), clock_,
                                                        &UserAgentUpdater::userAgentFilePath, [this] { notifyRolledBack(); })) {}

// Defined here because the header only forward-declares UserAgentStartWatch, and the unique_ptr
// needs the whole type to delete it.
UserAgentUpdater::~UserAgentUpdater() = default;

bool UserAgentUpdater::checkForUpdate(const QString& version, const QString& semver, bool download,
                                      PackageUpdaterDelegate* delegate) {
    // One stage at a time: while another check, download or install is under way, the call changes
    // nothing, and the delegate passed here is not taken over.
    if (checkingForUpdate() || downloadingUpdate() || installingUpdate()) return true;
    setCheckingForUpdate(true);
    // The earlier offer is withdrawn first, so that downloadUpdate and installUpdate, which both
    // test this flag, cannot act on it while the new answer is awaited.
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
    // Only the current layout is looked at. With no bundle there, even if one of the older layout
    // exists, both values stay at 1.5.0.
    if (Utility::fileExists(installed)) {
        const Bundle bundle(installed);
        semver = BundleExtensions::palomirPackageBundleVersion(bundle);
        version = bundle.shortVersionString().value_or(QString());
    }
    return checkForUpdate(version, semver, download, delegate);
}

// Runs when the service has answered. The work goes on only when takeCheckAnswer returns true and
// a download was asked for; otherwise no download starts here.
void UserAgentUpdater::checkAnswered(qint64 status, const std::optional<QVariantMap>& answer, bool download) {
    // Nothing to download (no URL) ends the check here rather than leave it without a completion.
    if (takeCheckAnswer(status, answer, QStringLiteral("UserAgentUpdater: No user agent update is available."),
                        QStringLiteral("UserAgentUpdater: Error checking for user agent update, return code: %1")) &&
        download) {
        const QString version = updateVersionAvailable().value_or(QString());
        // A version that failed its trial is stopped before the download, not after it. The
        // completion NO still goes out, because no later step would end this check.
        if (UserAgentUpdateTrial(userAgentFilePath()).refusesOffer(version)) {
            logger().info(QStringLiteral("UserAgentUpdater: User agent version %1 was rolled back on this machine: it is "
                                         "not installed again."),
                          version);
            notifyUpdated(false);
        } else if (!downloadUpdate()) {
            notifyUpdated(false);
        }
    }
    // Cleared last: a download started above has already set its own flag, so there is no moment
    // between the two in which another check could slip in.
    setCheckingForUpdate(false);
}

// False from the tests below means that nothing was started and no completion was sent;
// checkAnswered turns it into the completion NO.
bool UserAgentUpdater::downloadUpdate() {
    const std::optional<QString> url = updateDownloadURL();
    if (!updateAvailable() || !url || downloadingUpdate()) return false;
    if (const std::optional<QString> refusal = DownloadManager::offerRefusal(offeredFileSize())) {
        logger().error(QStringLiteral("UserAgentUpdater: The user agent update is not downloaded: %1."), *refusal);
        return false;
    }
    const QString path = DownloadManager::newUpdateFilePath();
    // Set before the request, since downloadFinished may come on another thread before
    // downloadFile has returned.
    setDownloadingUpdate(true);
    logger().info(QStringLiteral("UserAgentUpdater: Downloading updated user agent..."));
    // The offered size bounds the download (a stated ceiling when the offer gives none).
    return downloads_.downloadFile(QUrl(*url), path, DownloadManager::sizeLimitForOffer(offeredFileSize()), [this, path](qint64 errorCode, const std::optional<QString>& error) {
        downloadFinished(errorCode, error, path);
    });
}

void UserAgentUpdater::downloadFinished(qint64 errorCode, const std::optional<QString>& error, const QString& path) {
    takeDownloadResult(errorCode, error, path,
                       QStringLiteral("AgentUpdater: Error downloading user agent update, return code: %1"),
                       [this] { setDownloadingUpdate(false); });
}

// Every way out reports a completion: a call without an offer, or during another install, reports
// NO at once, and otherwise the result follows after the clean-up.
bool UserAgentUpdater::installUpdate() {
    if (!updateAvailable() || installingUpdate()) {
        notifyUpdated(false);
        return false;
    }
    bool installed = false;
    setInstallingUpdate(true);
    // An exception from the file work ends as a failed install. Were it to escape, the installing
    // flag would stay set and turn later checks away, and the archive would be left behind.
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
    // Cleared before the report, so that a delegate which answers the completion with a new check
    // is not turned away.
    setInstallingUpdate(false);
    notifyUpdated(installed);
    return installed;
}

// Each failure before replaceBundle returns with the installed bundle untouched. True means that
// the new bundle is in place; whether it then started is not part of the answer.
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
    // The unpacked copy is all that is needed from here on. installUpdate repeats the removal,
    // which covers the returns above this line.
    removeDownloadedArchive();
    // Set up only once the folder exists; it then removes the folder on each return below and on
    // an exception.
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
    // The installed bundle is kept beside it: should the new one not start, it comes back.
    UserAgentUpdateTrial trial(destination);
    // Read now, because after the exchange the destination holds the new bundle.
    const QString previousVersion =
        Utility::fileExists(destination) ? BundleExtensions::palomirPackageBundleVersion(Bundle(destination)) : QString();
    trial.clearKept();
    if (!PackageInstall::replaceBundle(*bundle, destination, &error, trial.keptPath())) {
        logger().error(QStringLiteral("UserAgentUpdater: Error updating the user agent application: %1"), error);
        return false;
    }
    // Comes before the restart, whose last step hands the start to the watch. Begun afterwards,
    // the trial would miss that first start.
    trial.beginTrial(updateVersionAvailable().value_or(QString()), previousVersion);
    logger().info(QStringLiteral("UserAgentUpdater: Udpated user agent copied to: %1"), PathCodec::display(destination));
    restartUserAgent();
    return true;
}

// Called by the start watch, which passes no version, so it is read back from the trial's refusal.
// It is captured by value because the report may run after this function has returned.
void UserAgentUpdater::notifyRolledBack() {
    const std::optional<UpdateTrial::Refusal> refused = UserAgentUpdateTrial(userAgentFilePath()).refusal();
    const QString version = refused ? refused->version : QString();
    report([version](PackageUpdaterDelegate& delegate, PackageUpdaterService* updater) {
        delegate.packageUpdateRolledBack(updater, PackageTypeUserAgent, version);
    });
}

void UserAgentUpdater::notifyUpdated(bool updated) {
    report([updated](PackageUpdaterDelegate& delegate, PackageUpdaterService* updater) {
        delegate.packageUpdateCheckComplete(updater, PackageTypeUserAgent, updated);
    });
}

// Asks the disk on each call, so the answer can change when a bundle is added or removed. A
// machine with neither bundle gets the current layout's path, which makes it the place of a first
// install.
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

// ---- Restart and start ---------------------------------------------------------------------------

namespace {

const QString kUserAgentName = QStringLiteral("UserAgent.app");
const QString kOlderBundleID = QStringLiteral("com.quelvane.OrvestaUserAgent");
const QString kCurrentBundleID = QStringLiteral("com.quelvane.UserAgent");
const QString kShortBundleID = QStringLiteral("UserAgent");

// How long the restart gives the added job before it loads it.
constexpr double kLoadDelaySeconds = 8.0;

}  // namespace

// Blocks the calling thread for the load delay. Failures are logged and the next step is still
// tried, since the job's load and the direct start are two separate ways to bring the agent up.
void UserAgentUpdater::restartUserAgent() {
    if (restarter_) {
        restarter_->restartUserAgent();
        return;
    }
    logger().info(QStringLiteral("UserAgentUpdater: Restarting user agent..."));
    const QString binary = userAgentFileBinaryPath();
    const std::shared_ptr<LaunchJobControl> control = LaunchJobControl::current();
    QString error;

    logger().info(QStringLiteral("UserAgentUpdater: Unloading existing UserAgent..."));
    // The job goes before the processes, so that launch control has no job left from which to
    // start a copy again while the copies are being stopped.
    control->unload(KelvoraLaunchJobs::kUserAgentLabel, LaunchDomain::Agent, &error);
    logger().info(QStringLiteral("UserAgentUpdater: Removing existing UserAgent..."));
    control->remove(KelvoraLaunchJobs::kUserAgentLabel, LaunchDomain::Agent, &error);

    logger().info(QStringLiteral("UserAgentUpdater: Checking if user agent is running..."));
    bool found = false;
    bool stopped = false;
    // Each test on its own; the answer kept is that of the last request.
    const auto test = [&](bool running, const std::function<bool()>& terminate) {
        if (!running) return;
        found = true;
        stopped = terminate();
    };
    // The tests overlap, as one process can match by name, path and identifier. They run in turn,
    // so a copy that has quit after one request is no longer found by the next. If the name's
    // request succeeds and a later one fails, the log says FAILED.
    test(Processes::isApplicationRunning(kUserAgentName), [] { return Processes::terminateApplication(kUserAgentName); });
    test(Processes::isApplicationBundleIDRunning(kOlderBundleID),
         [] { return Processes::terminateApplicationBundleID(kOlderBundleID); });
    test(Processes::isApplicationFilePathRunning(binary), [&] { return Processes::terminateProcessFilePath(binary); });
    test(Processes::isApplicationBundleIDRunning(kCurrentBundleID),
         [] { return Processes::terminateApplicationBundleID(kCurrentBundleID); });
    test(Processes::isApplicationBundleIDRunning(kShortBundleID),
         [] { return Processes::terminateApplicationBundleID(kShortBundleID); });
    if (found) {
        logger().info(QStringLiteral("UserAgentUpdater: User agent was running."));
        logger().info(QStringLiteral("UserAgentUpdater: User agent stopped: %1"),
                      stopped ? QStringLiteral("Success!") : QStringLiteral("FAILED"));
    } else {
        logger().info(QStringLiteral("UserAgentUpdater: The user agent was not running."));
    }

    const QVariantMap job = KelvoraLaunchJobs::restartUserAgentJob(binary);
    logger().info(QStringLiteral("UserAgentUpdater: Adding UserAgent with launch control..."));
    // The text may still hold what unload or remove wrote, and would otherwise be logged as the
    // reason of a failed add.
    error.clear();
    if (control->add(job, LaunchDomain::Agent, &error))
        logger().info(QStringLiteral("UserAgentUpdater: UserAgent updated and restarted."));
    else
        logger().error(QStringLiteral("UserAgentUpdater: Could not add user agent: %1"), error);

    clock_->sleepFor(kLoadDelaySeconds);

    logger().info(QStringLiteral("UserAgentUpdater: Loading UserAgent with launch control..."));
    error.clear();
    if (control->load(job, LaunchDomain::Agent, &error))
        logger().info(QStringLiteral("UserAgentUpdater: UserAgent loaded."));
    else
        logger().error(QStringLiteral("UserAgentUpdater: Could not load UserAgent: %1"), error);

    // The loaded job may already have started the agent; startUserAgent then reports true without
    // a second copy. No pid is asked for here, so the watch's control knows this process by its
    // path, not by started_.
    startWatch_->startMade(startUserAgent());
}

void UserAgentUpdater::resumeTrial() { startWatch_->resume(); }

void UserAgentUpdater::userAgentConnected(uid_t uid, pid_t pid) { startWatch_->userAgentConnected(uid, pid); }

// The signature is tested first, so an invalid one gives false even while a copy runs. `started`
// is written only after a launch; a caller that wants to tell the cases apart sets it to 0
// beforehand, as InstalledUserAgent::start does.
bool UserAgentUpdater::startUserAgent(pid_t* started) {
    logger().info(QStringLiteral("UserAgentUpdater: startUserAgent"));
    const std::shared_ptr<ConsoleUser> console = ConsoleUser::current();
    const std::optional<ConsoleUser::User> user = console ? console->user() : std::nullopt;
    logger().info(QStringLiteral("UserAgentUpdater: logged in user: %1"),
                  user ? std::optional<QString>(user->name) : std::nullopt);
    const QString binary = userAgentFileBinaryPath();
    logger().info(QStringLiteral("UserAgentUpdater: Starting UserAgent: %1"), PathCodec::display(binary));

    // Only the current layout's bundle is started, and only once its signature holds.
    if (CodeSignature::validateBundle(currentUserAgentPath()) != CodeSignStateValid) {
        logger().error(QStringLiteral("UserAgentUpdater: startUserAgent - could not validated the UserAgent code signature!"));
        return false;
    }
    if (!user) return false;
    if (user->uid == 0) {
        logger().info(QStringLiteral("UserAgentUpdater: The user agent is not started for root."));
        return false;
    }
    // One copy per user: the launch job's start may have started it already.
    if (UserProcessLauncher::isRunning(binary, user->uid)) {
        logger().info(QStringLiteral("UserAgentUpdater: The user agent already runs for %1."), user->name);
        return true;
    }
    QString error;
    if (const std::optional<pid_t> pid = UserProcessLauncher::launch(binary, {}, user->uid, &error)) {
        if (started) *started = *pid;
        return true;
    }
    logger().error(QStringLiteral("UserAgentUpdater: Could not start the user agent: %1"), error);
    return false;
}

bool UserAgentUpdater::isUserAgentRunning() {
    return Processes::isApplicationRunning(kUserAgentName) || Processes::isApplicationBundleIDRunning(kOlderBundleID) ||
           Processes::isApplicationBundleIDRunning(kCurrentBundleID);
}

// Later finds overwrite earlier ones, so a copy with the current identifier wins over one with the
// older identifier, and that one over a match by name.
std::optional<RunningApplication> UserAgentUpdater::userAgentRunningApplication() {
    std::optional<RunningApplication> found = Processes::runningApplicationByName(kUserAgentName);
    if (auto older = Processes::runningApplicationByBundleID(kOlderBundleID)) found = std::move(older);
    if (auto current = Processes::runningApplicationByBundleID(kCurrentBundleID)) found = std::move(current);
    return found;
}
