// Watches one file path and reports when the file there is replaced (as an atomic save does) or
// deleted with content that differs from the last check. Writes in place are not reported.
//
// Events are handled on one worker thread shared by every monitor (hashing included), which, once
// started, waits for the next event rather than ending: the daemon's own saves of a watched file
// start no thread each time. Reports arrive on the main thread. A running watch keeps its monitor alive, so the owner need not keep it; a watch ends
// when nothing exists at the path any more after an event. The delegate is not owned: a delegate
// that is a QObject is skipped once it is gone; any other must outlive the monitor's reports.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

class FileMonitor;

class FileMonitorDelegate {
public:
    virtual ~FileMonitorDelegate() = default;
    // On the main thread: the monitor and its watched path. Optional.
    virtual void fileMonitorFileChangeDetected(FileMonitor* monitor, const QString& filePath) {
        (void)monitor;
        (void)filePath;
    }
};

class FileMonitor : public std::enable_shared_from_this<FileMonitor> {
public:
    static std::shared_ptr<FileMonitor> create();

    FileMonitorDelegate* delegate() const;
    void setDelegate(FileMonitorDelegate* delegate);
    QString filePath() const;
    void setFilePath(const QString& path);
    // The MD5 at the last check; nullopt when that hash failed.
    std::optional<QString> lastFileMD5Hash() const;
    void setLastFileMD5Hash(const std::optional<QString>& hash);

    // Sets the delegate, then monitorFile(path).
    bool monitorFile(const QString& path, FileMonitorDelegate* delegate);
    // Starts one more watch on the path: false (and nothing changed) when nothing exists there,
    // false when the path cannot be watched.
    bool monitorFile(const QString& path);
    // Hashes the file again; when the hash differs from the last one, stores it and queues a
    // report to the delegate on the main thread.
    void notifyDelegateFileChange();
    // Blocks until every event under way has been handled (its report may still be on its way to
    // the main thread).
    static void waitForEvents();

private:
    FileMonitor() = default;
    struct Watch;
    bool startWatch(const QString& path);
    static void handleEvent(const std::shared_ptr<Watch>& watch);
    void deliverReport();

    // Held from hashing to storing the hash, so that checks never overlap.
    std::mutex checkMutex_;
    mutable std::mutex mutex_;
    FileMonitorDelegate* delegate_ = nullptr;
    bool delegateIsObject_ = false;
    QPointer<QObject> delegateObject_;
    QString filePath_;
    std::optional<QString> lastFileMD5Hash_;
};
