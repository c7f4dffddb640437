// The built daemon posting its events to the test console: in store order, through rate limits,
// and across a kill.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "e2e/DaemonHarness.h"
#include "support/TestConsole.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::RecordedRequest;
using TestSupport::TestConsole;

const QString kResultsPath = QStringLiteral("/api/v1/machine/results");

using Post = DaemonHarness::PostedEvent;

QList<Post> resultPosts(DaemonHarness& daemon) { return daemon.postedEvents(); }

// Commands that were running when the daemon last stopped: each is reported as failed at the start.
void storeInterruptedCommands(DaemonHarness& daemon, const QStringList& jobIds) {
    daemon.writeCommandQueue([&](CommandQueue& queue) {
        for (const QString& jobId : jobIds) {
            auto context = std::make_shared<CommandContext>();
            context->setJobId(jobId);
            queue.addCommand(QString("command.threat.scan"), context, QString(""), CommandStateProcessing);
        }
    });
}

TEST(DaemonPosting, TheStartEventsReachTheConsoleInStoreOrder) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    DaemonHarness daemon({{"POST " + kResultsPath, QVariantList{TestConsole::answer(200)}}});
    ASSERT_TRUE(daemon.console().ok());
    daemon.storeRegistration();
    daemon.writeSettings([](AgentSettings& settings) {
        // A reboot requested at an uptime the machine has not reached since.
        settings.setRebootPending(true);
        settings.setLastSystemUptime(1e12);
    });
    storeInterruptedCommands(daemon, {"job-e2e-1", "job-e2e-2"});

    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return resultPosts(daemon).size() >= 4; }, 30000))
        << daemon.lines().join('\n').toStdString();
    // The console has the fourth post; its answer takes the record out of the queue a moment later.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return daemon.queuedRequests().isEmpty(); }, 30000));
    ASSERT_TRUE(daemon.waitForLine("Kelvora: There are no queued items to post."));

    const QList<Post> posts = resultPosts(daemon);
    QStringList events;
    QSet<QString> traces;
    for (const Post& post : posts) {
        events.append(post.name + "/" + post.jobId);
        EXPECT_EQ(post.type, "WENDRAKE_EVENT");
        traces.insert(post.trace);
    }
    EXPECT_EQ(events, QStringList({"event.agent.start/", "event.machine.reboot.required/",
                                   "event.command.failure/job-e2e-1", "event.command.failure/job-e2e-2"}));
    EXPECT_EQ(traces.size(), posts.size());
    for (const RecordedRequest& request : daemon.console().requests()) {
        if (request.path == kResultsPath) {
            EXPECT_EQ(request.header("qv_orv_machine"), "orv-machine-e2e");
        }
    }
    daemon.stop();
}

TEST(DaemonPosting, ABurstGoesOutInOrderThroughRateLimitsAndAKill) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    constexpr int kLimited = 20;
    constexpr int kJobs = 150;
    QVariantList answers;
    for (int i = 0; i < kLimited; ++i) answers.append(TestConsole::answer(429, "", {{"X-RateLimit-Delay", "1"}}));
    QVariantMap accepted = TestConsole::answer(200);
    accepted.insert("delay", 0.02);
    answers.append(accepted);
    DaemonHarness daemon({{"POST " + kResultsPath, answers}});
    ASSERT_TRUE(daemon.console().ok());
    daemon.storeRegistration();
    QStringList jobIds;
    for (int i = 1; i <= kJobs; ++i) jobIds.append(QStringLiteral("job-%1").arg(i));
    storeInterruptedCommands(daemon, jobIds);

    // Killed once about half of them have been taken.
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] { return resultPosts(daemon).size() >= kLimited + kJobs / 2; }, 120000))
        << daemon.lines().join('\n').toStdString();
    daemon.kill();
    // Not all had gone out.
    EXPECT_LT(resultPosts(daemon).size(), kLimited + kJobs);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            QSet<QString> arrived;
            for (const Post& post : resultPosts(daemon)) arrived.insert(post.jobId);
            return arrived.contains(jobIds.last());
        },
        120000))
        << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(daemon.waitForLine("Kelvora: There are no queued items to post."));
    daemon.stop();

    const QList<Post> posts = resultPosts(daemon);
    // The first record waited through every rate-limited answer, always the same record.
    for (int i = 1; i < kLimited; ++i) EXPECT_EQ(posts.at(i).trace, posts.at(0).trace);
    QStringList failures;
    QSet<QString> seen;
    int repeated = 0;
    for (qsizetype i = kLimited; i < posts.size(); ++i) {
        const Post& post = posts.at(i);
        EXPECT_EQ(post.type, "WENDRAKE_EVENT");
        if (seen.contains(post.trace)) {
            // Only the record in flight at the kill: the last taken before it, the first after.
            ++repeated;
            EXPECT_EQ(posts.at(i - 1).trace, post.trace) << post.jobId.toStdString();
            continue;
        }
        seen.insert(post.trace);
        if (post.name == "event.command.failure") failures.append(post.jobId);
    }
    EXPECT_LE(repeated, 1);
    EXPECT_EQ(failures, jobIds);
    EXPECT_TRUE(daemon.queuedRequests().isEmpty());
}

}  // namespace
