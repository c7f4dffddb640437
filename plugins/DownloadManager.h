// Fetches one URL into a local file: the update and plugin archives.
//
// Transfers run on a thread of the manager's own, which also runs every completion, one at a
// time (an install that runs in a completion holds the next completion back, never the main
// thread). The body is streamed into a new file (O_EXCL, mode 0600) as it arrives.
//
// A download succeeds only when the answer has a 2xx status and its whole body was written; a
// status other than 2xx, a body shorter than its Content-Length, a failed write, more bytes than
// the caller's limit, a transfer that makes no progress for the transfer timeout (60 s), a TLS
// failure, or a URL other than https (or http to a loopback host) fails it, and no file is left
// at the path. So does the deadline: the whole download must end within
// WebService::deadlineForSize of its limit (120 s and a second per 16 KiB of the caller's limit,
// of kMaxUpdateArchiveBytes without one), and never later than kMaxDownloadDeadline (one hour)
// after its start, whatever its size. Redirects are followed only to such URLs; a refused one is
// logged with its target's scheme, host and port. No credential is sent.
//
// Every accepted download calls its completion exactly once, also when it cannot start.
#pragma once

#include <QString>
#include <QUrl>
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class AgentClock;
class QObject;
class QThread;

class DownloadManager {
public:
    // The error codes of a failed download besides an HTTP status other than 2xx, which is given
    // as it is.
    enum DownloadError : qint64 {
        DownloadErrorUnknown = -1,
        DownloadErrorTimedOut = -1001,
        DownloadErrorUnsupportedURL = -1002,
        DownloadErrorCannotFindHost = -1003,
        DownloadErrorCannotConnectToHost = -1004,
        DownloadErrorConnectionLost = -1005,
        DownloadErrorDataLengthExceedsMaximum = -1103,
        DownloadErrorSecureConnectionFailed = -1200,
        DownloadErrorCannotCreateFile = -3000,
        DownloadErrorCannotWriteToFile = -3003,
    };

    // (error code, error): 0 and nothing once the whole body was saved; otherwise a code (see
    // above) and a description.
    using Completion = std::function<void(qint64 errorCode, const std::optional<QString>& error)>;

    // The shared manager, made at first use. Its thread first empties the folder of update
    // downloads, before any download of the process starts.
    static DownloadManager& instance();

    DownloadManager();
    // Ends the transfers still running (each completes with an error) and the thread. Not from
    // one of its own completions.
    ~DownloadManager();
    DownloadManager(const DownloadManager&) = delete;
    DownloadManager& operator=(const DownloadManager&) = delete;

    // Starts the download of the URL into a new file at localFilePath and answers YES; the
    // completion follows on the manager's thread. With a size limit, a body of more bytes fails.
    bool downloadFile(const QUrl& url, const QString& localFilePath, Completion callback);
    bool downloadFile(const QUrl& url, const QString& localFilePath, std::optional<qint64> sizeLimit, Completion callback);

    // The most an update or plugin archive may be (1 GiB), whether its offer states a size or not.
    static constexpr qint64 kMaxUpdateArchiveBytes = qint64(1) << 30;
    // The latest a download may end after its start, whatever its size (one hour: an archive at
    // the cap then needs some 300 KB a second).
    static constexpr double kMaxDownloadDeadline = 3600;
    // Why an offered archive is not downloaded at all: its stated size is above
    // kMaxUpdateArchiveBytes. Nothing when it may be downloaded (no size stated included).
    static std::optional<QString> offerRefusal(std::optional<qint64> offeredSize);
    // The limit of an archive's download: the offered size when it is positive (a longer body
    // could never match it), never above kMaxUpdateArchiveBytes.
    static qint64 sizeLimitForOffer(std::optional<qint64> offeredSize) {
        return offeredSize && *offeredSize > 0 ? std::min(*offeredSize, kMaxUpdateArchiveBytes) : kMaxUpdateArchiveBytes;
    }

    // The deadline of a download with that limit (none: kMaxUpdateArchiveBytes), in seconds:
    // WebService::deadlineForSize of it, at most kMaxDownloadDeadline.
    static double deadlineFor(std::optional<qint64> sizeLimit);

    // The time in milliseconds that a transfer may go without progress (60000).
    int transferTimeout() const { return transferTimeout_.load(); }
    void setTransferTimeout(int milliseconds) { transferTimeout_.store(milliseconds); }
    // The clock of the deadlines: the system clock unless one is set.
    std::shared_ptr<AgentClock> clock() const;
    void setClock(std::shared_ptr<AgentClock> clock);

    // The folder of update downloads: "updates" in the install folder's Temp folder.
    static QString updatesFolder();
    // Empties that folder, or makes it (mode 0700) with the folders above it: whatever is at its
    // path is removed first, a link without being followed. False when it cannot be made.
    static bool prepareUpdatesFolder();
    // A new path in that folder, named by a new UUID.
    static QString newUpdateFilePath();

private:
    class Transfer;

    void start(const QUrl& url, const QString& localFilePath, std::optional<qint64> sizeLimit, Completion callback);

    std::atomic<int> transferTimeout_{60000};
    mutable std::mutex clockMutex_;
    std::shared_ptr<AgentClock> clock_;
    QThread* thread_ = nullptr;
    QObject* context_ = nullptr;  // lives on thread_; parent of the network manager and transfers
};
