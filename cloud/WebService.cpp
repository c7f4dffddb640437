#include "cloud/WebService.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <mutex>

#include "cloud/ContentDecoding.h"
#include "foundation/AgentClock.h"
#include "foundation/DictionaryExtensions.h"
#include "foundation/JSONSerialization.h"
#include "foundation/LogFormat.h"
#include "foundation/OrderedDictionary.h"
#include "foundation/StrictUtf8.h"
#include "foundation/StringHexEncode.h"
#include "foundation/SystemLogger.h"
#include "foundation/Utility.h"
#include "foundation/ValueDescription.h"

namespace {

constexpr int kDefaultTransferTimeoutMs = 60000;
constexpr double kRetryIntervalSeconds = 2;
constexpr int kFurtherTries = 5;

std::mutex trustMutex;
QList<QSslCertificate> trustedForTesting;
std::atomic<int> transferTimeoutForTesting{0};

bool onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

bool onWorkerThread() { return QCoreApplication::instance() && !onMainThread(); }

// Runs the function on the main thread on a later turn of its event loop.
bool onMainQueue(std::function<void()> function) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    return QMetaObject::invokeMethod(app, std::move(function), Qt::QueuedConnection);
}

bool isSuccessStatus(qint64 status) { return status >= 200 && status <= 299; }

// What came back for one request. `responded` is false when no HTTP answer arrived; `failure`
// then says why.
struct Answer {
    bool responded = false;
    qint64 status = 0;
    QByteArray body;
    QVariantMap headers;
    QString failure;
};

// The body parsed as JSON; nothing when it is empty, not UTF-8 or not JSON.
std::optional<QVariant> parsedBody(const QByteArray& body) {
    if (body.isEmpty()) return std::nullopt;
    const std::optional<QString> text = StrictUtf8::decode(body);
    if (!text) return std::nullopt;
    return StringHexEncode::jsonDictionary(*text);
}

QVariantMap headerFields(const QNetworkReply* reply) {
    QVariantMap fields;
    for (const QNetworkReply::RawHeaderPair& pair : reply->rawHeaderPairs()) {
        const QString name = QString::fromLatin1(pair.first);
        const QString value = QString::fromLatin1(pair.second);
        fields.insert(name, fields.contains(name) ? fields.value(name).toString() + QStringLiteral(", ") + value : value);
    }
    return fields;
}

const char* verbName(QNetworkAccessManager::Operation operation) {
    switch (operation) {
    case QNetworkAccessManager::GetOperation: return "GET";
    case QNetworkAccessManager::PostOperation: return "POST";
    case QNetworkAccessManager::DeleteOperation: return "DELETE";
    case QNetworkAccessManager::PutOperation: return "PUT";
    case QNetworkAccessManager::HeadOperation: return "HEAD";
    default: return "REQUEST";
    }
}

// The one line of a request that got no answer: the request, its address without user
// information, and the cause. No header (and so no token) is part of it.
void logNoAnswer(const char* verb, const QUrl& url, const QString& cause) {
    SystemLogger::instance().error(QStringLiteral("WebService: %1 %2 failed with status 0: %3"), QString::fromLatin1(verb),
                                   WebService::displayURL(url), cause);
}

// Qt's network error and its text, without the address's user information.
QString transportFailure(const QNetworkReply* reply, int timeoutMs) {
    const QNetworkReply::NetworkError error = reply->error();
    const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    QString text = reply->errorString();
    const QUrl url = reply->request().url();
    for (const QString& shown : {url.toString(), url.toString(QUrl::FullyEncoded)})
        if (!url.userInfo().isEmpty()) text.replace(shown, WebService::displayURL(url));
    // Nothing of ours cancels a request but a cap or a redirect, which say so themselves: a
    // cancelled transfer is the transfer timeout.
    if (error == QNetworkReply::OperationCanceledError)
        text = QStringLiteral("no progress for %1 s").arg(timeoutMs / 1000.0);
    return QStringLiteral("%1 (%2)").arg(text, QString::fromLatin1(name ? name : "UnknownNetworkError"));
}

// Reads an answer's body as it arrives, within its cap: what is read from the connection and, for
// a body the server compressed because the request asked for it, what its decompression
// produces. Past either, the request ends as one that got no answer.
class BodyReader {
public:
    BodyReader(QNetworkReply* reply, qint64 limit) : reply_(reply), limit_(limit) {}

    // Reads what has arrived; false once a cap is passed (the reply is then aborted).
    bool read() {
        if (failure_) return false;
        const QByteArray bytes = reply_->readAll();
        if (bytes.isEmpty()) return true;
        received_ += bytes.size();
        if (received_ > limit_) return fail(QStringLiteral("the answer passed its cap of %1 bytes").arg(limit_));
        if (!decoderChosen_) {
            decoderChosen_ = true;
            // A request that names its own Accept-Encoding gets the body as the server encoded it.
            const QByteArray encoding = reply_->rawHeader("Content-Encoding");
            if (!encoding.isEmpty() && reply_->request().hasRawHeader("Accept-Encoding"))
                decoder_ = std::make_unique<ContentDecoding::Decoder>(encoding, limit_);
        }
        if (!decoder_) {
            body_.append(bytes);
            return true;
        }
        if (undecodable_) return true;
        const ContentDecoding::Status status = decoder_->write(bytes);
        if (status == ContentDecoding::Status::TooLarge)
            return fail(QStringLiteral("the answer inflates past its cap of %1 bytes").arg(limit_));
        if (status == ContentDecoding::Status::Invalid) undecodable_ = true;
        return true;
    }

    // The whole body once the reply has finished: empty when it does not decode.
    QByteArray body() {
        if (!decoder_) return body_;
        if (undecodable_ || decoder_->finish() != ContentDecoding::Status::Ok) return {};
        return decoder_->takeOutput();
    }

    const std::optional<QString>& failure() const { return failure_; }

private:
    bool fail(const QString& text) {
        failure_ = text;
        body_.clear();
        decoder_.reset();
        reply_->abort();
        return false;
    }

    QNetworkReply* reply_;
    qint64 limit_;
    qint64 received_ = 0;
    QByteArray body_;
    bool decoderChosen_ = false;
    bool undecodable_ = false;
    std::unique_ptr<ContentDecoding::Decoder> decoder_;
    std::optional<QString> failure_;
};

// What Qt buffers of an answer before it is read: the reader drains it as it comes.
constexpr qint64 kReadBufferBytes = 256 * 1024;

Answer finishedAnswer(QNetworkReply* reply, BodyReader& reader, int timeoutMs) {
    Answer answer;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Codes below 200 are failures of the transport (connection, time-out, TLS, proxy); the
    // others describe an HTTP answer that did arrive.
    const bool transportFailed = reply->error() != QNetworkReply::NoError && reply->error() < 200;
    if (!reader.failure()) reader.read();
    if (reader.failure()) {
        answer.failure = *reader.failure();
        return answer;
    }
    if (!status.isValid() || transportFailed) {
        answer.failure = transportFailure(reply, timeoutMs);
        return answer;
    }
    answer.responded = true;
    answer.status = status.toLongLong();
    answer.headers = headerFields(reply);
    answer.body = reader.body();
    return answer;
}

// Calls `done` once when the reply ends. A redirect is followed only within the origin of the
// first request; one that leads elsewhere ends the request with the redirect's own status. The
// body is read as it arrives, within `limit`.
void watch(QNetworkReply* reply, qint64 limit, int timeoutMs, std::function<void(const Answer&)> done) {
    const QUrl origin = reply->request().url();
    auto stoppedAtRedirect = std::make_shared<std::optional<Answer>>();
    auto reader = std::make_shared<BodyReader>(reply, limit);
    reply->setReadBufferSize(std::min(limit + 1, kReadBufferBytes));
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, origin, stoppedAtRedirect](const QUrl& target) {
        if (WebService::isSameOrigin(origin, target) && WebService::isAllowedURL(target)) {
            emit reply->redirectAllowed();
            return;
        }
        Answer answer;
        answer.responded = true;
        answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toLongLong();
        answer.headers = headerFields(reply);
        *stoppedAtRedirect = answer;
        reply->abort();
    });
    QObject::connect(reply, &QIODevice::readyRead, reply, [reader, stoppedAtRedirect] {
        if (!*stoppedAtRedirect) reader->read();
    });
    auto finished = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [reply, reader, timeoutMs, stoppedAtRedirect, finished, done = std::move(done)] {
                         if (*finished) return;
                         *finished = true;
                         const Answer answer =
                             *stoppedAtRedirect ? **stoppedAtRedirect : finishedAnswer(reply, *reader, timeoutMs);
                         if (!answer.responded) logNoAnswer(verbName(reply->operation()), reply->request().url(), answer.failure);
                         reply->deleteLater();
                         if (done) done(answer);
                     });
}

bool isUnsafeHeaderText(const QByteArray& text) {
    return text.contains('\r') || text.contains('\n') || text.contains('\0');
}

// The request for the URL with the header entries and the rules of every request; nothing for a
// URL that may not be asked. "Content-Length" is left to the client, which writes the size of the
// body it sends; an entry that would split a header line is dropped.
std::optional<QNetworkRequest> makeRequest(const QUrl& url, const QVariantMap& headers, int timeoutMs, bool jsonBody) {
    if (!WebService::isAllowedURL(url)) return std::nullopt;
    QNetworkRequest request(url);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (it.key().compare(QLatin1String("Content-Length"), Qt::CaseInsensitive) == 0) continue;
        const QByteArray name = it.key().toUtf8();
        const QByteArray value = it.value().toString().toUtf8();
        if (name.isEmpty() || isUnsafeHeaderText(name) || isUnsafeHeaderText(value)) continue;
        request.setRawHeader(name, value);
    }
    if (jsonBody && !request.hasRawHeader("Content-Type"))
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    WebService::applyRequestRules(request, timeoutMs);
    return request;
}

// The main thread's network manager, made there at first use and kept for the process.
QNetworkAccessManager& mainManager() {
    static QNetworkAccessManager* manager = new QNetworkAccessManager;
    return *manager;
}

enum class Verb { Get, Post, Delete };

QNetworkReply* send(QNetworkAccessManager& manager, Verb verb, const QNetworkRequest& request, const QByteArray& body) {
    switch (verb) {
    case Verb::Get: return manager.get(request);
    case Verb::Delete: return manager.deleteResource(request);
    case Verb::Post: return manager.post(request, body);
    }
    return nullptr;
}

const char* verbName(Verb verb) {
    switch (verb) {
    case Verb::Get: return "GET";
    case Verb::Post: return "POST";
    case Verb::Delete: return "DELETE";
    }
    return "REQUEST";
}

// The line of a request that was not sent: the rule that refused its address.
void logRefused(Verb verb, const QUrl& url) {
    logNoAnswer(verbName(verb), url, QStringLiteral("not sent: %1").arg(WebService::refusalReason(url).value_or(QString())));
}

// Sends the request on the main thread and calls `done` there with what came back, its body read
// within `limit`: at once (on a later turn) with no answer when the URL may not be asked.
void sendOnMainThread(Verb verb, const QUrl& url, const QVariantMap& headers, const QByteArray& body, qint64 limit,
                      std::function<void(const Answer&)> done, int timeoutMs = WebService::transferTimeoutMs()) {
    onMainQueue([verb, url, headers, body, limit, timeoutMs, done = std::move(done)]() mutable {
        const std::optional<QNetworkRequest> request = makeRequest(url, headers, timeoutMs, verb == Verb::Post);
        if (!request) {
            logRefused(verb, url);
            if (done) done(Answer{});
            return;
        }
        watch(send(mainManager(), verb, *request, body), limit, timeoutMs, std::move(done));
    });
}

// Sends the request with a manager and an event loop of the calling worker thread and waits.
Answer exchangeOnThisThread(Verb verb, const QNetworkRequest& request, const QByteArray& body, qint64 limit) {
    QNetworkAccessManager manager;
    QEventLoop loop;
    Answer answer;
    bool done = false;
    watch(send(manager, verb, request, body), limit, request.transferTimeout(), [&](const Answer& result) {
        answer = result;
        done = true;
        loop.quit();
    });
    if (!done) loop.exec();
    return answer;
}

qsizetype entryCount(const QVariant& parameters) {
    if (parameters.userType() == qMetaTypeId<OrderedDictionary>()) return parameters.value<OrderedDictionary>().count();
    return parameters.toMap().size();
}

std::optional<QByteArray> compactJSON(const QVariant& parameters) {
    const bool dictionary = parameters.typeId() == QMetaType::QVariantMap ||
                            parameters.userType() == qMetaTypeId<OrderedDictionary>();
    if (!dictionary) return std::nullopt;
    return JSONSerialization::dataWithJSONObject(parameters, QJsonDocument::Compact);
}

// Query pairs in the usual form of form encoding: "key=value", "key[]=item" for a list's items,
// "key[name]=value" inside a dictionary.
void addQueryPairs(QStringList& pairs, const QString& key, const QVariant& value) {
    if (value.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) addQueryPairs(pairs, key + '[' + it.key() + ']', it.value());
        return;
    }
    if (value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList) {
        for (const QVariant& item : value.toList()) addQueryPairs(pairs, key + QStringLiteral("[]"), item);
        return;
    }
    const QByteArray name = QUrl::toPercentEncoding(key);
    if (value.typeId() == QMetaType::Nullptr || !value.isValid()) {
        pairs.append(QString::fromLatin1(name));
        return;
    }
    const QString text = value.typeId() == QMetaType::QString ? value.toString() : ValueDescription::describe(value);
    pairs.append(QString::fromLatin1(name + '=' + QUrl::toPercentEncoding(text)));
}

QUrl withQuery(const QUrl& url, const QVariantMap& parameters) {
    if (parameters.isEmpty()) return url;
    QStringList pairs;
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) addQueryPairs(pairs, it.key(), it.value());
    QUrl result = url;
    const QString existing = url.query(QUrl::FullyEncoded);
    result.setQuery((existing.isEmpty() ? QString() : existing + '&') + pairs.join('&'), QUrl::StrictMode);
    return result;
}

// The completion of a refused request: status 0, on a later turn of the main loop, after the line
// that names the reason.
void refuse(Verb verb, const QUrl& url, const QString& reason, std::function<void()> completion) {
    logNoAnswer(verbName(verb), url, QStringLiteral("not sent: %1").arg(reason));
    if (completion) onMainQueue(std::move(completion));
}

void refuse(Verb verb, const QUrl& url, std::function<void()> completion) {
    refuse(verb, url, WebService::refusalReason(url).value_or(QString()), std::move(completion));
}

void getWithRetry(const std::shared_ptr<AgentClock>& clock, const QUrl& url, const QVariantMap& headers, int furtherTries,
                  WebService::Completion callback) {
    sendOnMainThread(Verb::Get, url, headers, {}, WebService::kDefaultAnswerLimit, [clock, url, headers, furtherTries, callback](const Answer& answer) {
        const bool succeeded = answer.responded && isSuccessStatus(answer.status);
        const bool final = succeeded || furtherTries <= 0 || answer.status == 401 || answer.status == 403;
        if (!final) {
            // The timer's handle lives in the call it runs, until it has run.
            auto timer = std::make_shared<AgentClock::Timer>();
            *timer = clock->singleShot(
                kRetryIntervalSeconds,
                [timer, clock, url, headers, furtherTries, callback] { getWithRetry(clock, url, headers, furtherTries - 1, callback); },
                QCoreApplication::instance());
            return;
        }
        if (callback) callback(answer.status, succeeded ? parsedBody(answer.body) : std::nullopt);
    });
}

}  // namespace

// ---- Header builders -------------------------------------------------------------------------

QString WebService::buildUserAgentString() const {
    return LogFormat::format(QStringLiteral("Quelvane XPC Service/%1 (%2)"), Utility::getAppVersion(), Utility::getSystemVersion());
}

QVariantMap WebService::requestHeaders(const QString& accessToken) const {
    return {{QStringLiteral("Authorization"), LogFormat::format(QStringLiteral("Token token=%1"), accessToken)},
            {QStringLiteral("Accept"), QStringLiteral("*/*")},
            {QStringLiteral("Content-Type"), QStringLiteral("application/json")}};
}

QVariantMap WebService::requestHeaders(const std::optional<QString>& bearerToken, const QString&) const {
    QVariantMap headers{{QStringLiteral("Accept"), QStringLiteral("application/json")},
                        {QStringLiteral("Content-Type"), QStringLiteral("application/json; charset=utf-8")},
                        {QStringLiteral("Accept-Encoding"), QStringLiteral("gzip, deflate")},
                        {QStringLiteral("User-Agent"), buildUserAgentString()}};
    if (bearerToken && !bearerToken->isEmpty())
        headers.insert(QStringLiteral("Authorization"), LogFormat::format(QStringLiteral("Bearer %1"), *bearerToken));
    return headers;
}

QString WebService::buildJSONParameterString(const QVariant& object) const {
    const std::optional<QByteArray> data = JSONSerialization::dataWithJSONObject(object, QJsonDocument::Indented);
    if (!data) return QString();
    return StrictUtf8::decode(*data).value_or(QString());
}

// ---- Asynchronous requests ---------------------------------------------------------------------

bool WebService::postRequest(const QString& url, const QVariantMap& headers, const QVariant& parameters,
                             PostCompletion callback) {
    return postRequest(url, headers, parameters, 0, std::move(callback));
}

bool WebService::postRequest(const QString& url, const QVariantMap& headers, const QVariant& parameters, double timeout,
                             PostCompletion callback) {
    return postRequest(url, headers, parameters, timeout, kDefaultAnswerLimit, std::move(callback));
}

bool WebService::postRequest(const QString& url, const QVariantMap& headers, const QVariant& parameters, double timeout,
                             qint64 answerLimit, PostCompletion callback) {
    // The test seam's timeout, when set, stands for every request's.
    int timeoutMs = transferTimeoutMs();
    if (transferTimeoutForTesting.load() <= 0 && timeout > 0)
        timeoutMs = static_cast<int>(std::min(timeout * 1000.0, double(std::numeric_limits<int>::max())));
    const std::optional<QByteArray> body = compactJSON(parameters);
    std::function<void()> noAnswer;
    if (callback) noAnswer = [callback] { callback(0, std::nullopt, std::nullopt); };
    if (!isAllowedURL(QUrl(url))) {
        refuse(Verb::Post, QUrl(url), std::move(noAnswer));
        return false;
    }
    if (!body) {
        refuse(Verb::Post, QUrl(url), QStringLiteral("the parameters are not a JSON object"), std::move(noAnswer));
        return false;
    }
    sendOnMainThread(
        Verb::Post, QUrl(url), headers, *body, answerLimit,
        [callback](const Answer& answer) {
            if (!callback) return;
            if (!answer.responded) return callback(0, std::nullopt, std::nullopt);
            callback(answer.status, parsedBody(answer.body), answer.headers);
        },
        timeoutMs);
    return true;
}

namespace {

bool getOrDelete(Verb verb, const QString& url, const QVariantMap& headers, const QVariantMap& parameters,
                 qint64 answerLimit, WebService::Completion callback) {
    if (!WebService::isAllowedURL(QUrl(url))) {
        refuse(verb, QUrl(url), callback ? std::function<void()>([callback] { callback(0, std::nullopt); }) : nullptr);
        return false;
    }
    sendOnMainThread(verb, withQuery(QUrl(url), parameters), headers, {}, answerLimit, [callback](const Answer& answer) {
        if (callback) callback(answer.responded ? answer.status : 0, answer.responded ? parsedBody(answer.body) : std::nullopt);
    });
    return true;
}

}  // namespace

bool WebService::deleteRequest(const QString& url, const QVariantMap& headers, const QVariantMap& parameters,
                               Completion callback) {
    return deleteRequest(url, headers, parameters, kDefaultAnswerLimit, std::move(callback));
}

bool WebService::deleteRequest(const QString& url, const QVariantMap& headers, const QVariantMap& parameters,
                               qint64 answerLimit, Completion callback) {
    SystemLogger::instance().logOutput(LogLevelInfo,
                                       LogFormat::format(QStringLiteral("JSON: %1"), DictionaryExtensions::jsonString(parameters)));
    return getOrDelete(Verb::Delete, url, headers, parameters, answerLimit, std::move(callback));
}

bool WebService::getRequest(const QString& url, const QVariantMap& headers, const QVariantMap& parameters,
                            Completion callback) {
    return getRequest(url, headers, parameters, kDefaultAnswerLimit, std::move(callback));
}

bool WebService::getRequest(const QString& url, const QVariantMap& headers, const QVariantMap& parameters,
                            qint64 answerLimit, Completion callback) {
    return getOrDelete(Verb::Get, url, headers, parameters, answerLimit, std::move(callback));
}

bool WebService::getRequestWithRetry(const QString& url, const QVariantMap& headers, const QVariantMap& parameters,
                                     Completion callback) {
    if (!isAllowedURL(QUrl(url))) {
        refuse(Verb::Get, QUrl(url), callback ? std::function<void()>([callback] { callback(0, std::nullopt); }) : nullptr);
        return false;
    }
    getWithRetry(clock(), withQuery(QUrl(url), parameters), headers, kFurtherTries, std::move(callback));
    return true;
}

bool WebService::postRequestWithRetry(const QString& url, const QVariantMap& headers, const QVariant& parameters,
                                      Completion callback) {
    SystemLogger::instance().logOutput(LogLevelInfo, LogFormat::format(
        QStringLiteral("JSON: %1"), QString::fromUtf8(compactJSON(parameters).value_or(QByteArray()))));
    return postRequest(url, headers, parameters,
                       [callback](qint64 status, const std::optional<QVariant>& response, const std::optional<QVariantMap>&) {
                           if (callback) callback(status, response);
                       });
}

// ---- Synchronous requests ----------------------------------------------------------------------

bool WebService::postSyncRequest(const QString& url, const QVariantMap& headers, const QVariant& parameters,
                                 QVariantMap* results) {
    return postSync(url, headers, parameters, results, std::nullopt, true, true);
}

bool WebService::postSyncRequest(const QString& url, const QVariantMap& headers, const QVariant& parameters,
                                 QVariantMap* results, double timeout) {
    return postSync(url, headers, parameters, results, timeout, entryCount(parameters) > 0, false);
}

bool WebService::postSync(const QString& url, const QVariantMap& headers, const QVariant& parameters,
                          QVariantMap* results, std::optional<double> timeout, bool sendBody, bool addResponseHeaders) {
    if (!onWorkerThread()) return false;
    int timeoutMs = transferTimeoutMs();
    if (timeout && *timeout > 0) timeoutMs = static_cast<int>(std::min(*timeout * 1000.0, double(std::numeric_limits<int>::max())));
    const QByteArray body = sendBody ? buildJSONParameterString(parameters).toUtf8() : QByteArray();
    const std::optional<QNetworkRequest> request = makeRequest(QUrl(url), headers, timeoutMs, sendBody);
    if (!request) {
        logRefused(Verb::Post, QUrl(url));
        return false;
    }
    const Answer answer = exchangeOnThisThread(Verb::Post, *request, body, kDefaultAnswerLimit);
    if (!answer.responded) return false;
    if (!results) return true;
    results->insert(QStringLiteral("statusCode"), answer.status);
    results->insert(QStringLiteral("headers"), answer.headers);
    results->insert(QStringLiteral("response"), StrictUtf8::decode(answer.body).value_or(QString()));
    const std::optional<QVariant> parsed = parsedBody(answer.body);
    if (parsed && parsed->typeId() == QMetaType::QVariantMap) {
        const QVariantMap object = parsed->toMap();
        for (const char* key : {"status", "message"})
            if (object.contains(QLatin1String(key))) results->insert(QLatin1String(key), object.value(QLatin1String(key)));
    }
    if (addResponseHeaders && !answer.headers.isEmpty()) results->insert(QStringLiteral("responseHeaders"), answer.headers);
    return true;
}

std::optional<QByteArray> WebService::getSyncBody(const QString& url, const QVariantMap& headers, qint64 answerLimit) {
    if (!onWorkerThread()) return std::nullopt;
    const std::optional<QNetworkRequest> request = makeRequest(QUrl(url), headers, transferTimeoutMs(), false);
    if (!request) {
        logRefused(Verb::Get, QUrl(url));
        return std::nullopt;
    }
    const Answer answer = exchangeOnThisThread(Verb::Get, *request, {}, answerLimit);
    if (!answer.responded) return std::nullopt;
    return answer.body;
}

// ---- Health check ------------------------------------------------------------------------------

bool WebService::healthCheckStatus(const QString& url) const {
    if (!isAllowedURL(QUrl(url))) return false;
    QString page;
    if (!Utility::getURLPageContent(url, &page)) return false;
    const std::optional<QVariant> parsed = StringHexEncode::jsonDictionary(page);
    if (!parsed || parsed->typeId() != QMetaType::QVariantMap) return false;
    const QVariant status = parsed->toMap().value(QStringLiteral("status"));
    return status.typeId() == QMetaType::QString && status.toString().toLower() == QLatin1String("ok");
}

bool WebService::canConnectToService() { return false; }

std::optional<QNetworkRequest> WebService::networkRequest(const QUrl& url, const QVariantMap& headers) {
    return makeRequest(url, headers, transferTimeoutMs(), false);
}

QNetworkAccessManager& WebService::mainThreadManager() { return mainManager(); }

std::shared_ptr<AgentClock> WebService::clock() const {
    std::lock_guard lock(clockMutex_);
    return clock_ ? clock_ : AgentClock::systemClock();
}

void WebService::setClock(std::shared_ptr<AgentClock> clock) {
    std::lock_guard lock(clockMutex_);
    clock_ = std::move(clock);
}

// ---- Shared rules ------------------------------------------------------------------------------

bool WebService::isAllowedURL(const QUrl& url) { return !refusalReason(url); }

std::optional<QString> WebService::refusalReason(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty()) return QStringLiteral("the address is not a valid address with a host");
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https")) return std::nullopt;
    if (scheme != QLatin1String("http"))
        return QStringLiteral("the scheme \"%1\" is not allowed (https only)").arg(scheme);
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost") || QHostAddress(host).isLoopback()) return std::nullopt;
    return QStringLiteral("plain http is allowed only to a loopback host");
}

bool WebService::isSameOrigin(const QUrl& first, const QUrl& second) {
    const auto defaultPort = [](const QUrl& url) {
        const QString scheme = url.scheme().toLower();
        return url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
    };
    return first.scheme().compare(second.scheme(), Qt::CaseInsensitive) == 0 &&
           first.host().compare(second.host(), Qt::CaseInsensitive) == 0 && defaultPort(first) == defaultPort(second);
}

QSslConfiguration WebService::sslConfiguration() {
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setPeerVerifyMode(QSslSocket::VerifyPeer);
    std::lock_guard lock(trustMutex);
    if (!trustedForTesting.isEmpty()) configuration.addCaCertificates(trustedForTesting);
    return configuration;
}

int WebService::transferTimeoutMs() {
    const int testTimeout = transferTimeoutForTesting.load();
    return testTimeout > 0 ? testTimeout : kDefaultTransferTimeoutMs;
}

void WebService::applyRequestRules(QNetworkRequest& request, int timeoutMs) {
    request.setSslConfiguration(sslConfiguration());
    request.setTransferTimeout(std::max(timeoutMs, 1));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
}

QString WebService::displayURL(const QUrl& url) { return url.toString(QUrl::RemoveUserInfo); }

void WebService::setTrustedCertificatesForTesting(const QList<QSslCertificate>& certificates) {
    std::lock_guard lock(trustMutex);
    trustedForTesting = certificates;
}

void WebService::setTransferTimeoutForTesting(int milliseconds) { transferTimeoutForTesting.store(milliseconds); }
