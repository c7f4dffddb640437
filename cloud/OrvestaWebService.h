// The client of the console's REST API: the console URLs built from the console URL setting, the
// console request headers, one operation per console call, the synchronous GET of the plugin
// fetch service, and the rule that decides whether and when a failed result post is sent again.
//
// The console URL and the tokens are read from the settings store at every call, so a value
// stored a moment earlier is used at once. Console calls answer YES at once; their completions run
// on the main thread with the status (0 when no answer came) and the parsed answer. A call writes
// its operation's line, "URL: <url>" and "parameters: <parameters>" at info level before it is
// sent; no token is ever written to the log.
//
// Caps on the answers (what is read, and what its decompression produces) and deadlines (from the
// request's start to the last byte of its answer); past either the request ends with status 0
// and a line naming the cap or the deadline:
// - the sync, the policy, the schedule, the exclusion list and the plugins' fetches:
//   kDocumentAnswerLimit (4 MiB) within kDocumentDeadline (120 s);
// - every other console answer (registration, token refresh, unregistration, the diagnostics
//   address, result posts): kAnswerLimit (256 KiB) within kAnswerDeadline (60 s);
// - the diagnostic upload: its answer kUploadAnswerLimit (64 KiB), the whole upload within
//   WebService::deadlineForSize of the file's size (120 s and a second per 16 KiB).
#pragma once

#include <QDateTime>
#include <QNetworkRequest>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "cloud/WebService.h"

class AgentSettings;
class RequestEntry;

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
    static constexpr qint64 kDocumentAnswerLimit = 4 * 1024 * 1024;
    static constexpr double kDocumentDeadline = 120;
    static constexpr qint64 kAnswerLimit = 256 * 1024;
    static constexpr double kAnswerDeadline = 60;
    static constexpr qint64 kUploadAnswerLimit = 64 * 1024;

    // The shared client, made at first use, reading the shared settings store.
    static OrvestaWebService& instance();

    // A client of its own, reading the given settings store, with its retry delay chosen: a whole
    // number of minutes from 15 to 60, uniformly.
    explicit OrvestaWebService(AgentSettings& settings);
    OrvestaWebService();

    // ---- Retry rule of the result posts ------------------------------------------------------
    // The seconds to wait before a failed result post is sent again, after `retryCount` tries:
    // - no header fields (no answer came): the backoff, 60 s doubled per try, at most 1800 s;
    // - 429: the answer's "X-RateLimit-Delay" (name in any case) read as a whole number, at most
    //   the backoff's longest wait (1800 s), or the backoff when there is none or it reads below 1;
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

    // ---- Result posts ("api/v1/machine/results") --------------------------------------------
    // Each answers YES once the request is handed on; the completion runs on the main thread. A
    // status outside 200..299 writes the post's failure line first.
    //
    // The live post of a queued record: "schedule_id" (when not empty) or "job_id", "schedule_etag",
    // "type" (the result type's name), "data" (the record's data when it is a JSON object, else an
    // empty one, as compact JSON text), "started_at_local" (the record's start, else now, as local
    // time with its offset) and "duration_seconds". The console headers for the auth token, with
    // the extra fields over them. The record keeps the attempt's header fields (without
    // "Authorization") and parameters. Failure line "ERROR: postResultsToOrvesta returned: <status>"
    // in the system log. NO, and no completion, when there is no record. Virtual, so that a test
    // can stand a client in that fails to send.
    virtual bool postResultsToOrvesta(const std::shared_ptr<RequestEntry>& request, qint32 resultType,
                                      const std::optional<QVariantMap>& otherHeaders, PostCompletion callback);
    // The older posts, kept for plugins; they leave the record as it is and send the current time.
    // Failure line "ERROR: postResultsToOrvesta returned: <status>" at error level.
    bool postResultsToOrvesta(const std::shared_ptr<RequestEntry>& request, qint32 resultType, PostCompletion callback);
    // "ASSET_INFORMATION" with the text's JSON document; failure line "ERROR: postAssetInfo
    // returned: <status>" in the system log.
    bool postAssetInfo(const QString& assetInfo, Completion callback);
    // "AGENT_INFORMATION" with the agent-information document (AgentInfo's dictionary).
    bool postAgentInfo(const QVariantMap& agentInfo, Completion callback);
    // "AGENT_INFORMATION" with {"event_details": {"message": "Reboot Postponed by <user> for <n>
    // minutes", "postponed_at": <time stamp, local time with its offset>}}.
    bool postRebootPostponeEvent(const QString& userName, const QDateTime& timeStamp, double delay, Completion callback);
    // The parameters of a result post: "schedule_id" when the schedule id is not empty, else
    // "job_id"; "schedule_etag", "type", "data", "started_at_local" (now) and "duration_seconds".
    // An absent value leaves its key out.
    QVariantMap buildOrvestaParameters(const std::optional<QString>& jobID, const std::optional<QString>& scheduleID,
                                       const std::optional<QString>& scheduleETAG, qint64 duration,
                                       const std::optional<QString>& type, const std::optional<QString>& data) const;
    // YES for 200..299.
    bool ensureSuccess(qint64 status) const;
    // The object as compact JSON text in UTF-8, unchanged; "" when it is not a dictionary or list
    // that JSON can carry.
    QString jsonString(const QVariant& object) const;

    // ---- Diagnostic upload -------------------------------------------------------------------
    // 200 for a 2xx answer, else 500; the connection error when no answer came.
    using UploadCompletion = std::function<void(qint64 status, const std::optional<QString>& error)>;
    // Sends the file as the raw body of a PUT to the upload address, streamed from the disk, with
    // none of the console's headers or credentials; no redirect is followed, and 60 s without
    // progress or the upload's deadline end it. The completion runs on a worker of the global thread pool, never the main
    // thread. NO, and no completion, when the address is not https (http to loopback only) or the
    // path is not a readable regular file; an error line says which. An XML error document in a
    // failed answer ("Error" as the root or its child, with "Code" and "Message") is logged.
    bool uploadDiagnosticDataFile(const QString& url, const QString& filePath, UploadCompletion callback);
    // The PUT of an upload: "Content-Type" "application/zip" and "Content-Disposition"
    // "form-data; name="DiagnosticsFile"; filename="<name>""; nothing for an address that may not
    // be asked. The body is not part of it: it is streamed from the file.
    std::optional<QNetworkRequest> buildDiagnosticsFileUploadRequest(const QString& url, const QString& fileName) const;

    // A GET of any URL on the calling worker thread, with the console headers; "Authorization"
    // only when the URL has the console URL's origin. The body as UTF-8 text whatever the
    // status; "" when no answer came, the answer passed kDocumentAnswerLimit, the body is not
    // UTF-8, or on the main thread.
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
    // The operation's line, "URL: <url>" and "parameters: <parameters>" at info level.
    static void logRequest(const QString& infoLine, const QString& url, const QVariantMap& parameters);
    enum class Verb { Get, Delete };
    // One of the older posts: its parameters, the console headers for the auth token, its lines.
    bool postOlderResult(ConsoleApiMethod method, const QVariantMap& parameters, const QString& infoLine,
                         std::function<void(qint64)> failure, PostCompletion callback);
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
