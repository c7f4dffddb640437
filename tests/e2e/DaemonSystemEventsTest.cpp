// The built daemon and the machine's events: the login manager's sleep, wake and shutdown on a
// private bus, and the console host lost and found again in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <QProcess>
#include <signal.h>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "foundation/SystemLogger.h"
#include "support/FakeLogin1.h"
#include "support/LineOrder.h"
#include "support/PrivateBus.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::inOrder;
using TestSupport::waitUntil;

// The lines that show the daemon has finished starting.
const QString kStarted = QStringLiteral("Kelvora: finalizeStartupInitialization");

QVariantMap consoleScript(double syncDelaySeconds = 0) {
    QVariantMap sync = TestSupport::TestConsole::answer(200, QStringLiteral("{}"));
    if (syncDelaySeconds > 0) sync.insert(QStringLiteral("delay"), syncDelaySeconds);
    return {{QStringLiteral("GET /api/v1/machine/sync"), QVariantList{sync}},
            {QStringLiteral("POST /api/v1/machine/results"), QVariantList{TestSupport::TestConsole::answer(200)}}};
}

void writeRegisteredSettings(DaemonHarness& daemon) {
    daemon.writeSettings([](AgentSettings& settings) {
        settings.setAuthToken(QString("auth-e2e-system-events"));
        settings.setAuthTokenExpire(QDateTime::currentDateTimeUtc().addDays(60));
        settings.setLogLevel(LogLevelDebug);
    });
}

bool inhibitorClosed(TestSupport::FakeLogin1& login1, const QString& what) {
    int id = -1;
    for (const QVariantMap& call : login1.calls("Inhibit"))
        if (call.value("what").toString() == what) id = call.value("id").toInt();
    for (const QVariantMap& record : login1.records())
        if (record.value("event") == "inhibitorClosed" && record.value("id").toInt() == id) return true;
    return false;
}

// A network namespace of the test's own, held by a process that only waits in it; loopback is up
// and carries the default route.
class NetworkNamespace {
public:
    NetworkNamespace() {
        holder_.start(QStringLiteral("unshare"), {"--net", "--", "sleep", "100000"});
        if (!holder_.waitForStarted(5000)) return;
        // unshare runs sleep in place once the namespace exists: wait until the pid is in another one.
        const QString own = QFile::symLinkTarget(QStringLiteral("/proc/self/ns/net"));
        const QString path = QStringLiteral("/proc/%1/ns/net").arg(holder_.processId());
        if (!waitUntil([&] {
                const QString target = QFile::symLinkTarget(path);
                return !target.isEmpty() && target != own;
            }))
            return;
        ok_ = run({"ip", "link", "set", "lo", "up"}) && run({"ip", "route", "add", "default", "dev", "lo"});
    }
    ~NetworkNamespace() {
        if (holder_.state() == QProcess::NotRunning) return;
        ::kill(pid_t(holder_.processId()), SIGKILL);
        holder_.waitForFinished(5000);
    }

    // Why the test cannot make one here, or nothing.
    std::optional<QString> skipReason() const {
        if (ok_) return std::nullopt;
        return QStringLiteral("a network namespace of the test's own cannot be made here (unshare -n, nsenter, ip)");
    }
    // Runs the program inside, through nsenter.
    QStringList wrapper() const {
        return {QStringLiteral("nsenter"), QStringLiteral("-t"), QString::number(holder_.processId()), QStringLiteral("-n")};
    }
    // Runs a command inside and waits for it; true when it exited with 0.
    bool run(const QStringList& command) const {
        QStringList arguments = wrapper().mid(1);
        arguments << command;
        return QProcess::execute(wrapper().constFirst(), arguments) == 0;
    }

private:
    QProcess holder_;
    bool ok_ = false;
};

}  // namespace

TEST(DaemonSystemEvents, SleepWakeAndShutdownFromTheLoginManager) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    TestSupport::PrivateBus bus;
    ASSERT_TRUE(bus.start());
    TestSupport::FakeLogin1 login1;
    ASSERT_TRUE(login1.start(bus));
    DaemonHarness daemon(consoleScript());
    ASSERT_TRUE(daemon.console().ok());
    writeRegisteredSettings(daemon);
    daemon.setSystemBusAddress(bus.address());
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine(kStarted, 30000)) << daemon.lines().join('\n').toStdString();
    // Both delay inhibitors are held while nothing is under way.
    ASSERT_TRUE(login1.waitForCalls("Inhibit", 2, 10000));
    for (const QVariantMap& call : login1.calls("Inhibit")) EXPECT_EQ(call.value("mode"), "delay");

    ASSERT_TRUE(login1.command("sleep true"));
    ASSERT_TRUE(daemon.waitForLine("Kelvora: sleepNotification:"));
    ASSERT_TRUE(waitUntil([&] { return inhibitorClosed(login1, "sleep"); }));
    EXPECT_FALSE(inhibitorClosed(login1, "shutdown"));

    ASSERT_TRUE(login1.command("sleep false"));
    ASSERT_TRUE(daemon.waitForLine("Kelvora: wakeNotification:"));
    ASSERT_TRUE(waitUntil([&] {
        return inOrder(daemon.lines(), {"Kelvora: wakeNotification:", "Kelvora: getSync(Yes)",
                                        "Kelvora: Next update check:"});
    })) << daemon.lines().join('\n').toStdString();
    // The sleep inhibitor is taken again.
    ASSERT_TRUE(login1.waitForCalls("Inhibit", 3, 10000));
    EXPECT_EQ(login1.calls("Inhibit").constLast().value("what"), "sleep");

    ASSERT_TRUE(login1.command("shutdown true"));
    ASSERT_TRUE(daemon.waitForLine("Kelvora: powerOffNotification:"));
    // The event is stored for the console before the machine is let go, and reaches it.
    ASSERT_TRUE(waitUntil([&] { return inhibitorClosed(login1, "shutdown"); }));
    EXPECT_TRUE(inOrder(daemon.lines(), {"Kelvora: powerOffNotification:", "Kelvora: Orvesta event: event.machine.shutdown"}));
    EXPECT_TRUE(waitUntil([&] {
        for (const TestSupport::RecordedRequest& request : daemon.console().requests())
            if (request.path == "/api/v1/machine/results" && request.body.contains("event.machine.shutdown")) return true;
        return false;
    })) << daemon.lines().join('\n').toStdString();
    EXPECT_TRUE(daemon.isRunning());
}

TEST(DaemonSystemEvents, ConsoleHostLostAndFoundInANetworkNamespaceWithOneSyncAtATime) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    NetworkNamespace space;
    if (const std::optional<QString> reason = space.skipReason()) GTEST_SKIP() << reason->toStdString();
    // Each sync answer is held for a second, so that a second sync would overlap it.
    DaemonHarness daemon(consoleScript(1), space.wrapper());
    ASSERT_TRUE(daemon.console().ok());
    writeRegisteredSettings(daemon);
    ASSERT_TRUE(daemon.start({}, space.wrapper()));
    ASSERT_TRUE(daemon.waitForLine(kStarted, 30000)) << daemon.lines().join('\n').toStdString();

    // The start-up's syncs (the start-up's own and the first address report's) have been answered
    // and no other follows for two seconds: one still in flight when the route goes would wait for
    // its transfer timeout.
    const auto allAnswered = [&] {
        const qsizetype sent = daemon.linesWith("Kelvora: Syncing with Orvesta for updates...").size();
        return sent > 0 && daemon.linesWith("Kelvora: Parsing sync response:").size() >= sent;
    };
    ASSERT_TRUE(waitUntil([&] {
        if (!allAnswered()) return false;
        const qsizetype sent = daemon.linesWith("Kelvora: Syncing with Orvesta for updates...").size();
        return !waitUntil([&] { return daemon.linesWith("Kelvora: Syncing with Orvesta for updates...").size() > sent; },
                          2000);
    }, 20000)) << daemon.lines().join('\n').toStdString();
    const int syncsBeforeOutage = daemon.console().countOf("GET", "/api/v1/machine/sync");
    // Without its address loopback loses its local routes: the console host has no route.
    ASSERT_TRUE(space.run({"ip", "-4", "addr", "del", "127.0.0.1/8", "dev", "lo"}));
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Network disconnected.")) << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Network interface or address changed:"));

    ASSERT_TRUE(space.run({"ip", "-4", "addr", "add", "127.0.0.1/8", "dev", "lo"}));
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Network connected.")) << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(daemon.waitForLine("Kelvora: handleNetworkConnected"));
    // The reconnect forces a sync, at once or once the sync in flight has ended. A sync sent on the
    // kept-alive connection during the outage ends only when TCP's retransmission (backing off
    // while there was no route) gets through, which can take well over ten seconds.
    EXPECT_TRUE(waitUntil([&] {
        return inOrder(daemon.lines(), {"Kelvora: Network disconnected.", "Kelvora: handleNetworkDisconnected",
                                        "Kelvora: Network connected.", "Kelvora: handleNetworkConnected",
                                        "Kelvora: getSync(Yes)"});
    }, 45000)) << daemon.lines().join('\n').toStdString();
    // Every sync the daemon sent has reached the console, the one that follows a sync in flight
    // included: no sync request arrived while another was still unanswered.
    const auto linesAfterReconnect = [&](const QString& text) {
        const QStringList all = daemon.lines();
        const qsizetype from = all.indexOf(daemon.linesWith("Kelvora: Network connected.").constLast());
        return int(all.mid(from).filter(text).size());
    };
    // No sync reaches the console while it has no route.
    const auto allSent = [&] {
        return daemon.console().countOf("GET", "/api/v1/machine/sync") >=
               syncsBeforeOutage + linesAfterReconnect("Kelvora: Syncing with Orvesta for updates...");
    };
    ASSERT_TRUE(waitUntil(allSent, 45000));
    if (linesAfterReconnect("Kelvora: A sync is in flight: syncing again once it has completed.") > 0) {
        // The follow-up sync comes after the one in flight.
        ASSERT_TRUE(waitUntil([&] {
            const QStringList all = daemon.lines();
            const qsizetype from = all.lastIndexOf(daemon.linesWith("Kelvora: A sync is in flight:").constLast());
            return !all.mid(from).filter("Kelvora: getSync(Yes)").isEmpty() && allSent();
        }, 45000)) << daemon.lines().join('\n').toStdString();
    }
    int sync = 0;
    for (const TestSupport::RecordedRequest& request : daemon.console().requests()) {
        if (request.method != "GET" || !request.path.startsWith("/api/v1/machine/sync")) continue;
        ++sync;
        EXPECT_EQ(request.open, 1) << "sync request " << sync << " came while another was unanswered";
    }
    EXPECT_TRUE(daemon.isRunning());
}
