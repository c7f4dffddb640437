/*
 * Carries the daemon from the making of its controller to its exit status. run(argc, argv) lets
 * the command line decide and goes on to run(), which starts the daemon, turns an event loop until
 * running_ is cleared, then shuts down, closes the stores and flushes the log. A requested stop
 * sets stopRequested_ and stopping_ and clears running_; an exception in a guarded callback clears
 * only running_, and shutdownDaemon then sets stopping_. The stop event has to be queued before
 * the stores close, and it is the one post the shutdown may wait for.
 */
#include "agent/controller/OrvestaAgent.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QThreadPool>
#include <exception>
#include <utility>

#include "agent/shared/AgentSettings.h"
#include "agent/controller/CmdLine.h"
#include "agent/shared/CommandQueue.h"
#include "agent/ExitStatus.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/RequestEntry.h"
#include "cloud/WebServiceStore.h"
#include "foundation/DateExtensions.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"
#include "inventory/AgentInfoState.h"
#include "platform/InstanceLock.h"
#include "platform/ServiceNotifier.h"

namespace {

const QString kStopEvent = QStringLiteral("event.agent.stop");
const QString kInstanceLockFile = QStringLiteral("KelvoraDaemon.lock");

SystemLogger& logger() { return SystemLogger::instance(); }

}  // namespace

const QString OrvestaAgent::kSeparatorLine = QString(58, QLatin1Char('='));
const QString OrvestaAgent::kThreatScanCommand = QStringLiteral("command.threat.scan");
const QString OrvestaAgent::kAssetRefreshCommand = QStringLiteral("command.asset.refresh");

// ---- Creation -------------------------------------------------------------------------------------

OrvestaAgent::OrvestaAgent(AgentServices services, std::shared_ptr<AgentClock> clock, AgentSettings& settings,
                           CommandQueue& commandQueue, OrvestaWebService& orvestaWebService)
    : services_(std::move(services)),
      clock_(std::move(clock)),
      settings_(settings),
      commandQueue_(commandQueue),
      orvestaWebService_(orvestaWebService),
      agentInfoState_(std::make_unique<AgentInfoState>(clock_)),
      agentInfoBuilds_(std::make_unique<QThreadPool>()) {
    agentInfoBuilds_->setMaxThreadCount(1);
}

// Defaulted here because the header only declares AgentInfoState, InstanceLock, WebServiceStore
// and QThreadPool: deleting them through their unique_ptr needs the complete types included above.
OrvestaAgent::~OrvestaAgent() = default;

std::shared_ptr<OrvestaAgent> OrvestaAgent::create(AgentServices services, std::shared_ptr<AgentClock> clock,
                                                   AgentSettings& settings, CommandQueue& commandQueue,
                                                   OrvestaWebService& orvestaWebService) {
    // The constructor is protected, which std::make_shared could not reach; a static member can
    // call it with new.
    std::shared_ptr<OrvestaAgent> agent(
        new OrvestaAgent(std::move(services), std::move(clock), settings, commandQueue, orvestaWebService));
    // Has to follow the construction: a weak pointer to the controller can be made only once a
    // shared_ptr owns it.
    finishCreation(agent);
    return agent;
}

void OrvestaAgent::finishCreation(const std::shared_ptr<OrvestaAgent>& agent) {
    // The controller owns the tracker, so the tracker gets a weak pointer back; a shared one would
    // keep both alive for good.
    agent->agentInfoState_->setOrvestaAgent(std::weak_ptr<AgentInfoUpdater>(agent));
    // Its timers and delayed calls run on the main thread, whoever made it.
    QCoreApplication* app = QCoreApplication::instance();
    // Qt lets an object be moved only from the thread it lives in, which is the calling one here,
    // as the controller has just been made on it. Without an application object it stays where it
    // is.
    if (app && agent->thread() != app->thread()) agent->moveToThread(app->thread());
}

// The language runs the initialiser of a function's static once, and threads calling meanwhile
// wait for it. The shared_ptr is itself on the heap and never deleted, so the controller keeps an
// owner and shared_from_this goes on working until the process ends.
OrvestaAgent& OrvestaAgent::instance() {
    // Never destroyed: plugins and workers may still reach it while the process ends.
    static OrvestaAgent* const agent = [] {
        AgentSettings& settings = AgentSettings::instance();
        auto* commandQueue = new CommandQueue;
        auto* orvestaWebService = new OrvestaWebService(settings);
        auto* holder = new std::shared_ptr<OrvestaAgent>(
            create(AgentServices::system(), AgentClock::systemClock(), settings, *commandQueue, *orvestaWebService));
        return holder->get();
    }();
    return *agent;
}

// ---- Process, main loop and shutdown ---------------------------------------------------------------

int OrvestaAgent::run(int argc, const char* const* argv) {
    int result = ExitStatusSuccess;
    try {
        // run() catches what start-up and the main loop throw. An exception from its
        // shutdownDaemon or closeStores comes out here instead, and the status is then
        // ExitStatusSuccess, whatever exitStatus_ holds.
        if (CmdLine::parseCommand(*this, argc, argv)) result = run();
    } catch (const std::exception& exception) {
        logger().exception(QStringLiteral("Kelvora: run() parsing arguments: %1"), exception.what());
        result = ExitStatusSuccess;
    } catch (...) {
        logger().exception(QStringLiteral("Kelvora: run() parsing arguments: %1"), "unknown exception");
        result = ExitStatusSuccess;
    }
    logger().flush();
    return result;
}

int OrvestaAgent::run() {
    // With a stop asked for beforehand, startupDaemon is still called but finds stopping_ set, the
    // loop is skipped and the shutdown follows at once.
    running_ = !stopRequested_;
    // A run starts afresh (a stop asked for before it keeps it stopping from the start).
    stopping_ = stopRequested_;
    stopRecord_.reset();
    stopRecordLeft_ = false;
    try {
        startupDaemon();
        // Another daemon runs on the installation: this one started nothing and stops nothing.
        if (exitStatus_ == ExitStatusAlreadyRunning) return exitStatus_;
        // Start-up may have cleared running_ while there was no loop to quit. Without this test
        // the loop would be entered after its only wake-up had passed.
        if (running_) {
            // Whatever clears `running` ends the loop (setRunning, requestStop, mainLoopFailed).
            QEventLoop loop;
            mainLoop_ = &loop;
            loop.exec();
            mainLoop_ = nullptr;
        }
    } catch (const std::exception& exception) {
        // The loop lived on the stack of the try block and is gone by now; a pointer left behind
        // would have setRunning call quit on a destroyed object during the shutdown.
        mainLoop_ = nullptr;
        logger().exception(QStringLiteral("Kelvora: run: %1"), exception.what());
    } catch (...) {
        mainLoop_ = nullptr;
        logger().exception(QStringLiteral("Kelvora: run: %1"), "unknown exception");
    }
    // Reached after a normal end of the loop as well as after an exception, so plugins and
    // services are stopped in both cases.
    shutdownDaemon();
    // Comes after the shutdown, which still queues the stop event and may wait for its post; a
    // record added to a closed store would not outlast the process.
    closeStores();
    logger().flush();
    return exitStatus_;
}

void OrvestaAgent::shutdownDaemon() {
    // Does nothing when requestStop has already begun the stop. It matters when the loop ended
    // another way, such as by a failed callback.
    beginStop();
    ServiceNotifier::stopping();
    logger().info(QStringLiteral("Kelvora: Endpoint stopping...."));
    // The record the event's own post makes (a controller that keeps its posts elsewhere makes
    // none here).
    lastMainThreadRecord_.reset();
    orvestaEvent(kStopEvent, nullptr);
    // Moves the record out and empties the field, so that stopRecord_ names the stop event's
    // record, or nothing when the post made none on this thread.
    stopRecord_ = std::exchange(lastMainThreadRecord_, nullptr);
    services_.userAgentLink->stopServer();
    removeNotifications();
    services_.scheduler->stop();
    disconnectWendrake();
    services_.pluginManager->unload();
    // Only requestStop sets a deadline. A run that ended for another reason leaves the event in
    // the queue without waiting.
    if (stopRequested_ && stopRecord_) waitForStopPost();
}

void OrvestaAgent::requestStop(const QString& signalName) {
    if (stopRequested_) return;
    stopRequested_ = true;
    // Counted from the request and not from the wait, so the time the shutdown steps take is part
    // of it.
    stopDeadline_ = clock_->bootTime() + kStopPostSeconds;
    logger().info(QStringLiteral("Kelvora: %1 received: stopping."), signalName);
    beginStop();
    setRunning(false);
}

void OrvestaAgent::setRunning(bool value) {
    running_ = value;
    // mainLoop_ is set only while run() turns its loop; before and after that, clearing the flag
    // is all that happens. Setting the flag to true starts nothing.
    if (!running_ && mainLoop_) mainLoop_->quit();
}

void OrvestaAgent::beginStop() {
    if (stopping_) return;
    // Set before the two calls below, so that whatever they lead to already finds the stop begun
    // and gets no timer from later().
    stopping_ = true;
    cancelTimersForStop();
    leaveJobsInHand();
}

// An armed timer lives as long as its handle, so an empty handle cancels it. A new timer field
// that starts work belongs in this list: otherwise it could still fire while waitForStopPost turns
// an event loop.
void OrvestaAgent::cancelTimersForStop() {
    continueStartupTimer_ = {};
    startupUpdateHoldTimer_ = {};
    networkCheckTimer_ = {};
    updateTimer_ = {};
    pollingTimer_ = {};
    syncFollowUpTimer_ = {};
    wendrakeConnectTimers_.clear();
    machineSyncTimer_ = {};
    credentialTimer_ = {};
    tokenRefreshTimer_ = {};
    replayTimers_.clear();
    postResumeTimer_ = {};
    unreadLeftoversTimer_ = {};
    syncWaitTimer_ = {};
}

bool OrvestaAgent::refusedWhileStopping(const QString& what) {
    if (!stopping_) return false;
    logger().info(QStringLiteral("Kelvora: The endpoint is stopping: %1 is not started."), what);
    return true;
}

bool OrvestaAgent::stopPostUnderWay() {
    // The order of the tests matters: requestStore() opens the store at first use, so it is
    // reached only when there is a stop record to look for.
    return stopRecord_ && !stopRecordLeft_ && postAnswered_ && postAwaitingAnswer_ && isStopRecord(requestStore().front());
}

bool OrvestaAgent::isStopRecord(const std::shared_ptr<RequestEntry>& record) const {
    // The guid counts only when the record has one; otherwise two records without a guid could
    // pass for the same one.
    return stopRecord_ && record && (record == stopRecord_ || (record->guid() && record->guid() == stopRecord_->guid()));
}

void OrvestaAgent::waitForStopPost() {
    // With a stop requested at boot time 100.0 the deadline is 104.0: arriving here at 101.5
    // leaves 2.5 s, and arriving at 104.0 or later skips the wait.
    const double left = stopDeadline_ - clock_->bootTime();
    if (left > 0 && stopPostUnderWay()) {
        // Each answer to a post looks again (handlePostAnswer); nothing else wakes the wait.
        QEventLoop wait;
        stopWait_ = &wait;
        // Armed on the clock directly, because later() arms nothing once the stop has begun. The
        // handle is declared after the loop its call refers to and so goes out of scope before it.
        AgentClock::Timer deadline = clock_->singleShot(left, [&wait] { wait.quit(); }, this);
        wait.exec();
        stopWait_ = nullptr;
    }
    if (!stopRecordLeft_) logger().info(QStringLiteral("Kelvora: The stop event stays queued for the next start."));
}

// Looks at the field and not at requestStore(), which would open a store that was never used just
// to close it.
void OrvestaAgent::closeStores() {
    // Every store commits each change when it is made; closing lets go of the queues' database,
    // and anything after this is kept in memory only.
    if (requestStore_) requestStore_->close();
    commandQueue_.close();
    jobJournal_.close();
}

bool OrvestaAgent::holdInstanceLock() {
    if (instanceLock_) return true;
    auto lock = std::make_unique<InstanceLock>(instanceLockFilePath());
    switch (lock->acquire()) {
    case InstanceLock::Outcome::Held:
        // The lock object moves into a field so that it lives as long as the controller; left in
        // the local variable it would be destroyed on return.
        instanceLock_ = std::move(lock);
        return true;
    case InstanceLock::Outcome::HeldByAnother:
        if (lock->holder() > 0)
            logger().error(QStringLiteral("Kelvora: Another daemon is running on this installation (process %1)."),
                           qint64(lock->holder()));
        else
            logger().error(QStringLiteral("Kelvora: Another daemon is running on this installation."));
        return false;
    case InstanceLock::Outcome::Failed:
        // A file system without locks must not keep the daemon from running.
        logger().error(QStringLiteral("Kelvora: Cannot use the lock file %1: %2; running without it."),
                       instanceLockFilePath(), lock->error());
        // instanceLock_ stays empty here, so a later call would try the lock file again.
        return true;
    }
    return false;
}

QString OrvestaAgent::instanceLockFilePath() { return StateFile::dataFilePath(kInstanceLockFile); }

QString OrvestaAgent::serviceStatusText(bool enrolled, const std::optional<QDateTime>& lastGoodSync, qsizetype queuedPosts) {
    const QString sync =
        lastGoodSync ? QStringLiteral("last sync answered 200 at %1")
                           .arg(DateExtensions::formatDate(lastGoodSync->toUTC(), QStringLiteral("yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'")))
                     : QStringLiteral("no sync answered yet");
    // The two texts are filled in by one call, so a percent sign in the first could not be taken
    // for a later place marker. Enrolled, without a sync and with one post, this gives "Enrolled;
    // no sync answered yet; 1 queued post".
    return QStringLiteral("%1; %2; %3 queued %4")
        .arg(enrolled ? QStringLiteral("Enrolled") : QStringLiteral("Not enrolled"), sync)
        .arg(queuedPosts)
        .arg(queuedPosts == 1 ? QStringLiteral("post") : QStringLiteral("posts"));
}

void OrvestaAgent::updateServiceStatus() {
    if (!ServiceNotifier::active()) return;
    const std::optional<QString> authToken = settings_.authToken();
    qsizetype queued = 0;
    {
        // The store is opened by start-up, not by the status.
        std::lock_guard lock(requestStoreMutex_);
        if (requestStore_) queued = requestStore_->count();
    }
    const QString text = serviceStatusText(authToken && !authToken->isEmpty(), lastGoodSync_, queued);
    // Compared with the text sent last, so frequent callers cost the service manager a message
    // only when something it shows has changed.
    if (text == lastServiceStatus_) return;
    lastServiceStatus_ = text;
    ServiceNotifier::status(text);
}

void OrvestaAgent::reloadPlugins(bool initialize) {
    logger().info(QStringLiteral("Kelvora: Reloading plugins."));
    // Unloads whatever follows: with shouldDelete_ set, or once the stop has begun, the plugins
    // stay unloaded.
    services_.pluginManager->unload();
    if (shouldDelete_) return;
    if (refusedWhileStopping(QStringLiteral("the plugins' load"))) return;
    services_.pluginManager->load(initialize, false);
}

void OrvestaAgent::postClientsMessageDict(const QVariantMap& message) {
    services_.userAgentLink->postMessageDictNotification(message);
}

void OrvestaAgent::setUserAgentState(qint64 state) {
    services_.userAgentLink->setUserAgentState(state);
    services_.userAgentLink->saveSettings();
}

// ---- Callbacks ------------------------------------------------------------------------------------

std::function<void()> OrvestaAgent::guarded(std::function<void()> call) {
    // Holds a plain pointer to the controller, so the result must not be called after the
    // controller is gone; laterEvenWhileStopping passes the controller along with the timer for
    // that reason.
    return [this, call = std::move(call)] { runGuarded(call); };
}

void OrvestaAgent::runGuarded(const std::function<void()>& body) {
    // Qt does not support exceptions that pass through its event loop, so they have to end here,
    // inside the callback.
    try {
        body();
    } catch (const std::exception& exception) {
        mainLoopFailed(QString::fromUtf8(exception.what()));
    } catch (...) {
        mainLoopFailed(QStringLiteral("unknown exception"));
    }
}

AgentClock::Timer OrvestaAgent::later(double seconds, std::function<void()> call) {
    if (stopping_) return {};
    return laterEvenWhileStopping(seconds, std::move(call));
}

AgentClock::Timer OrvestaAgent::laterEvenWhileStopping(double seconds, std::function<void()> call) {
    return clock_->singleShot(seconds, guarded(std::move(call)), this);
}

void OrvestaAgent::mainLoopFailed(const QString& description) {
    logger().exception(QStringLiteral("Kelvora: run: %1"), description);
    // Ends the loop without marking a requested stop: the shutdown runs in full but does not wait
    // for the stop event's post, and exitStatus_ keeps its value.
    setRunning(false);
}

void OrvestaAgent::exitProcess() {
    // What the budgets of the local peers' lines left out is counted before the process ends.
    services_.userAgentLink->flushPeerLines();
    services_.process->exitProcess(0);
}

// ---- Push channel ---------------------------------------------------------------------------------

void OrvestaAgent::initWendrake() {
    if (wendrake_) return;
    logger().info(QStringLiteral("Kelvora: Initializing wendrake..."));
    wendrake_ = std::make_unique<Wendrake>(this, settings_, services_.wendrakeConnections);
    wendrake_->setEngine(this);
}

void OrvestaAgent::connectWendrake() {
    if (refusedWhileStopping(QStringLiteral("the push channel"))) return;
    // Closes the connection of an earlier call; on the first there is no client yet. initWendrake
    // then keeps an existing client, so only the connection is new.
    disconnectWendrake();
    logger().info(QStringLiteral("Kelvora: Connecting to wendrake..."));
    initWendrake();
    wendrake_->startup();
    wendrake_->connect();
}

void OrvestaAgent::disconnectWendrake() {
    // Only the connection ends: the client object stays, since events are still formatted with it
    // afterwards.
    if (wendrake_) wendrake_->disconnect();
}
