// The built daemon keeping the push channel that its console names: the Socket.IO peer
// (tests/peers/socketio) as the channel's server and the test console, both on loopback. The
// connection's headers, a pushed command run like a job, the pushed events, and how the daemon
// comes back after the server went away, kicked it or refused its namespace.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <optional>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "foundation/SystemLogger.h"
#include "policy/PolicyFile.h"
#include "support/LineOrder.h"
#include "support/PushPeer.h"
#include "support/ScopedEnvironment.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::PushPeer;
using TestSupport::TestConsole;
using TestSupport::waitUntil;

const QString kAuthToken = "auth-e2e-push-5e1b";
const QString kMachine = "orv-e2e-push";
const QString kPolicyETag = "pe-push";
// The console's polling interval: while the channel is down, the polling timer syncs this often,
// and the sync's answer opens the channel again.
constexpr int kPollingSeconds = 3;
const QString kConnected = "Kelvora: Wendrake connected.";
const QString kDisconnected = "Kelvora: Wendrake disconnected.";

QVariantMap answer(const QVariant& body) {
    return TestConsole::answer(200, QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)));
}

// A registered daemon whose console names the peer's port as its push channel.
struct PushDaemon {
    DaemonHarness daemon;
    TestSupport::ScopedEnvironment environment;
    std::optional<PushPeer> peer;

    PushDaemon() {
        // No proxy setting may keep the channel closed.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) environment.set(name, std::nullopt);
        peer.emplace();
    }

    // `firstJobs`: the jobs of the first sync answer only.
    ::testing::AssertionResult start(const QVariantList& firstJobs = {}) {
        if (!daemon.console().ok() || !peer->ok()) return ::testing::AssertionFailure() << "a peer did not start";
        const QVariantMap sync{{"policy_etag", kPolicyETag},
                               {"wendrake_endpoint", QString("ws://127.0.0.1:%1/").arg(peer->port())},
                               {"polling_interval_seconds", kPollingSeconds}};
        QVariantList syncs{answer(sync)};
        if (!firstJobs.isEmpty()) {
            QVariantMap withJobs = sync;
            withJobs.insert("jobs", firstJobs);
            syncs.prepend(answer(withJobs));
        }
        const QVariantMap policy{{"name", "Pushed"}, {"etag", kPolicyETag}};
        if (!daemon.console().setScript({{"GET /api/v1/machine/sync", syncs},
                                         {"GET /api/v1/machine/policy", QVariantList{answer(policy)}},
                                         {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(200)}}}))
            return ::testing::AssertionFailure() << "the console's script was refused";
        daemon.writeSettings([](AgentSettings& settings) {
            settings.setAuthToken(kAuthToken);
            settings.setRefreshToken(QString("refresh-e2e-push"));
            settings.setOrvestaMachineID(kMachine);
            settings.setPolicyETAG(kPolicyETag);
            settings.setLogLevel(LogLevelInfo);
        });
        // A policy is stored, so that only a pushed refresh fetches one.
        PolicyFile stored;
        const QVariantMap document{{"name", "Stored"}, {"etag", kPolicyETag}};
        if (!stored.parsePolicyJSONDictionary(document)) return ::testing::AssertionFailure() << "the policy was refused";
        stored.setPolicyJSONDictionary(document);
        stored.save();
        if (!daemon.start()) return ::testing::AssertionFailure() << "the daemon did not start";
        return ::testing::AssertionSuccess();
    }

    int count(const QString& line) { return int(daemon.linesWith(line).size()); }
    int syncs() { return daemon.console().countOf("GET", "/api/v1/machine/sync"); }
    std::string output() { return daemon.lines().join('\n').toStdString(); }
};

// The event names the console received for the job, in order; the logging change with its details.
QStringList eventsOfJob(DaemonHarness& daemon, const QString& job) {
    QStringList events;
    for (const QVariantMap& event : daemon.postedEventsOfJob(job)) {
        events.append(event.value("event_name").toString());
        if (event.value("event_name") == "event.logging.changed")
            events.last() += " " + QString::fromUtf8(QJsonDocument::fromVariant(event.value("event_details")).toJson(QJsonDocument::Compact));
    }
    return events;
}

TEST(DaemonPushChannel, ConnectsWithItsHeadersAndActsOnPushedMessages) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    PushDaemon host;
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.peer->waitFor("connection", 1, 30000)) << host.output();
    ASSERT_TRUE(host.daemon.waitForLine(kConnected)) << host.output();

    // The four headers; the user-agent text is the one the console's requests carry.
    const QVariantMap headers = host.peer->seen("connection").first().value("headers").toMap();
    EXPECT_EQ(headers.value("authorization").toString(), "Bearer " + kAuthToken);
    EXPECT_FALSE(headers.value("qv_machine").toString().isEmpty());
    EXPECT_EQ(headers.value("qv_orv_machine").toString(), kMachine);
    const QList<TestSupport::RecordedRequest> before = host.daemon.console().requests();
    ASSERT_FALSE(before.isEmpty());
    EXPECT_TRUE(headers.value("qv_user_agent").toString().startsWith("QuelvaneMacOrvestaAgent/"));
    EXPECT_EQ(headers.value("qv_user_agent").toString(), before.last().header("User-Agent").value_or(""));
    EXPECT_TRUE(host.daemon.linesWith(kAuthToken).isEmpty()) << "the token is never logged";

    // A pushed command runs like a console job, its events carrying the pushed id.
    const QString command = R"({"command":"command.logging.level.set","data":{"value":"debug"},"uuid":"job-push-1"})";
    ASSERT_TRUE(host.peer->command({{"emit", "command.logging.level.set"}, {"args", QVariantList{command}}}));
    QStringList events;
    ASSERT_TRUE(waitUntil(
        [&] {
            events = eventsOfJob(host.daemon, "job-push-1");
            return events.size() >= 3;
        },
        30000))
        << events.join('\n').toStdString() << "\n" << host.output();
    EXPECT_EQ(events, QStringList({"event.command.received", R"(event.logging.changed {"level":"debug"})",
                                   "event.command.success"}));

    // "event.policy.refresh" fetches the policy.
    EXPECT_EQ(host.daemon.console().countOf("GET", "/api/v1/machine/policy"), 0);
    ASSERT_TRUE(host.peer->command({{"emit", "event.policy.refresh"}}));
    ASSERT_TRUE(waitUntil([&] { return host.daemon.console().countOf("GET", "/api/v1/machine/policy") == 1; }, 15000))
        << host.output();

    // "event.machine.sync" closes the channel and syncs within the polling interval; that sync
    // opens the channel again. While the channel was up, the polling timer synced nothing.
    const int syncs = host.syncs();
    ASSERT_TRUE(host.peer->command({{"emit", "event.machine.sync"}}));
    ASSERT_TRUE(waitUntil([&] { return host.syncs() > syncs; }, (kPollingSeconds + 15) * 1000)) << host.output();
    ASSERT_TRUE(host.peer->waitFor("connection", 2, 15000)) << host.output();
    EXPECT_TRUE(host.peer->waitFor("disconnect", 1));
    EXPECT_EQ(host.peer->seen("disconnect").first().value("reason").toString(), "client namespace disconnect");
    EXPECT_TRUE(host.daemon.waitForLine("Kelvora: Wendrake - event received: event.machine.sync"));
    host.daemon.stop();
}

// The jobs of a sync answer take one turn of the event loop each: while an answer of 2,000 jobs
// runs, the push channel opens and a pushed command is taken within 100 ms.
TEST(DaemonPushChannel, APushedCommandIsTakenWithin100msWhileAnAnswerOf2000JobsRuns) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    constexpr int kJobs = 2000;
    QVariantList jobs;
    for (int i = 0; i < kJobs; ++i) jobs.append(QVariantMap{{"command", "c.u"}, {"id", QString("j%1").arg(i)}});
    PushDaemon host;
    ASSERT_TRUE(host.start(jobs));
    ASSERT_TRUE(host.daemon.waitForLine(QString("Kelvora: Processing %1 jobs from Orvesta.").arg(kJobs), 30000)) << host.output();
    ASSERT_TRUE(host.daemon.waitForLine(kConnected, 30000)) << host.output();

    const QString ranLine = "Kelvora: Command failed to execute: c.u";
    const QString command = R"({"command":"command.logging.level.set","data":{"value":"info"},"uuid":"job-push-2000"})";
    QElapsedTimer taken;
    taken.start();
    ASSERT_TRUE(host.peer->command({{"emit", "command.logging.level.set"}, {"args", QVariantList{command}}}));
    ASSERT_TRUE(host.daemon.waitForLine("Kelvora: Wendrake - command received: command.logging.level.set", 30000)) << host.output();
    const qint64 elapsed = taken.elapsed();
    const int ranBefore = host.count(ranLine);
    EXPECT_LT(ranBefore, kJobs) << "the answer's jobs had all run before the push: nothing was measured";
    EXPECT_LE(elapsed, TestSupport::scaledMs(100)) << ranBefore << " jobs had run";

    // The answer's jobs all run after it.
    ASSERT_TRUE(waitUntil([&] { return host.count(ranLine) == kJobs; }, 120000)) << host.count(ranLine);
    host.daemon.stop();
}

// The channel has no reconnection of its own: after it dropped, the daemon's polling timer finds
// the channel down and syncs, and the sync's answer, naming the same endpoint, connects again.
// The longest gap a user sees is therefore one polling interval ("polling_interval_seconds" of
// the last sync answer, 300 s when the console gives none) plus the sync's round trip; a network
// address change (2 s), a wake or a token refresh reconnect sooner.
TEST(DaemonPushChannel, ComesBackAfterTheServerRestartsKicksOrRefusesIt) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    PushDaemon host;
    ASSERT_TRUE(host.start());
    ASSERT_TRUE(host.peer->waitFor("connection", 1, 30000)) << host.output();
    ASSERT_TRUE(host.daemon.waitForLine(kConnected)) << host.output();

    // A kick: one disconnect report, then the next poll connects again.
    ASSERT_TRUE(host.peer->command({{"kick", true}}));
    ASSERT_TRUE(host.peer->waitFor("connection", 2, (kPollingSeconds + 15) * 1000)) << host.output();
    ASSERT_TRUE(waitUntil([&] { return host.count(kConnected) == 2; })) << host.output();
    EXPECT_EQ(host.count(kDisconnected), 1) << host.output();

    // The server goes away and comes back on the same port.
    const int port = host.peer->port();
    host.peer.reset();
    ASSERT_TRUE(waitUntil([&] { return host.count(kDisconnected) >= 2; })) << host.output();
    host.peer.emplace(PushPeer::Tls::None, 300, 300, port);
    ASSERT_TRUE(host.peer->ok());
    QElapsedTimer sinceBack;
    sinceBack.start();
    ASSERT_TRUE(host.peer->waitFor("connection", 1, (kPollingSeconds + 15) * 1000)) << host.output();
    // Loosely bounded, to catch a daemon that waits for something other than its next poll.
    EXPECT_LE(sinceBack.elapsed(), (kPollingSeconds + 10) * 1000);
    ASSERT_TRUE(waitUntil([&] { return host.count(kConnected) == 3; })) << host.output();

    // A refused namespace ends the attempt at once (the handshake's time-out is 20 s) with the
    // error and one disconnect report, before the next poll tries again.
    ASSERT_TRUE(host.peer->command({{"refuseNamespace", true}}));
    const int disconnects = host.count(kDisconnected);
    ASSERT_TRUE(host.peer->command({{"kick", true}}));
    ASSERT_TRUE(waitUntil([&] { return host.count(kDisconnected) == disconnects + 1; })) << host.output();
    const qsizetype afterKick = host.daemon.lines().size();
    ASSERT_TRUE(host.peer->waitFor("namespace-refused", 1, (kPollingSeconds + 15) * 1000)) << host.output();
    ASSERT_TRUE(waitUntil([&] { return host.count(kDisconnected) >= disconnects + 2; }, 15000)) << host.output();
    const QStringList attempt = host.daemon.lines().mid(afterKick);
    const auto firstAfter = [&](const QString& text, qsizetype from) {
        for (qsizetype i = from; i < attempt.size(); ++i)
            if (attempt[i].contains(text)) return i;
        return qsizetype(-1);
    };
    const qsizetype error = firstAfter("Kelvora: Wendrake error: ", 0);
    ASSERT_GE(error, 0) << attempt.join('\n').toStdString();
    const qsizetype disconnected = firstAfter(kDisconnected, error);
    ASSERT_GT(disconnected, error) << attempt.join('\n').toStdString();
    const qsizetype nextSync = firstAfter("Kelvora: Syncing with Orvesta for updates...", error);
    EXPECT_TRUE(nextSync < 0 || disconnected < nextSync) << attempt.join('\n').toStdString();
    EXPECT_EQ(host.count(kConnected), 3);

    // Accepted again, the channel comes back.
    ASSERT_TRUE(host.peer->command({{"refuseNamespace", false}}));
    ASSERT_TRUE(host.peer->waitFor("connection", 1, (kPollingSeconds + 15) * 1000)) << host.output();
    ASSERT_TRUE(waitUntil([&] { return host.count(kConnected) == 4; })) << host.output();
    EXPECT_TRUE(host.daemon.isRunning());
    host.daemon.stop();
}

}  // namespace
