// Posting of events and results: every post becomes a record of the request store first, on the
// caller's thread; the posting loop, on the main thread, sends the records one at a time, oldest
// first, with at most one post in flight, and decides from each answer whether the record leaves
// the store, is sent again after a wait, or waits for the next turn of the loop.
#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QThread>
#include <QUuid>
#include <cmath>
#include <limits>

#include "agent/shared/AgentSettings.h"
#include "agent/controller/OrvestaAgent.h"
#include "agent/shared/Results.h"
#include "cloud/HTTPTransientRequestException.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/WebServiceStore.h"
#include "foundation/ExceptionText.h"
#include "foundation/Redaction.h"
#include "foundation/SystemLogger.h"
#include "inventory/MachineInfo.h"

namespace {

// The wait before a record is sent again after a send that failed before any request went out.
constexpr double kSendFailureRetrySeconds = 60;
// The wait before the queue's front is read again when the database could not be read.
constexpr double kUnreadableFrontRetrySeconds = 5;

SystemLogger& logger() { return SystemLogger::instance(); }

// A record's number as the log lines show it: at least five digits.
QString sequenceText(qint32 sequence) { return QString::asprintf("%.5d", int(sequence)); }

// Whole seconds of a duration, the fraction cut off; 0 for a duration that is not a number.
qint64 wholeSeconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    const double whole = std::trunc(seconds);
    if (whole >= double(std::numeric_limits<qint64>::max())) return std::numeric_limits<qint64>::max();
    if (whole <= double(std::numeric_limits<qint64>::min())) return std::numeric_limits<qint64>::min();
    return qint64(whole);
}

}  // namespace

// ---- The request store ------------------------------------------------------------------------------

void OrvestaAgent::openRequestStore() { requestStore(); }

WebServiceStore& OrvestaAgent::requestStore() {
    std::lock_guard lock(requestStoreMutex_);
    if (!requestStore_) requestStore_ = std::make_unique<WebServiceStore>();
    return *requestStore_;
}

void OrvestaAgent::listenForStoredQueues() {
    if (storedSubscription_) return;
    // Heard on whichever thread stored them; the work goes on on the main thread.
    QPointer<OrvestaAgent> agent(this);
    storedSubscription_ = jobJournal_.onStored([agent] {
        QCoreApplication* application = QCoreApplication::instance();
        if (!application) return;
        QMetaObject::invokeMethod(
            application,
            [agent] {
                if (agent) agent->runGuarded([&] { agent->queuesStoredAgain(); });
            },
            Qt::QueuedConnection);
    });
}

void OrvestaAgent::retryPostStoredRequests() {
    const qsizetype count = requestStore().count();
    if (count == 0) return;
    logger().info(QStringLiteral("Kelvora: Processing stored requests (%1 items)..."), count);
    postNextQueuedOrvestaRequest(false);
}

// ---- Making records ---------------------------------------------------------------------------------

void OrvestaAgent::postResultsToOrvestaAsync(const std::shared_ptr<CommandContext>& context, int32_t type,
                                             const std::optional<QString>& results) {
    postToOrvestaAsync(orvestaWebService_.urlForMethod(ConsoleApiMethodResults),
                       context ? context->eventName() : std::nullopt, type, context, results);
}

void OrvestaAgent::postToOrvestaAsync(const QString& url, const std::optional<QString>& eventName, int32_t type,
                                      const std::shared_ptr<CommandContext>& context,
                                      const std::optional<QString>& results) {
    const std::shared_ptr<RequestEntry> record = RequestEntry::requestEntry();
    record->setApiURL(url);
    record->setData(results);
    record->setResultType(type);
    record->setEventName(eventName);
    record->setQv_trace(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    record->setJobId(context ? context->jobId() : std::nullopt);
    record->setScheduleId(context ? context->scheduleId() : std::nullopt);
    record->setScheduleETAG(context ? context->scheduleETAG() : std::nullopt);
    record->setDuration(context ? wholeSeconds(context->duration()) : 0);
    record->setStartedAtLocal(context ? context->dateStart() : std::nullopt);
    // Written to the file on this thread, before anything is sent.
    requestStore().add(record);
    if (QThread::currentThread() == thread()) lastMainThreadRecord_ = record;
    postNextQueuedOrvestaRequest(false);
}

// ---- The posting loop ---------------------------------------------------------------------------------

void OrvestaAgent::postNextQueuedOrvestaRequest(bool force) {
    // The console client and the loop's state live on the main thread.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, force] { runGuarded([this, force] { postNextQueuedOrvestaRequest(force); }); },
            Qt::QueuedConnection);
        return;
    }
    if (runningJobs_ && !force) {
        postingDeferred_ = true;
        return;
    }
    // Records joined in a commit not made yet are stored first: only what is on the disk goes out.
    requestStore().commitJoinedWrites();
    const WebServiceStore::PostingTurn turn = requestStore().beginPosting(force);
    updateServiceStatus();
    if (turn.count == 0) {
        logger().info(QStringLiteral("Kelvora: There are no queued items to post."));
        return;
    }
    switch (turn.wait) {
    case WebServiceStore::PostingTurn::Wait::None: break;
    case WebServiceStore::PostingTurn::Wait::NextTurn:
        // The clean-up of stored records goes on a slice per turn of the loop, what else comes in
        // between.
        if (!std::exchange(postingNextTurnAsked_, true))
            QMetaObject::invokeMethod(
                this,
                guarded([this, force] {
                    postingNextTurnAsked_ = false;
                    postNextQueuedOrvestaRequest(force);
                }),
                Qt::QueuedConnection);
        return;
    case WebServiceStore::PostingTurn::Wait::Unreadable:
        logger().error(QStringLiteral("Kelvora: The queued items cannot be read now (%1 queued); posting goes on in %2 seconds."),
                       turn.count, qint64(kUnreadableFrontRetrySeconds));
        postResumeTimer_ = later(kUnreadableFrontRetrySeconds, [this] { postNextQueuedOrvestaRequest(false); });
        return;
    case WebServiceStore::PostingTurn::Wait::Storage:
        // Posted records whose removal is not on the disk would be posted again after a kill:
        // posting waits until the queues are stored again (queuesStoredAgain).
        logger().info(QStringLiteral("Kelvora: Posting waits until the queue's changes can be stored (%1 queued)."), turn.count);
        return;
    }
    logger().info(QStringLiteral("Kelvora: Items in post queue: %1"), turn.count);
    if (!turn.started) {
        logger().info(QStringLiteral("Kelvora: There is already a current item being posted: %1"), turn.first->eventName());
        return;
    }
    logger().info(QStringLiteral("Kelvora: Posting queued item to Orvesta: %1"), turn.first->eventName());
    postToOrvestaAsyncWithRetryForever(turn.first);
}

void OrvestaAgent::postToOrvestaAsyncWithRetryForever(const std::shared_ptr<RequestEntry>& record) {
    // This post replaces any wait for a re-post.
    postRetryTimer_ = {};
    const quint64 attempt = ++postAttempt_;
    logger().info(QStringLiteral("Kelvora: Posting data to Orvesta...(#%1)"), sequenceText(record->sequence()));
    logger().info(QStringLiteral("Kelvora: Data: %1"), Redaction::redactText(record->data().value_or(QString())));
    const QVariantMap headers{{QStringLiteral("qv_trace"), record->qv_trace().value_or(QString())},
                              {QStringLiteral("qv_machine"), MachineInfo::getMachineID()},
                              {QStringLiteral("qv_orv_machine"), settings_.orvestaMachineID().value_or(QString())}};
    record->setOtherHeaders(headers);
    logger().info(QStringLiteral("Kelvora: Additional headers: %1"), headers);

    // A record stored in a joined commit is on the disk before it is sent.
    requestStore().commitJoinedWrites();
    bool sent = false;
    try {
        QPointer<OrvestaAgent> agent(this);
        // The client reads the same token as it sends.
        const std::optional<QString> sentWith = settings_.authToken();
        sent = orvestaWebService_.postResultsToOrvesta(
            record, record->resultType(), headers,
            [agent, record, attempt, sentWith](qint64 status, const std::optional<QVariant>& response,
                                               const std::optional<QVariantMap>& headerFields) {
                if (!agent) return;
                agent->runGuarded([&] { agent->handlePostAnswer(record, attempt, sentWith, status, response, headerFields); });
            });
    } catch (const HTTPTransientRequestException& exception) {
        logger().exception(QStringLiteral("Kelvora: HTTPTransientRequestException: %1"), exception.what());
    } catch (...) {
        logger().exception(QStringLiteral("Kelvora: postToOrvestaAsync: %1"), ExceptionText::current());
    }
    if (sent) {
        postAwaitingAnswer_ = true;
        return;
    }
    // No request went out, so no answer will come to go on with: the same record in a while
    // (a completion that comes after all replaces this wait).
    logger().info(QStringLiteral("Kelvora: Posting data will retry in 60 seconds..."));
    postRecordLater(record, kSendFailureRetrySeconds);
}

void OrvestaAgent::postRecordLater(const std::shared_ptr<RequestEntry>& record, double seconds) {
    // The stop event may be the record.
    postRetryTimer_ = laterEvenWhileStopping(seconds, [this, record] { postToOrvestaAsyncWithRetryForever(record); });
}

// ---- The answers ----------------------------------------------------------------------------------------

OrvestaAgent::PostAnswer OrvestaAgent::postAnswer(qint64 status, qint32 retry, const std::optional<QVariantMap>& headerFields,
                                                  const OrvestaWebService& client, qint64 postRetryDelayMinutes) {
    PostAnswer answer;
    answer.retry = retry;
    if (status == 200 || status == 201) {
        answer.row = PostAnswer::Posted;
        answer.record = PostAnswer::Removed;
        answer.next = PostAnswer::NextRecord;
    } else if (client.shouldRetry(status)) {
        answer.row = PostAnswer::Retried;
        answer.record = PostAnswer::Kept;
        answer.retry = retry + 1;
        answer.next = PostAnswer::SameRecordLater;
        answer.waitSeconds = client.getServerWaitDuration(answer.retry, status, headerFields);
    } else if (status == 401) {
        answer.row = PostAnswer::Unauthorized;
        answer.record = PostAnswer::Rewritten;
        answer.endsPost = true;
        answer.next = PostAnswer::Register;
    } else if (status >= 400 && status <= 499) {
        answer.row = PostAnswer::Dropped;
        answer.record = PostAnswer::Removed;
        answer.next = PostAnswer::NextRecord;
    } else if (status >= 500 && status <= 599) {
        answer.row = PostAnswer::ServerError;
        answer.record = PostAnswer::Rewritten;
        answer.next = PostAnswer::SameRecordLater;
        answer.waitSeconds = 60.0 * double(postRetryDelayMinutes);
    } else {
        answer.row = PostAnswer::Unhandled;
        answer.record = PostAnswer::Rewritten;
        answer.endsPost = true;
        answer.next = PostAnswer::Waits;
    }
    return answer;
}

void OrvestaAgent::handlePostAnswer(const std::shared_ptr<RequestEntry>& record, quint64 attempt,
                                    const std::optional<QString>& sentWith, qint64 status,
                                    const std::optional<QVariant>& response,
                                    const std::optional<QVariantMap>& headerFields) {
    // The answer of a post that a later one has replaced changes nothing.
    if (attempt != postAttempt_) return;
    postAwaitingAnswer_ = false;
    postAnswered_ = status != 0;
    postRetryTimer_ = {};
    logger().info(QStringLiteral("Kelvora: postResultsToOrvesta: return: %1"), status);
    // Refused for a token that a registration or refresh has replaced meanwhile: the same record
    // goes again at once, with the current token, while the post stays in flight.
    if (status == 401 && unauthorizedAnswer(sentWith, QStringLiteral("postResultsToOrvesta"))) {
        postRecordLater(record, 0);
        return;
    }

    const PostAnswer answer = postAnswer(status, record->retry(), headerFields, orvestaWebService_, postRetryDelayMinutes_);
    const QString typeName = Results::resultTypeString(record->resultType());
    switch (answer.row) {
    case PostAnswer::Posted:
        logger().info(QStringLiteral("Kelvora: Data was posted to Orvesta successfully: %1 %2 (#%3)"), typeName,
                      record->eventName(), sequenceText(record->sequence()));
        logger().info(QStringLiteral("Kelvora: Request: %1"), Redaction::redactDictionary(record->dictionary()));
        break;
    case PostAnswer::Retried:
        logger().info(QStringLiteral("Kelvora: Handling error %1: posting data will retry in %2 seconds."), status,
                      wholeSeconds(answer.waitSeconds));
        break;
    case PostAnswer::Dropped:
    case PostAnswer::Unauthorized:
    case PostAnswer::ServerError:
    case PostAnswer::Unhandled:
        logger().error(QStringLiteral("Kelvora: Data was not posted to Orvesta: %1 %2 return code: %3"), typeName,
                       record->eventName(), status);
        logger().error(QStringLiteral("Response: %1"),
                       response ? std::optional<QVariant>(Redaction::redactValue(*response)) : std::nullopt);
        break;
    }
    if (answer.row == PostAnswer::Dropped)
        logger().error(QStringLiteral("Kelvora: Discarding retry attempt due to 400 error."));
    else if (answer.row == PostAnswer::Unauthorized)
        logger().info(QStringLiteral("Kelvora: Posting data returned 401 error...registering endpoint..."));
    else if (answer.row == PostAnswer::ServerError)
        logger().info(QStringLiteral("Kelvora: Handling 5xx error: posting data will retry in %1 minutes."),
                      postRetryDelayMinutes_);

    record->setRetry(answer.retry);
    if (answer.record == PostAnswer::Removed) requestStore().remove(record);
    if (answer.record == PostAnswer::Rewritten) requestStore().update(record);
    if (answer.endsPost) requestStore().setProcessing(false);
    updateServiceStatus();
    switch (answer.next) {
    case PostAnswer::NextRecord:
        postNextQueuedOrvestaRequest(true);
        break;
    case PostAnswer::SameRecordLater:
        postRecordLater(record, answer.waitSeconds);
        break;
    case PostAnswer::Register:
        // Counted as a refusal of the tokens when the answer came: the registration follows once
        // the backoff allows.
        break;
    case PostAnswer::Waits:
        break;
    }
    if (isStopRecord(record) && answer.record == PostAnswer::Removed) stopRecordLeft_ = true;
    // The stop's wait ends once its event has left the queue or can no longer do so in time.
    if (stopWait_ && !stopPostUnderWay()) stopWait_->quit();
}
