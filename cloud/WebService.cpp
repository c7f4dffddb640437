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

// Whether Qt's error stands for the HTTP status that arrived (an error status is an answer) rather
// than for a failure of the transfer: the content, protocol-operation and server errors that Qt
// derives from a 4xx or 5xx status, and the proxy's 407.
bool isStatusError(QNetworkReply::NetworkError error) {
    if (error == QNetworkReply::ContentReSendError) return false;
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
           error == QNetworkReply::ProtocolInvalidOperationError ||
           (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError) ||
           error == QNetworkReply::ProxyAuthenticationRequiredError;
}

// Qt's network error and its text, without the address's user information; with the status
// after which the transfer broke, when one had come.
QString transportFailure(const QNetworkReply* reply, int timeoutMs) {
    const QNetworkReply::NetworkError error = reply->error();
    const char* name = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(error);
    QString text = reply->errorString();
    const QUrl url = reply->request().url();
    for (const QString& shown : {url.toString(), url.toString(QUrl::FullyEncoded)})
        if (!url.userInfo().isEmpty()) text.replace(shown, WebService::displayURL(url));
    // Nothing of ours cancels a request without saying why itself: a cancelled transfer is the
    // transfer timeout.
    if (error == QNetworkReply::OperationCanceledError)
        text = QStringLiteral("no progress for %1 s").arg(timeoutMs / 1000.0);
    text = QStringLiteral("%1 (%2)").arg(text, QString::fromLatin1(name ? name : "UnknownNetworkError"));
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) text = QStringLiteral("the transfer broke after status %1: %2").arg(status.toLongLong()).arg(text);
    return text;
}

// The size of an answer's status line and header fields as Qt has read them.
qint64 headerBytes(const QNetworkReply* reply) {
    qint64 size = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray().size() + 15;
    for (const QNetworkReply::RawHeaderPair& pair : reply->rawHeaderPairs()) size += pair.first.size() + pair.second.size() + 4;
    return size;
}

// Reads an answer's body as it arrives, within its cap: what is read from the connection and, for
// a body the server compressed because the request asked for it, what its decompression
// produces. Past either, the request ends as one that got no answer.
class BodyReader {
public:
    BodyReader(QNetworkReply* reply, qint64 limit) : reply_(reply), limit_(limit) {}

    // Reads what has arrived; false once a cap is passed (the caller then ends the request).
    bool read() {
        if (failure_) return false;
        // An ended request's reply is closed: there is nothing to read, and asking would warn.
        if (!reply_->isOpen()) return true;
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

// One request from its start to its end, on the thread of its reply: its bounds, why it was ended
// from this side (a cap, the deadline, a redirect loop) and the addresses its redirects led to.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(QNetworkReply* reply, const WebService::Bounds& bounds, int timeoutMs)
        : reply_(reply), reader_(reply, bounds.answerLimit), limit_(bounds.answerLimit), timeoutMs_(timeoutMs),
          visited_{reply->request().url()} {}

    // Connects the reply's signals and arms the deadline; `done` is called once, when it ends.
    void start(const std::shared_ptr<AgentClock>& clock, double deadline, std::function<void(const Answer&)> done) {
        done_ = std::move(done);
        reply_->setReadBufferSize(std::min(limit_ + 1, kReadBufferBytes));
        const std::weak_ptr<Exchange> weak = weak_from_this();
        deadline_ = clock->singleShot(
            deadline,
            [weak, deadline] {
                if (const std::shared_ptr<Exchange> exchange = weak.lock())
                    exchange->end(QStringLiteral("the answer did not end within its deadline of %1 s").arg(deadline));
            },
            reply_);
        const std::shared_ptr<Exchange> self = shared_from_this();
        QObject::connect(reply_, &QNetworkReply::metaDataChanged, reply_, [self] { self->checkHeaders(); });
        QObject::connect(reply_, &QNetworkReply::redirected, reply_, [self](const QUrl& target) { self->redirected(target); });
        QObject::connect(reply_, &QIODevice::readyRead, reply_, [self] {
            if (!self->stopped_ && !self->reader_.read()) self->end(*self->reader_.failure());
        });
        QObject::connect(reply_, &QNetworkReply::finished, reply_, [self] { self->finished(); });
    }

private:
    // Ends the request from this side, for the reason; the first reason stays.
    void end(const QString& reason) {
        if (!stopped_) stopped_ = reason;
        if (reply_->isRunning()) reply_->abort();
    }

    void checkHeaders() {
        // Qt passes no field at all of a header past its own limits (more than 100 fields, or one
        // of some hundred KiB), and would then read the body until the connection closes.
        if (reply_->rawHeaderPairs().isEmpty())
            end(QStringLiteral("the answer has no header field (Qt drops them all past its own limits)"));
        else if (headerBytes(reply_) > WebService::kHeaderLimit)
            end(QStringLiteral("the answer's status line and headers passed their cap of %1 bytes")
                    .arg(WebService::kHeaderLimit));
    }

    // Qt follows redirects within the origin by itself and tells of each; one back to an address
    // already asked is a loop (Qt may have asked it once more by now; that answer is not read).
    void redirected(const QUrl& target) {
        const qsizetype hops = visited_.size();
        if (visited_.contains(target)) {
            end(QStringLiteral("a redirect loop: after %1 %2 the answer leads back to an address already asked")
                    .arg(hops)
                    .arg(hops == 1 ? QStringLiteral("hop") : QStringLiteral("hops")));
            return;
        }
        visited_.append(target);
    }

    // A redirect Qt did not follow (to another origin or scheme, or without a target) is the
    // answer: its status, after a line with its target's scheme, host and port and the rule that
    // refused it.
    std::optional<Answer> refusedRedirect() {
        const QNetworkReply::NetworkError error = reply_->error();
        const qint64 status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toLongLong();
        if ((error != QNetworkReply::InsecureRedirectError && error != QNetworkReply::ProtocolUnknownError) || status < 300 ||
            status > 399)
            return std::nullopt;
        const QByteArray location = reply_->rawHeader("Location");
        const QUrl target = reply_->url().resolved(QUrl::fromEncoded(location));
        if (!location.isEmpty()) {
            SystemLogger::instance().error(
                QStringLiteral("WebService: %1 %2 answered %3, a redirect to %4 that is not followed: %5"),
                QString::fromLatin1(verbName(reply_->operation())), WebService::displayURL(reply_->request().url()), status,
                WebService::originText(target),
                WebService::refusalReason(target).value_or(
                    QStringLiteral("redirects are followed only within the request's origin (scheme, host and port)")));
        }
        Answer answer;
        answer.responded = true;
        answer.status = status;
        answer.headers = headerFields(reply_);
        return answer;
    }

    void finished() {
        if (finished_) return;
        finished_ = true;
        deadline_.cancel();
        const Answer answer = result();
        if (!answer.responded)
            logNoAnswer(verbName(reply_->operation()), reply_->request().url(), answer.failure);
        reply_->deleteLater();
        // The reply's connections hold this object; they go with the reply.
        std::function<void(const Answer&)> done = std::move(done_);
        if (done) done(answer);
    }

    Answer result() {
        Answer answer;
        if (!stopped_) {
            if (std::optional<Answer> redirect = refusedRedirect()) return *redirect;
            if (reply_->error() == QNetworkReply::TooManyRedirectsError)
                stopped_ = QStringLiteral("more than %1 redirects: %2 hops without an answer")
                               .arg(WebService::kMaxRedirects)
                               .arg(visited_.size());
        }
        if (!stopped_ && !reader_.read()) stopped_ = *reader_.failure();
        if (stopped_) {
            answer.failure = *stopped_;
            return answer;
        }
        if (WebService::transferFailed(reply_)) {
            answer.failure = transportFailure(reply_, timeoutMs_);
            return answer;
        }
        answer.responded = true;
        answer.status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toLongLong();
        answer.headers = headerFields(reply_);
        answer.body = reader_.body();
        return answer;
    }

    QNetworkReply* reply_;
    BodyReader reader_;
    qint64 limit_;
    int timeoutMs_;
    QList<QUrl> visited_;
    AgentClock::Timer deadline_;
    std::function<void(const Answer&)> done_;
    std::optional<QString> stopped_;
    bool finished_ = false;
};

// Calls `done` once when the reply ends, within the bounds and the transfer timeout, its
// deadline on the clock (never shorter than the transfer timeout).
void watch(QNetworkReply* reply, const WebService::Bounds& bounds, int timeoutMs, const std::shared_ptr<AgentClock>& clock,
           std::function<void(const Answer&)> done) {
    const auto exchange = std::make_shared<Exchange>(reply, bounds, timeoutMs);
    exchange->start(clock, std::max(bounds.deadline, timeoutMs / 1000.0), std::move(done));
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

// Sends the request on the main thread and calls `done` there with what came back, within the
// bounds (the deadline on the clock): at once (on a later turn) with no answer when the URL may
// not be asked.
void sendOnMainThread(Verb verb, const QUrl& url, const QVariantMap& headers, const QByteArray& body,
                      const WebService::Bounds& bounds, std::shared_ptr<AgentClock> clock,
                      std::function<void(const Answer&)> done, int timeoutMs = WebService::transferTimeoutMs()) {
    onMainQueue([verb, url, headers, body, bounds, clock, timeoutMs, done = std::move(done)]() mutable {
        const std::optional<QNetworkRequest> request = makeRequest(url, headers, timeoutMs, verb == Verb::Post);
        if (!request) {
            logRefused(verb, url);
            if (done) done(Answer{});
            return;
        }
        watch(send(mainManager(), verb, *request, body), bounds, timeoutMs, clock, std::move(done));
    });
}

// Sends the request with a manager and an event loop of the calling worker thread and waits.
Answer exchangeOnThisThread(Verb verb, const QNetworkRequest& request, const QByteArray& body,
                            const WebService::Bounds& bounds, const std::shared_ptr<AgentClock>& clock) {
    QNetworkAccessManager manager;
    QEventLoop loop;
    Answer answer;
    bool done = false;
    watch(send(manager, verb, request, body), bounds, request.transferTimeout(), clock, [&](const Answer& result) {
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
    sendOnMainThread(Verb::Get, url, headers, {}, WebService::Bounds(), clock, [clock, url, headers, furtherTries, callback](const Answer& answer) {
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
    return postRequest(url, headers, parameters, timeout, Bounds(), std::move(callback));
}

bool WebService::postRequest(const QString& url, const QVariantMap& headers, const QVariant& parameters, double timeout,
                             Bounds bounds, PostCompletion callback) {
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
        Verb::Post, QUrl(url), headers, *body, bounds, clock(),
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
                 const WebService::Bounds& bounds, const std::shared_ptr<AgentClock>& clock,
                 WebService::Completion callback) {
    if (!WebService::isAllowedURL(QUrl(url))) {
        refuse(verb, QUrl(url), callback ? std::function<void()>([callback] { callback(0, std::nullopt); }) : nullptr);
        return false;
    }
    sendOnMainThread(verb, withQuery(QUrl(url), parameters), headers, {}, bounds, clock, [callback](const Answer& answer) {
        if (callback) callback(answer.responded ? answer.status : 0, answer.responded ? parsedBody(answer.body) : std::nullopt);
    });
    return true;
}

}  // namespace

bool WebService::deleteRequest(const QString& url, const QVariantMap& headers, const QVariantMap& parameters,
                               Completion callback) {
    return deleteRequest(url, headers, parameters, Bounds(), std::move(callback));
}

bool WebService::deleteRequest(const QString& url, const QVariantMap& headers, const QVariantMap& parameters,
                               Bounds bounds, Completion callback) {
    SystemLogger::instance().logOutput(LogLevelInfo,
                                       LogFormat::format(QStringLiteral("JSON: %1"), DictionaryExtensions::jsonString(parameters)));
    return getOrDelete(Verb::Delete, url, headers, parameters, bounds, clock(), std::move(callback));
}

bool WebService::getRequest(const QString& url, const QVariantMap& headers, const QVariantMap& parameters,
                            Completion callback) {
    return getRequest(url, headers, parameters, Bounds(), std::move(callback));
}

bool WebService::getRequest(const QString& url, const QVariantMap& headers, const QVariantMap& parameters,
                            Bounds bounds, Completion callback) {
    return getOrDelete(Verb::Get, url, headers, parameters, bounds, clock(), std::move(callback));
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
    const Answer answer = exchangeOnThisThread(Verb::Post, *request, body, Bounds(), clock());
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

std::optional<QByteArray> WebService::getSyncBody(const QString& url, const QVariantMap& headers, Bounds bounds) const {
    if (!onWorkerThread()) return std::nullopt;
    const std::optional<QNetworkRequest> request = makeRequest(QUrl(url), headers, transferTimeoutMs(), false);
    if (!request) {
        logRefused(Verb::Get, QUrl(url));
        return std::nullopt;
    }
    const Answer answer = exchangeOnThisThread(Verb::Get, *request, {}, bounds, clock());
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

bool WebService::transferFailed(const QNetworkReply* reply) {
    const QNetworkReply::NetworkError error = reply->error();
    return !reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() ||
           (error != QNetworkReply::NoError && !isStatusError(error));
}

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

double WebService::deadlineForSize(qint64 bytes) {
    return kTransferBaseDeadline + double(std::max<qint64>(bytes, 0)) / double(kFloorRate);
}

int WebService::transferTimeoutMs() {
    const int testTimeout = transferTimeoutForTesting.load();
    return testTimeout > 0 ? testTimeout : kDefaultTransferTimeoutMs;
}

void WebService::applyRequestRules(QNetworkRequest& request, int timeoutMs) {
    request.setSslConfiguration(sslConfiguration());
    request.setTransferTimeout(std::max(timeoutMs, 1));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    request.setMaximumRedirectsAllowed(kMaxRedirects);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
}

QString WebService::displayURL(const QUrl& url) { return url.toString(QUrl::RemoveUserInfo); }

QString WebService::originText(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    QUrl shown;
    shown.setScheme(scheme);
    shown.setHost(url.host());
    shown.setPort(url.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1));
    return shown.toString();
}

void WebService::setTrustedCertificatesForTesting(const QList<QSslCertificate>& certificates) {
    std::lock_guard lock(trustMutex);
    trustedForTesting = certificates;
}

void WebService::setTransferTimeoutForTesting(int milliseconds) { transferTimeoutForTesting.store(milliseconds); }
