/*
 * Streams the body of one URL into a newly created local file and reports the result through a
 * completion. Callers only queue work: downloadFile posts to context_, whose event loop on thread_
 * runs start, the reply's signals and the completion, so a Transfer needs no lock. Bytes go from
 * the reply through writeAvailable to the file, and the end goes from the reply's finished signal
 * through outcome to the finish closure in start. The size limit, the deadline and a refused
 * redirect enter that same path through Transfer::stop. Other threads may change the clock and the
 * transfer timeout, which a mutex and an atomic guard.
 */
#include "plugins/DownloadManager.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QUuid>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "cloud/WebService.h"
#include "foundation/AgentClock.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/LogFormat.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "foundation/UserFolderWalk.h"

namespace {

constexpr qint64 kReadChunk = 256 * 1024;
// What the network layer may hold unread; the rest waits on the socket.
constexpr qint64 kReadBufferSize = 1024 * 1024;

bool isSuccessStatus(qint64 status) { return status >= 200 && status <= 299; }

// Reached from outcome only when there is no HTTP status or a 2xx one, so HTTP failures such as
// 404 keep their own number and are not mapped here.
qint64 codeForError(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::TimeoutError:
    // Qt ends a reply whose transfer timeout ran out with this error, hence the timeout code. A
    // reply aborted by the manager's destructor ends the same way, since stop was not called for
    // it.
    case QNetworkReply::OperationCanceledError: return DownloadManager::DownloadErrorTimedOut;
    case QNetworkReply::HostNotFoundError: return DownloadManager::DownloadErrorCannotFindHost;
    case QNetworkReply::ConnectionRefusedError: return DownloadManager::DownloadErrorCannotConnectToHost;
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError: return DownloadManager::DownloadErrorConnectionLost;
    case QNetworkReply::SslHandshakeFailedError: return DownloadManager::DownloadErrorSecureConnectionFailed;
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::ProtocolInvalidOperationError: return DownloadManager::DownloadErrorUnsupportedURL;
    default: return DownloadManager::DownloadErrorUnknown;
    }
}

}  // namespace

// One download, on the manager's thread from start to completion.
class DownloadManager::Transfer {
public:
    QString path;
    // Open from start until finish closes it; -1 means that there is no file to close or remove.
    int fd = -1;
    qint64 written = 0;
    // The most body bytes accepted; without a value the body is not limited by size.
    std::optional<qint64> limit;
    Completion completion;
    // Owned by the network manager, not by the transfer. It is set to null in finish, so later
    // calls of stop and writeAvailable do nothing with it.
    QNetworkReply* reply = nullptr;
    // Why the transfer was stopped from this side, when it was.
    std::optional<std::pair<qint64, QString>> stopped;
    // Set by the first run of finish, which makes the completion run only once.
    bool finished = false;
    AgentClock::Timer deadline;

    ~Transfer() {
        if (fd >= 0) ::close(fd);
    }

    void stop(qint64 code, const QString& text) {
        // The first reason wins, and it is stored before the abort because outcome reads it while
        // the abort is still running.
        if (!stopped) stopped = std::make_pair(code, text);
        // The abort emits finished before it returns, so finish may already have closed the file
        // and cleared reply when control comes back. Callers therefore return right after stop.
        // When the reply has already ended, as in the last writeAvailable, there is nothing to
        // abort and outcome picks up the stored reason.
        if (reply && reply->isRunning()) reply->abort();
    }

    // Writes what has arrived, once the answer has shown a 2xx status.
    void writeAvailable() {
        if (stopped || !reply) return;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // No status means that the answer's headers are not there yet; the bytes stay in the reply
        // for a later call.
        if (!status.isValid()) return;
        if (!isSuccessStatus(status.toLongLong())) {
            stop(status.toLongLong(), LogFormat::format(QStringLiteral("HTTP status %1"), status.toLongLong()));
            return;
        }
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // Ends a download that is announced as too large before a byte of it is written. An answer
        // without a Content-Length passes here and is held to the limit by the running count
        // below.
        if (limit && length.isValid() && length.toLongLong() > *limit) {
            stop(DownloadErrorDataLengthExceedsMaximum,
                 LogFormat::format(QStringLiteral("The answer's %1 bytes exceed the limit of %2"), length.toLongLong(), *limit));
            return;
        }
        while (reply->bytesAvailable() > 0) {
            const QByteArray chunk = reply->read(kReadChunk);
            if (chunk.isEmpty()) break;
            written += chunk.size();
            // Counted before the write, so the file never grows past the limit. With a limit of
            // 1000, a body of exactly 1000 bytes passes, and a chunk that brings the count to 1001
            // stops the transfer unwritten.
            if (limit && written > *limit) {
                stop(DownloadErrorDataLengthExceedsMaximum,
                     LogFormat::format(QStringLiteral("The body exceeds the limit of %1 bytes"), *limit));
                return;
            }
            if (!FileSystemCalls::writeAll(fd, chunk)) {
                stop(DownloadErrorCannotWriteToFile,
                     LogFormat::format(QStringLiteral("The file cannot be written: %1"), QString::fromLocal8Bit(strerror(errno))));
                return;
            }
        }
    }

    // The outcome once the reply has ended: a code (0 for success) and a description.
    std::pair<qint64, std::optional<QString>> outcome() {
        // Must come first: stop aborts the reply, which then carries a cancel error that would
        // otherwise be reported as a timeout in place of the real reason.
        if (stopped) return {stopped->first, stopped->second};
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Checked before the reply's error because Qt also reports such answers as errors: a 404
        // is returned as 404 here, not as DownloadErrorUnknown.
        if (status.isValid() && !isSuccessStatus(status.toLongLong()))
            return {status.toLongLong(), LogFormat::format(QStringLiteral("HTTP status %1"), status.toLongLong())};
        if (reply->error() != QNetworkReply::NoError) return {codeForError(reply->error()), reply->errorString()};
        if (!status.isValid()) return {DownloadErrorUnknown, QStringLiteral("No HTTP answer")};
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // Catches a body that was cut short without an error: 600 bytes written of an announced
        // 1000 give DownloadErrorConnectionLost. The comparison holds because start asks for the
        // identity encoding, so that the count is of the bytes as sent. Without a Content-Length
        // there is nothing to compare.
        if (length.isValid() && length.toLongLong() != written)
            return {DownloadErrorConnectionLost,
                    LogFormat::format(QStringLiteral("The body ended after %1 of %2 bytes"), written, length.toLongLong())};
        return {0, std::nullopt};
    }
};

DownloadManager& DownloadManager::instance() {
    // Kept for the process: workers may still use it at exit.
    static DownloadManager* manager = [] {
        auto* made = new DownloadManager;
        // Posted before instance() first returns, to the same object that downloadFile posts to.
        // Queued calls to one object run in order, so the folder is emptied before the first
        // download's file is created in it.
        QMetaObject::invokeMethod(made->context_, [] { prepareUpdatesFolder(); }, Qt::QueuedConnection);
        return made;
    }();
    return *manager;
}

// context_ has no parent because moveToThread refuses an object with one. Whatever is invoked on
// it with a queued connection then runs in thread_'s event loop.
DownloadManager::DownloadManager() : thread_(new QThread), context_(new QObject) {
    thread_->setObjectName(QStringLiteral("DownloadManager"));
    context_->moveToThread(thread_);
    thread_->start();
}

// Waits for the manager's thread, so a call from that thread would deadlock. Starts queued earlier
// run before the closure, and their replies are found as children of the network manager under
// context_. Each aborted reply is only marked for later deletion, so the list being walked stays
// valid.
DownloadManager::~DownloadManager() {
    QMetaObject::invokeMethod(
        context_,
        [this] {
            // An aborted reply finishes at once, and its completion runs.
            for (QNetworkReply* reply : context_->findChildren<QNetworkReply*>())
                if (reply->isRunning()) reply->abort();
            // Not deleted inside its own call: the thread deletes it as it ends.
            context_->deleteLater();
        },
        Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete thread_;
}

// Without a limit the body may have any size, and only the deadline, worked out as for
// kMaxUpdateArchiveBytes, bounds the transfer.
bool DownloadManager::downloadFile(const QUrl& url, const QString& localFilePath, Completion callback) {
    return downloadFile(url, localFilePath, std::nullopt, std::move(callback));
}

// Only queues the work, so true says nothing about the outcome: a refused URL or a file that
// cannot be created is reported through the completion too. The closure is mutable so that the
// callback can be moved on into start.
bool DownloadManager::downloadFile(const QUrl& url, const QString& localFilePath, std::optional<qint64> sizeLimit,
                                   Completion callback) {
    SystemLogger& log = SystemLogger::instance();
    log.info(QStringLiteral("DownloadManager: downloadFile: %1"), WebService::displayURL(url));
    log.info(QStringLiteral("DownloadManager: Setting up NSURLSessionDownloadTask"));
    QMetaObject::invokeMethod(
        context_,
        [this, url, localFilePath, sizeLimit, callback = std::move(callback)]() mutable {
            start(url, localFilePath, sizeLimit, std::move(callback));
        },
        Qt::QueuedConnection);
    log.info(QStringLiteral("DownloadManager: Resuming downloadfFileTask"));
    log.debug(QStringLiteral("DownloadManager: After resume"));
    return true;
}

void DownloadManager::start(const QUrl& url, const QString& localFilePath, std::optional<qint64> sizeLimit,
                            Completion callback) {
    // Shared by the closures connected to the reply, so it lives until the reply is deleted. If
    // start ends early, before there is a reply, it goes when start returns.
    auto transfer = std::make_shared<Transfer>();
    transfer->path = localFilePath;
    transfer->limit = sizeLimit;
    transfer->completion = std::move(callback);

    // Ends the transfer: the file goes unless the whole body is in it, then the completion runs.
    auto finish = [transfer](qint64 code, std::optional<QString> error) {
        if (transfer->finished) return;
        transfer->finished = true;
        transfer->deadline.cancel();
        const bool created = transfer->fd >= 0;
        // A write error may show only at close, so a failed close turns a success into a failure.
        // An earlier failure keeps its own code.
        if (created && ::close(transfer->fd) != 0 && code == 0) {
            code = DownloadErrorCannotWriteToFile;
            error = QStringLiteral("The file cannot be written");
        }
        // Keeps the destructor from closing the same number again, which could by then belong to
        // another file.
        transfer->fd = -1;
        // Removes only a file that this transfer created. If open failed because something was
        // already at the path, created is false and that file stays.
        if (created && code != 0) ::unlink(PathCodec::encode(transfer->path).constData());
        SystemLogger& log = SystemLogger::instance();
        log.info(QStringLiteral("DownloadManager: downloadFile completed:"));
        const QVariant status =
            transfer->reply ? transfer->reply->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
        log.info(QStringLiteral("DownloadManager: response: %1"),
                 status.isValid() ? LogFormat::format(QStringLiteral("%1 %2"), status.toLongLong(),
                                                      WebService::displayURL(transfer->reply->url()))
                                  : QStringLiteral("(null)"));
        if (code != 0) {
            log.info(QStringLiteral("DownloadManager: error: %1"), error);
        } else {
            log.info(QStringLiteral("DownloadManager: downloadFile: File downloaded successfully."));
            log.info(QStringLiteral("DownloadManager: downloadFile: Saving to file: "));
        }
        // Deleted later because finish usually runs inside a signal of this very reply.
        if (transfer->reply) transfer->reply->deleteLater();
        transfer->reply = nullptr;
        // Runs last, when the file is closed or removed, so the callback may open, move or replace
        // what is at the path.
        if (transfer->completion) transfer->completion(code, error);
        // Releases what the callback captured now, not when the reply is finally deleted.
        transfer->completion = nullptr;
    };

    // Comes before the file is opened, so a refused URL leaves nothing on disk.
    if (!WebService::isAllowedURL(url))
        return finish(DownloadErrorUnsupportedURL,
                      LogFormat::format(QStringLiteral("The URL may not be asked: %1"), WebService::displayURL(url)));
    // O_EXCL makes an existing file or link at the path an error, so nothing is overwritten, and
    // O_CLOEXEC keeps the descriptor out of programs that the process starts. The folder must
    // already exist.
    transfer->fd = ::open(PathCodec::encode(localFilePath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (transfer->fd < 0)
        return finish(DownloadErrorCannotCreateFile,
                      LogFormat::format(QStringLiteral("The file cannot be created: %1 (%2)"), PathCodec::display(localFilePath),
                                        QString::fromLocal8Bit(strerror(errno))));

    // One network manager serves all transfers. It is made here, not in the constructor, so that
    // it belongs to the thread it is used on.
    auto* manager = context_->findChild<QNetworkAccessManager*>(QString(), Qt::FindDirectChildrenOnly);
    if (!manager) manager = new QNetworkAccessManager(context_);
    QNetworkRequest request(url);
    WebService::applyRequestRules(request, transferTimeout());
    // Archives may be served from another origin (a content network): each redirect is checked here.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    // The bytes as the server sends them: the archive's size and MD5 are checked against them.
    request.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply* reply = manager->get(request);
    transfer->reply = reply;
    reply->setReadBufferSize(kReadBufferSize);
    const double deadline = deadlineFor(sizeLimit);
    // The timer is a member of the transfer, so a shared pointer in its closure would make the
    // transfer keep itself alive.
    const std::weak_ptr<Transfer> weak = transfer;
    transfer->deadline = clock()->singleShot(
        deadline,
        [weak, deadline] {
            if (const std::shared_ptr<Transfer> late = weak.lock())
                late->stop(DownloadErrorTimedOut,
                           LogFormat::format(QStringLiteral("The download did not end within its deadline of %1 s"), deadline));
        },
        reply);

    QObject::connect(reply, &QNetworkReply::redirected, reply, [transfer, reply](const QUrl& target) {
        if (WebService::isAllowedURL(target)) {
            emit reply->redirectAllowed();
            return;
        }
        // The redirect's own status, such as 302, becomes the error code, because outcome returns
        // the stored reason first.
        const qint64 status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toLongLong();
        // The target's path and query may carry a signed address's credentials: not shown.
        transfer->stop(status, LogFormat::format(QStringLiteral("Redirect to a URL that may not be asked: %1 (%2)"),
                                                 WebService::originText(target),
                                                 WebService::refusalReason(target).value_or(QString())));
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [transfer] { transfer->writeAvailable(); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [transfer, finish] {
        if (transfer->finished) return;
        // Takes what is still unread after the last readyRead, before outcome compares the count
        // with the Content-Length. After an error the file is removed anyway, so the rest is left.
        if (transfer->reply->error() == QNetworkReply::NoError) transfer->writeAvailable();
        const auto [code, error] = transfer->outcome();
        finish(code, error);
    });
}

// Returns an owning pointer, so a clock stays alive for its user while another thread replaces it.
// A download takes its clock once, in start, and a later setClock affects only downloads started
// after it.
std::shared_ptr<AgentClock> DownloadManager::clock() const {
    std::lock_guard lock(clockMutex_);
    return clock_ ? clock_ : AgentClock::systemClock();
}

void DownloadManager::setClock(std::shared_ptr<AgentClock> clock) {
    std::lock_guard lock(clockMutex_);
    clock_ = std::move(clock);
}

// At the rate given in the header, a limit of 1 MiB gives 120 + 64 = 184 s, while 1 GiB would give
// 65656 s and is cut to 3600 s.
double DownloadManager::deadlineFor(std::optional<qint64> sizeLimit) {
    return std::min(WebService::deadlineForSize(sizeLimit.value_or(kMaxUpdateArchiveBytes)), kMaxDownloadDeadline);
}

std::optional<QString> DownloadManager::offerRefusal(std::optional<qint64> offeredSize) {
    // The limit itself is still accepted: 1073741824 bytes pass and 1073741825 are refused.
    if (!offeredSize || *offeredSize <= kMaxUpdateArchiveBytes) return std::nullopt;
    return LogFormat::format(QStringLiteral("the offered archive of %1 bytes is larger than the limit of %2 bytes"),
                             *offeredSize, kMaxUpdateArchiveBytes);
}

QString DownloadManager::updatesFolder() {
    return FolderPaths::getSystemFolderPath(SystemFolderTypeAgentTemp) + QStringLiteral("/updates");
}

bool DownloadManager::prepareUpdatesFolder() {
    const QString temp = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentTemp);
    if (!QDir().mkpath(temp)) return false;
    const QString folder = updatesFolder();
    if (!UserFolderWalk::removeTree(folder)) return false;
    const QByteArray path = PathCodec::encode(folder);
    // mkdir fails if something has appeared at the path since the removal, and the result is then
    // false. The umask can take bits from the mode given to mkdir, so chmod sets it exactly.
    return ::mkdir(path.constData(), 0700) == 0 && ::chmod(path.constData(), 0700) == 0;
}

// Gives only a path and creates nothing; the file is made by start, which needs the folder from
// prepareUpdatesFolder.
QString DownloadManager::newUpdateFilePath() {
    return updatesFolder() + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}
