// The built daemon syncing with the test console: the jobs of the start-up sync, the documents
// whose etags changed, and a sync answered 401.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "e2e/DaemonHarness.h"
#include "foundation/SystemLogger.h"
#include "policy/PolicyFile.h"
#include "support/LineOrder.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::inOrder;
using TestSupport::TestConsole;

QVariantList answerWith(const QVariant& body) {
    return {TestConsole::answer(200, QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)))};
}

// A registered machine at log level info.
void registered(DaemonHarness& daemon) {
    daemon.writeSettings([](AgentSettings& settings) {
        settings.setAuthToken(QString("auth-e2e-sync"));
        settings.setRefreshToken(QString("refresh-e2e-sync"));
        settings.setLogLevel(LogLevelInfo);
    });
}

// The console's answers of a start whose sync carries a level command and an unknown command and
// new etags for the three documents. Results are refused, so that every event stays in the
// request store for the test to read.
QVariantMap consoleWithJobs() {
    const QVariantMap sync{
        {"policy_etag", "pe-1"},
        {"schedule_etag", "se-1"},
        {"exclusions_etag", "ee-1"},
        {"jobs", QVariantList{QVariantMap{{"command", "command.logging.level.set"}, {"data", QVariantMap{{"value", "debug"}}}, {"id", "job-1"}},
                              QVariantMap{{"command", "command.unknown.thing"}, {"data", "x"}, {"id", "job-2"}}}},
    };
    return {{"GET /api/v1/machine/sync", answerWith(sync)},
            {"GET /api/v1/machine/policy", answerWith(QVariantMap{{"name", "Policy"}, {"etag", "pe-1"}})},
            {"GET /api/v1/machine/schedule", answerWith(QVariantList{})},
            {"GET /api/v1/machine/exclusions", answerWith(QVariantList{})},
            {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(503)}}};
}

// Starts the registered daemon, with a policy stored so that only the sync fetches one, and waits
// until it has run the sync's jobs.
::testing::AssertionResult startAndRunJobs(DaemonHarness& daemon) {
    if (!daemon.console().ok()) return ::testing::AssertionFailure() << "the test console did not start";
    registered(daemon);
    PolicyFile policy;
    const QVariantMap stored{{"name", "Stored"}, {"etag", "pe-0"}};
    if (!policy.parsePolicyJSONDictionary(stored)) return ::testing::AssertionFailure() << "the stored policy was refused";
    policy.setPolicyJSONDictionary(stored);
    policy.save();
    if (!daemon.start()) return ::testing::AssertionFailure() << "the daemon did not start";
    if (!daemon.waitForLine("Kelvora: Orvesta event: event.command.failure", 30000))
        return ::testing::AssertionFailure() << daemon.lines().join('\n').toStdString();
    return ::testing::AssertionSuccess();
}

TEST(DaemonSync, StartUpSyncRunsItsJobsAndFetchesTheChangedDocuments) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    DaemonHarness daemon(consoleWithJobs());
    ASSERT_TRUE(startAndRunJobs(daemon));
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            return !daemon.linesWith("Kelvora: Parsing exclusions response...").isEmpty() &&
                   !daemon.linesWith("Kelvora: Parsing schedule response...").isEmpty() &&
                   !daemon.linesWith("Kelvora: Parsing policy response...").isEmpty();
        },
        15000));

    // The level command: the level word applied, debug lines from then on; then the unknown one.
    EXPECT_TRUE(inOrder(daemon.lines(), {"Kelvora: Processing 2 jobs from Orvesta.",
                                         "Kelvora: Processing command: command.logging.level.set",
                                         "Kelvora: Orvesta event: event.command.received", "Kelvora: setLogLevelText: debug",
                                         "Kelvora: Orvesta event: event.logging.changed",
                                         "Kelvora: Orvesta event: event.command.success",
                                         "DEBUG   Kelvora: Service command was procesed.",
                                         "Kelvora: Processing command: command.unknown.thing",
                                         "Kelvora: Orvesta event: event.command.received",
                                         "Kelvora: No plugin is loaded for command: command.unknown.thing",
                                         "Kelvora: Orvesta event: event.command.failure"}))
        << daemon.lines().join('\n').toStdString();

    // Each document whose etag changed was fetched once the sync had answered.
    QStringList requests;
    for (const TestSupport::RecordedRequest& request : daemon.console().requests()) requests.append(request.method + " " + request.path);
    for (const QString document : {"policy", "schedule", "exclusions"}) {
        EXPECT_TRUE(inOrder(requests, {"GET /api/v1/machine/sync", "GET /api/v1/machine/" + document}))
            << requests.join('\n').toStdString();
        EXPECT_EQ(daemon.console().countOf("GET", "/api/v1/machine/" + document), 1) << document.toStdString();
    }

    // The unknown command's failure is reported: nothing is left queued to run it later.
    CommandQueue queue;
    queue.load();
    EXPECT_EQ(queue.count(), 0);

    const std::unique_ptr<AgentSettings> stored = daemon.readSettings();
    EXPECT_EQ(stored->logLevel(), LogLevelDebug);
    EXPECT_EQ(stored->policyETAG(), QString("pe-1"));
    EXPECT_EQ(stored->scheduleETAG(), QString("se-1"));
    EXPECT_EQ(stored->exclusionsETAG(), QString("ee-1"));
    daemon.stop();
}

TEST(DaemonSync, TheJobsEventsReachTheRequestStoreWithTheirJobIds) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    DaemonHarness daemon(consoleWithJobs());
    ASSERT_TRUE(startAndRunJobs(daemon));
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Items in post queue", 15000)) << daemon.lines().join('\n').toStdString();
    QStringList records;
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            records.clear();
            for (const QVariantMap& record : daemon.queuedRequests()) {
                const QString job = record.value("job_id").toString();
                if (job.startsWith("job-")) records.append(record.value("eventName").toString() + " " + job);
            }
            return records.size() >= 5;
        },
        15000))
        << records.join('\n').toStdString();
    EXPECT_EQ(records, (QStringList{"event.command.received job-1", "event.logging.changed job-1", "event.command.success job-1",
                                    "event.command.received job-2", "event.command.failure job-2"}));
    daemon.stop();
}

// The console's answers of a start whose sync is answered 401, and of the registration after it.
QVariantMap consoleRefusingTheSync() {
    const QVariantMap token{{"token", "auth-e2e-new"}, {"expiration", "2099-01-01T00:00:00Z"}};
    const QVariantMap registration{{"tokens", QVariantMap{{"auth_token", token}, {"refresh_token", token}}},
                                   {"this_machine", QVariantMap{{"id", "machine-e2e"}}}};
    return {{"GET /api/v1/machine/sync", QVariantList{TestConsole::answer(401)}},
            {"POST /api/v1/machine", answerWith(registration)},
            {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(503)}}};
}

TEST(DaemonSync, AnUnauthorizedSyncRegistersAMinuteLaterAndRunsTheStartAgainWithoutAnotherAgentStart) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    DaemonHarness daemon(consoleRefusingTheSync());
    ASSERT_TRUE(daemon.console().ok());
    registered(daemon);
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Register will retry in 60 seconds", 30000)) << daemon.lines().join('\n').toStdString();
    EXPECT_TRUE(inOrder(daemon.lines(), {"Kelvora: Syncing with Orvesta for updates...",
                                         "Kelvora: getSync returned 401 error...registering endpoint...",
                                         "Kelvora: Register will retry in 60 seconds"}));
    EXPECT_EQ(daemon.console().countOf("POST", "/api/v1/machine"), 0);
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Registered with the console successfully.", 90000))
        << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(daemon.console().countOf("POST", "/api/v1/machine"), 1);
    // The start runs again from its third stage; the process did not start again.
    const qsizetype registeredAt = daemon.lines().indexOf(daemon.linesWith("Kelvora: Registered with the console successfully.").first());
    EXPECT_TRUE(TestSupport::waitUntil(
        [&] { return !daemon.lines().mid(registeredAt).filter("Kelvora: Checking for kelvora update...").isEmpty(); }, 15000));
    EXPECT_EQ(daemon.linesWith("Kelvora: Orvesta event: event.agent.start").size(), 1);
    daemon.stop();
}

}  // namespace
