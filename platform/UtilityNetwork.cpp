// Utility: the network checks. Each request has a network manager and an event loop of its own on
// the calling worker thread; the main thread's loop is never nested.
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>

#include "BuildConfig.h"
#include "foundation/AgentClock.h"
#include "foundation/StrictUtf8.h"
#include "foundation/Utility.h"
#include "platform/RouteCheck.h"

namespace {

// The most of a page that is read (health checks and connectivity checks read a few bytes); past
// it the fetch counts as unanswered.
constexpr qint64 kPageLimit = 1024 * 1024;

bool onWorkerThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() != app->thread();
}

// The body of the URL's answer; nullopt when no HTTP response came within the time-out, which
// bounds the whole fetch (from its start to the last byte) as well as each wait for progress. A
// response counts whatever its status; a transport failure (no connection, a time-out, a broken
// transfer, TLS) does not.
std::optional<QByteArray> fetch(const QString& urlText, int timeoutMs) {
    if (!onWorkerThread()) return std::nullopt;
    const QUrl url(urlText);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
        return std::nullopt;

    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(std::max(timeoutMs, 1));
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    bool tooLarge = false;
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, &tooLarge](qint64 received, qint64) {
        if (received <= kPageLimit || tooLarge) return;
        tooLarge = true;
        reply->abort();
    });
    bool late = false;
    AgentClock::Timer deadline = AgentClock::systemClock()->singleShot(
        std::max(timeoutMs, 1) / 1000.0,
        [reply, &late] {
            late = true;
            reply->abort();
        },
        reply);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    deadline.cancel();

    const bool responded = !tooLarge && !late && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    // Codes below 200 are failures of the transport; the others describe an HTTP status.
    const bool transportFailed = reply->error() != QNetworkReply::NoError && reply->error() < 200;
    std::optional<QByteArray> body;
    if (responded && !transportFailed) body = reply->readAll();
    delete reply;
    return body;
}

}  // namespace

bool Utility::hasNetworkConnection(int timeoutMs) {
    return fetch(QString::fromUtf8(BuildConfig::kPublicEndpoint), timeoutMs).has_value();
}

bool Utility::isNetworkAvailable() {
    return onWorkerThread() && RouteCheck::hasRouteToHost(QString::fromUtf8(BuildConfig::kPublicHost));
}

bool Utility::canConnectToURL(const QString& url, int timeoutMs) { return fetch(url, timeoutMs).has_value(); }

bool Utility::getURLPageContent(const QString& url, QString* results, int timeoutMs) {
    const std::optional<QByteArray> body = fetch(url, timeoutMs);
    if (!body) return false;
    const QString text = StrictUtf8::decode(*body).value_or(QString());  // not UTF-8: no text
    if (results) *results = text;
    return !text.isEmpty();
}
