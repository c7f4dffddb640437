/*
 * Builds the agent, runs its main loop and closes it down in a fixed order. Creation has two
 * steps, because the weak pointer handed to the info state needs a finished shared_ptr. When the
 * arguments call for it, run starts the daemon, waits in an event loop and then shuts down, also
 * after an exception. A guarded callback that throws ends in mainLoopFailed, which clears running_
 * and quits the loop through mainLoop_. The push channel object is made once and reused for later
 * connections.
 */
#include "agent/OrvestaAgent.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QThreadPool>
#include <exception>

#include "agent/AgentSettings.h"
#include "agent/CmdLine.h"
#include "agent/CommandQueue.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/WebServiceStore.h"
#include "foundation/SystemLogger.h"
#include "inventory/AgentInfoState.h"

namespace {

// How often the main loop tests `running`.
constexpr double kRunningCheckSeconds = 5;

SystemLogger& logger() { return SystemLogger::instance(); }

}  // namespace

const QString OrvestaAgent::kSeparatorLine = QString(58, QLatin1Char('='));
const QString OrvestaAgent::kThreatScanCommand = QStringLiteral("command.threat.scan");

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
    // With one thread, builds given to this pool run one after another and never overlap.
    agentInfoBuilds_->setMaxThreadCount(1);
}

OrvestaAgent::~OrvestaAgent() = default;

std::shared_ptr<OrvestaAgent> OrvestaAgent::create(AgentServices services, std::shared_ptr<AgentClock> clock,
                                                   AgentSettings& settings, CommandQueue& commandQueue,
                                                   OrvestaWebService& orvestaWebService) {
    std::shared_ptr<OrvestaAgent> agent(
        new OrvestaAgent(std::move(services), std::move(clock), settings, commandQueue, orvestaWebService));
    finishCreation(agent);
    return agent;
}

// The info state belongs to the agent, so it gets a weak pointer; a shared one would form a cycle
// and keep both alive. Qt lets an object be moved only from the thread it lives in, so this must
// run on the creating thread. Without a QCoreApplication the agent stays where it was made.
void OrvestaAgent::finishCreation(const std::shared_ptr<OrvestaAgent>& agent) {
    agent->agentInfoState_->setOrvestaAgent(std::weak_ptr<AgentInfoUpdater>(agent));
    // Its timers and delayed calls run on the main thread, whoever made it.
    QCoreApplication* app = QCoreApplication::instance();
    if (app && agent->thread() != app->thread()) agent->moveToThread(app->thread());
}

OrvestaAgent& OrvestaAgent::instance() {
    // Never destroyed: plugins and workers may still reach it while the process ends.
    static OrvestaAgent* const agent = [] {
        AgentSettings& settings = AgentSettings::instance();
        auto* commandQueue = new CommandQueue;
        auto* orvestaWebService = new OrvestaWebService(settings);
        // The shared_ptr itself is leaked on purpose: its count never reaches zero, so weak
        // pointers to the agent can still be locked.
        auto* holder = new std::shared_ptr<OrvestaAgent>(
            create(AgentServices::system(), AgentClock::systemClock(), settings, *commandQueue, *orvestaWebService));
        return holder->get();
    }();
    return *agent;
}

// ---- Process, main loop and shutdown ---------------------------------------------------------------

int OrvestaAgent::run(int argc, const char* const* argv) {
    int result = 0;
    try {
        // When parseCommand returns false the daemon is not started and the result stays 0.
        if (CmdLine::parseCommand(*this, argc, argv)) result = run();
    } catch (const std::exception& exception) {
        logger().exception(QStringLiteral("Kelvora: run() parsing arguments: %1"), exception.what());
        result = 0;
    } catch (...) {
        logger().exception(QStringLiteral("Kelvora: run() parsing arguments: %1"), "unknown exception");
        result = 0;
    }
    logger().flush();
    return result;
}

int OrvestaAgent::run() {
    // Set before startup, so that startup can clear it and the loop is then skipped.
    running_ = true;
    try {
        startupDaemon();
        if (running_) {
            QEventLoop loop;
            mainLoop_ = &loop;
            AgentClock::Timer check = clock_->repeatingTimer(
                kRunningCheckSeconds,
                [this] {
                    // Some paths only clear running_, as unregisterCompleted does, so the loop may
                    // go on for up to 5 seconds until this check quits it.
                    if (!running_ && mainLoop_) mainLoop_->quit();
                },
                this);
            loop.exec();
            mainLoop_ = nullptr;
        }
    } catch (const std::exception& exception) {
        // The loop was a local of the try block and is already destroyed here; the pointer must
        // not outlive it, since mainLoopFailed would call quit on it.
        mainLoop_ = nullptr;
        logger().exception(QStringLiteral("Kelvora: run: %1"), exception.what());
    } catch (...) {
        mainLoop_ = nullptr;
        logger().exception(QStringLiteral("Kelvora: run: %1"), "unknown exception");
    }
    shutdownDaemon();
    logger().flush();
    return 0;
}

void OrvestaAgent::shutdownDaemon() {
    logger().info(QStringLiteral("Kelvora: Endpoint stopping...."));
    // The stop event comes first, while the request store is still open to record it.
    orvestaEvent(QStringLiteral("event.agent.stop"), nullptr);
    services_.userAgentLink->stopServer();
    removeNotifications();
    services_.scheduler->stop();
    disconnectWendrake();
    services_.pluginManager->unload();
    // The queues' last changes are committed; nothing is written after this.
    if (requestStore_) requestStore_->close();
    commandQueue_.close();
    jobJournal_.close();
}

void OrvestaAgent::reloadPlugins(bool initialize) {
    logger().info(QStringLiteral("Kelvora: Reloading plugins."));
    services_.pluginManager->unload();
    // An agent about to be deleted leaves its plugins unloaded.
    if (shouldDelete_) return;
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
    // Exceptions must not pass through Qt's event loop, so the wrapper catches them. It holds a
    // bare this pointer and must not run once the agent is gone.
    return [this, call = std::move(call)] { runGuarded(call); };
}

void OrvestaAgent::runGuarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& exception) {
        mainLoopFailed(QString::fromUtf8(exception.what()));
    } catch (...) {
        mainLoopFailed(QStringLiteral("unknown exception"));
    }
}

AgentClock::Timer OrvestaAgent::later(double seconds, std::function<void()> call) {
    return clock_->singleShot(seconds, guarded(std::move(call)), this);
}

void OrvestaAgent::mainLoopFailed(const QString& description) {
    logger().exception(QStringLiteral("Kelvora: run: %1"), description);
    // Before the loop exists mainLoop_ is null, and the cleared flag alone makes run skip it.
    running_ = false;
    if (mainLoop_) mainLoop_->quit();
}

void OrvestaAgent::exitProcess() { services_.process->exitProcess(0); }

// ---- Push channel ---------------------------------------------------------------------------------

void OrvestaAgent::initWendrake() {
    if (wendrake_) return;
    logger().info(QStringLiteral("Kelvora: Initializing wendrake..."));
    wendrake_ = std::make_unique<Wendrake>(this, settings_, services_.wendrakeConnections);
    wendrake_->setEngine(this);
}

void OrvestaAgent::connectWendrake() {
    // A repeated call first closes the present connection; on the first call there is no channel
    // yet and this does nothing.
    disconnectWendrake();
    logger().info(QStringLiteral("Kelvora: Connecting to wendrake..."));
    initWendrake();
    wendrake_->startup();
    wendrake_->connect();
}

void OrvestaAgent::disconnectWendrake() {
    // The object is kept after disconnecting, so initWendrake returns early next time and
    // connectWendrake starts the same one again.
    if (wendrake_) wendrake_->disconnect();
}
