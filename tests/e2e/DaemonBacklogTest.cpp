// The built daemon with a large backlog of queued results, written into its queues' database
// before it starts: its start and its memory are those of an empty queue, and every record is
// delivered once, in order.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QEventLoop>
#include <QTimer>
#include <QJsonDocument>
#include <QUuid>

#include "agent/shared/AgentSettings.h"
#include "cloud/RequestEntry.h"
#include "e2e/DaemonHarness.h"
#include "foundation/KeyedArchive.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"
#include "support/TestConsole.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::TestConsole;

const QString kResultsPath = QStringLiteral("/api/v1/machine/results");
constexpr qint64 kMemorySlackKiB = 16 * 1024;

QVariantMap console(int resultsStatus) {
    return {{"GET /api/v1/machine/sync", QVariantList{TestConsole::answer(200, "{}")}},
            {"POST " + kResultsPath, QVariantList{TestConsole::answer(resultsStatus, "{}")}}};
}

const QString kSyncAnswered = QStringLiteral("Kelvora: Parsing sync response");

// Starts the daemon and waits until its first sync has been answered: the milliseconds it took, -1
// when it did not come.
qint64 startToFirstSync(DaemonHarness& daemon) {
    const qsizetype before = daemon.linesWith(kSyncAnswered).size();
    QElapsedTimer clock;
    clock.start();
    if (!daemon.start()) return -1;
    if (!TestSupport::waitUntil([&] { return daemon.linesWith(kSyncAnswered).size() > before; }, 60000)) return -1;
    return clock.elapsed();
}

// The daemon's memory once it has settled after its start: resident and peak, in KiB.
struct Memory {
    qint64 resident = 0;
    qint64 peak = 0;
};

Memory settledMemory(DaemonHarness& daemon) {
    daemon.waitForLine("Kelvora: Posting data to Orvesta", 10000);
    QEventLoop settle;
    QTimer::singleShot(1500, &settle, &QEventLoop::quit);
    settle.exec();
    return {daemon.residentKiB().value_or(-1), daemon.peakResidentKiB().value_or(-1)};
}

}  // namespace

TEST(DaemonBacklog, AHundredThousandQueuedResultsCostNeitherTheStartNorMemory) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    DaemonHarness daemon(console(503));
    ASSERT_TRUE(daemon.console().ok());
    daemon.storeRegistration();

    // The same daemon with an empty queue: the floor of both figures.
    const qint64 emptyStart = startToFirstSync(daemon);
    ASSERT_GE(emptyStart, 0) << daemon.lines().join('\n').toStdString();
    const Memory empty = settledMemory(daemon);
    daemon.stop();

    ASSERT_EQ(DaemonHarness::queueResults(100000).size(), 100000);
    const qint64 backlogStart = startToFirstSync(daemon);
    ASSERT_GE(backlogStart, 0) << daemon.lines().join('\n').toStdString();
    const Memory backlog = settledMemory(daemon);
    // The stored records and the few that the first run left.
    const QStringList loaded = daemon.linesWith("WebServiceStore: Requests: ");
    ASSERT_FALSE(loaded.isEmpty());
    EXPECT_GE(loaded.last().section("Requests: ", 1).toLongLong(), 100000);
    daemon.stop();

    EXPECT_LE(backlogStart, emptyStart + 2000) << "empty queue " << emptyStart << " ms";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory multiplies the resident size: the bound is the ordinary build's.
    EXPECT_LE(backlog.resident, empty.resident + kMemorySlackKiB) << "empty queue " << empty.resident << " KiB";
    EXPECT_LE(backlog.peak, empty.peak + kMemorySlackKiB) << "empty queue " << empty.peak << " KiB";
#endif
}

TEST(DaemonBacklog, TenThousandQueuedResultsArriveOnceInOrderAndTheMemoryAndTheDiskComeBack) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    DaemonHarness daemon(console(200));
    ASSERT_TRUE(daemon.console().ok());
    daemon.storeRegistration();
    ASSERT_GE(startToFirstSync(daemon), 0) << daemon.lines().join('\n').toStdString();
    const Memory empty = settledMemory(daemon);
    daemon.stop();
    const QString database = StateFile::dataFilePath(QueueDatabase::kFileName);
    const qint64 fresh = QFileInfo(database).size();
    const qsizetype before = daemon.postedEvents().size();

    const QStringList traces = DaemonHarness::queueResults(10000);
    ASSERT_EQ(traces.size(), 10000);
    ASSERT_GE(startToFirstSync(daemon), 0) << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return daemon.console().requestCount() >= traces.size(); }, 300000));
    ASSERT_TRUE(daemon.waitForLine("Kelvora: There are no queued items to post.", 60000));
    const Memory drained = settledMemory(daemon);
    // The drained file gives its space back within a minute (some 20 MB held the backlog).
    EXPECT_TRUE(TestSupport::waitUntil([&] { return QFileInfo(database).size() <= fresh + 2 * 1024 * 1024; }, 60000))
        << QFileInfo(database).size() << " bytes, a fresh file " << fresh;
    daemon.stop();

    QStringList arrived;
    for (const DaemonHarness::PostedEvent& post : daemon.postedEvents().mid(before)) {
        if (post.name == "event.backlog") arrived.append(post.trace);
    }
    EXPECT_EQ(arrived, traces);
    EXPECT_TRUE(daemon.queuedRequests().isEmpty());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer holds freed memory back (AddressSanitizer's quarantine) and adds its shadow:
    // the bound is the ordinary build's.
    EXPECT_LE(drained.resident, empty.resident + kMemorySlackKiB) << "empty queue " << empty.resident << " KiB";
#endif
}
