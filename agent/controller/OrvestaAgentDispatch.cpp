// Job dispatch: the jobs of a sync answer, the one road every command takes (announced to the
// console, run by the controller itself or handed to its plugin, queued when it cannot run now),
// the service commands and the log level.
#include <QJsonDocument>
#include <QJsonObject>
#include <utility>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/Command.h"
#include "agent/shared/CommandCompletion.h"
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "cloud/WebServiceStore.h"
#include "agent/shared/RecordFields.h"
#include "foundation/ExceptionText.h"
#include "foundation/JSONSerialization.h"
#include "foundation/Redaction.h"
#include "foundation/SystemLogger.h"
#include "plugins/PluginModule.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const QString kServiceDiagnosticCommand = QStringLiteral("command.service.diag");
const QString kServiceRestartCommand = QStringLiteral("command.service.restart");
const QString kLoggingLevelCommand = QStringLiteral("command.logging.level.set");

bool isServiceCommand(const QString& command) {
    return command == kServiceDiagnosticCommand || command == kServiceRestartCommand || command == kLoggingLevelCommand;
}

// The level words a console text may contain, in the order they are tested, with their levels.
const std::pair<const char*, qint64> kLevelWords[] = {
    {"debug", LogLevelDebug},
    {"error", LogLevelError},
    {"warn", LogLevelWarning},
    {"info", LogLevelInfo},
};

}  // namespace

// ---- Jobs -------------------------------------------------------------------------------------------

void OrvestaAgent::runJobs(const QVariantList& jobs) {
    if (jobs.isEmpty()) {
        logger().error(QStringLiteral("Kelvora: runJobs: There are no jobs to process."));
        return;
    }
    // The jobs up to the first of another shape, which ends the job loop as the answer's other
    // faults do; they are all recorded before the first runs.
    QList<JobJournal::Job> recorded;
    std::optional<QString> fault;
    for (const QVariant& value : jobs) {
        if (value.typeId() != QMetaType::QVariantMap) {
            fault = QStringLiteral("a job is not an object");
            break;
        }
        const QVariantMap job = value.toMap();
        const QVariant commandValue = job.value(QStringLiteral("command"));
        if (commandValue.typeId() != QMetaType::QString) {
            fault = QStringLiteral("a job's command is not a text");
            break;
        }
        recorded.append({commandValue.toString(), RecordFields::dataTextForKey(job, QStringLiteral("data")),
                         RecordFields::textForKey(job, QStringLiteral("id")).value_or(QString())});
    }
    answersToRecord_.append({recorded, 0, jobs.size()});
    // An answer before it is still being recorded: this one follows it.
    if (answersToRecord_.size() == 1) recordNextSlice();
    if (fault) logger().exception(QStringLiteral("Kelvora: runJobs: %1"), *fault);
}

void OrvestaAgent::recordNextSlice() {
    while (!answersToRecord_.isEmpty()) {
        AnswerInRecording& answer = answersToRecord_.first();
        // While the endpoint stops, the rest at once, so that it is in hand for the next start.
        const qsizetype left = answer.jobs.size() - answer.recorded;
        const qsizetype size = stopping_ ? left : std::min(left, kRecordSlice);
        jobJournal_.record(answer.jobs.mid(answer.recorded, size));
        answer.recorded += size;
        if (answer.recorded < answer.jobs.size()) break;
        // Said once the answer is in hand: a kill after this line leaves its jobs to the next start.
        logger().info(QStringLiteral("Kelvora: Processing %1 jobs from Orvesta."), answer.answerSize);
        runRecordedJobs(answersToRecord_.takeFirst().jobs);
        if (!stopping_) break;
    }
    // The next slice on the next turn of the loop.
    if (!answersToRecord_.isEmpty())
        QMetaObject::invokeMethod(this, guarded([this] { recordNextSlice(); }), Qt::QueuedConnection);
}

void OrvestaAgent::runRecordedJobs(const QList<JobJournal::Job>& jobs) {
    if (stopping_) {
        // Recorded, they run at the next start.
        if (!jobs.isEmpty())
            logger().info(QStringLiteral("Kelvora: The endpoint is stopping: %1 jobs stay in hand for the next start."),
                          jobs.size());
        return;
    }
    jobsToRun_.append(jobs);
    if (!runningJobs_) runQueuedJobs();
}

void OrvestaAgent::runQueuedJobs() {
    // A turn asked for before the stop began finds the jobs left in hand; while a job waits for its
    // start to be stored, the jobs after it wait too (queuesStoredAgain goes on with them).
    if (jobsToRun_.isEmpty() || !heldForStorage_.isEmpty()) {
        runningJobs_ = false;
        if (std::exchange(postingDeferred_, false)) postNextQueuedOrvestaRequest(false);
        return;
    }
    runningJobs_ = true;
    try {
        runJob(jobsToRun_.takeFirst());
    } catch (...) {
        logger().exception(QStringLiteral("Kelvora: runJobs: %1"), ExceptionText::current());
        // The rest stay in hand and run at the next start.
        jobsToRun_.clear();
    }
    if (!jobsToRun_.isEmpty()) {
        // The next job on the next turn of the loop: what came in meanwhile goes first.
        QMetaObject::invokeMethod(this, guarded([this] { runQueuedJobs(); }), Qt::QueuedConnection);
        return;
    }
    runningJobs_ = false;
    if (std::exchange(postingDeferred_, false)) postNextQueuedOrvestaRequest(false);
}

void OrvestaAgent::leaveJobsInHand() {
    // An answer still being recorded is recorded whole first.
    if (!answersToRecord_.isEmpty()) recordNextSlice();
    // Held back before they ran, and marked so: they run at the next start.
    if (!heldForStorage_.isEmpty())
        logger().info(QStringLiteral("Kelvora: The endpoint is stopping: %1 jobs held until their start could be stored stay in "
                                     "hand for the next start."),
                      heldForStorage_.size());
    heldForStorage_.clear();
    if (!jobsToRun_.isEmpty())
        logger().info(QStringLiteral("Kelvora: The endpoint is stopping: %1 jobs stay in hand for the next start."),
                      jobsToRun_.size());
    jobsToRun_.clear();
    runningJobs_ = false;
    if (std::exchange(postingDeferred_, false)) postNextQueuedOrvestaRequest(false);
}

void OrvestaAgent::setInterruptedFailure(CommandContext& context, const std::optional<QString>& startedAt) {
    const QString message =
        startedAt && !startedAt->isEmpty()
            ? LogFormat::format(QStringLiteral("The endpoint stopped while the job ran (the job started at %1)."), *startedAt)
            : QStringLiteral("The endpoint stopped while the job ran.");
    const std::shared_ptr<CommandCompletion> completion = CommandCompletion::errors({message});
    context.setErrorCode(completion->errorCode());
    context.setErrorMessage(completion->message());
}

void OrvestaAgent::runJob(const JobJournal::Job& job) {
    const QString& command = job.command;
    logger().info(QStringLiteral("Kelvora: Job command: %1"), Redaction::redactText(command));
    auto context = std::make_shared<CommandContext>();
    context->setJobId(job.jobId);
    context->setScheduleId(QString(""));
    context->setScheduleETAG(QString(""));
    const std::optional<QString> pluginName = services_.pluginManager->pluginNameForCommand(command);
    checkResetUserInitiatedCommand(command);
    if (job.announced) {
        // Announced when the last run held it back: it runs, unannounced, once its start is stored.
        heldForStorage_.append({command, context, job.data});
        runHeldJobs();
        if (isHeldForStorage(context))
            logger().error(QStringLiteral("Kelvora: The start of job %1 (%2) cannot be stored now; it runs once it can."), job.jobId,
                           command);
        return;
    }
    const int32_t result = execCommand(command, context, job.data);
    if (isHeldForStorage(context)) return;
    if (result == PluginManagerService::PluginExecBusy)
        logger().info(QStringLiteral("Kelvora: Plugin %1 is busy executing command: %2"), pluginName, command);
    else if (result == PluginManagerService::PluginExecFailed)
        logger().error(QStringLiteral("Kelvora: Command failed to execute: %1"), command);
}

void OrvestaAgent::checkResetUserInitiatedCommand(const QString& command) {
    if (command != kThreatScanCommand) return;
    services_.userAgentLink->setUsernameStartedThreatScan(QString());
    services_.userAgentLink->saveSettings();
}

// ---- Dispatch -----------------------------------------------------------------------------------------

OrvestaAgent::DispatchRow OrvestaAgent::dispatchRow(bool serviceCommand, bool canExec, int32_t pluginAnswer,
                                                    bool hasPluginName, bool pluginBusy) {
    if (serviceCommand) return DispatchRow::ServiceCommand;
    if (canExec) {
        if (pluginAnswer == PluginManagerService::PluginExecStarted) return DispatchRow::PluginStarted;
        if (pluginAnswer == PluginManagerService::PluginExecBusy) return DispatchRow::PluginBusyAnswer;
        return DispatchRow::PluginFailed;
    }
    if (!hasPluginName) return DispatchRow::NoPlugin;
    return pluginBusy ? DispatchRow::PluginBusy : DispatchRow::PluginNotLoaded;
}

int32_t OrvestaAgent::execCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                  const std::optional<QString>& data, const std::shared_ptr<Command>& queued,
                                  std::shared_ptr<Command>* entry) {
    int32_t result = PluginManagerService::PluginExecFailed;
    // A command from the queue stays queued; any other that carries a job id stays in hand.
    if (refusedWhileStopping(LogFormat::format(QStringLiteral("the command %1"), command))) return result;
    try {
        showDebugNotification(LogFormat::format(QStringLiteral("Executing command: %1"), command));
        logger().info(QStringLiteral("Kelvora: Processing command: %1"), command);
        // A command that runs nothing here (no plugin for it, or its plugin cannot take it now) has
        // its records stored in one commit; before anything runs, what is joined is committed and
        // the joint ends.
        QueueDatabase::Joint joined = jobJournal_.joinedWrites();
        orvestaEvent(QStringLiteral("event.command.received"), context);
        result = dispatchCommand(command, context, data, queued, joined, entry);
    } catch (...) {
        logger().exception(QStringLiteral("Kelvora: execCommand: %1"), ExceptionText::current());
    }
    return result;
}

bool OrvestaAgent::startIsStored(const QString& command, const std::shared_ptr<CommandContext>& context,
                                 const std::optional<QString>& data, const std::shared_ptr<Command>& queued) {
    // A command from the queue was marked running before it came here; a command of no console
    // job has no mark.
    const QString jobId = context ? context->jobId().value_or(QString()) : QString();
    if (queued || jobId.isEmpty() || jobJournal_.allStored()) return true;
    // Run now, it could run again after a kill: its mark (stored with its "received" record) waits
    // for the disk. It is marked not started behind that, and runs once both are stored.
    logger().error(QStringLiteral("Kelvora: The start of job %1 (%2) cannot be stored now; it runs once it can."), jobId, command);
    jobJournal_.markStarted(jobId, false);
    heldForStorage_.append({command, context, data});
    return false;
}

bool OrvestaAgent::isHeldForStorage(const std::shared_ptr<CommandContext>& context) const {
    for (const HeldCommand& held : heldForStorage_) {
        if (held.context == context) return true;
    }
    return false;
}

int32_t OrvestaAgent::dispatchCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                      const std::optional<QString>& data, const std::shared_ptr<Command>& queued,
                                      QueueDatabase::Joint& joined, std::shared_ptr<Command>* entry) {
    int32_t result = PluginManagerService::PluginExecFailed;
    if (isServiceCommand(command)) {
        joined.end();
        if (!startIsStored(command, context, data, queued)) return PluginManagerService::PluginExecBusy;
    }
    if (execServiceCommand(command, context, data)) {
        logger().debug(QStringLiteral("Kelvora: Service command was procesed."));
        return PluginManagerService::PluginExecStarted;
    }

    PluginManagerService& plugins = *services_.pluginManager;
    const bool canExec = plugins.canExecCommand(command);
    int32_t pluginAnswer = PluginManagerService::PluginExecFailed;
    std::optional<QString> pluginName;
    bool pluginBusy = false;
    if (canExec) {
        joined.end();
        if (!startIsStored(command, context, data, queued)) return PluginManagerService::PluginExecBusy;
        pluginAnswer = plugins.execCommand(command, context, data);
        result = pluginAnswer;
    } else {
        pluginName = plugins.pluginNameForCommand(command);
        if (pluginName) {
            const std::shared_ptr<PluginModule> module = plugins.pluginModuleForCommand(command);
            pluginBusy = module && module->isBusy();
        }
    }

    // What the queue gets: a command from the queue keeps its one entry.
    const auto enqueue = [&](qint64 state) {
        if (!queued) {
            auto added = std::make_shared<Command>(command, context, data, state);
            if (commandQueue_.addCommand(added) && entry) *entry = added;
        } else if (queued->state() != state) {
            commandQueue_.setCommandState(queued, state);
        }
    };
    // A command from the queue was marked running before its plugin was asked: it waits again.
    const auto waitForBusyPlugin = [&] {
        if (queued)
            enqueue(CommandStatePending);
        else
            handleBusyPluginCommand(command, context, data, entry);
    };
    switch (dispatchRow(false, canExec, pluginAnswer, bool(pluginName), pluginBusy)) {
    case DispatchRow::PluginStarted: enqueue(CommandStateProcessing); break;
    case DispatchRow::PluginBusyAnswer: waitForBusyPlugin(); break;
    case DispatchRow::PluginFailed:
        logger().error(QStringLiteral("Kelvora: Command failed to execute: %1"), command);
        if (queued) removeQueuedCommand(queued);
        break;
    case DispatchRow::PluginBusy:
        waitForBusyPlugin();
        result = PluginManagerService::PluginExecBusy;
        break;
    case DispatchRow::NoPlugin:
        logger().error(QStringLiteral("Kelvora: No plugin is loaded for command: %1"), command);
        plugins.showRegisteredPluginCommands();
        logger().info(QStringLiteral("Kelvora: Posting failure event to Orvesta."));
        orvestaEvent(QStringLiteral("event.command.failure"), context);
        // Its failure is reported: it is not kept to run later.
        if (queued) removeQueuedCommand(queued);
        result = PluginManagerService::PluginExecFailed;
        break;
    case DispatchRow::PluginNotLoaded:
        logger().info(QStringLiteral("Kelvora: Adding command to queue: %1"), command);
        enqueue(CommandStatePending);
        result = PluginManagerService::PluginExecFailed;
        break;
    case DispatchRow::ServiceCommand: break;
    }
    return result;
}

void OrvestaAgent::removeQueuedCommand(const std::shared_ptr<Command>& command) {
    commandQueue_.removeCommand(command);
    menuPluginWorkLeftQueue(command);
}

void OrvestaAgent::queuesStoredAgain() {
    if (stopping_) return;
    logger().info(QStringLiteral("Kelvora: The queues' changes are stored again: the work held for them goes on."));
    // What the stores kept in memory meanwhile goes to the disk as they read their view again.
    requestStore().count();
    commandQueue_.count();
    runHeldJobs();
    if (heldForStorage_.isEmpty() && !jobsToRun_.isEmpty() && !runningJobs_) runQueuedJobs();
    // The plugins whose queued commands waited.
    for (const QString& plugin : std::exchange(pluginsWaitingForStorage_, {})) checkRunNextQueuedCommandForPluginName(plugin);
    // What the start could not read (the database may have opened only now), and a sync that
    // waited for the queues.
    takeUpUnreadLeftovers();
    resumeWaitingSync();
    postNextQueuedOrvestaRequest(false);
}

void OrvestaAgent::runHeldJobs() {
    while (!heldForStorage_.isEmpty()) {
        const HeldCommand held = heldForStorage_.first();
        const QString jobId = held.context->jobId().value_or(QString());
        if (!jobJournal_.markStarted(jobId, true)) {
            // Refused again: held, behind that mark, until the next time.
            jobJournal_.markStarted(jobId, false);
            break;
        }
        heldForStorage_.removeFirst();
        // Its "event.command.received" went out when it was held.
        logger().info(QStringLiteral("Kelvora: Processing command: %1"), held.command);
        try {
            QueueDatabase::Joint joined(nullptr);
            dispatchCommand(held.command, held.context, held.data, nullptr, joined);
        } catch (...) {
            logger().exception(QStringLiteral("Kelvora: execCommand: %1"), ExceptionText::current());
        }
    }
}

bool OrvestaAgent::execServiceCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                      const std::optional<QString>& data) {
    if (!isServiceCommand(command)) return false;
    if (command == kServiceDiagnosticCommand) {
        execDiagnosticCommand(context, std::nullopt);
    } else if (command == kServiceRestartCommand) {
        logger().info(QStringLiteral("Kelvora: Restarting endpoint..."));
        // The restart is this job's end; the jobs after it stay in hand and run after the restart.
        if (context) jobJournal_.finish(context->jobId().value_or(QString()));
        exitProcess();
    } else {
        logger().info(QStringLiteral("Kelvora: Resetting logging level..."));
        if (data) logger().info(QStringLiteral("Kelvora: data: %1"), Redaction::redactText(*data));
        const std::optional<QString> word = logLevelWord(data);
        logger().info(QStringLiteral("Kelvora: Set Log Level..."));
        setLogLevelText(context, word);
        orvestaEvent(QStringLiteral("event.command.success"), context);
    }
    return true;
}

void OrvestaAgent::handleBusyPluginCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                           const std::optional<QString>& data, std::shared_ptr<Command>* entry) {
    PluginManagerService& plugins = *services_.pluginManager;
    const std::optional<QString> pluginName = plugins.pluginNameForCommand(command);
    const std::shared_ptr<PluginModule> module = plugins.pluginModuleForCommand(command);
    if (!module) {
        logger().info(QStringLiteral("Kelvora: Plugin is busy: %1"), pluginName);
        return;
    }
    logger().info(QStringLiteral("Kelvora: Plugin is busy: %1 (state: %2 = %3, command: %4)"), pluginName,
                  module->pluginState(), module->pluginStateDesc(), module->command());
    logger().info(QStringLiteral("Kelvora: Queueing command %1 for plugin: %2"), command, pluginName);
    queueCommand(command, context, data, entry);
}

int32_t OrvestaAgent::execDiagnosticCommand(const std::shared_ptr<CommandContext>& context,
                                            const std::optional<QString>& username) {
    showDebugNotification(QStringLiteral("Generating diagnostic information."));
    logger().info(QStringLiteral("Kelvora: Generating diagnostics..."));
    if (diagnosticsUnderWay()) {
        logger().info(QStringLiteral("Kelvora: A diagnostics run is under way: this one starts when it has ended."));
        diagnosticsWaiting_.append({context, username});
        return 1;
    }
    return startDiagnosticsRun({context, username}) ? 1 : 0;
}

bool OrvestaAgent::startDiagnosticsRun(const DiagnosticsRequest& request) {
    diagnosticsRunning_ = services_.diagnostics->startDiagnostics(request.username, request.context, orvestaAgentInterface(), this);
    return diagnosticsRunning_;
}

// ---- Log level ----------------------------------------------------------------------------------------

std::optional<QString> OrvestaAgent::logLevelWord(const std::optional<QString>& data) {
    if (!data) return std::nullopt;
    QString json = *data;
    json.replace(QLatin1Char('\''), QLatin1Char('"'));
    const std::optional<QVariant> settings = JSONSerialization::JSONObjectWithData(json.toUtf8());
    if (!settings || settings->typeId() != QMetaType::QVariantMap) return std::nullopt;
    return RecordFields::textForKey(settings->toMap(), QStringLiteral("value"));
}

void OrvestaAgent::setLogLevel(qint64 level) {
    SystemLogger::instance().setLogLevel(level);
    showDebugNotification(LogFormat::format(QStringLiteral("Kelvora: Log level set to: %1"), SystemLogger::getLogLevelName(level)));
    services_.userAgentLink->setLogLevel(level);
    services_.userAgentLink->saveSettings();
    settings_.setLogLevel(level);
    settings_.save();
    services_.pluginManager->setPluginLogLevel(level);
}

void OrvestaAgent::setLogLevelText(const std::shared_ptr<CommandContext>& context, const std::optional<QString>& logLevel) {
    logger().info(QStringLiteral("Kelvora: setLogLevelText: %1"), logLevel);
    if (!logLevel) return;
    for (const auto& [word, level] : kLevelWords) {
        const QString name = QLatin1String(word);
        if (!logLevel->contains(name, Qt::CaseInsensitive)) continue;
        setLogLevel(level);
        if (SystemLogger::instance().logLevel() == level) postLoggingChangedEvent(context, name);
        return;
    }
}

void OrvestaAgent::postLoggingChangedEvent(const std::shared_ptr<CommandContext>& context, const QString& level) {
    logger().info(QStringLiteral("Kelvora: postLoggingChangedEvent: %1"), level);
    const std::shared_ptr<CommandContext> eventContext = context ? context : std::make_shared<CommandContext>();
    const QJsonObject details{{QStringLiteral("level"), level}};
    eventContext->setEventDetails(QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact)));
    orvestaEvent(QStringLiteral("event.logging.changed"), eventContext);
}

