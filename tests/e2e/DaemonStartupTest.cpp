// The built daemon starting under a temporary root against the test console.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "e2e/DaemonHarness.h"
#include "platform/BundleExtensions.h"
#include "foundation/SystemLogger.h"
#include "platform/Bundle.h"
#include "support/LineOrder.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::inOrder;


// Runs the daemon through setpriv, which switches to uid and gid 65534 and drops the supplementary
// groups before the daemon's own code begins. The exit code, the exact standard error and the
// untouched root together show that the refusal comes before any file is created.
TEST(DaemonStartup, ARunByAnotherUserWritesOneLineAndTouchesNothing) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    DaemonHarness daemon;
    ASSERT_TRUE(daemon.start({}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}));
    ASSERT_TRUE(daemon.waitForExit());
    EXPECT_EQ(daemon.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(daemon.exitCode(), 4);
    EXPECT_EQ(daemon.standardError(), QByteArray("Must be run under root.\n"));
    // Hidden entries are listed too, so a stray dot file would fail the check. Without
    // NoDotAndDotDot the list would never be empty.
    EXPECT_TRUE(QDir(daemon.root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

// Seeds the settings and the command queue before the start, then follows the same start through
// the log lines, the stored requests and the saved settings. The secrets are searched for last,
// once the daemon has been stopped.
TEST(DaemonStartup, StartsInStagesAndQueuesItsEventsWithoutShowingTokens) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    // Results are refused for now, so that every event stays in the store for the test to read.
    DaemonHarness daemon({{"POST /api/v1/machine/results", QVariantList{TestSupport::TestConsole::answer(503)}}});
    ASSERT_TRUE(daemon.console().ok());
    const QString authToken = QStringLiteral("auth-7f3a9c-secret");
    const QString refreshToken = QStringLiteral("refresh-91be2d-secret");
    const QString accountToken = QStringLiteral("account-5c0e11-secret");
    daemon.writeSettings([&](AgentSettings& settings) {
        settings.setAuthToken(authToken);
        settings.setRefreshToken(refreshToken);
        settings.setAccountToken(accountToken);
        // Debug level lets the detailed lines through, so the token search at the end covers them
        // as well.
        settings.setLogLevel(LogLevelDebug);
        // A reboot requested at an uptime the machine has not reached since.
        settings.setRebootPending(true);
        settings.setLastSystemUptime(1e12);
    });
    daemon.writeCommandQueue([](CommandQueue& queue) {
        auto context = std::make_shared<CommandContext>();
        context->setJobId(QString("job-e2e-17"));
        // Running when the daemon stopped: reported as failed at the next start.
        queue.addCommand(QString("command.threat.scan"), context, QString(""), CommandStateProcessing);
    });

    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Posting command failed: command.threat.scan", 30000))
        << daemon.lines().join('\n').toStdString();

    const Bundle& bundle = Bundle::mainBundle();
    const QStringList lines = daemon.lines();
    // The version line is built from the test's own bundle, so a version change needs no edit
    // here. A missing short version becomes an empty string.
    EXPECT_TRUE(inOrder(lines, {QStringLiteral("Kelvora: v%1 (%2) starting...")
                                    .arg(bundle.shortVersionString().value_or(QString()),
                                         BundleExtensions::palomirPackageBundleVersion(bundle)),
                                "Kelvora: continueStartup", "Kelvora: finishStartup(No)",
                                "Kelvora: finalizeStartupInitialization",
                                "Kelvora: The system was rebooted.  Updating reboot required status."}));
    // Written before the stored level applied.
    EXPECT_TRUE(daemon.linesWith("Kelvora: startupDaemon").isEmpty());

    // Requests may reach the store after their log lines, so the test polls for up to ten seconds
    // before taking one snapshot for all the checks below.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return daemon.queuedRequests().size() >= 3; }, 10000));
    const QList<QVariantMap> records = daemon.queuedRequests();
    QStringList events;
    for (const QVariantMap& record : records) events.append(record.value("eventName").toString());
    EXPECT_TRUE(inOrder(events, {"event.agent.start", "event.machine.reboot.required", "event.command.failure"}))
        << events.join(", ").toStdString();
    // These checks apply only to records that exist; the order check above is what fails when an
    // event is absent.
    for (const QVariantMap& record : records) {
        const QString event = record.value("eventName").toString();
        if (event == "event.command.failure") {
            EXPECT_EQ(record.value("job_id").toString(), "job-e2e-17");
        }
        if (event == "event.machine.reboot.required") {
            // The data field is JSON held as text inside the record, so it is parsed separately.
            // Malformed text gives an empty object, which fails the comparison, as would a key
            // besides reasons.
            const QJsonObject document = QJsonDocument::fromJson(record.value("data").toString().toUtf8()).object();
            EXPECT_EQ(document.value("event_details").toObject(), QJsonObject({{"reasons", 0}}))
                << record.value("data").toString().toStdString();
        }
    }
    // The flag was seeded as true, so false here means the daemon saved the change while still
    // running.
    EXPECT_FALSE(daemon.readSettings()->rebootPending());

    // Stopping first keeps the daemon from writing more output after it has been collected.
    daemon.stop();
    const QByteArray output = daemon.standardError() + daemon.filesUnder("/Library/Application Support/Quelvane/Quelvane Kelvora/Logs");
    for (const QString& token : {authToken, refreshToken, accountToken})
        EXPECT_FALSE(output.contains(token.toUtf8())) << token.toStdString();
}

}  // namespace
