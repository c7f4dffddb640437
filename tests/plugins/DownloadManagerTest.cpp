/*
 * Drives DownloadManager against local servers that answer from a script, and checks what a
 * transfer leaves behind: the completion's code and text, the thread it ran on, and the file at
 * the target path. The transfer tests write an archive, start a service over its folder, hand an
 * Outcome's callback to downloadFile and wait for the call before reading a result. The Outcome is
 * filled from another thread, so it has to outlive the transfer, and its fields count only after
 * the wait. The static helpers for deadlines, size limits and the updates folder are checked
 * directly, without a transfer.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <memory>
#include <mutex>
#include <sys/stat.h>

#include "foundation/FolderPaths.h"
#include "foundation/ManualClock.h"
#include "foundation/PathCodec.h"
#include "plugins/DownloadManager.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"
#include "support/TestUpdateService.h"

using TestSupport::readFile;
using TestSupport::TestConsole;
using TestSupport::TestUpdateService;
using TestSupport::waitUntil;
using TestSupport::writeFile;

namespace {

// The calls of one download's completion, from the manager's thread.
struct Outcome {
    // Atomic because the test thread polls it without taking the mutex while the manager's thread
    // may be writing.
    std::atomic<int> calls{0};
    std::mutex mutex;
    // Starts at a value other than 0, so a completion that never ran cannot pass for a success.
    qint64 code = -2;
    std::optional<QString> error;
    bool onMainThread = false;

    // The callback keeps a plain pointer to this Outcome, so the object must stay alive until the
    // transfer has completed or the manager is gone. The mutex and the atomic make it impossible
    // to copy, which keeps that pointer's target in one place.
    DownloadManager::Completion completion() {
        return [this](qint64 c, const std::optional<QString>& e) {
            std::lock_guard lock(mutex);
            code = c;
            error = e;
            onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            // Counted last: once a waiting thread sees the new count, the code, the error and the
            // thread flag already hold this call's values. Counting first would let the test read
            // them half written.
            ++calls;
        };
    }
    // Returns at the first call, or false when the time runs out. It does not prove that there was
    // just one call; the tests compare the count with 1 afterwards for that.
    bool wait(int timeoutMs = 15000) {
        return waitUntil([this] { return calls.load() > 0; }, timeoutMs);
    }
};

// Gives the type bits together with the permissions, so one comparison covers both. lstat
// describes a link itself, not its target: a link to a 0700 folder therefore does not equal
// S_IFDIR | 0700. A path that cannot be examined gives 0, which matches none of the expected
// modes.
mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(PathCodec::encode(path).constData(), &st) != 0) return 0;
    return st.st_mode;
}

// The array starts with undefined contents, so the loop has to set each byte. Random data makes a
// lost, repeated or swapped block show up when the saved file is compared with the original.
QByteArray randomBytes(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes) byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

}  // namespace

TEST(DownloadManager, SavesTheWholeBodyIntoANewPrivateFile) {
    QTemporaryDir files, downloads;
    // 3145745 bytes: several megabytes, so the body arrives in many pieces, and an odd size, so
    // the last piece does not fill a block and must still reach the file.
    const QByteArray archive = randomBytes(3 * 1024 * 1024 + 17);
    ASSERT_TRUE(writeFile(files.path() + "/plugin.zip", archive));
    // Keys are a method and a path, values the answers for it. The single answer listed for the
    // archive has to serve all three cases, the redirected one included.
    TestUpdateService service(files.path(), {
                                                {"GET /files/plugin.zip", QVariantList{TestUpdateService::fileAnswer("plugin.zip")}},
                                                {"GET /moved", QVariantList{TestConsole::answer(302, "", {{"Location", "/files/plugin.zip"}})}},
                                            });
    ASSERT_TRUE(service.ok());
    DownloadManager manager;
    // The limit is inclusive: a body of exactly that many bytes is saved. The next test gives a
    // limit one byte smaller and expects the transfer to fail.
    const struct {
        const char* name;
        QString path;
        std::optional<qint64> limit;
    } cases[] = {
        {"direct", "/files/plugin.zip", std::nullopt},
        {"limit equal to the size", "/files/plugin.zip", archive.size()},
        {"redirected on loopback", "/moved", std::nullopt},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets a path of its own, because a download does not overwrite a file that is
        // already there.
        const QString target = downloads.path() + "/download-" + QString::number(index++);
        Outcome outcome;
        // True says only that the transfer was accepted; how it ended comes through the
        // completion.
        ASSERT_TRUE(manager.downloadFile(QUrl(service.url(c.path)), target, c.limit, outcome.completion())) << c.name;
        ASSERT_TRUE(outcome.wait()) << c.name;
        EXPECT_EQ(outcome.code, 0) << c.name << ": " << outcome.error.value_or("").toStdString();
        EXPECT_FALSE(outcome.error) << c.name;
        EXPECT_FALSE(outcome.onMainThread) << c.name;
        EXPECT_TRUE(readFile(target) == archive) << c.name;
        EXPECT_EQ(modeOf(target), S_IFREG | 0600) << c.name;
        EXPECT_EQ(outcome.calls.load(), 1) << c.name;
    }
    // No credential goes with a download, and the bytes are asked for as they are stored.
    for (const TestSupport::RecordedRequest& request : service.requests()) {
        // The redirected case adds two requests to this list, so the headers are checked on the
        // redirect's target as well as on the first address.
        EXPECT_FALSE(request.header("Authorization")) << request.path.toStdString();
        EXPECT_EQ(request.header("Accept-Encoding"), "identity") << request.path.toStdString();
    }
}

TEST(DownloadManager, AFailedDownloadCompletesWithAnErrorAndLeavesNoFile) {
    QTemporaryDir files, downloads;
    const QByteArray archive = randomBytes(200 * 1024);
    ASSERT_TRUE(writeFile(files.path() + "/plugin.zip", archive));
    TestUpdateService service(
        files.path(),
        {
            {"GET /missing", QVariantList{TestConsole::answer(404, "<html><body>Not here</body></html>", {{"Content-Type", "text/html"}})}},
            {"GET /cut", QVariantList{TestUpdateService::cutAnswer("plugin.zip", 100 * 1024)}},
            {"GET /stalled", QVariantList{TestUpdateService::stalledAnswer("plugin.zip", 1000)}},
            {"GET /whole", QVariantList{TestUpdateService::fileAnswer("plugin.zip")}},
            {"GET /elsewhere", QVariantList{TestConsole::answer(302, "", {{"Location", "http://updates.invalid/plugin.zip"}})}},
        });
    ASSERT_TRUE(service.ok());
    // A second server with the same archive, so that the certificate is what sets this case apart
    // from a download that works.
    TestUpdateService untrusted(files.path(), {{"GET /whole", QVariantList{TestUpdateService::fileAnswer("plugin.zip")}}},
                                TestConsole::Tls::Untrusted);
    ASSERT_TRUE(untrusted.ok());
    // Declared before the manager and so destroyed after it: the trust stays in place for as long
    // as transfers can run.
    TestSupport::ScopedTestTrust trust;
    DownloadManager manager;
    // Short enough for the stalled case to end well within the 15 s that wait allows.
    manager.setTransferTimeout(1000);
    const struct {
        const char* name;
        QString url;
        std::optional<qint64> limit;
        // Where a server answered with a refusal or a redirect that is not followed, the code is
        // that HTTP status (404, 302). Where no usable answer came, or the transfer was broken
        // off, it is one of the manager's own error constants.
        qint64 code;
    } cases[] = {
        {"404 with an HTML page", service.url("/missing"), std::nullopt, 404},
        {"cut short", service.url("/cut"), std::nullopt, DownloadManager::DownloadErrorConnectionLost},
        {"stalled", service.url("/stalled"), std::nullopt, DownloadManager::DownloadErrorTimedOut},
        {"over the limit", service.url("/whole"), archive.size() - 1, DownloadManager::DownloadErrorDataLengthExceedsMaximum},
        {"redirect to plain http elsewhere", service.url("/elsewhere"), std::nullopt, 302},
        {"untrusted certificate", untrusted.url("/whole"), std::nullopt, DownloadManager::DownloadErrorSecureConnectionFailed},
        {"nothing listens", QString("http://127.0.0.1:%1/x").arg(TestSupport::closedLoopbackPort()), std::nullopt,
         DownloadManager::DownloadErrorCannotConnectToHost},
        {"plain http elsewhere", "http://updates.invalid/plugin.zip", std::nullopt, DownloadManager::DownloadErrorUnsupportedURL},
        {"another scheme", "file:///etc/hostname", std::nullopt, DownloadManager::DownloadErrorUnsupportedURL},
    };
    int index = 0;
    for (const auto& c : cases) {
        const QString target = downloads.path() + "/download-" + QString::number(index++);
        Outcome outcome;
        // Even a URL that may not be asked, such as the file: one, is accepted here and refused
        // through the completion, so a caller has one place to handle failures.
        ASSERT_TRUE(manager.downloadFile(QUrl(c.url), target, c.limit, outcome.completion())) << c.name;
        ASSERT_TRUE(outcome.wait()) << c.name;
        EXPECT_EQ(outcome.code, c.code) << c.name << ": " << outcome.error.value_or("").toStdString();
        EXPECT_TRUE(outcome.error && !outcome.error->isEmpty()) << c.name;
        // Checked right after the completion, so a partly written file has to be removed before
        // the completion is called, not some time later.
        EXPECT_FALSE(QFileInfo::exists(target)) << c.name;
        EXPECT_EQ(outcome.calls.load(), 1) << c.name;
    }
}

TEST(DownloadManager, ADownloadEndsAtTheDeadlineOfItsSizeAndARefusedRedirectShowsOnlyItsOrigin) {
    // 120 s and a second per 16 KiB of the limit, never more than an hour: no size (the archives'
    // cap of 1 GiB) would otherwise give some 18 hours.
    EXPECT_EQ(DownloadManager::deadlineFor(1 << 20), 184);
    // 3480 pieces reach the hour exactly (120 + 3480 = 3600); one piece more would give 3601 and
    // is held at 3600.
    EXPECT_EQ(DownloadManager::deadlineFor(qint64(3480) * 16384), 3600);
    EXPECT_EQ(DownloadManager::deadlineFor(qint64(3481) * 16384), 3600);
    EXPECT_EQ(DownloadManager::deadlineFor(std::nullopt), 3600);
    // An offer above the cap is refused; any other is bounded by its own size, at most the cap.
    EXPECT_EQ(DownloadManager::offerRefusal(DownloadManager::kMaxUpdateArchiveBytes + 1),
              "the offered archive of 1073741825 bytes is larger than the limit of 1073741824 bytes");
    // A missing, zero or negative size is no reason to refuse, and a size equal to the cap is
    // still accepted.
    for (const std::optional<qint64> size : {std::optional<qint64>(), std::optional<qint64>(0), std::optional<qint64>(-5),
                                             std::optional<qint64>(DownloadManager::kMaxUpdateArchiveBytes)})
        EXPECT_EQ(DownloadManager::offerRefusal(size), std::nullopt);
    EXPECT_EQ(DownloadManager::sizeLimitForOffer(std::nullopt), DownloadManager::kMaxUpdateArchiveBytes);
    // An offer far above the cap is cut down to it here too, so the limit holds even if
    // offerRefusal was not asked first.
    EXPECT_EQ(DownloadManager::sizeLimitForOffer(qint64(1) << 50), DownloadManager::kMaxUpdateArchiveBytes);
    EXPECT_EQ(DownloadManager::sizeLimitForOffer(4096), 4096);

    QTemporaryDir files, downloads;
    const QByteArray archive = randomBytes(200 * 1024);
    ASSERT_TRUE(writeFile(files.path() + "/plugin.zip", archive));
    TestUpdateService service(
        files.path(),
        {
            {"GET /stalled", QVariantList{TestUpdateService::stalledAnswer("plugin.zip", 1000)}},
            {"GET /elsewhere", QVariantList{TestConsole::answer(302, "", {{"Location", "http://user:pw@cdn.invalid/p.zip?sig=q-secret"}})}},
        });
    ASSERT_TRUE(service.ok());
    // Shared between the test and the manager, so the test can move time forward by hand instead
    // of waiting over two minutes.
    auto clock = std::make_shared<ManualClock>();
    DownloadManager manager;
    manager.setClock(clock);
    const QString target = downloads.path() + "/stalled";
    Outcome stalled;
    ASSERT_TRUE(manager.downloadFile(QUrl(service.url("/stalled")), target, archive.size(), stalled.completion()));
    // 200 KiB is 12.5 pieces of 16 KiB, giving 132.5 s: a part of a piece counts as a part of a
    // second and is not rounded.
    const double deadline = 120 + 200.0 / 16;
    // The timer has to be set before the clock moves. Advancing earlier would start the deadline
    // from the later time, and the steps below would no longer reach it.
    ASSERT_TRUE(waitUntil([&] { return clock->timerDelays() == QList<double>{deadline}; }));
    clock->advance(deadline - 1);
    // At 131.5 s the transfer must still be running, so running out of these 300 ms is the
    // expected result. The second added next reaches the deadline exactly.
    EXPECT_FALSE(waitUntil([&] { return stalled.calls.load() > 0; }, 300));
    clock->advance(1);
    ASSERT_TRUE(stalled.wait());
    EXPECT_EQ(stalled.code, DownloadManager::DownloadErrorTimedOut);
    EXPECT_EQ(stalled.error, "The download did not end within its deadline of 132.5 s");
    EXPECT_FALSE(QFileInfo::exists(target));

    Outcome elsewhere;
    ASSERT_TRUE(manager.downloadFile(QUrl(service.url("/elsewhere")), downloads.path() + "/elsewhere", elsewhere.completion()));
    ASSERT_TRUE(elsewhere.wait());
    EXPECT_EQ(elsewhere.code, 302);
    // The text names scheme, host and port (80, filled in for http) and leaves out the user, the
    // password, the path and the signed query, since error texts tend to end up in logs.
    EXPECT_EQ(elsewhere.error, "Redirect to a URL that may not be asked: http://cdn.invalid:80 (plain http is allowed only to a loopback host)");
    // Both transfers have ended, so neither may leave its deadline timer behind on the clock.
    EXPECT_TRUE(clock->timerDelays().isEmpty());
}

TEST(DownloadManager, ATransferThatCannotStartCompletesOnceAndTouchesNothing) {
    QTemporaryDir files, downloads;
    ASSERT_TRUE(writeFile(files.path() + "/plugin.zip", "archive"));
    TestUpdateService service(files.path(), {{"GET /whole", QVariantList{TestUpdateService::fileAnswer("plugin.zip")}}});
    ASSERT_TRUE(service.ok());
    DownloadManager manager;

    // A file already at the path is neither replaced nor removed.
    const QString existing = downloads.path() + "/existing";
    ASSERT_TRUE(writeFile(existing, "earlier"));
    Outcome taken;
    ASSERT_TRUE(manager.downloadFile(QUrl(service.url("/whole")), existing, taken.completion()));
    ASSERT_TRUE(taken.wait());
    EXPECT_EQ(taken.code, DownloadManager::DownloadErrorCannotCreateFile);
    EXPECT_EQ(readFile(existing), "earlier");

    Outcome noFolder;
    // The parent folder is not created on the caller's behalf; its absence ends the transfer with
    // the same code as a path already taken.
    ASSERT_TRUE(manager.downloadFile(QUrl(service.url("/whole")), downloads.path() + "/missing/file", noFolder.completion()));
    ASSERT_TRUE(noFolder.wait());
    EXPECT_EQ(noFolder.code, DownloadManager::DownloadErrorCannotCreateFile);
    // The target file is opened before anything is sent, so a transfer that has nowhere to write
    // never reaches the server.
    EXPECT_EQ(service.requests().size(), 0);
    // Each outcome was waited for and so has at least one call; a sum of 2 means exactly one each.
    EXPECT_EQ(taken.calls.load() + noFolder.calls.load(), 2);
}

TEST(DownloadManager, EndingTheManagerCompletesTheTransfersStillRunning) {
    QTemporaryDir files, downloads;
    ASSERT_TRUE(writeFile(files.path() + "/plugin.zip", randomBytes(64 * 1024)));
    TestUpdateService service(files.path(), {{"GET /stalled", QVariantList{TestUpdateService::stalledAnswer("plugin.zip", 10)}}});
    ASSERT_TRUE(service.ok());
    // Declared outside the inner block because the manager's destructor still calls this
    // completion.
    Outcome outcome;
    const QString target = downloads.path() + "/download";
    {
        DownloadManager manager;
        ASSERT_TRUE(manager.downloadFile(QUrl(service.url("/stalled")), target, outcome.completion()));
        // Both waits make sure the transfer is really under way, with its request sent and its
        // file created, before the block ends. Otherwise the manager might be destroyed before
        // there was anything to break off.
        ASSERT_TRUE(service.waitForRequests(1));
        ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(target); }));
    }
    // Read without waiting: the destructor has to have called the completion and removed the file
    // by the time it returns.
    EXPECT_EQ(outcome.calls.load(), 1);
    EXPECT_NE(outcome.code, 0);
    EXPECT_FALSE(QFileInfo::exists(target));
}

TEST(DownloadManager, PreparingTheUpdatesFolderEmptiesItWithoutFollowingLinks) {
    TestSupport::ScopedRoot root;
    const QString updates = DownloadManager::updatesFolder();
    EXPECT_EQ(updates, FolderPaths::getSystemFolderPath(SystemFolderTypeAgentTemp) + "/updates");
    // The links made below point at this file's folder, so a clean-up that followed them would
    // delete it.
    const QString sentinel = root.path() + "/outside/sentinel.txt";
    ASSERT_TRUE(writeFile(sentinel, "sentinel"));

    // Made where missing.
    ASSERT_TRUE(DownloadManager::prepareUpdatesFolder());
    EXPECT_EQ(modeOf(updates), S_IFDIR | 0700);

    // Emptied of leftovers; a link inside is removed, not followed.
    ASSERT_TRUE(writeFile(updates + "/leftover.zip", "old"));
    ASSERT_TRUE(writeFile(updates + "/unpacked/build/file", "old"));
    ASSERT_EQ(::symlink(PathCodec::encode(root.path() + "/outside").constData(), PathCodec::encode(updates + "/link").constData()), 0);
    ASSERT_TRUE(DownloadManager::prepareUpdatesFolder());
    // Hidden and System widen the listing to dot files and to links whose target is gone, which
    // would otherwise be left out and make the folder look empty.
    EXPECT_EQ(QDir(updates).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System), QStringList());
    EXPECT_EQ(modeOf(updates), S_IFDIR | 0700);

    // A link in the folder's place is replaced by a folder; its target stays as it was.
    ASSERT_TRUE(QDir(updates).removeRecursively());
    // The folder had to be removed first, since symlink fails when its path already exists.
    ASSERT_EQ(::symlink(PathCodec::encode(root.path() + "/outside").constData(), PathCodec::encode(updates).constData()), 0);
    ASSERT_TRUE(DownloadManager::prepareUpdatesFolder());
    EXPECT_EQ(modeOf(updates), S_IFDIR | 0700);
    EXPECT_EQ(readFile(sentinel), "sentinel");

    EXPECT_TRUE(DownloadManager::newUpdateFilePath().startsWith(updates + "/"));
    // Two calls in a row differ although no file was created in between, so the names do not
    // depend on what the folder holds.
    EXPECT_NE(DownloadManager::newUpdateFilePath(), DownloadManager::newUpdateFilePath());
}
