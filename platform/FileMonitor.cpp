#include "platform/FileMonitor.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThreadPool>
#include <atomic>
#include <exception>

#include "foundation/FileMD5Hash.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "foundation/Utility.h"
#include "platform/FolderEventWatcher.h"

namespace {

// Kept for the process, its one thread too once started.
QThreadPool& eventWorker() {
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(1);
        made->setExpiryTimeout(-1);
        return made;
    }();
    return *pool;
}

}  // namespace

// One running watch: a registration on the parent folder for the file's name. It holds the
// monitor; the registration holds it until its first relevant event.
struct FileMonitor::Watch {
    std::shared_ptr<FileMonitor> monitor;
    QString path;
    QByteArray name;
    std::atomic<bool> fired{false};

    bool isRelevant(const FolderEvent& event) const {
        switch (event.kind) {
        case FolderEvent::EntryCreated:
        case FolderEvent::EntryDeleted:
        case FolderEvent::EntryMovedIn: return event.name == name;
        case FolderEvent::FolderDeleted:
        case FolderEvent::FolderMoved:
        case FolderEvent::WatchEnded:
        case FolderEvent::EventsLost: return true;
        }
        return false;
    }
};

std::shared_ptr<FileMonitor> FileMonitor::create() { return std::shared_ptr<FileMonitor>(new FileMonitor); }

FileMonitorDelegate* FileMonitor::delegate() const {
    std::lock_guard lock(mutex_);
    if (delegateIsObject_ && !delegateObject_) return nullptr;
    return delegate_;
}

void FileMonitor::setDelegate(FileMonitorDelegate* delegate) {
    QObject* object = dynamic_cast<QObject*>(delegate);
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
    delegateIsObject_ = object != nullptr;
    delegateObject_ = object;
}

QString FileMonitor::filePath() const {
    std::lock_guard lock(mutex_);
    return filePath_;
}

void FileMonitor::setFilePath(const QString& path) {
    std::lock_guard lock(mutex_);
    filePath_ = path;
}

std::optional<QString> FileMonitor::lastFileMD5Hash() const {
    std::lock_guard lock(mutex_);
    return lastFileMD5Hash_;
}

void FileMonitor::setLastFileMD5Hash(const std::optional<QString>& hash) {
    std::lock_guard lock(mutex_);
    lastFileMD5Hash_ = hash;
}

bool FileMonitor::monitorFile(const QString& path, FileMonitorDelegate* delegate) {
    setDelegate(delegate);
    return monitorFile(path);
}

bool FileMonitor::monitorFile(const QString& path) {
    if (path.isEmpty() || !Utility::fileExists(path)) return false;
    {
        std::lock_guard check(checkMutex_);
        const std::optional<QString> hash = FileMD5Hash::md5HashForItemAtPath(path);
        std::lock_guard lock(mutex_);
        filePath_ = path;
        lastFileMD5Hash_ = hash;
    }
    return startWatch(path);
}

bool FileMonitor::startWatch(const QString& path) {
    const std::shared_ptr<FileMonitor> self = weak_from_this().lock();
    if (!self) return false;
    auto watch = std::make_shared<Watch>();
    watch->monitor = self;
    watch->path = path;
    const QFileInfo info(path);
    watch->name = PathCodec::encode(info.fileName());
    const quint64 id = FolderEventWatcher::instance().add(info.absolutePath(), [watch](const FolderEvent& event) {
        if (!watch->isRelevant(event)) return true;
        if (!watch->fired.exchange(true)) {
            eventWorker().start([watch] { handleEvent(watch); });
        }
        return false;
    });
    if (id == 0) return false;
    // Registered before this check, so a deletion cannot fall between the two unseen.
    if (!Utility::fileExists(path)) {
        watch->fired.store(true);
        FolderEventWatcher::instance().remove(id);
        return false;
    }
    return true;
}

void FileMonitor::waitForEvents() { eventWorker().waitForDone(); }

void FileMonitor::handleEvent(const std::shared_ptr<Watch>& watch) {
    FileMonitor* monitor = watch->monitor.get();
    // The next watch starts before the check, so a replacement that lands while the file is hashed
    // raises its own event; the check's hash stays the last one (nothing is hashed again).
    monitor->startWatch(watch->path);
    monitor->notifyDelegateFileChange();
}

void FileMonitor::notifyDelegateFileChange() {
    {
        // Checks of one monitor run one at a time, each hashing and storing under the check
        // lock: a check that read an older file can never store its hash after a later one.
        std::lock_guard check(checkMutex_);
        const std::optional<QString> hash = FileMD5Hash::md5HashForItemAtPath(filePath());
        std::lock_guard lock(mutex_);
        if (hash == lastFileMD5Hash_) return;
        lastFileMD5Hash_ = hash;
        if (!delegate_) return;
    }
    QCoreApplication* application = QCoreApplication::instance();
    const std::shared_ptr<FileMonitor> self = weak_from_this().lock();
    if (!application || !self) return;
    QMetaObject::invokeMethod(application, [self] { self->deliverReport(); }, Qt::QueuedConnection);
}

void FileMonitor::deliverReport() {
    FileMonitorDelegate* target = delegate();
    if (!target) return;
    try {
        target->fileMonitorFileChangeDetected(this, filePath());
    } catch (const std::exception& e) {
        SystemLogger::instance().exception(QStringLiteral("FileMonitor: fileMonitor:fileChangeDetected: %1"), e.what());
    }
}
