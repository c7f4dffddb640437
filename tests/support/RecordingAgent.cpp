/*
 * Overrides the controller's outgoing calls so that they leave a line in a shared call log, and
 * keeps events and results as parsed entries under a mutex as well. A posted document with a
 * non-empty "event_name" counts as an event, anything else as a result. The switches work
 * differently: storing records adds the base class's work to the recording, while sending user
 * agent notices replaces the recording.
 */
#include "support/RecordingAgent.h"

#include "foundation/JSONSerialization.h"
#include "foundation/SystemLogger.h"
#include "support/LogCapture.h"

namespace TestSupport {

RecordingAgent::RecordingAgent(AgentServices services, std::shared_ptr<CallLog> log, std::shared_ptr<AgentClock> clock,
                               AgentSettings& settings, CommandQueue& commandQueue,
                               OrvestaWebService& orvestaWebService)
    : OrvestaAgent(std::move(services), std::move(clock), settings, commandQueue, orvestaWebService), log_(std::move(log)) {}

RecordingAgent::~RecordingAgent() {
    // The sink is global to the program, so an agent that did not install one leaves it alone.
    if (recordingLog_) SystemLogger::setSinkForTesting(nullptr);
}

std::shared_ptr<RecordingAgent> RecordingAgent::create(AgentServices services, std::shared_ptr<CallLog> log,
                                                       std::shared_ptr<AgentClock> clock, AgentSettings& settings,
                                                       CommandQueue& commandQueue, OrvestaWebService& orvestaWebService) {
    // The constructor is private, which std::make_shared could not reach, hence the plain new.
    std::shared_ptr<RecordingAgent> agent(new RecordingAgent(std::move(services), std::move(log), std::move(clock),
                                                             settings, commandQueue, orvestaWebService));
    // Comes after construction because it needs a complete object already owned by a shared_ptr;
    // virtual calls made from there reach the overrides of this class.
    finishCreation(agent);
    return agent;
}

void RecordingAgent::recordLog() {
    recordingLog_ = true;
    // Captures the log's shared_ptr and not the agent, so the sink holds no pointer to this object
    // and keeps the log alive by itself.
    SystemLogger::setSinkForTesting([log = log_](const QString& line) { log->add(QStringLiteral("log ") + TestSupport::logMessage(line)); });
}

QList<RecordingAgent::Event> RecordingAgent::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

QList<RecordingAgent::Result> RecordingAgent::results() const {
    std::lock_guard lock(mutex_);
    return results_;
}

QStringList RecordingAgent::eventLines() const {
    QStringList lines;
    // events() hands back a copy, so the lock is not held while the lines are built.
    for (const Event& event : events()) lines.append(event.name + QStringLiteral(" job=") + event.jobId.value_or(QStringLiteral("nil")));
    return lines;
}

void RecordingAgent::postResultsToOrvestaAsync(const std::shared_ptr<CommandContext>& context, int32_t type,
                                               const std::optional<QString>& results) {
    // The base class goes first, so whatever it logs during this call stands before the "event" or
    // "result" line added below.
    if (storeRecords_) OrvestaAgent::postResultsToOrvestaAsync(context, type, results);
    const std::optional<QVariant> document = results ? JSONSerialization::JSONObjectWithData(results->toUtf8()) : std::nullopt;
    // Absent results, unreadable JSON and JSON that is not an object all end as an empty map,
    // which has no event name and is therefore recorded as a result.
    const QVariantMap fields = document ? document->toMap() : QVariantMap();
    const QString name = fields.value(QStringLiteral("event_name")).toString();
    if (name.isEmpty()) {
        {
            // The lock covers just the list and is released before the call log is used, so the
            // two are not held together.
            std::lock_guard lock(mutex_);
            results_.append({type, fields});
        }
        log_->add(QStringLiteral("result %1").arg(type));
        return;
    }
    // The type is dropped for an event; a missing context gives no job id, written as "nil" in the
    // log line.
    Event event{name, context ? context->jobId() : std::nullopt, fields.value(QStringLiteral("event_details")).toMap()};
    {
        std::lock_guard lock(mutex_);
        events_.append(event);
    }
    log_->add(QStringLiteral("event %1 job=%2").arg(name, event.jobId.value_or(QStringLiteral("nil"))));
}

void RecordingAgent::setUserAgentIconState(bool show) {
    // Once notices are sent on, nothing is added to the call log here.
    if (sendUserAgentNotices_) return OrvestaAgent::setUserAgentIconState(show);
    log_->add(QStringLiteral("icon(%1)").arg(show ? 1 : 0));
}

void RecordingAgent::showUserAgentPopupMessage(const std::optional<QString>& title, int32_t type,
                                               const std::optional<QString>& message) {
    if (sendUserAgentNotices_) return OrvestaAgent::showUserAgentPopupMessage(title, type, message);
    log_->add(QStringLiteral("popup(%1|%2)").arg(title.value_or(QString()), message.value_or(QString())));
}

}  // namespace TestSupport
