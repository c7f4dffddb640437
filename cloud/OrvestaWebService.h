// The client of the console's REST API: the console URLs built from the console URL setting, the
// console request headers, one operation per console call, the synchronous GET of the plugin
// fetch service, and the rule that decides whether and when a failed result post is sent again.
//
// The console URL and the tokens are read from the settings store at every call, so a value
// stored a moment earlier is used at once. Console calls answer YES at once; their completions run
// on the main thread with the status (0 when no answer came) and the parsed answer. A call writes
// its operation's line, "URL: <url>" and "parameters: <parameters>" at info level before it is
// sent; no token is ever written to the log.
#pragma once

#include <QString>
#include <QVariantMap>
#include <atomic>
#include <mutex>
#include <optional>

#include "cloud/WebService.h"

class AgentSettings;

// The console calls, by the code that urlForMethod turns into a URL.
enum ConsoleApiMethod : qint32 {
    ConsoleApiMethodRegister = 100,
    ConsoleApiMethodUnregister = 101,
    ConsoleApiMethodRefreshTokens = 102,
    ConsoleApiMethodSync = 103,
    ConsoleApiMethodPolicy = 104,
    ConsoleApiMethodSchedule = 105,
    ConsoleApiMethodExclusions = 106,
    ConsoleApiMethodAgentInfo = 108,
    ConsoleApiMethodAssetInfo = 109,
    ConsoleApiMethodRebootPostpone = 110,
    ConsoleApiMethodResults = 111,
    ConsoleApiMethodDiagnosticsURL = 112,
};

class OrvestaWebService : public WebService {
public:
    // The shared client, made at first use, reading the shared settings store.
    static OrvestaWebService& instance();

    // A client of its own, reading the given settings store, with its retry delay chosen: a whole
    // number of minutes from 15 to 60, uniformly.
    explicit OrvestaWebService(AgentSettings& settings);
    OrvestaWebService();

    // ---- Retry rule of the result posts ------------------------------------------------------
    // The seconds to wait before a failed result post is sent again, after `retryCount` tries:
    // - no header fields (no answer came): the backoff, 60 s doubled per try, at most 1800 s;
    // - 429: the answer's "X-RateLimit-Delay" (name in any case) read as a whole number, or the
    //   backoff when there is none or it reads below 1;
    // - any other status: retryDelayMinutes minutes.
    double getServerWaitDuration(qint32 retryCount, qint64 status, const std::optional<QVariantMap>& headers) const;
    // YES for 0 (no answer), 429, 500, 502, 503 and 504.
    bool shouldRetry(qint64 status) const;
    // YES for 502, 503 and 504.
    bool isTransientResponseCode(qint64 status) const;

    // ---- Builders ---------------------------------------------------------------------------
    // "QuelvaneMacOrvestaAgent/<package version of the daemon>".
    QString buildUserAgentString() const override;
    using WebService::requestHeaders;
    // The console request headers: "Authorization" "Bearer <token>" when the token is a
    // non-empty text; "Accept", "Content-Type", "Accept-Encoding", "User-Agent"; and for a
    // request with a body (content not empty) "Content-Length" (its UTF-8 byte count) and
    // "Expect" "100-continue".
    QVariantMap requestHeaders(const std::optional<QString>& bearerToken, const QString& content) const override;
    // The console URL setting, a "/" unless it ends with one, and the code's path (none for 107 or
    // a code outside 100..112).
    QString urlForMethod(qint32 method) const;

    // ---- Console calls ----------------------------------------------------------------------
    // Registration (`register:`; `register` is a keyword of C++): the stored account token, the
    // machine ID, the machine name, the stored directory object id and requested group id.
    bool registerAgent(Completion completion);
    // POST of the registration object ("account_token", "uuid", "name", "machine_object_id",
    // "requested_group_id", ending before the first absent value) without console headers.
    bool registerAgent(const std::optional<QString>& accountToken, const std::optional<QString>& machineID,
                       const std::optional<QString>& machineName, const std::optional<QString>& machineObjectGuid,
                       const std::optional<QString>& requestedgroupid, Completion completion);
    // DELETE with the auth token.
    bool unregister(Completion completion);
    // GET of the token refresh with the refresh token; the long form's values are not sent.
    bool refreshTokens(Completion completion);
    bool refreshTokens(const std::optional<QString>& accountToken, const std::optional<QString>& machineID,
                       const std::optional<QString>& machineName, Completion completion);
    bool getSync(Completion completion);
    bool getPolicy(Completion completion);
    bool getSchedule(Completion completion);
    bool getExclusions(Completion completion);
    bool getDiagnosticsURL(Completion completion);

    // A GET of any URL on the calling worker thread, with the console headers; "Authorization"
    // only when the URL has the console URL's origin. The body as UTF-8 text whatever the
    // status; "" when no answer came, the body is not UTF-8, or on the main thread.
    QString getRequestSync(const QString& url);

    // ---- Accessors --------------------------------------------------------------------------
    std::optional<QString> signaturesUpdateURL() const { return text(signaturesUpdateURL_); }
    void setSignaturesUpdateURL(const std::optional<QString>& value) { setText(signaturesUpdateURL_, value); }
    std::optional<QString> semver() const { return text(semver_); }
    void setSemver(const std::optional<QString>& value) { setText(semver_, value); }
    // Kept for the controller; the "User-Agent" header comes from buildUserAgentString.
    std::optional<QString> userAgent() const { return text(userAgent_); }
    void setUserAgent(const std::optional<QString>& value) { setText(userAgent_, value); }
    qint64 retryDelayMinutes() const { return retryDelayMinutes_.load(); }
    void setRetryDelayMinutes(qint64 minutes) { retryDelayMinutes_.store(minutes); }

private:
    enum class Verb { Get, Delete };
    bool consoleCall(Verb verb, ConsoleApiMethod method, const std::optional<QString>& bearerToken,
                     const QString& infoLine, const QString& failureLine, Completion completion);

    std::optional<QString> text(const std::optional<QString>& field) const {
        std::lock_guard lock(textMutex_);
        return field;
    }
    void setText(std::optional<QString>& field, const std::optional<QString>& value) {
        std::lock_guard lock(textMutex_);
        field = value;
    }

    AgentSettings& settings_;
    std::atomic<qint64> retryDelayMinutes_;
    mutable std::mutex textMutex_;
    std::optional<QString> signaturesUpdateURL_;
    std::optional<QString> semver_;
    std::optional<QString> userAgent_;
};
