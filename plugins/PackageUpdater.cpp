/*
 * Holds the state of one package's update and carries its reports to the delegate. A check's
 * answer goes through takeCheckAnswer, which stores the offer; takeDownloadResult then stores the
 * archive's path, and archiveMismatch compares that file with the stored offer. Text fields, the
 * offered size, the delegate and the service share one mutex, while the flags are atomics. Reports
 * go through one queue on the main thread, with a counter that tells whether a direct call would
 * overtake a waiting one.
 */
#include "plugins/PackageUpdater.h"

#include <QCoreApplication>
#include <QThread>
#include <unistd.h>

#include "foundation/FileMD5Hash.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "foundation/ValueReading.h"
#include "plugins/OrvestaPalomirWebService.h"

PackageUpdater::PackageUpdater() {
    // An updater may be created on another thread, whose event loop would then receive the queued
    // reports. Without an application object the context stays on the creating thread.
    if (const QCoreApplication* app = QCoreApplication::instance()) mainContext_.moveToThread(app->thread());
}

QString PackageUpdater::packageTypeName(int32_t packageType) {
    switch (packageType) {
    case PackageTypeAgentDaemon: return QStringLiteral("Agent daemon");
    case PackageTypeUserAgent: return QStringLiteral("User Agent");
    case PackageTypePlugin: return QStringLiteral("Plugin");
    default: return QString();
    }
}

PackageUpdaterDelegate* PackageUpdater::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.get();
}

void PackageUpdater::setDelegate(PackageUpdaterDelegate* delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}

PackageUpdaterService* PackageUpdater::service() const {
    std::lock_guard lock(mutex_);
    return service_;
}

void PackageUpdater::setService(PackageUpdaterService* service) {
    std::lock_guard lock(mutex_);
    service_ = service;
}

void PackageUpdater::report(Notice notice) {
    // If a download thread has queued report A and the main thread now raises B, the count is 1,
    // so B is queued behind A. With a count of 0 it is delivered inside this call.
    if (QThread::currentThread() == mainContext_.thread() && queuedReports_.load() == 0) {
        deliver(notice);
        return;
    }
    queueReport(std::move(notice));
}

void PackageUpdater::queueReport(Notice notice) {
    // Counted before posting, so that the main thread cannot see 0 while this report is already on
    // its way.
    ++queuedReports_;
    QMetaObject::invokeMethod(
        &mainContext_,
        [this, notice = std::move(notice)] {
            // No longer waiting: what the delegate raises while it handles this one is sent at once.
            --queuedReports_;
            deliver(notice);
        },
        Qt::QueuedConnection);
}

void PackageUpdater::deliver(const Notice& notice) const {
    // Both getters release the mutex before the notice runs. The mutex is not recursive, so a
    // delegate that reads the updater's properties from its handler depends on this.
    if (PackageUpdaterDelegate* target = delegate()) notice(*target, service());
}

namespace {

constexpr size_t kMD5ChunkSize = 65536;

// Only a real string counts; a number is not converted but gives nullopt, as a missing key does.
std::optional<QString> textOf(const QVariant& value) {
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString();
}

}  // namespace

// An answer without a usable manifest gives an empty package, which leaves the MD5 and the size
// unset. The values of an earlier offer are overwritten in any case.
void PackageUpdater::takeOffer(const QVariantMap& answer) {
    const QVariantMap package =
        OrvestaPalomirWebService::firstOffer(answer).value_or(OrvestaPalomirWebService::Offer{}).available;
    const QVariantMap fileHash = package.value(QStringLiteral("file_hash")).toMap();
    const QVariant size = fileHash.value(QStringLiteral("file_size"));
    setUpdateAvailable(true);
    setUpdateDownloadURL(textOf(answer.value(QStringLiteral("url"))));
    setUpdateVersionAvailable(textOf(answer.value(QStringLiteral("version"))));
    // Taken only after the setters above, which lock the same mutex themselves and would deadlock
    // under it.
    std::lock_guard lock(mutex_);
    offeredMD5_ = textOf(package.value(QStringLiteral("md5")));
    // The size may come as a number or as text. Anything else is kept as nullopt, so that an
    // absent size is not mistaken for 0.
    const bool sized = ValueReading::numberKind(size) != ValueReading::NumberKind::None || size.typeId() == QMetaType::QString;
    offeredFileSize_ = sized ? std::optional<qint64>(ValueReading::integerValue(size)) : std::nullopt;
}

// An offer lacking its MD5 or size counts as a mismatch, so nothing passes unchecked. The cheap
// file test comes first, before the whole archive is read for its hash.
std::optional<QString> PackageUpdater::archiveMismatch() const {
    const std::optional<QString> path = updatePackageFilePath();
    if (!path) return QStringLiteral("no archive was downloaded");
    const std::optional<struct stat> status = FileSystemCalls::itemStatus(*path);
    if (!status || !S_ISREG(status->st_mode)) return QStringLiteral("the archive is missing");
    const std::optional<QString> md5 = FileMD5HashCreateWithPath(*path, kMD5ChunkSize);
    const std::optional<QString> expectedMD5 = offeredMD5();
    // The comparison is case-sensitive: "ab12" does not match "AB12".
    if (!md5 || !expectedMD5 || *md5 != *expectedMD5) return QStringLiteral("the archive's MD5 differs from the offered one");
    const std::optional<qint64> expectedSize = offeredFileSize();
    if (!expectedSize || qint64(status->st_size) != *expectedSize)
        return QStringLiteral("the archive's size differs from the offered one");
    return std::nullopt;
}

void PackageUpdater::removeDownloadedArchive() {
    // The result of unlink is ignored, and the path is forgotten even when the file was already
    // gone.
    if (const std::optional<QString> path = updatePackageFilePath()) ::unlink(PathCodec::encode(*path).constData());
    setUpdatePackageFilePath(std::nullopt);
}

void PackageUpdater::discardDownloadedUpdate() {
    removeDownloadedArchive();
    setUpdating(false);
}

bool PackageUpdater::takeCheckAnswer(qint64 status, const std::optional<QVariantMap>& answer, const QString& nothingNewer,
                                     const QString& checkError) {
    const int32_t type = packageType();
    if (status == 200) {
        takeOffer(answer.value_or(QVariantMap()));
        // The version is copied into the notice, so a later change of the property does not alter
        // a waiting report.
        const QString version = updateVersionAvailable().value_or(QString());
        queueReport([type, version](PackageUpdaterDelegate& delegate, PackageUpdaterService* updater) {
            delegate.packageUpdateAvailable(updater, type, version);
        });
        return true;
    }
    // Only 224 is the quiet outcome. Status 0, meaning no answer came, takes the error branch like
    // any other status.
    if (status == UpdateStatusNoAgentUpdate) {
        SystemLogger::instance().info(nothingNewer);
    } else {
        SystemLogger::instance().error(checkError, status);
        report([type, status](PackageUpdaterDelegate& delegate, PackageUpdaterService* updater) {
            delegate.packageUpdateCheckError(updater, type, status);
        });
    }
    // Reached by both outcomes without an offer; after a 200 no completion is sent here, since the
    // update goes on.
    notifyUpdated(false);
    return false;
}

void PackageUpdater::takeDownloadResult(qint64 errorCode, const std::optional<QString>& error, const QString& path,
                                        const QString& downloadError, const std::function<void()>& beforeCompletion) {
    const int32_t type = packageType();
    // Either sign is enough: an error text with code 0 still fails the download, and the path is
    // then not stored.
    if (errorCode != 0 || error) {
        SystemLogger::instance().error(downloadError, errorCode);
        report([type, errorCode](PackageUpdaterDelegate& delegate, PackageUpdaterService* updater) {
            delegate.packageUpdateDownloadError(updater, type, errorCode);
        });
        beforeCompletion();
        notifyUpdated(false);
        return;
    }
    // Stored before beforeCompletion runs, so that the hook and the later notice find the
    // archive's path in place.
    setUpdatePackageFilePath(path);
    beforeCompletion();
    const QString version = updateVersionAvailable().value_or(QString());
    queueReport([type, version, path](PackageUpdaterDelegate& delegate, PackageUpdaterService* updater) {
        delegate.packageUpdateDownloaded(updater, type, version, path);
    });
}
