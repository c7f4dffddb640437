// The built daemon as its service manager and its operator see it: a stop by signal runs the
// shutdown and ends in time, one daemon per installation, exit statuses that tell, the notify
// protocol, and log lines that start with their time.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <signal.h>
#include <unistd.h>

#include "agent/shared/AgentSettings.h"
#include "cloud/RequestEntry.h"
#include "cloud/WebServiceStore.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"
#include "e2e/DaemonHarness.h"
#include "support/LineOrder.h"
#include "support/LogCapture.h"
#include "support/NotifyReceiver.h"
#include "support/TestConsole.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::RecordedRequest;
using TestSupport::TestConsole;

const QString kResultsPath = QStringLiteral("/api/v1/machine/results");
const QString kSocket = QStringLiteral("/Library/Application Support/Quelvane/Quelvane Kelvora/commsocket");
const QStringList kNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// The event names of the result posts the console received.
QStringList postedEvents(TestConsole& console) {
    QStringList events;
    for (const RecordedRequest& request : console.requests()) {
        if (request.method != "POST" || request.path != kResultsPath) continue;
        const QJsonObject body = QJsonDocument::fromJson(request.body).object();
        events << QJsonDocument::fromJson(body.value("data").toString().toUtf8()).object().value("event_name").toString();
    }
    return events;
}

// A stop ends the process within 5 s. A sanitizer's own work at the process's end (its reports,
// its shadow memory) comes on top: the bound is the ordinary build's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kStopLimitMs = 6000;
#else
constexpr int kStopLimitMs = 5000;
#endif

TEST(DaemonProcess, SigtermRunsTheShutdownPostsTheStopEventAndEndsWithStatusZero) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    DaemonHarness daemon({{"POST " + kResultsPath, QVariantList{TestConsole::answer(200)}}});
    ASSERT_TRUE(daemon.console().ok());
    daemon.storeRegistration();
    const QString notifyPath = daemon.root() + "/notify";
    TestSupport::NotifyReceiver notify(notifyPath.toUtf8());
    ASSERT_TRUE(notify.bound());
    daemon.setEnvironmentVariable("NOTIFY_SOCKET", notifyPath);

    ASSERT_TRUE(daemon.start());
    // Start-up is over: the service manager was told, and the user agents' socket is there.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return notify.messages().contains("READY=1"); }, 30000))
        << daemon.lines().join('\n').toStdString();
    EXPECT_TRUE(QFile::exists(daemon.path(kSocket)));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return postedEvents(daemon.console()).contains("event.agent.start"); }, 10000));
    // The stop event is waited for only once the post before it was answered: the daemon has read
    // the start's answer.
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Data was posted to Orvesta successfully: WENDRAKE_EVENT event.agent.start", 10000))
        << daemon.lines().join('\n').toStdString();
    QByteArray status;
    for (const QByteArray& message : notify.messages())
        if (message.startsWith("STATUS=")) status = message;
    EXPECT_TRUE(status.startsWith("STATUS=Enrolled; ")) << status.constData();

    // SIGHUP does not end it.
    ::kill(pid_t(daemon.processId()), SIGHUP);
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(daemon.processId()), SIGTERM);
    ASSERT_TRUE(daemon.waitForExit(kStopLimitMs)) << daemon.lines().join('\n').toStdString();
    EXPECT_LT(clock.elapsed(), kStopLimitMs);
    EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(daemon.exitCode(), 0);
    EXPECT_TRUE(TestSupport::inOrder(daemon.lines(), {"INFO    Kelvora: SIGTERM received: stopping.",
                                                      "INFO    Kelvora: Endpoint stopping....",
                                                      "Kelvora: Data was posted to Orvesta successfully: WENDRAKE_EVENT event.agent.stop"}))
        << daemon.lines().join('\n').toStdString();
    EXPECT_TRUE(postedEvents(daemon.console()).contains("event.agent.stop"));
    EXPECT_FALSE(QFile::exists(daemon.path(kSocket)));
    EXPECT_TRUE(notify.messages().contains("STOPPING=1"));
    EXPECT_TRUE(daemon.queuedRequests().isEmpty());

    // Every line starts with its UTC time to the millisecond.
    for (const QByteArray& line : daemon.standardError().split('\n')) {
        if (!line.isEmpty()) {
            EXPECT_TRUE(TestSupport::hasLogTimeStamp(QString::fromUtf8(line))) << line.constData();
        }
    }
}

TEST(DaemonProcess, WithTheConsoleSilentAStopStillEndsWithinFiveSecondsAndKeepsTheStopEvent) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    // The console takes the posts and never answers them.
    QVariantMap silent = TestConsole::answer(200);
    silent.insert("delay", 120);
    DaemonHarness daemon({{"POST " + kResultsPath, QVariantList{silent}}});
    ASSERT_TRUE(daemon.console().ok());
    daemon.storeRegistration();
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return QFile::exists(daemon.path(kSocket)); }, 30000))
        << daemon.lines().join('\n').toStdString();

    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(daemon.processId()), SIGINT);
    ASSERT_TRUE(daemon.waitForExit(kStopLimitMs)) << daemon.lines().join('\n').toStdString();
    EXPECT_LT(clock.elapsed(), kStopLimitMs);
    EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(daemon.exitCode(), 0);
    EXPECT_FALSE(QFile::exists(daemon.path(kSocket)));
    // Not posted now: the next start posts it.
    QStringList queued;
    for (const QVariantMap& record : daemon.queuedRequests()) queued << record.value("eventName").toString();
    EXPECT_TRUE(queued.contains("event.agent.stop")) << queued.join(' ').toStdString();
}

// With older records queued ahead of it, the stop event cannot reach the console within the stop:
// it stays queued at once, and the stop ends well within its 5 s.
TEST(DaemonProcess, WithABacklogOf100000RecordsAStopEndsWithinFiveSeconds) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    constexpr int kBacklog = 100000;
    DaemonHarness daemon({{"POST " + kResultsPath, QVariantList{TestConsole::answer(503)}}});
    ASSERT_TRUE(daemon.console().ok());
    daemon.storeRegistration();
    {
        // One commit for the whole backlog.
        const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(StateFile::dataFilePath(QueueDatabase::kFileName));
        QueueDatabase::Joint joined(database);
        WebServiceStore store;
        const QString url = daemon.console().url(kResultsPath);
        for (int i = 0; i < kBacklog; ++i) {
            const std::shared_ptr<RequestEntry> record = RequestEntry::requestEntry();
            record->setApiURL(url);
            record->setResultType(1);
            record->setData(QStringLiteral("{\"n\":%1}").arg(i));
            record->setQv_trace(QStringLiteral("TRACE-%1").arg(i));
            store.add(record);
        }
        joined.end();
        ASSERT_EQ(store.count(), kBacklog);
    }
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return QFile::exists(daemon.path(kSocket)); }, 120000))
        << daemon.lines().join('\n').toStdString();

    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(daemon.processId()), SIGTERM);
    ASSERT_TRUE(daemon.waitForExit(kStopLimitMs)) << daemon.lines().join('\n').toStdString();
    EXPECT_LT(clock.elapsed(), kStopLimitMs);
    EXPECT_EQ(daemon.exitCode(), 0);
    EXPECT_EQ(daemon.linesWith("Kelvora: The stop event stays queued for the next start.").size(), 1);
    // Left queued at once: no wait between the shutdown and that line (the times the daemon logged).
    const auto loggedAt = [&](const QString& text) {
        for (const QByteArray& line : daemon.standardError().split('\n'))
            if (line.contains(text.toUtf8())) return QDateTime::fromString(QString::fromUtf8(line.left(24)), Qt::ISODateWithMs);
        return QDateTime();
    };
    const QDateTime stopping = loggedAt("Kelvora: Endpoint stopping....");
    const QDateTime leftQueued = loggedAt("Kelvora: The stop event stays queued for the next start.");
    ASSERT_TRUE(stopping.isValid() && leftQueued.isValid());
    EXPECT_LT(stopping.msecsTo(leftQueued), TestSupport::scaledMs(1000));
}

TEST(DaemonProcess, ASecondDaemonOnTheSameRootNamesTheFirstAndEndsWhileTheFirstRunsOn) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    DaemonHarness daemon;
    ASSERT_TRUE(daemon.console().ok());
    daemon.storeRegistration();
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine(" starting...", 30000)) << daemon.lines().join('\n').toStdString();

    const DaemonHarness::Run second = daemon.runOnce({});
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.exitStatus, QProcess::NormalExit);
    EXPECT_EQ(second.exitCode, 3);
    // After the layout check's two lines, one line names the running daemon, and nothing follows.
    const QStringList lines = DaemonHarness::logMessages(second.standardError);
    EXPECT_EQ(lines.value(lines.size() - 1),
              QStringLiteral("ERROR   Kelvora: Another daemon is running on this installation (process %1).")
                  .arg(daemon.processId()))
        << lines.join('\n').toStdString();
    EXPECT_EQ(lines.size(), 3) << lines.join('\n').toStdString();
    EXPECT_TRUE(daemon.isRunning());

    // The short runs work beside it.
    const DaemonHarness::Run version = daemon.runOnce({"version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_TRUE(version.standardOutput.startsWith("Kelvora version: "));
    daemon.stop();
    EXPECT_EQ(daemon.exitCode(), 0);

    // Once the first has ended, the lock is free again.
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return daemon.linesWith(" starting...").size() >= 2; }, 30000))
        << daemon.lines().join('\n').toStdString();
    EXPECT_TRUE(daemon.linesWith("Another daemon").isEmpty());
}

TEST(DaemonProcess, EachOutcomeHasItsDocumentedExitStatus) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    const struct {
        const char* what;
        QStringList arguments;
        QStringList wrapper;
        bool consoleDown;
        int status;
        QByteArray output;  // the start of standard output
    } cases[] = {
        {"help", {"--help"}, {}, false, 0, "Usage: KelvoraDaemon [option]\n"},
        {"help as another user", {"-h"}, kNobody, false, 0, "Usage: KelvoraDaemon [option]\n"},
        {"a wrong parameter", {"--bogus"}, {}, false, 2, "Invalid parameter: --bogus\n"},
        {"a wrong value", {"channel=stable"}, {}, false, 2, "Invalid channel specified: stable\n"},
        {"two arguments", {"version", "extra"}, {}, false, 2, ""},
        {"not root", {}, kNobody, false, 4, ""},
        {"unregister, console down", {"-unregister"}, {}, true, 1, ""},
        {"unregister, console answers", {"-unregister"}, {}, false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DaemonHarness daemon({{"DELETE /api/v1/machine", QVariantList{TestConsole::answer(200)}}});
        ASSERT_TRUE(daemon.console().ok());
        daemon.storeRegistration();
        if (c.consoleDown) {
            daemon.writeSettings([](AgentSettings& settings) {
                settings.setOrvestaURL(QStringLiteral("http://127.0.0.1:%1/").arg(TestSupport::closedLoopbackPort()));
            });
        }
        const DaemonHarness::Run run = daemon.runOnce(c.arguments, 30000, c.wrapper);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitStatus, QProcess::NormalExit);
        EXPECT_EQ(run.exitCode, c.status) << run.standardError.toStdString();
        EXPECT_TRUE(run.standardOutput.startsWith(c.output)) << run.standardOutput.toStdString();
        if (c.status == 4) {
            EXPECT_EQ(run.standardError, QByteArray("Must be run under root.\n"));
        }
    }
}

}  // namespace
