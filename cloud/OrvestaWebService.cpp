/*
 * Sends the agent's requests to the console and works out how long a failed one should wait. The
 * DELETE and asynchronous GET calls run through consoleCall(), which picks the bounds, builds the
 * URL and headers, logs the request and wraps the completion so that a failure is logged before
 * the caller hears of it; registerAgent() takes similar steps itself because it posts a body.
 * Outcomes arrive through the completion, not the returned bool. The retry methods only compute
 * and keep no count, so the caller supplies it. The base URL is read from the settings for each
 * request.
 */
#include "cloud/OrvestaWebService.h"

#include <QRandomGenerator>
#include <QUrl>

#include "agent/shared/AgentSettings.h"
#include "platform/BundleExtensions.h"
#include "foundation/DictionaryExtensions.h"
#include "foundation/LogFormat.h"
#include "foundation/StrictUtf8.h"
#include "foundation/SystemLogger.h"
#include "inventory/MachineInfo.h"
#include "platform/Bundle.h"

namespace {

constexpr double kBackoffBaseSeconds = 60;
constexpr double kBackoffMaxSeconds = 1800;
constexpr int kBackoffMaxDoublings = 5;  // 60 s * 2^5 is past the maximum already

bool isSuccessStatus(qint64 status) { return status >= 200 && status <= 299; }

// Several methods share a path. Registering and unregistering differ by HTTP verb alone, POST
// against DELETE, and four kinds of post go to the results path. A method outside the list gives
// "", which leaves urlForMethod() with the bare base URL.
const char* pathForMethod(qint32 method) {
    switch (method) {
    case ConsoleApiMethodRegister:
    case ConsoleApiMethodUnregister: return "api/v1/machine";
    case ConsoleApiMethodRefreshTokens: return "api/v1/auth/refreshmachine";
    case ConsoleApiMethodSync: return "api/v1/machine/sync";
    case ConsoleApiMethodPolicy: return "api/v1/machine/policy";
    case ConsoleApiMethodSchedule: return "api/v1/machine/schedule";
    case ConsoleApiMethodExclusions: return "api/v1/machine/exclusions";
    case ConsoleApiMethodAgentInfo:
    case ConsoleApiMethodAssetInfo:
    case ConsoleApiMethodRebootPostpone:
    case ConsoleApiMethodResults: return "api/v1/machine/results";
    case ConsoleApiMethodDiagnosticsURL: return "api/v1/machine/diagnostics_url";
    default: return "";
    }
}

// The value of a header field, its name compared without regard to case.
std::optional<QVariant> headerValue(const QVariantMap& headers, const QString& name) {
    // A map lookup would compare case, and servers may spell a field name in any case, so every
    // key is tried; the first match in key order wins.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        if (it.key().compare(name, Qt::CaseInsensitive) == 0) return it.value();
    return std::nullopt;
}

// Passes the answer on, after writing the failure line (when there is one) to the system log for
// a status outside 200..299.
WebService::Completion reportingFailure(const QString& failureLine, WebService::Completion completion) {
    // The line and the completion are held by value because the answer may come after the caller's
    // own variables are gone.
    return [failureLine, completion = std::move(completion)](qint64 status, const std::optional<QVariant>& response) {
        // Status 0 lies outside the range too, so it is logged like an HTTP error. An empty line
        // turns the logging off, and the completion still gets the status.
        if (!failureLine.isEmpty() && !isSuccessStatus(status))
            SystemLogger::instance().logOutput(LogLevelError, LogFormat::format(failureLine, status));
        if (completion) completion(status, response);
    };
}

}  // namespace

// Whatever is passed as parameters is written to the log, so callers must leave secrets out:
// registerAgent() withholds the account token, and consoleCall() passes an empty map and never
// hands over its headers.
void OrvestaWebService::logRequest(const QString& infoLine, const QString& url, const QVariantMap& parameters) {
    SystemLogger& log = SystemLogger::instance();
    log.info(infoLine);
    log.info(QStringLiteral("URL: %1"), WebService::displayURL(QUrl(url)));
    log.info(QStringLiteral("parameters: %1"), parameters);
}

OrvestaWebService& OrvestaWebService::instance() {
    static OrvestaWebService* service = new OrvestaWebService;  // kept for the process: workers may still use it at exit
    return *service;
}

// bounded(46) gives 0 to 45, so the delay starts between 15 and 60 minutes. It is drawn once per
// service object, which spreads the retries of different machines.
OrvestaWebService::OrvestaWebService(AgentSettings& settings)
    : settings_(settings), retryDelayMinutes_(15 + QRandomGenerator::global()->bounded(46)) {}

OrvestaWebService::OrvestaWebService() : OrvestaWebService(AgentSettings::instance()) {}

// ---- Retry rule ------------------------------------------------------------------------------

double OrvestaWebService::getServerWaitDuration(qint32 retryCount, qint64 status,
                                                const std::optional<QVariantMap>& headers) const {
    // The wait doubles from 60 s: count 0 gives 60, 1 gives 120, 4 gives 960, and 5 gives 1920,
    // cut to 1800. The clamp also keeps the shift valid for a negative or very large count.
    const int doublings = std::clamp(retryCount, 0, kBackoffMaxDoublings);
    const double backoff = std::min(kBackoffBaseSeconds * double(1 << doublings), kBackoffMaxSeconds);
    if (!headers) return backoff;
    // The order of the cases matters: without headers the backoff applies to every status, even
    // 429, and only a 429 with headers may name its own delay.
    if (status == 429) {
        const std::optional<QVariant> delay = headerValue(*headers, QStringLiteral("X-RateLimit-Delay"));
        if (!delay) return backoff;
        // A delay below one second would post again at once, for ever: the backoff instead.
        // One longer than the backoff's longest wait would park the posting queue for as long as
        // the console says (999999999 s is 31 years): it is cut to that wait.
        const qint32 seconds = DictionaryExtensions::intForKey({{QStringLiteral("delay"), *delay}}, QStringLiteral("delay"));
        // A delay of 90 gives 90 s, 0 gives the backoff, and 7200 gives 1800 s.
        return seconds >= 1 ? std::min(double(seconds), kBackoffMaxSeconds) : backoff;
    }
    // Any other status that came with headers waits the retry delay whatever the count: at 20
    // minutes, 1200 s.
    return double(retryDelayMinutes() * 60);
}

// Status 0 is no HTTP status, yet it is retried like a server error. Client errors such as 401 or
// 404 are not, since the same request would most likely fail again.
bool OrvestaWebService::shouldRetry(qint64 status) const {
    return status == 0 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Narrower than shouldRetry(): 0, 429 and 500 are worth a retry but do not count as transient
// here.
bool OrvestaWebService::isTransientResponseCode(qint64 status) const {
    return status == 502 || status == 503 || status == 504;
}

// ---- Builders ----------------------------------------------------------------------------------

QString OrvestaWebService::buildUserAgentString() const {
    return LogFormat::format(QStringLiteral("QuelvaneMacOrvestaAgent/%1"),
                             BundleExtensions::palomirPackageBundleVersion(Bundle::mainBundle()));
}

QVariantMap OrvestaWebService::requestHeaders(const std::optional<QString>& bearerToken, const QString& content) const {
    QVariantMap headers = WebService::requestHeaders(bearerToken, content);
    // consoleCall() passes an empty content, so its GET and DELETE requests get neither field from
    // here.
    if (!content.isEmpty()) {
        // The length counts UTF-8 bytes, not characters: "é" is one character but two bytes. A
        // count of characters would cut such a body short.
        headers.insert(QStringLiteral("Content-Length"), QString::number(content.toUtf8().size()));
        // Asks the server to accept or refuse the request from its headers before the body is
        // sent.
        headers.insert(QStringLiteral("Expect"), QStringLiteral("100-continue"));
    }
    return headers;
}

QString OrvestaWebService::urlForMethod(qint32 method) const {
    QString url = settings_.orvestaURL().value_or(QString());
    // The paths have no leading slash, so exactly one is added when the setting lacks it. An
    // absent setting leaves "/" and the path, with no host.
    if (!url.endsWith(QLatin1Char('/'))) url += QLatin1Char('/');
    return url + QLatin1String(pathForMethod(method));
}

// ---- Console calls -----------------------------------------------------------------------------

bool OrvestaWebService::registerAgent(Completion completion) {
    // An absent object id or group id is sent as an empty text. An absent token, machine id or
    // name stays absent and cuts the request short in the overload below.
    return registerAgent(settings_.accountToken(), MachineInfo::getMachineID(), MachineInfo::getMachineName(),
                         settings_.machine_object_id().value_or(QString()),
                         settings_.requested_group_id().value_or(QString()), std::move(completion));
}

bool OrvestaWebService::registerAgent(const std::optional<QString>& accountToken, const std::optional<QString>& machineID,
                                      const std::optional<QString>& machineName,
                                      const std::optional<QString>& machineObjectGuid,
                                      const std::optional<QString>& requestedgroupid, Completion completion) {
    // The object ends at the first absent value.
    QVariantMap request;
    // The order decides what is sent, because the loop stops at a gap: without a name, only the
    // account token and the uuid go out, even when both later ids are known.
    const std::pair<const char*, const std::optional<QString>*> values[] = {
        {"account_token", &accountToken},
        {"uuid", &machineID},
        {"name", &machineName},
        {"machine_object_id", &machineObjectGuid},
        {"requested_group_id", &requestedgroupid},
    };
    QVariantMap logged;
    for (const auto& [key, value] : values) {
        if (!*value) break;
        request.insert(QLatin1String(key), **value);
        // The log gets its own copy of the values, without the account token.
        if (QLatin1String(key) != QLatin1String("account_token")) logged.insert(QLatin1String(key), **value);
    }
    const QString url = urlForMethod(ConsoleApiMethodRegister);
    logRequest(QStringLiteral("Orvesta register:"), url, logged);
    const Completion reporting = reportingFailure(QStringLiteral("register returned: %1"), std::move(completion));
    // No headers are passed; the account token in the body is what identifies the account.
    postRequest(url, {}, request, 0, Bounds(kAnswerLimit, kAnswerDeadline),
                [reporting](qint64 status, const std::optional<QVariant>& response, const std::optional<QVariantMap>&) {
                    // A Completion takes no headers, so those of the answer are dropped here.
                    reporting(status, response);
                });
    return true;
}

bool OrvestaWebService::unregister(Completion completion) {
    // The empty failure line means that a failed unregistering is reported to the completion
    // alone.
    return consoleCall(Verb::Delete, ConsoleApiMethodRegister, settings_.authToken(),
                       QStringLiteral("Orvesta: unregister:"), QString(), std::move(completion));
}

bool OrvestaWebService::refreshTokens(Completion completion) {
    return refreshTokens(settings_.accountToken(), MachineInfo::getMachineID(), MachineInfo::getMachineName(),
                         std::move(completion));
}

bool OrvestaWebService::refreshTokens(const std::optional<QString>&, const std::optional<QString>&,
                                      const std::optional<QString>&, Completion completion) {
    // The bearer here is the refresh token; the other console calls send the auth token.
    return consoleCall(Verb::Get, ConsoleApiMethodRefreshTokens, settings_.refreshToken(),
                       QStringLiteral("Orvesta: refresh:"), QStringLiteral("refresh returned: %1"), std::move(completion));
}

bool OrvestaWebService::getSync(Completion completion) {
    // reportingFailure() puts the status in place of %1, so a failure line needs that mark to show
    // it.
    return consoleCall(Verb::Get, ConsoleApiMethodSync, settings_.authToken(), QStringLiteral("OrvestaWebService: getSync:"),
                       QStringLiteral("ERROR: getSync returned: %1"), std::move(completion));
}

bool OrvestaWebService::getPolicy(Completion completion) {
    return consoleCall(Verb::Get, ConsoleApiMethodPolicy, settings_.authToken(), QStringLiteral("OrvestaWebService: getPolicy:"),
                       QStringLiteral("ERROR: getPolicy returned: %1"), std::move(completion));
}

bool OrvestaWebService::getSchedule(Completion completion) {
    return consoleCall(Verb::Get, ConsoleApiMethodSchedule, settings_.authToken(),
                       QStringLiteral("OrvestaWebService: getSchedule:"), QStringLiteral("ERROR: getSchedule returned: %1"),
                       std::move(completion));
}

bool OrvestaWebService::getExclusions(Completion completion) {
    return consoleCall(Verb::Get, ConsoleApiMethodExclusions, settings_.authToken(),
                       QStringLiteral("OrvestaWebService: getExclusions:"),
                       QStringLiteral("ERROR: getExclusions returned: %1"), std::move(completion));
}

bool OrvestaWebService::getDiagnosticsURL(Completion completion) {
    // Only a URL is asked for, so this call keeps the ordinary answer bounds and is not in the
    // document group of consoleCall().
    return consoleCall(Verb::Get, ConsoleApiMethodDiagnosticsURL, settings_.authToken(),
                       QStringLiteral("OrvestaWebService: getDiagnosticsURL:"), QString(), std::move(completion));
}

bool OrvestaWebService::consoleCall(Verb verb, ConsoleApiMethod method, const std::optional<QString>& bearerToken,
                                    const QString& infoLine, const QString& failureLine, Completion completion) {
    // These four answers get the document limit and deadline. A new method that fetches a large
    // answer must be added here, or it runs under the ordinary bounds.
    const bool document = method == ConsoleApiMethodSync || method == ConsoleApiMethodPolicy ||
                          method == ConsoleApiMethodSchedule || method == ConsoleApiMethodExclusions;
    const Bounds bounds = document ? Bounds(kDocumentAnswerLimit, kDocumentDeadline) : Bounds(kAnswerLimit, kAnswerDeadline);
    const QString url = urlForMethod(method);
    const QVariantMap headers = requestHeaders(bearerToken, QString());
    logRequest(infoLine, url, {});
    // The completion is moved into the wrapper, so from here on only the wrapper may be passed on.
    Completion reporting = reportingFailure(failureLine, std::move(completion));
    if (verb == Verb::Delete)
        deleteRequest(url, headers, {}, bounds, std::move(reporting));
    else
        getRequest(url, headers, {}, bounds, std::move(reporting));
    // True says only that the request was handed over; success or failure is known when the
    // completion runs.
    return true;
}

// Returns the body itself, so the calling thread waits for the answer. An empty text can mean a
// failed request, a body that does not decode, or a body that really is empty; the caller cannot
// tell them apart.
QString OrvestaWebService::getRequestSync(const QString& url) {
    QVariantMap headers = requestHeaders(settings_.authToken(), QString());
    // The console's token goes to the console alone.
    if (!isSameOrigin(QUrl(url), QUrl(urlForMethod(0)))) headers.remove(QStringLiteral("Authorization"));
    // Uses the document bounds, as the size of what an arbitrary URL returns is not known
    // beforehand.
    const std::optional<QByteArray> body = getSyncBody(url, headers, Bounds(kDocumentAnswerLimit, kDocumentDeadline));
    if (!body) return QString();
    return StrictUtf8::decode(*body).value_or(QString());
}
