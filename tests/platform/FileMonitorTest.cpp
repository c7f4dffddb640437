#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QThread>
#include <QThreadPool>
#include <cstdio>

#include "foundation/FileMD5Hash.h"
#include "platform/FileMonitor.h"
#include "foundation/PathCodec.h"
#include "support/TestSupport.h"

namespace {

struct Report {
    FileMonitor* monitor;
    QString path;
    bool onMainThread;
};

class RecordingDelegate : public FileMonitorDelegate {
public:
    void fileMonitorFileChangeDetected(FileMonitor* monitor, const QString& path) override {
        reports.push_back({monitor, path, QThread::currentThread() == QCoreApplication::instance()->thread()});
    }
    std::vector<Report> reports;
};

class ObjectDelegate : public QObject, public FileMonitorDelegate {
public:
    void fileMonitorFileChangeDetected(FileMonitor*, const QString&) override { ++calls; }
    int calls = 0;
};

// Changes are made by another process, as another program would: "$1" is the path, "$2" the bytes.
void runWriter(const QString& script, const QString& path, const QByteArray& bytes = {}) {
    QProcess shell;
    shell.start("sh", {"-c", script, "writer", path, QString::fromLatin1(bytes)});
    ASSERT_TRUE(shell.waitForFinished(10000));
    ASSERT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
}

const QString kWriteInPlace = R"(printf %s "$2" | dd of="$1" conv=notrunc status=none)";
const QString kReplace = R"(printf %s "$2" > "$1.tmp" && mv -f "$1.tmp" "$1")";  // rename(2) over the file
const QString kDelete = R"(rm "$1")";
const QString kCreate = R"(printf %s "$2" > "$1")";

// Long enough for an event to go through the worker and the main queue.
constexpr int kQuietMs = 400;

bool staysAt(const RecordingDelegate& delegate, size_t count) {
    TestSupport::waitUntil([&] { return delegate.reports.size() > count; }, kQuietMs);
    return delegate.reports.size() == count;
}

}  // namespace

TEST(FileMonitor, ReportsReplacementsAndDeletionOnly) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/settings.dat";
    ASSERT_TRUE(TestSupport::writeFile(path, "first"));
    RecordingDelegate delegate;
    std::weak_ptr<FileMonitor> weak;
    FileMonitor* raw = nullptr;
    {
        // The caller keeps no reference: the watch keeps the monitor.
        std::shared_ptr<FileMonitor> monitor = FileMonitor::create();
        ASSERT_TRUE(monitor->monitorFile(path, &delegate));
        EXPECT_EQ(monitor->filePath(), path);
        EXPECT_EQ(monitor->lastFileMD5Hash(), FileMD5Hash::md5HashForItemAtPath(path));
        weak = monitor;
        raw = monitor.get();
    }
    ASSERT_FALSE(weak.expired());

    const struct {
        const char* step;
        const QString& script;
        QByteArray bytes;
        size_t reportsAfter;
    } steps[] = {
        {"replace, same bytes", kReplace, "first", 0},
        {"write in place", kWriteInPlace, "FIRST", 0},
        {"replace, other bytes", kReplace, "second", 1},
        {"replace again", kReplace, "third", 2},
        {"and again", kReplace, "fourth", 3},
        {"delete", kDelete, "", 4},
        {"create afterwards", kCreate, "fifth", 4},
    };
    for (const auto& s : steps) {
        runWriter(s.script, path, s.bytes);
        if (delegate.reports.size() < s.reportsAfter) {
            EXPECT_TRUE(TestSupport::waitUntil([&] { return delegate.reports.size() >= s.reportsAfter; })) << s.step;
        }
        EXPECT_TRUE(staysAt(delegate, s.reportsAfter)) << s.step << ": " << delegate.reports.size();
    }
    for (const Report& report : delegate.reports) {
        EXPECT_EQ(report.monitor, raw);
        EXPECT_EQ(report.path, path);
        EXPECT_TRUE(report.onMainThread);
    }
    // After the deletion the watch ended and let the monitor go.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return weak.expired(); }));
}

TEST(FileMonitor, MissingPathStartsNothing) {
    QTemporaryDir dir;
    std::shared_ptr<FileMonitor> monitor = FileMonitor::create();
    EXPECT_FALSE(monitor->monitorFile(dir.path() + "/missing"));
    EXPECT_EQ(monitor->filePath(), "");
    EXPECT_EQ(monitor->lastFileMD5Hash(), std::nullopt);
    EXPECT_FALSE(monitor->monitorFile(dir.path() + "/no-folder/missing"));
}

TEST(FileMonitor, GoneDelegateIsSkipped) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/watched";
    ASSERT_TRUE(TestSupport::writeFile(path, "one"));
    std::shared_ptr<FileMonitor> monitor = FileMonitor::create();
    auto* delegate = new ObjectDelegate;
    ASSERT_TRUE(monitor->monitorFile(path, delegate));

    runWriter(kReplace, path, "two");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return delegate->calls == 1; }));
    delete delegate;
    EXPECT_EQ(monitor->delegate(), nullptr);
    runWriter(kReplace, path, "three");
    const std::optional<QString> three = FileMD5Hash::md5HashForItemAtPath(path);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return monitor->lastFileMD5Hash() == three; }));
    TestSupport::waitUntil([] { return false; }, kQuietMs);  // the queued report runs and is dropped
}

TEST(FileMonitor, LastHashIsThatOfTheNewestFileWhenChecksOverlap) {
    // A large file is still being hashed when a small one replaces it: the check of the small
    // file ends first. The hash kept at the end must be the small file's, or a later change back
    // to the large file's bytes would go unreported.
    QTemporaryDir dir;
    const QString path = dir.path() + "/settings.dat";
    ASSERT_TRUE(TestSupport::writeFile(path, "start"));
    ASSERT_TRUE(TestSupport::writeFile(path + ".large", QByteArray(32 * 1024 * 1024, 'L')));
    ASSERT_TRUE(TestSupport::writeFile(path + ".small", "small"));
    const std::optional<QString> small = FileMD5Hash::md5HashForItemAtPath(path + ".small");
    RecordingDelegate delegate;
    std::shared_ptr<FileMonitor> monitor = FileMonitor::create();
    ASSERT_TRUE(monitor->monitorFile(path, &delegate));

    const auto replaceWith = [&](const QString& file) {
        return ::rename(PathCodec::encode(file).constData(), PathCodec::encode(path).constData()) == 0;
    };
    ASSERT_TRUE(replaceWith(path + ".large"));
    QThread::msleep(20);  // its check has begun hashing
    ASSERT_TRUE(replaceWith(path + ".small"));

    ASSERT_TRUE(TestSupport::waitUntil([&] { return monitor->lastFileMD5Hash() == small; }, 10000));
    FileMonitor::waitForEvents();  // every check that was still running has ended
    EXPECT_EQ(monitor->lastFileMD5Hash(), small);
    monitor->setDelegate(nullptr);  // the watch outlives this test's delegate
}
