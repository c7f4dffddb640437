// The base of the package updaters (the daemon's, the user agent's and the plugins'): the state a
// check, download and install go through, and the reports to the delegate, the agent controller.
// The base itself checks, downloads and installs nothing.
//
// Every report reaches the delegate on the main thread, in the order the reports were raised: one
// raised there is sent at once unless an earlier one still waits in the main thread's queue, one
// raised on another thread (a download's completion) is handed to the main thread. The delegate
// is read when the report is sent. The properties are read and written whole, from any thread.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "foundation/UnownedPointer.h"
#include "plugins/PackageUpdaterDelegate.h"

class PackageUpdater {
public:
    virtual ~PackageUpdater() = default;
    PackageUpdater(const PackageUpdater&) = delete;
    PackageUpdater& operator=(const PackageUpdater&) = delete;

    // The display name of a package type: "Agent daemon", "User Agent", "Plugin"; "" for any
    // other code.
    static QString packageTypeName(int32_t packageType);

    // The updater's own type and name of its package: -1 and "" for the base.
    virtual int32_t packageType() const { return -1; }
    virtual QString packageTypeName() const { return QString(); }
    // The base downloads and installs nothing: NO.
    virtual bool downloadUpdate() { return false; }
    virtual bool installUpdate() { return false; }
    // The completion notice of a check; the base sends nothing.
    virtual void notifyUpdated(bool updated) { (void)updated; }
    // Drops a downloaded package that is not to be installed: its archive is removed and
    // `updating` cleared, so that the next check runs.
    void discardDownloadedUpdate();

    // Not owned.
    PackageUpdaterDelegate* delegate() const;
    void setDelegate(PackageUpdaterDelegate* delegate);
    // The updater as the controller's list of its neighbours names it; every report carries it.
    // Not owned; none until it is set.
    PackageUpdaterService* service() const;
    void setService(PackageUpdaterService* service);

    bool busy() const { return busy_.load(); }
    void setBusy(bool value) { busy_.store(value); }
    bool checkingForUpdate() const { return checkingForUpdate_.load(); }
    void setCheckingForUpdate(bool value) { checkingForUpdate_.store(value); }
    bool downloadingUpdate() const { return downloadingUpdate_.load(); }
    void setDownloadingUpdate(bool value) { downloadingUpdate_.store(value); }
    bool installingUpdate() const { return installingUpdate_.load(); }
    void setInstallingUpdate(bool value) { installingUpdate_.store(value); }
    bool updating() const { return updating_.load(); }
    void setUpdating(bool value) { updating_.store(value); }
    bool updateAvailable() const { return updateAvailable_.load(); }
    void setUpdateAvailable(bool value) { updateAvailable_.store(value); }
    std::optional<QString> updateVersionAvailable() const { return text(updateVersionAvailable_); }
    void setUpdateVersionAvailable(const std::optional<QString>& value) { setText(updateVersionAvailable_, value); }
    std::optional<QString> updateDownloadURL() const { return text(updateDownloadURL_); }
    void setUpdateDownloadURL(const std::optional<QString>& value) { setText(updateDownloadURL_, value); }
    std::optional<QString> updatePackageFilePath() const { return text(updatePackageFilePath_); }
    void setUpdatePackageFilePath(const std::optional<QString>& value) { setText(updatePackageFilePath_, value); }
    // The offered archive's MD5 (lowercase hexadecimal, as the service gives it) and size in bytes.
    std::optional<QString> offeredMD5() const { return text(offeredMD5_); }
    std::optional<qint64> offeredFileSize() const {
        std::lock_guard lock(mutex_);
        return offeredFileSize_;
    }

protected:
    using Notice = std::function<void(PackageUpdaterDelegate& delegate, PackageUpdaterService* updater)>;

    PackageUpdater();

    // Hands the report to the delegate on the main thread, after those raised before it (see
    // above); nothing without one.
    void report(Notice notice);
    // Hands the report to the main thread's queue even when raised there, so that it arrives after
    // the operation that raised it has returned.
    void queueReport(Notice notice);

    // Takes a 200 answer's offer: `updateAvailable`, the archive's URL, the version, and the MD5
    // and size of the first available package of the manifest's first package (nothing where the
    // answer has none).
    void takeOffer(const QVariantMap& answer);
    // Whether the downloaded archive is the offered one: it is a regular file whose MD5 equals
    // the offered text exactly and whose size is the offered size. nullopt when it is; otherwise
    // why not.
    std::optional<QString> archiveMismatch() const;
    // Removes the downloaded archive, when there is one, and forgets its path.
    void removeDownloadedArchive();

    // The answer to a check of the subclass's package. 200: the offer is taken and the available
    // notice queued, and true is given (the caller may download). 224: the `nothingNewer` line and
    // the completion NO. Any other status: the `checkError` line with the status, the check-error
    // notice and the completion NO. `checkingForUpdate` is left to the caller.
    bool takeCheckAnswer(qint64 status, const std::optional<QVariantMap>& answer, const QString& nothingNewer,
                         const QString& checkError);
    // The end of the download into `path`, on the download's thread. An error: the `downloadError`
    // line with its code, the download-error notice, `beforeCompletion`, then the completion NO.
    // Otherwise the path is kept as `updatePackageFilePath`, `beforeCompletion` runs and the
    // downloaded notice is queued.
    void takeDownloadResult(qint64 errorCode, const std::optional<QString>& error, const QString& path,
                            const QString& downloadError, const std::function<void()>& beforeCompletion);

private:
    std::optional<QString> text(const std::optional<QString>& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    void setText(std::optional<QString>& field, const std::optional<QString>& value) {
        std::lock_guard lock(mutex_);
        field = value;
    }
    void deliver(const Notice& notice) const;

    mutable std::mutex mutex_;
    UnownedPointer<PackageUpdaterDelegate> delegate_;
    PackageUpdaterService* service_ = nullptr;
    std::atomic<bool> busy_{false};
    std::atomic<bool> checkingForUpdate_{false};
    std::atomic<bool> downloadingUpdate_{false};
    std::atomic<bool> installingUpdate_{false};
    std::atomic<bool> updating_{false};
    std::atomic<bool> updateAvailable_{false};
    // Reports handed to the main thread's queue and not yet sent.
    std::atomic<int> queuedReports_{0};
    std::optional<QString> updateVersionAvailable_;
    std::optional<QString> updateDownloadURL_;
    std::optional<QString> updatePackageFilePath_;
    std::optional<QString> offeredMD5_;
    std::optional<qint64> offeredFileSize_;
    // Lives on the main thread: reports handed over there run in its context, and are dropped
    // with the updater.
    QObject mainContext_;
};
