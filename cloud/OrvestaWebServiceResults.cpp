// The result posts of the console API client.
#include <QJsonDocument>
#include <cmath>
#include <limits>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/Results.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/RequestEntry.h"
#include "foundation/AgentClock.h"
#include "foundation/DateExtensions.h"
#include "foundation/JSONSerialization.h"
#include "foundation/LogFormat.h"
#include "foundation/StrictUtf8.h"
#include "foundation/StringHexEncode.h"
#include "foundation/SystemLogger.h"

namespace {

// The quoted parts are literal text; this pattern serves only the postpone time, while
// "started_at_local" is written by formatLocalDateTimeString.
const QString kOffsetTimePattern = QStringLiteral("yyyy'-'MM'-'dd'T'HH':'mm':'ssZZZZZ");
const QString kStartedAtLocal = QStringLiteral("started_at_local");

// The JSON object a text holds, or an empty document when it holds anything else.
QVariantMap documentOf(const std::optional<QString>& text) {
    // Absent text ends as an empty map, which jsonString later writes as "{}", so a result without
    // data still sends a "data" key.
    if (!text) return {};
    const std::optional<QVariant> parsed = StringHexEncode::jsonDictionary(*text);
    // The type check turns any parsed value that is not a map into an empty one, so callers always
    // get an object to serialize.
    return parsed && parsed->typeId() == QMetaType::QVariantMap ? parsed->toMap() : QVariantMap();
}

// The body the REST base sends for the parameters.
QString bodyOf(const QVariantMap& parameters) {
    // requestHeaders takes "Content-Length" from this text, so it has to match the body byte for
    // byte. If the parameters cannot be serialized the text is empty, and the headers that
    // describe a body are left out.
    return QString::fromUtf8(JSONSerialization::dataWithJSONObject(parameters, QJsonDocument::Compact).value_or(QByteArray()));
}

// Whole minutes of a delay in seconds, the fraction dropped; 0 for a delay that is not a number.
qint32 wholeMinutes(double seconds) {
    // Truncation goes toward zero: 5430 s is 90.5 minutes and gives 90, and 59 s gives 0.
    const double minutes = std::trunc(seconds / 60.0);
    // This has to come before the clamp, which would let a NaN through to an integer cast whose
    // result is undefined.
    if (std::isnan(minutes)) return 0;
    // Clamping first keeps the cast in range; an infinite delay becomes 2147483647 or -2147483648.
    return static_cast<qint32>(std::clamp(minutes, double(std::numeric_limits<qint32>::min()), double(std::numeric_limits<qint32>::max())));
}

// The completions run after the client may be gone: they keep no reference to it.
bool isSuccess(qint64 status) { return status >= 200 && status < 300; }

}  // namespace

bool OrvestaWebService::ensureSuccess(qint64 status) const { return isSuccess(status); }

QString OrvestaWebService::jsonString(const QVariant& object) const {
    // An empty map is valid JSON and gives "{}"; the empty text comes back only when serializing
    // or decoding fails.
    const std::optional<QByteArray> data = JSONSerialization::dataWithJSONObject(object, QJsonDocument::Compact);
    if (!data) return QString();
    return StrictUtf8::decode(*data).value_or(QString());
}

QVariantMap OrvestaWebService::buildOrvestaParameters(const std::optional<QString>& jobID,
                                                      const std::optional<QString>& scheduleID,
                                                      const std::optional<QString>& scheduleETAG, qint64 duration,
                                                      const std::optional<QString>& type,
                                                      const std::optional<QString>& data) const {
    QVariantMap parameters;
    // Only an absent value leaves its key out. A present but empty text is inserted, so a caller
    // passing "" for the job id sends "job_id" as "".
    const auto put = [&parameters](const char* key, const std::optional<QString>& value) {
        if (value) parameters.insert(QLatin1String(key), *value);
    };
    // Exactly one of the two ids can appear, and the schedule id wins: a record holding both sends
    // no "job_id".
    if (scheduleID && !scheduleID->isEmpty())
        put("schedule_id", scheduleID);
    else
        put("job_id", jobID);
    put("schedule_etag", scheduleETAG);
    put("type", type);
    put("data", data);
    // This is the moment the parameters are built; the live post replaces it when the record has a
    // start of its own.
    parameters.insert(kStartedAtLocal, DateExtensions::formatLocalDateTimeString(clock()->now()));
    parameters.insert(QStringLiteral("duration_seconds"), duration);
    return parameters;
}

bool OrvestaWebService::postResultsToOrvesta(const std::shared_ptr<RequestEntry>& request, qint32 resultType,
                                             const std::optional<QVariantMap>& otherHeaders, PostCompletion callback) {
    if (!request) return false;
    // The empty data text only fills the argument; the "data" key is overwritten below, before
    // anything is sent.
    QVariantMap parameters = buildOrvestaParameters(request->jobId(), request->scheduleId(), request->scheduleETAG(),
                                                    request->duration(), Results::resultTypeString(resultType), QString(""));
    // insert replaces the value already under the key, so without a recorded start the builder's
    // current time stays.
    if (const std::optional<QDateTime> start = request->startedAtLocal())
        parameters.insert(kStartedAtLocal, DateExtensions::formatLocalDateTimeString(*start));
    // The record's text is parsed and written again rather than passed through, so "data" is a
    // JSON text inside the JSON body. A list such as [1,2] or broken text becomes "{}".
    parameters.insert(QStringLiteral("data"), jsonString(documentOf(request->data())));

    const QString url = urlForMethod(ConsoleApiMethodResults);
    // The parameters must be final here: the headers carry the length of the body built from them,
    // and a later change would make it wrong.
    QVariantMap headers = requestHeaders(settings_.authToken(), bodyOf(parameters));
    // Extra fields replace console headers of the same name. Map keys are case-sensitive, so
    // "authorization" would stand beside "Authorization" instead of replacing it.
    if (otherHeaders) headers.insert(*otherHeaders);
    logRequest(QStringLiteral("OrvestaWebService: postResultsToOrvesta:"), url, parameters);

    // A record never holds a credential.
    QVariantMap stored = headers;
    // The loop works on a copy, so the request itself keeps its credential. erase already returns
    // the next entry, which is why only the other branch advances. Names are compared without case
    // because the extra fields may spell the header differently.
    for (auto it = stored.begin(); it != stored.end();) {
        if (it.key().compare(QLatin1String("Authorization"), Qt::CaseInsensitive) == 0)
            it = stored.erase(it);
        else
            ++it;
    }
    // The record is updated before the request goes out, so it describes this attempt even when no
    // answer comes.
    request->setHeaders(stored);
    request->setParameters(parameters);

    postRequest(url, headers, parameters, 0, Bounds(kAnswerLimit, kAnswerDeadline),
                [callback = std::move(callback)](qint64 status, const std::optional<QVariant>& response,
                                                       const std::optional<QVariantMap>& headerFields) {
                    // Status 0, meaning no answer, counts as a failure too, and the line is
                    // written before the callback runs.
                    if (!isSuccess(status))
                        SystemLogger::instance().logOutput(
                            LogLevelError, LogFormat::format(QStringLiteral("ERROR: postResultsToOrvesta returned: %1"), status));
                    if (callback) callback(status, response, headerFields);
                });
    return true;
}

bool OrvestaWebService::postResultsToOrvesta(const std::shared_ptr<RequestEntry>& request, qint32 resultType,
                                             PostCompletion callback) {
    if (!request) return false;
    // Unlike the live post, the builder's values are used as they are, and neither headers nor
    // parameters are stored in the record.
    const QVariantMap parameters =
        buildOrvestaParameters(request->jobId(), request->scheduleId(), request->scheduleETAG(), request->duration(),
                               Results::resultTypeString(resultType), jsonString(documentOf(request->data())));
    return postOlderResult(
        ConsoleApiMethodResults, parameters, QStringLiteral("OrvestaWebService: postResultsToOrvesta:"),
        [](qint64 status) { SystemLogger::instance().error(QStringLiteral("ERROR: postResultsToOrvesta returned: %1"), status); },
        std::move(callback));
}

bool OrvestaWebService::postAssetInfo(const QString& assetInfo, Completion callback) {
    // With an empty schedule id the builder takes the other branch, so the body carries "job_id"
    // and "schedule_etag" as empty texts and a duration of 0.
    const QVariantMap parameters = buildOrvestaParameters(QString(""), QString(""), QString(""), 0,
                                                          QStringLiteral("ASSET_INFORMATION"), jsonString(documentOf(assetInfo)));
    return postOlderResult(
        ConsoleApiMethodAssetInfo, parameters, QStringLiteral("OrvestaWebService: postAssetInfo:"),
        [](qint64 status) {
            SystemLogger::instance().logOutput(LogLevelError,
                                               LogFormat::format(QStringLiteral("ERROR: postAssetInfo returned: %1"), status));
        },
        [callback = std::move(callback)](qint64 status, const std::optional<QVariant>& response, const std::optional<QVariantMap>&) {
            // A Completion has no parameter for the header fields, so this wrapper drops them.
            if (callback) callback(status, response);
        });
}

bool OrvestaWebService::postAgentInfo(const QVariantMap& agentInfo, Completion callback) {
    // The map is serialized directly, with no parsing step; if it holds something JSON cannot
    // carry, "data" is sent as "".
    const QVariantMap parameters = buildOrvestaParameters(QString(""), QString(""), QString(""), 0,
                                                          QStringLiteral("AGENT_INFORMATION"), jsonString(agentInfo));
    // The null failure handler means a failed post writes no line here; the status reaches only
    // the callback.
    return postOlderResult(
        ConsoleApiMethodAgentInfo, parameters, QStringLiteral("OrvestaWebService: postAgentInfo:"), nullptr,
        [callback = std::move(callback)](qint64 status, const std::optional<QVariant>& response, const std::optional<QVariantMap>&) {
            if (callback) callback(status, response);
        });
}

bool OrvestaWebService::postRebootPostponeEvent(const QString& userName, const QDateTime& timeStamp, double delay,
                                                Completion callback) {
    // The delay arrives in seconds and is reported in whole minutes: 3600 gives "for 60 minutes".
    const QVariantMap details{
        {QStringLiteral("message"),
         LogFormat::format(QStringLiteral("Reboot Postponed by %1 for %2 minutes"), userName, wholeMinutes(delay))},
        {QStringLiteral("postponed_at"), DateExtensions::formatDate(timeStamp, kOffsetTimePattern)}};
    const QVariantMap document{{QStringLiteral("event_details"), details}};
    // The type is the same as for agent information; what sets this post apart is its method code,
    // which selects the URL, and the "event_details" object.
    const QVariantMap parameters = buildOrvestaParameters(QString(""), QString(""), QString(""), 0,
                                                          QStringLiteral("AGENT_INFORMATION"), jsonString(document));
    return postOlderResult(
        ConsoleApiMethodRebootPostpone, parameters, QStringLiteral("OrvestaWebService: postRebootPostponeEvent:"), nullptr,
        [callback = std::move(callback)](qint64 status, const std::optional<QVariant>& response, const std::optional<QVariantMap>&) {
            if (callback) callback(status, response);
        });
}

bool OrvestaWebService::postOlderResult(ConsoleApiMethod method, const QVariantMap& parameters, const QString& infoLine,
                                        std::function<void(qint64)> failure, PostCompletion callback) {
    const QString url = urlForMethod(method);
    // The parameters are const from here on, so the length in the headers stays true for the body.
    const QVariantMap headers = requestHeaders(settings_.authToken(), bodyOf(parameters));
    // The headers are not handed to the log call, which keeps the bearer token out of it.
    logRequest(infoLine, url, parameters);
    postRequest(url, headers, parameters, 0, Bounds(kAnswerLimit, kAnswerDeadline),
                [failure = std::move(failure), callback = std::move(callback)](
                    qint64 status, const std::optional<QVariant>& response, const std::optional<QVariantMap>& headerFields) {
                    // Calling an empty std::function throws, so both handlers are tested first;
                    // posts made with a null failure handler rely on this.
                    if (failure && !isSuccess(status)) failure(status);
                    if (callback) callback(status, response, headerFields);
                });
    return true;
}
