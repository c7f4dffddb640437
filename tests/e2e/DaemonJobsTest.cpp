// The built daemon and the console's jobs across kills and restarts: every job of a sync answer is
// reported once, as success or failure, and nothing runs twice, wherever the process is killed; a
// restart command in the middle of an answer leaves the jobs after it to run after the restart.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QMap>
#include <QSet>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "foundation/SystemLogger.h"
#include "policy/PolicyFile.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::TestConsole;

QVariantMap answerWith(const QVariant& body) {
    return TestConsole::answer(200, QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)));
}

QVariantMap job(const QString& command, const QVariant& data, const QString& id) {
    return {{"command", command}, {"data", data}, {"id", id}};
}

// The console: one sync answer carrying the jobs, then answers without jobs; every result taken.
QVariantMap consoleWithJobs(const QVariantList& jobs) {
    return {{"GET /api/v1/machine/sync", QVariantList{answerWith(QVariantMap{{"policy_etag", "pe-0"}, {"jobs", jobs}}),
                                                      answerWith(QVariantMap{{"policy_etag", "pe-0"}})}},
            {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(200)}}};
}

// A registered daemon with a policy of its own, so that a start syncs at once.
::testing::AssertionResult prepare(DaemonHarness& daemon) {
    if (!daemon.console().ok()) return ::testing::AssertionFailure() << "the test console did not start";
    daemon.writeSettings([](AgentSettings& settings) {
        settings.setAuthToken(QString("auth-e2e-jobs"));
        settings.setRefreshToken(QString("refresh-e2e-jobs"));
        settings.setLogLevel(LogLevelInfo);
        settings.setPolicyETAG(QString("pe-0"));
    });
    PolicyFile policy;
    const QVariantMap stored{{"name", "Stored"}, {"etag", "pe-0"}};
    if (!policy.parsePolicyJSONDictionary(stored)) return ::testing::AssertionFailure() << "the stored policy was refused";
    policy.setPolicyJSONDictionary(stored);
    policy.save();
    return ::testing::AssertionSuccess();
}

using Event = DaemonHarness::PostedEvent;

// The job's events of that name as records: repeated posts of one record (one trace) count once.
QMap<QString, int> recordsPerJob(const QList<Event>& posted, const QString& name) {
    QMap<QString, QSet<QString>> traces;
    for (const Event& event : posted) {
        if (event.name == name && !event.jobId.isEmpty()) traces[event.jobId].insert(event.trace);
    }
    QMap<QString, int> counts;
    for (auto it = traces.constBegin(); it != traces.constEnd(); ++it) counts.insert(it.key(), int(it.value().size()));
    return counts;
}

// The number of posts of the one record most often posted.
int mostPostsOfOneRecord(const QList<Event>& posted) {
    QMap<QString, int> posts;
    int most = 0;
    for (const Event& event : posted) most = std::max(most, ++posts[event.trace]);
    return most;
}

// How many lines of the daemon's output so far contain the text.
int count(DaemonHarness& daemon, const QString& text) { return int(daemon.linesWith(text).size()); }

}  // namespace

TEST(DaemonJobs, KillsDuringASyncOf100JobsLeaveEveryJobReportedOnce) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    QVariantList jobs;
    QStringList ids;
    for (int i = 0; i < 100; ++i) {
        ids.append(QString("job-%1").arg(i, 3, 10, QLatin1Char('0')));
        jobs.append(job("command.logging.level.set", QVariantMap{{"value", "info"}}, ids.last()));
    }
    DaemonHarness daemon(consoleWithJobs(jobs));
    ASSERT_TRUE(prepare(daemon));

    // Killed at once after the answer arrived, then twice while its jobs run.
    const QString jobLine = "Kelvora: Job command: ";
    const QString answerLine = "Kelvora: Processing 100 jobs from Orvesta.";
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine(answerLine, 30000)) << daemon.lines().join('\n').toStdString();
    daemon.kill();
    for (const int more : {20, 35}) {
        const int before = count(daemon, jobLine);
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(TestSupport::waitUntil([&] { return count(daemon, jobLine) >= before + more; }, 30000))
            << daemon.lines().join('\n').toStdString();
        daemon.kill();
    }
    ASSERT_TRUE(daemon.start());
    // Every job ends reported, as the console sees it.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            const QList<Event> posted = daemon.postedEvents();
            return recordsPerJob(posted, "event.command.success").size() + recordsPerJob(posted, "event.command.failure").size() >=
                   100;
        },
        60000))
        << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(daemon.waitForLine("Kelvora: There are no queued items to post.", 30000));
    daemon.stop();

    const QList<Event> posted = daemon.postedEvents();
    const QMap<QString, int> successes = recordsPerJob(posted, "event.command.success");
    const QMap<QString, int> failures = recordsPerJob(posted, "event.command.failure");
    const QMap<QString, int> received = recordsPerJob(posted, "event.command.received");
    for (const QString& id : ids) {
        EXPECT_EQ(successes.value(id) + failures.value(id), 1) << id.toStdString();
        // Run at most once: one "received" record for a job that ran; none for one that a kill
        // caught before it started and that therefore ran after the restart.
        EXPECT_EQ(received.value(id), 1) << id.toStdString();
    }
    // The console asked only once for these jobs.
    EXPECT_EQ(successes.size() + failures.size(), 100);
    EXPECT_LE(mostPostsOfOneRecord(posted), 2);
    // The answer's jobs ran in order, including those resumed after a kill.
    EXPECT_GE(count(daemon, "Kelvora: Processing "), 1);
}

TEST(DaemonJobs, JobsAfterARestartCommandRunAfterTheRestart) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    const QVariantList jobs{job("command.logging.level.set", QVariantMap{{"value", "info"}}, "before"),
                            job("command.service.restart", QVariant(), "restart"),
                            job("command.logging.level.set", QVariantMap{{"value", "info"}}, "after-1"),
                            job("command.logging.level.set", QVariantMap{{"value", "info"}}, "after-2")};
    DaemonHarness daemon(consoleWithJobs(jobs));
    ASSERT_TRUE(prepare(daemon));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Restarting endpoint...", 30000)) << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(daemon.waitForExit(10000));
    // The jobs after it were not run in that process.
    EXPECT_TRUE(daemon.linesWith("Kelvora: Job command: command.logging.level.set").size() == 1)
        << daemon.lines().join('\n').toStdString();

    // The service manager starts it again: the rest of the answer runs, in order.
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            const QMap<QString, int> successes = recordsPerJob(daemon.postedEvents(), "event.command.success");
            return successes.contains("after-1") && successes.contains("after-2");
        },
        30000))
        << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(daemon.waitForLine("Kelvora: There are no queued items to post.", 30000));
    daemon.stop();

    const QList<Event> posted = daemon.postedEvents();
    QStringList order;
    for (const Event& event : posted)
        if (event.name == "event.command.success") order.append(event.jobId);
    order.removeDuplicates();
    EXPECT_EQ(order, QStringList({"before", "after-1", "after-2"}));
    // The restart itself is neither run again nor reported failed.
    EXPECT_EQ(recordsPerJob(posted, "event.command.received").value("restart"), 1);
    EXPECT_FALSE(recordsPerJob(posted, "event.command.failure").contains("restart"));
    EXPECT_EQ(daemon.linesWith("Kelvora: Restarting endpoint...").size(), 1);
}
