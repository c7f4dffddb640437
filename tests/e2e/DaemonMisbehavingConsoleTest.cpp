// The built daemon against a console that misbehaves as proxies, captive portals and overloaded
// servers do: answers that drip for ever, header lines without end, pages and broken transfers in
// place of a sync, redirects elsewhere and in a loop. Each request ends within its stated bound
// with a line that names it, the daemon goes on (its posts, its next sync), and no such answer
// counts as a good sync.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSet>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "e2e/DaemonHarness.h"
#include "foundation/SystemLogger.h"
#include "support/LineOrder.h"
#include "support/NotifyReceiver.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::TestConsole;

const QString kSync = QStringLiteral("/api/v1/machine/sync");
const QString kPolicy = QStringLiteral("/api/v1/machine/policy");
const QString kResults = QStringLiteral("/api/v1/machine/results");
const QString kNoGoodSync = QStringLiteral("no sync answered yet");

QVariantMap json(const QVariantMap& body) {
    return TestConsole::answer(200, QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)));
}

// The daemon of a registered machine at log level info that polls every `pollingSeconds`, against
// the console's script, telling a service manager's socket of the test what it does.
struct DaemonRun {
    DaemonRun(const QVariantMap& script, qint64 pollingSeconds)
        : daemon(script), notifyPath(daemon.root() + "/notify"), notify(notifyPath.toUtf8()) {
        daemon.writeSettings([&](AgentSettings& settings) {
            settings.setAuthToken(QString("auth-e2e-misbehaving"));
            settings.setRefreshToken(QString("refresh-e2e-misbehaving"));
            settings.setLogLevel(LogLevelInfo);
            settings.setPollingIntervalSecs(pollingSeconds);
        });
        daemon.setEnvironmentVariable("NOTIFY_SOCKET", notifyPath);
    }
    bool ready() { return daemon.console().ok() && notify.bound(); }
    // The status lines the daemon gave the service manager so far.
    QStringList statusLines() {
        QStringList lines;
        for (const QByteArray& message : notify.messages())
            if (message.startsWith("STATUS=")) lines.append(QString::fromUtf8(message.mid(7)));
        return lines;
    }

    DaemonHarness daemon;
    QString notifyPath;
    TestSupport::NotifyReceiver notify;
};

// The times of the good syncs the status lines told of, each once.
QSet<QString> goodSyncTimes(const QStringList& statuses) {
    static const QString kGood = QStringLiteral("last sync answered 200 at ");
    QSet<QString> times;
    for (const QString& status : statuses) {
        const qsizetype at = status.indexOf(kGood);
        if (at >= 0) times.insert(status.mid(at + kGood.size()).section(';', 0, 0));
    }
    return times;
}

int answered(DaemonHarness& daemon, const QString& method, const QString& path, int status) {
    int count = 0;
    for (const TestConsole::SentAnswer& answer : daemon.console().answers())
        count += answer.method == method && answer.path == path && answer.status == status;
    return count;
}

TEST(DaemonMisbehavingConsole, ADrippedSyncEndsAtItsDeadlineWhilePostsGoOnAndTheNextSyncRunsOnSchedule) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    const qint64 polling = 20;
    // The first sync's body comes at a byte a second, for ever; the policy's header lines at
    // 200 bytes a second, for ever.
    DaemonRun run({{"GET " + kSync, QVariantList{TestConsole::dripAnswer(1, qint64(1) << 30), json({})}},
             {"GET " + kPolicy, QVariantList{TestConsole::dripHeadersAnswer(200), json({})}},
             {"POST " + kResults, QVariantList{TestConsole::answer(201)}}},
            polling);
    ASSERT_TRUE(run.ready());
    DaemonHarness& daemon = run.daemon;
    // A job that ran when the daemon last stopped: its failure is posted after the sync is sent.
    daemon.writeCommandQueue([](CommandQueue& queue) {
        auto context = std::make_shared<CommandContext>();
        context->setJobId(QString("job-e2e-drip"));
        queue.addCommand(QString("command.threat.scan"), context, QString(""), CommandStateProcessing);
    });
    ASSERT_TRUE(daemon.start());

    ASSERT_TRUE(TestSupport::waitUntil([&] { return daemon.console().countOf("GET", kSync) == 1; }, TestSupport::scaledMs(30000)))
        << daemon.lines().join('\n').toStdString();
    QElapsedTimer sinceSync;
    sinceSync.start();
    const QString deadlineLine =
        "GET " + daemon.console().url(kSync) + " failed with status 0: the answer did not end within its deadline of 120 s";

    // While the sync drips, the posts go on.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            for (const DaemonHarness::PostedEvent& event : daemon.postedEvents())
                if (event.jobId == "job-e2e-drip" && event.name == "event.command.failure") return true;
            return false;
        },
        30000))
        << daemon.lines().join('\n').toStdString();
    EXPECT_GE(answered(daemon, "POST", kResults, 201), 2) << "the start and the failure";
    EXPECT_TRUE(daemon.linesWith(deadlineLine).isEmpty()) << "posted while the sync was in flight";

    // The policy's endless header lines end at the first minute without progress.
    ASSERT_TRUE(daemon.waitForLine("GET " + daemon.console().url(kPolicy) +
                                       " failed with status 0: no progress for 60 s (OperationCanceledError)",
                                   90000))
        << daemon.lines().join('\n').toStdString();
    EXPECT_TRUE(daemon.waitForLine("Kelvora: Could not get policy from Orvesta, error: 0"));

    // The sync ends at its deadline, not before.
    ASSERT_TRUE(daemon.waitForLine(deadlineLine, 150000)) << daemon.lines().join('\n').toStdString();
    const qint64 endedAfter = sinceSync.elapsed();
    RecordProperty("dripped_sync_ended_ms", int(endedAfter));
    EXPECT_GE(endedAfter, 119000);
    EXPECT_LE(endedAfter, 120000 + TestSupport::scaledMs(10000));
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Could not read sync from Orvesta: 0"));
    EXPECT_FALSE(daemon.linesWith("Kelvora: A current call to getSync is already in process.").isEmpty());
    // No stray warning of Qt's as the request ends.
    EXPECT_TRUE(daemon.linesWith("QIODevice").isEmpty()) << daemon.linesWith("QIODevice").join('\n').toStdString();

    // Until then the service manager heard of no good sync. The polling timer's next tick may
    // already have come and brought a good one: any good sync is one after the deadline.
    const QStringList statuses = run.statusLines();
    ASSERT_FALSE(statuses.isEmpty());
    EXPECT_TRUE(statuses.first().contains(kNoGoodSync)) << statuses.first().toStdString();
    QDateTime deadlineAt;
    for (const QByteArray& line : daemon.standardError().split('\n'))
        if (!deadlineAt.isValid() && line.contains(deadlineLine.toUtf8()))
            deadlineAt = QDateTime::fromString(QString::fromUtf8(line.left(24)), Qt::ISODateWithMs);
    ASSERT_TRUE(deadlineAt.isValid());
    for (const QString& time : goodSyncTimes(statuses))
        EXPECT_GE(QDateTime::fromString(time, Qt::ISODate), deadlineAt.addMSecs(-deadlineAt.time().msec()))
            << statuses.join('\n').toStdString();

    // The next tick of the polling timer syncs again, and that sync is a good one.
    QElapsedTimer sinceDeadline;
    sinceDeadline.start();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return daemon.console().countOf("GET", kSync) == 2; }, TestSupport::scaledMs(30000)))
        << daemon.lines().join('\n').toStdString();
    EXPECT_LE(sinceDeadline.elapsed(), polling * 1000 + TestSupport::scaledMs(5000));
    EXPECT_GE(sinceSync.elapsed(), 119000) << "one sync at a time";
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Parsing sync response:"));
    EXPECT_TRUE(TestSupport::waitUntil([&] { return goodSyncTimes(run.statusLines()).size() == 1; }));
    EXPECT_TRUE(daemon.isRunning());
    daemon.stop();
}

TEST(DaemonMisbehavingConsole, SyncAnswersThatCannotBeReadFailEachWithItsLineAndNoneIsAGoodSync) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    const QString withJobs = QStringLiteral(R"({"jobs":[{"command":"command.logging.level.set","data":{"value":"debug"},"id":"j1"}]})");
    QVariantMap cut = TestConsole::answer(200, withJobs);
    cut.insert("cut", 12);
    const QVariantList syncs{
        TestConsole::pageAnswer(),
        TestConsole::brokenChunkAnswer(withJobs),
        cut,
        TestConsole::redirectAnswer("https://user:pw-secret@portal.example:8443/login?token=q-secret"),
        TestConsole::oversizedHeadersAnswer(1 << 20),
        // Qt asks the address of a loop once more before the loop is seen.
        TestConsole::redirectAnswer("loop"),
        TestConsole::redirectAnswer("loop"),
        json({{"polling_interval_seconds", 300}}),
    };
    DaemonRun run({{"GET " + kSync, syncs}, {"GET " + kPolicy, QVariantList{json({})}}, {"POST " + kResults, QVariantList{TestConsole::answer(201)}}},
            3);
    ASSERT_TRUE(run.ready());
    DaemonHarness& daemon = run.daemon;
    ASSERT_TRUE(daemon.start());

    const QString failed = "WebService: GET " + daemon.console().url(kSync);
    const QString notAnObject = QStringLiteral("Kelvora: Could not read sync from Orvesta: 200 (the answer is not a JSON object)");
    // Each answer in turn, each ended within seconds of its request with the line that says why.
    const QStringList expected{
        notAnObject,
        notAnObject,
        failed + " failed with status 0: the transfer broke after status 200: ",
        failed + " answered 302, a redirect to https://portal.example:8443 that is not followed: redirects are followed only "
                 "within the request's origin (scheme, host and port)",
        "Kelvora: Could not read sync from Orvesta: 302",
        failed + " failed with status 0: the answer has no header field (Qt drops them all past its own limits)",
        failed + " failed with status 0: a redirect loop: after 1 hop the answer leads back to an address already asked",
        "Kelvora: Parsing sync response:",
    };
    ASSERT_TRUE(TestSupport::waitUntil([&] { return TestSupport::inOrder(daemon.lines(), expected); }, TestSupport::scaledMs(90000)))
        << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(daemon.linesWith(notAnObject).size(), 2);
    // No job of a broken answer ran, and nothing of the refused target's credentials was logged.
    EXPECT_TRUE(daemon.linesWith("Kelvora: Processing command:").isEmpty());
    EXPECT_TRUE(daemon.linesWith("secret").isEmpty()) << daemon.linesWith("secret").join('\n').toStdString();
    EXPECT_TRUE(daemon.linesWith("QIODevice").isEmpty());

    // The service manager heard of one good sync, the last one (the others were seconds apart).
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !goodSyncTimes(run.statusLines()).isEmpty(); }));
    EXPECT_EQ(goodSyncTimes(run.statusLines()).size(), 1) << run.statusLines().join('\n').toStdString();
    EXPECT_TRUE(daemon.isRunning());
    daemon.stop();
}

TEST(DaemonMisbehavingConsole, HeaderLinesAndAStatusLineWithoutEndAreCutOffAndTheDaemonStaysSmall) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    // As fast as the connection takes them: header lines for ever (a terabyte), a status line of
    // 100 MB.
    DaemonRun run({{"GET " + kSync, QVariantList{TestConsole::oversizedHeadersAnswer(qint64(1) << 40), json({})}},
             {"GET " + kPolicy, QVariantList{QVariantMap{{"status_line_bytes", 100 << 20}, {"body", "{}"}}}},
             {"POST " + kResults, QVariantList{TestConsole::answer(201)}}},
            300);
    ASSERT_TRUE(run.ready());
    DaemonHarness& daemon = run.daemon;
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return daemon.console().countOf("GET", kSync) == 1; }, TestSupport::scaledMs(30000)));
    const std::optional<qint64> before = daemon.peakResidentKiB();
    ASSERT_TRUE(before.has_value());

    for (const QString& path : {kSync, kPolicy}) {
        ASSERT_TRUE(daemon.waitForLine("GET " + daemon.console().url(path) +
                                           " failed with status 0: no progress for 60 s (OperationCanceledError)",
                                       90000))
            << path.toStdString() << "\n"
            << daemon.lines().join('\n').toStdString();
    }
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Could not read sync from Orvesta: 0"));
    EXPECT_TRUE(daemon.linesWith("QIODevice").isEmpty()) << daemon.linesWith("QIODevice").join('\n').toStdString();
    ASSERT_TRUE(daemon.isRunning());
    const std::optional<qint64> peak = daemon.peakResidentKiB();
    ASSERT_TRUE(peak.has_value());
    RecordProperty("peak_resident_kib_before", int(*before));
    RecordProperty("peak_resident_kib", int(*peak));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory multiplies the resident size: the bound is the ordinary build's.
    EXPECT_LT(*peak, 96 * 1024) << "peak resident KiB (" << *before << " KiB when the sync was sent)";
#endif
    EXPECT_TRUE(goodSyncTimes(run.statusLines()).isEmpty()) << run.statusLines().join('\n').toStdString();
    daemon.stop();
}

}  // namespace
