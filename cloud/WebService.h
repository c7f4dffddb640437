// The base of every REST client of the daemon: JSON requests over HTTPS, the answer's status and
// parsed body handed to a completion, and the header and user-agent builders that subclasses call
// or replace.
//
// Rules every request follows:
// - https only; http only for loopback hosts; any other scheme (file:, ftp:, ...) sends nothing
//   and completes with status 0.
// - TLS is validated against the system's CAs (and the CAs a test adds); nothing ignores errors.
// - A redirect is followed only within the same origin (scheme, host and port), at most
//   kMaxRedirects times. A redirect elsewhere is not followed (nothing is sent there): its 3xx
//   status reaches the completion, after an error line with that status, the refused target's
//   scheme, host and port (never its user information, path or query) and the rule that refused
//   it. A redirect back to an address the request already asked ends it as a loop, and one past
//   kMaxRedirects as too many; both with status 0, their line naming the loop and its hops.
// - Time: a transfer that makes no progress for 60 s is ended, and every request has a total
//   deadline from its start to the last byte of its answer: its own where it names one,
//   otherwise kDefaultDeadline (120 s), and never shorter than its transfer timeout. Past either
//   the request ends with status 0, its line naming the bound. Transfers whose size is known
//   take deadlineForSize.
// - An answer's body is read as it arrives, within a cap on what is read and on what its
//   decompression produces (a request that names its own "Accept-Encoding" is inflated here, in
//   steps as the body comes, never in one block). Past the cap the request ends with status 0.
//   The cap is the request's own where it names one; otherwise kDefaultAnswerLimit (1 MiB: the
//   update service's manifests and the like).
// - The status line and the header fields of an answer (a redirect's too) may hold at most
//   kHeaderLimit (64 KiB) together; past it the request ends with status 0. Qt shows them only
//   once they are complete, so what arrives before that is bounded by time: Qt counts no progress
//   until the body begins, so the 60 s without progress end a status line or headers that never
//   end (at Qt's rate of reading them, well under 1 MB/s, tens of MB at most), and the deadline
//   would if that ever changed.
// - A request that ends with status 0 writes one error line naming its cause: Qt's network error
//   and its text (with the status after which the transfer broke, if one had come), the cap or
//   the deadline it passed, the redirect loop, or the rule that refused its address. The line
//   shows the address without user information and no header, so never a token. A transfer error
//   after a status (a connection closed inside the body, a broken chunked encoding that Qt
//   reports) is such a failure, never an answer; an error status itself is an answer.
// - No cookie is kept; "Content-Length" is always the byte size of the body actually sent.
//
// Threads: the asynchronous forms run on the main thread (a call from another thread is handed
// there) and complete there, on a later turn of its event loop, exactly once. The synchronous
// forms run only on worker threads, each with a network manager and an event loop of its own; on
// the main thread they send nothing and fail at once. The object holds no request state: it may
// be destroyed while its requests run, and their completions still come.
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class AgentClock;
class QNetworkAccessManager;
class QNetworkReply;

class WebService {
public:
    // Status (0 when no answer arrived), the body parsed as JSON (a QVariantMap or QVariantList;
    // nothing when the body is empty or not JSON) and the answer's header fields (names as the
    // server sent them; nothing when no answer arrived).
    using PostCompletion = std::function<void(qint64 status, const std::optional<QVariant>& response,
                                              const std::optional<QVariantMap>& headerFields)>;
    // Status and parsed body, as above.
    using Completion = std::function<void(qint64 status, const std::optional<QVariant>& response)>;

    // The cap of a request that names none, in bytes.
    static constexpr qint64 kDefaultAnswerLimit = 1024 * 1024;
    // The deadline of a request that names none, in seconds: from its start to the last byte.
    static constexpr double kDefaultDeadline = 120;
    // The most an answer's status line and header fields may hold together, in bytes.
    static constexpr qint64 kHeaderLimit = 64 * 1024;
    // The most redirects one request follows.
    static constexpr int kMaxRedirects = 10;
    // A transfer of a known size (a download, an upload) takes kTransferBaseDeadline and one
    // second more for each kFloorRate bytes: slower than that, it ends.
    static constexpr double kTransferBaseDeadline = 120;
    static constexpr qint64 kFloorRate = 16 * 1024;
    static double deadlineForSize(qint64 bytes);

    // What bounds one request: the cap on its answer (bytes) and its deadline (seconds).
    struct Bounds {
        Bounds(qint64 limit = kDefaultAnswerLimit, double seconds = kDefaultDeadline)
            : answerLimit(limit), deadline(seconds) {}
        qint64 answerLimit;
        double deadline;
    };

    WebService() = default;
    virtual ~WebService() = default;
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;

    // "Quelvane XPC Service/<agent version> (<system version>)".
    virtual QString buildUserAgentString() const;
    // The update service's headers: "Authorization" "Token token=<token>", "Accept" "*/*",
    // "Content-Type" "application/json".
    QVariantMap requestHeaders(const QString& accessToken) const;
    // "Authorization" "Bearer <token>" when the token is a non-empty text, "Accept",
    // "Content-Type", "Accept-Encoding" and this object's "User-Agent". The body is not used
    // here. No "Host": the URL names the host.
    virtual QVariantMap requestHeaders(const std::optional<QString>& bearerToken, const QString& content) const;
    // The object as indented JSON text; "" when it is neither a dictionary nor a list, or holds
    // a value JSON cannot carry.
    virtual QString buildJSONParameterString(const QVariant& object) const;

    // Asynchronous forms. The header entries replace the HTTP client's own defaults. POST sends
    // the parameters (a QVariantMap or an OrderedDictionary) as compact JSON; GET and DELETE put
    // them in the URL's query. A completion may be empty: the request is sent all the same.
    // They answer YES once the request is handed on; NO when the URL or the parameters cannot be
    // sent, and the completion is then still called once with status 0.
    bool postRequest(const QString& url, const QVariantMap& headers, const QVariant& parameters,
                     PostCompletion callback);
    // The same with a transfer timeout of its own, in seconds (0 or below: the default).
    bool postRequest(const QString& url, const QVariantMap& headers, const QVariant& parameters, double timeout,
                     PostCompletion callback);
    // The same with a cap and a deadline of its own.
    bool postRequest(const QString& url, const QVariantMap& headers, const QVariant& parameters, double timeout,
                     Bounds bounds, PostCompletion callback);
    // DELETE also writes "JSON: <parameters>" to the system log.
    bool deleteRequest(const QString& url, const QVariantMap& headers, const QVariantMap& parameters,
                       Completion callback);
    bool deleteRequest(const QString& url, const QVariantMap& headers, const QVariantMap& parameters,
                       Bounds bounds, Completion callback);
    bool getRequest(const QString& url, const QVariantMap& headers, const QVariantMap& parameters,
                    Completion callback);
    bool getRequest(const QString& url, const QVariantMap& headers, const QVariantMap& parameters,
                    Bounds bounds, Completion callback);
    // GET with up to 5 further tries, 2 s apart, while the answer is not a 2xx status; none after
    // 401 or 403. The completion gets the last answer (no response after a final failure).
    bool getRequestWithRetry(const QString& url, const QVariantMap& headers, const QVariantMap& parameters,
                             Completion callback);
    // One POST, whose completion gets its status and response. Writes "JSON: <parameters>" to
    // the system log first.
    bool postRequestWithRetry(const QString& url, const QVariantMap& headers, const QVariant& parameters,
                              Completion callback);

    // Synchronous POSTs (workers only). The body is buildJSONParameterString of the parameters;
    // the form with a timeout (seconds) sends it only for a non-empty dictionary. NO, results
    // untouched, when no answer came. Otherwise results gets "statusCode", "headers" and
    // "response" (the body as UTF-8 text), and "status" and "message" of a JSON object body;
    // the form without a timeout also "responseHeaders" when there are header fields. YES
    // whatever the status.
    bool postSyncRequest(const QString& url, const QVariantMap& headers, const QVariant& parameters,
                         QVariantMap* results);
    bool postSyncRequest(const QString& url, const QVariantMap& headers, const QVariant& parameters,
                         QVariantMap* results, double timeout);

    // YES when the page at the URL (fetched on a worker thread) is a JSON object whose "status"
    // is "ok" in any letter case.
    bool healthCheckStatus(const QString& url) const;
    // NO here; a service client that can ask its service replaces it.
    virtual bool canConnectToService();

    // The clock of the requests' deadlines and of the retrying GET's waits: the system clock
    // unless one is set.
    std::shared_ptr<AgentClock> clock() const;
    void setClock(std::shared_ptr<AgentClock> clock);

    bool sync() const { return sync_.load(); }
    void setSync(bool sync) { sync_.store(sync); }

    // ---- The rules shared with the other HTTP users of the daemon ----------------------------
    // https, or http to a loopback host (localhost, 127.0.0.0/8, ::1).
    static bool isAllowedURL(const QUrl& url);
    // Why the address may not be asked (as a line shows it); nothing when it may.
    static std::optional<QString> refusalReason(const QUrl& url);
    // Whether two URLs have one origin: scheme, host and port (the scheme's default port when
    // none is written), compared without regard to case.
    static bool isSameOrigin(const QUrl& first, const QUrl& second);
    // The TLS configuration of every request: the system's defaults and the CAs a test added.
    static QSslConfiguration sslConfiguration();
    // The transfer timeout of every request that names none, in milliseconds (60000).
    static int transferTimeoutMs();
    // The TLS configuration, the transfer timeout (milliseconds), redirects followed within the
    // origin only and at most kMaxRedirects of them, no cache and no cookies: what every request
    // of the daemon is sent with.
    static void applyRequestRules(QNetworkRequest& request, int timeoutMs);
    // Whether the reply ended without an answer: no status came, or Qt reports an error of the
    // transfer (a connection closed inside the body, ...), not one it derives from an error status.
    static bool transferFailed(const QNetworkReply* reply);
    // The URL as log lines show it: without its user information.
    static QString displayURL(const QUrl& url);
    // The scheme, host and port of an address (the scheme's default port where none is written),
    // as a refused redirect's line shows its target: never its user information, path or query.
    static QString originText(const QUrl& url);

    // Test seams: CAs trusted besides the system's (empty to forget them); the transfer timeout
    // (0 restores the default).
    static void setTrustedCertificatesForTesting(const QList<QSslCertificate>& certificates);
    static void setTransferTimeoutForTesting(int milliseconds);

protected:
    // A GET on the calling worker thread: the body of whatever answer came, whatever its status,
    // read within the bounds; nothing when no answer came, a bound was passed, the URL may not be
    // asked, or on the main thread.
    std::optional<QByteArray> getSyncBody(const QString& url, const QVariantMap& headers, Bounds bounds) const;
    // The request for the URL with the header entries and the rules of every request (TLS, the
    // transfer timeout, redirects checked by the sender, no cache, no cookies); an entry that
    // would split a header line is dropped. Nothing for a URL that may not be asked.
    static std::optional<QNetworkRequest> networkRequest(const QUrl& url, const QVariantMap& headers);
    // The main thread's network manager, for requests sent on the main thread.
    static QNetworkAccessManager& mainThreadManager();

private:
    bool postSync(const QString& url, const QVariantMap& headers, const QVariant& parameters, QVariantMap* results,
                  std::optional<double> timeout, bool alwaysSendBody, bool addResponseHeaders);

    std::atomic<bool> sync_{false};
    mutable std::mutex clockMutex_;
    std::shared_ptr<AgentClock> clock_;
};
