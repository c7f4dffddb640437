// The staged start-up: stage 1 (startupDaemon) ends with the agent's own update check; its
// completion continues with stage 2 (continueStartup) 0.5 s later; stage 3 (finishStartup) starts
// the first full pass of package checks, whose end runs stage 4
// (finalizeStartupInitialization). The checks hold the start-up for kStartupUpdateHoldSeconds
// from stage 1 at most, so that a slow update service or a download that drips holds neither the
// registration nor the sync. The hand-overs between the stages are in OrvestaAgentUpdates.cpp.
#include <QUrl>
#include <utility>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "agent/ExitStatus.h"
#include "agent/controller/OrvestaAgent.h"
#include "cloud/OrvestaWebService.h"
#include "platform/BundleExtensions.h"
#include "platform/FileMonitor.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"
#include "inventory/AgentInfoState.h"
#include "platform/Bundle.h"
#include "platform/ServiceNotifier.h"
#include "platform/SystemProbe.h"
#include "plugins/AgentUpdateTrial.h"
#include "plugins/OrvestaPalomirWebService.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const QString kBootIdFile = QStringLiteral("/proc/sys/kernel/random/boot_id");

QString yesNo(bool value) { return value ? QStringLiteral("Yes") : QStringLiteral("No"); }

}  // namespace

void OrvestaAgent::startupDaemon() {
    logger().debug(QStringLiteral("Kelvora: startupDaemon"));
    agentInfoState_->stopAgentInfoPosting();
    services_.agentUpdater->checkRenameAgentFilePathsAndUpdate();
    // One daemon per installation; the command line's unregister and uninstall runs work beside it.
    if (!shouldUnregister_ && !holdInstanceLock()) {
        exitStatus_ = ExitStatusAlreadyRunning;
        running_ = false;
        return;
    }
    const int temporaries = StateFile::removeInterruptedTemporaries();
    settings_.load();
    logger().setLogLevel(settings_.logLevel());
    if (temporaries > 0) logger().info(QStringLiteral("Kelvora: Removed %1 temporary files of interrupted saves."), temporaries);
    if (!shouldUnregister_) {
        // An update whose executable does not complete its start-up goes back to the one it replaced.
        const AgentUpdateTrial::Start start = AgentUpdateTrial::forRunningDaemon().beginStart();
        if (start == AgentUpdateTrial::Start::RolledBack) {
            exitProcess();
            return;
        }
        // The console learns of the roll-back from the agent information at the end of start-up.
        reportRestoredUpdate_ = start == AgentUpdateTrial::Start::Restored;
    }
    updateServiceStatus();
    checkExternalSettingsFile(true);
    importInstallerVariables();
    if (settings_.unreadableFileSetAside()) {
        // The enrolment kept in the file is lost: the installer's variables, where they remain,
        // give the account token and the console address again, and a registration follows.
        const std::optional<QString> accountToken = settings_.accountToken();
        if (accountToken && !accountToken->isEmpty())
            logger().error(QStringLiteral("Kelvora: The stored settings could not be read: enrolling again with the installer's variables."));
        else
            logger().error(QStringLiteral("Kelvora: The stored settings could not be read and no installer's variables remain: "
                                          "the daemon is not enrolled until it is given an account token and a console URL."));
    }

    if (shouldUnregister_) {
        logger().info(kSeparatorLine);
        logger().info(QStringLiteral("Kelvora: Uninstalling kelvora."));
        logger().info(kSeparatorLine);
        logger().debug(QStringLiteral("Kelvora: Calling unregister..."));
        unregister();
        return;
    }

    const Bundle& bundle = Bundle::mainBundle();
    logger().info(kSeparatorLine);
    logger().info(QStringLiteral("Kelvora: v%1 (%2) starting..."), bundle.shortVersionString().value_or(QString()),
                  BundleExtensions::palomirPackageBundleVersion(bundle));
    // The console URL may carry user information; the log shows it without.
    logger().debug(QStringLiteral("Kelvora: Using %1"),
                   WebService::displayURL(QUrl(settings_.orvestaURL().value_or(QString()))));
    logger().info(kSeparatorLine);

    postRetryDelayMinutes_ = 15 + services_.random->uniform(0, 45);
    services_.restartController->setOrvestaAgentInterface(orvestaAgentInterface());
    setWebServiceUserAgent();
    commandQueue_.load();
    listenForStoredQueues();
    services_.agentUpdater->setDelegate(this);
    services_.userAgentUpdater->setDelegate(this);
    services_.pluginUpdater->setDelegate(this);
    startupUpdateHoldTimer_ = later(kStartupUpdateHoldSeconds, [this] { startupUpdateHoldEnded(); });
    checkUpdates(true);
    logger().startSystemLogFileTruncateCheck();
    services_.userAgentLink->setUsernameStartedThreatScan(QString());
    services_.userAgentLink->saveSettings();
    setUserAgentState(0);
    // The monitor keeps itself alive while it watches.
    FileMonitor::create()->monitorFile(AgentSettings::settingsFilePath(), this);
    if (services_.addressMonitor) services_.addressMonitor->start(this);
}

void OrvestaAgent::setWebServiceUserAgent() {
    const QString userAgent = QStringLiteral("QuelvaneMacOrvestaAgent/%1").arg(agentVersion());
    orvestaWebService_.setUserAgent(userAgent);
    OrvestaPalomirWebService::instance().setUserAgent(userAgent);
}

void OrvestaAgent::continueStartup() {
    logger().debug(QStringLiteral("Kelvora: continueStartup"));
    if (refusedWhileStopping(QStringLiteral("the start-up's next stage"))) return;
    addNotifications();
    if (checkRefreshTokens(true)) return;  // the refresh's completion goes on
    const std::optional<QString> authToken = settings_.authToken();
    if (!authToken || authToken->isEmpty()) {
        logger().info(QStringLiteral("Kelvora: Needs a valid token - registering..."));
        registerAgent();
        return;
    }
    logger().info(QStringLiteral("Kelvora: This client endpoint already registered with Orvesta."));
    finishStartup(false);
}

void OrvestaAgent::finishStartup(bool afterRegistration) {
    logger().debug(QStringLiteral("Kelvora: finishStartup(%1)"), yesNo(afterRegistration));
    if (refusedWhileStopping(QStringLiteral("the start-up's next stage"))) return;
    openRequestStore();
    updateServiceStatus();
    // Once per start of the process: a registration or token refresh that runs this stage again
    // (after a 401, or when the network returns) is no new start.
    if (!agentStartSent_) {
        agentStartSent_ = true;
        orvestaEvent(QStringLiteral("event.agent.start"), nullptr);
    }
    if (services_.policy->policyJSON()) {
        services_.userAgentLink->setShowMenuIcon(services_.policy->showTrayIcon());
        services_.userAgentLink->setAllowRunThreatScan(services_.policy->allowRunThreatScan());
        services_.userAgentLink->saveSettings();
    } else {
        settings_.setPolicyETAG(QString(""));
        settings_.save();
        getPolicy();
    }
    needUpdateAgentInfo_ = afterRegistration;
    // The tokens were checked, or issued, a moment ago in this start-up: the pass leaves them be.
    checkUpdates(false, false);
    if (!firstPackageUpdateCheck_) return;
    firstPassStarted_ = true;
    if (startupUpdateHoldOver_) finalizeStartupWithoutThePass();
}

void OrvestaAgent::finalizeStartupInitialization() {
    logger().debug(QStringLiteral("Kelvora: finalizeStartupInitialization"));
    if (refusedWhileStopping(QStringLiteral("the start-up's last stage"))) return;
    startupUpdateHoldTimer_ = {};
    services_.pluginManager->setOrvestaAgentInterface(orvestaAgentInterface());
    services_.pluginManager->setKvEngineInterface(kvEngineInterface());
    services_.pluginManager->setDelegate(this);
    reloadPlugins(true);
    services_.scheduler->setDelegate(this);
    services_.scheduler->start();
    connectWendrake();
    retryPostStoredRequests();
    getSync(true);
    agentInfoState_->startAgentInfoPosting();
    if (needUpdateAgentInfo_ || std::exchange(reportRestoredUpdate_, false)) {
        needUpdateAgentInfo_ = false;
        updateAgentInfo();
    }
    startPollingTimer();
    setCheckUpdateTimer(true);
    services_.userAgentLink->setOrvestaAgentInstance(this);
    services_.userAgentLink->startServer();
    services_.userAgentUpdater->resumeUserAgentTrial();
    checkSystemRebooted();
    postFailedQueuedJobs();
    resumeJobsInHand();
    agentInfoState_->stopAgentInfoPosting();
    // Start-up is over: the service manager learns it, with the first status line.
    updateServiceStatus();
    AgentUpdateTrial::forRunningDaemon().startupCompleted();
    ServiceNotifier::ready();
}

void OrvestaAgent::checkSystemRebooted() {
    if (!settings_.rebootPending()) return;
    logger().info(QStringLiteral("Kelvora: There was a pending reboot set."));
    if (!systemRebootedSince(settings_.lastSystemUptime(), clock_->bootTime(), settings_.lastBootID(), currentBootId()))
        return;
    logger().info(QStringLiteral("Kelvora: The system was rebooted.  Updating reboot required status."));
    postOrvestaRebootRequiredEvent(0);
    setRebootPending(false);
}

bool OrvestaAgent::systemRebootedSince(double requestUptime, double uptimeNow, const std::optional<QString>& requestBootId,
                                       const std::optional<QString>& currentBootId) {
    if (uptimeNow < requestUptime) return true;
    // The uptime alone misses a restart after which the check runs at a higher uptime than the
    // request's; the kernel's boot id changes at every boot.
    return requestBootId && currentBootId && !requestBootId->isEmpty() && !currentBootId->isEmpty() &&
           *requestBootId != *currentBootId;
}

std::optional<QString> OrvestaAgent::currentBootId() { return SystemProbe::current()->readText(kBootIdFile); }

void OrvestaAgent::setRebootPending(bool pending) {
    double uptime = 0;
    std::optional<QString> bootId;
    if (pending) {
        logger().info(QStringLiteral("Kelvora: Setting a pending reboot."));
        uptime = clock_->bootTime();
        bootId = currentBootId();
    }
    settings_.setRebootPending(pending);
    settings_.setLastSystemUptime(uptime);
    settings_.setLastBootID(bootId);
    settings_.save();
}

void OrvestaAgent::postFailedQueuedJobs() {
    logger().debug(QStringLiteral("Kelvora: postFailedQueuedJobs"));
    const QList<std::shared_ptr<Command>> failed = commandQueue_.commandsForState(CommandStateFailed);
    if (failed.isEmpty()) {
        logger().info(QStringLiteral("Kelvora: There are no failed jobs in the command queue."));
        return;
    }
    const QString failure = QStringLiteral("event.command.failure");
    logger().info(QStringLiteral("Kelvora: Posting %1 for failed commands:"), failure);
    for (const std::shared_ptr<Command>& command : failed) {
        logger().info(QStringLiteral("Kelvora: Posting command failed: %1"), command->command());
        // The console learns why: the command was running when the endpoint stopped.
        const std::shared_ptr<CommandContext> stored = command->context();
        auto context = std::make_shared<CommandContext>(stored.get());
        setInterruptedFailure(*context, stored ? stored->timeStamp() : std::nullopt);
        orvestaEvent(failure, context);
    }
    commandQueue_.removeCommands(failed);
}

void OrvestaAgent::resumeJobsInHand(bool onlyUnread) {
    const JobJournal::Leftovers leftovers = jobJournal_.leftovers(onlyUnread);
    // What could not be read for a cause outside it (here, or among the commands left running) is
    // read again: takeUpUnreadLeftovers.
    jobsInHandUnread_ = leftovers.incomplete;
    if (!onlyUnread) leftoversPassed_ = true;
    readUnreadLeftoversLater();
    for (const QString& jobId : leftovers.unfinished) {
        logger().info(QStringLiteral("Kelvora: Posting command failed: the job %1 was running when the endpoint stopped."), jobId);
        auto context = std::make_shared<CommandContext>();
        context->setJobId(jobId);
        context->setScheduleId(QString(""));
        context->setScheduleETAG(QString(""));
        setInterruptedFailure(*context, std::nullopt);
        // Its stored failure closes the job; this closes one that could only be kept in memory.
        orvestaEvent(QStringLiteral("event.command.failure"), context);
        jobJournal_.finish(jobId);
    }
    if (leftovers.notStarted.isEmpty()) return;
    logger().info(QStringLiteral("Kelvora: Processing %1 jobs in hand from the last run."), leftovers.notStarted.size());
    runRecordedJobs(leftovers.notStarted);
}

void OrvestaAgent::takeUpUnreadLeftovers() {
    unreadLeftoversTimer_ = {};
    // The start's own pass comes first.
    if (!leftoversPassed_ || stopping_) return;
    // Commands left running that read only now come back failed: reported as the start does.
    if (!commandQueue_.commandsForState(CommandStateFailed).isEmpty()) postFailedQueuedJobs();
    if (jobsInHandUnread_)
        resumeJobsInHand(true);
    else
        readUnreadLeftoversLater();
}

void OrvestaAgent::readUnreadLeftoversLater() {
    if (jobsInHandUnread_ || commandQueue_.unreadInHand() > 0)
        unreadLeftoversTimer_ = later(kUnreadRetrySeconds, [this] { takeUpUnreadLeftovers(); });
}

void OrvestaAgent::checkExternalSettingsFile(bool saveChanges) {
    // Merged once, then removed.
    settings_.loadExternalSettingsFile(AgentSettings::externalSettingsFilePath(), saveChanges, services_);
}
