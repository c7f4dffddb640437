// The built daemon keeping the console's schedule, policy and exclusion list: what a fetch of each
// makes it do, the three files it keeps, what a restart reads back, a schedule answer that is not
// a list, and the replay after a wake from the login manager.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <sys/stat.h>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "policy/AgentScheduler.h"
#include "policy/Exclusions.h"
#include "policy/PolicyFile.h"
#include "support/FakeLogin1.h"
#include "support/LineOrder.h"
#include "support/PrivateBus.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::inOrder;
using TestSupport::TestConsole;
using TestSupport::waitUntil;

const QString kMinutelyID = QStringLiteral("6f1c2a8e-0d4b-4c3e-9a51-2b7d8e9f0a11");
const QString kRunLine = QStringLiteral("Kelvora: Running scheduled task: Minutely level");

QVariantList answerWith(const QVariant& body) {
    return {TestConsole::answer(200, QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)))};
}

QVariantList scheduleList() {
    return {
        QVariantMap{{"id", kMinutelyID},
                    {"name", "Minutely level"},
                    {"etag", "etag-minutely"},
                    {"rrule", "FREQ=MINUTELY;DTSTART=20240101T000000"},
                    {"command", "command.logging.level.set"},
                    {"command_data", "{\"value\":\"debug\"}"}},
        QVariantMap{{"id", "6f1c2a8e-0d4b-4c3e-9a51-2b7d8e9f0a12"},
                    {"name", "Skipped scan"},
                    {"etag", "etag-scan"},
                    {"rrule", "FREQ=DAILY;DTSTART=20240101T030000"},
                    {"command", "command.threat.scan"},
                    {"command_data", "{\"schedule_for_mac\":false}"}},
        QVariantMap{{"id", "6f1c2a8e-0d4b-4c3e-9a51-2b7d8e9f0a13"},
                    {"name", "Bad parts"},
                    {"etag", "etag-bad"},
                    {"rrule", "FREQ=DAILY;INTERVAL=0;BOGUS;DTSTART=20240101T030000"},
                    {"command", "command.asset.refresh"},
                    {"command_data", "{}"}},
    };
}

QVariantMap policyDocument() {
    return {{"name", "E2E policy"},
            {"etag", "pe-1"},
            {"contents", QVariantMap{{"policy", QVariantMap{{"palomir_update_schedule", "FREQ=HOURLY;INTERVAL=6"}}}}}};
}

QVariantList exclusionList() {
    return {QVariantMap{{"id", "x1"},
                        {"etag", "xe-1"},
                        {"type", 1},
                        {"enabled", true},
                        {"value", "/opt/e2e/Excluded"},
                        {"exclude_from", QVariantMap{{"malware_protection", true}}}}};
}

QVariantMap firstRunScript() {
    return {{"GET /api/v1/machine/sync", answerWith(QVariantMap{{"policy_etag", "pe-1"}, {"schedule_etag", "se-1"}, {"exclusions_etag", "ee-1"}})},
            {"GET /api/v1/machine/policy", answerWith(policyDocument())},
            {"GET /api/v1/machine/schedule", answerWith(scheduleList())},
            {"GET /api/v1/machine/exclusions", answerWith(exclusionList())},
            {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(200)}}};
}

// The restarted daemon's console: the same policy and exclusions, a new schedule etag whose fetch
// meets a maintenance page.
QVariantMap secondRunScript() {
    QVariantMap script = firstRunScript();
    script.insert("GET /api/v1/machine/sync",
                  answerWith(QVariantMap{{"policy_etag", "pe-1"}, {"schedule_etag", "se-2"}, {"exclusions_etag", "ee-1"}}));
    script.insert("GET /api/v1/machine/schedule",
                  QVariantList{TestConsole::answer(200, "<html><body>Down for maintenance</body></html>",
                                                   {{"Content-Type", "text/html"}})});
    return script;
}

int modeOf(const QString& path) {
    struct stat status {};
    if (::stat(PathCodec::encode(path).constData(), &status) != 0) return -1;
    return int(status.st_mode & 07777);
}

// The wall minutes ("2026-12-17 08:15") in which the task was handed over, from the run lines.
QStringList runMinutes(const QStringList& lines) {
    static const QRegularExpression minute(QStringLiteral(" @ time: (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d):"));
    QStringList minutes;
    for (const QString& line : lines) {
        if (!line.contains(kRunLine)) continue;
        const QRegularExpressionMatch match = minute.match(line);
        minutes.append(match.hasMatch() ? match.captured(1) : line);
    }
    return minutes;
}

int countOf(DaemonHarness& daemon, const QString& document) {
    return daemon.console().countOf("GET", "/api/v1/machine/" + document);
}

TEST(DaemonSchedulePolicy, KeepsRunsAndReloadsTheConsolesScheduleWithItsPolicyAndExclusions) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    TestSupport::PrivateBus bus;
    ASSERT_TRUE(bus.start());
    TestSupport::FakeLogin1 login1;
    ASSERT_TRUE(login1.start(bus));
    DaemonHarness daemon(firstRunScript());
    ASSERT_TRUE(daemon.console().ok());
    daemon.writeSettings([](AgentSettings& settings) {
        settings.setAuthToken(QString("auth-e2e-schedule"));
        settings.setAuthTokenExpire(QDateTime::currentDateTimeUtc().addDays(60));
        settings.setLogLevel(LogLevelInfo);
    });
    daemon.setSystemBusAddress(bus.address());
    ASSERT_TRUE(daemon.start());

    // The schedule: the minutely task runs its command with the task's schedule id and etag, the
    // scan the console keeps off this platform is not added, the rule's bad parts are reported.
    ASSERT_TRUE(daemon.waitForLine(kRunLine, 60000)) << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(waitUntil([&] {
        for (const TestSupport::RecordedRequest& request : daemon.console().requests()) {
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            if (request.path == "/api/v1/machine/results" && body.value("schedule_id") == kMinutelyID &&
                body.value("schedule_etag") == "etag-minutely" && request.body.contains("event.command.success"))
                return true;
        }
        return false;
    }, 30000)) << daemon.lines().join('\n').toStdString();
    EXPECT_EQ(daemon.linesWith("AgentScheduler: Schedule item not added:").filter("Skipped scan").size(), 1);
    EXPECT_FALSE(daemon.linesWith("ScheduledTask: parseRRule: Invalid RRULE part: BOGUS").isEmpty());
    EXPECT_FALSE(daemon.linesWith("ScheduledTask: parseRRule: Invalid INTERVAL setting - must be >= 1: 0").isEmpty());
    EXPECT_TRUE(inOrder(daemon.lines(), {"Kelvora: Running scheduled task: Minutely level",
                                         "Kelvora: Task command: command.logging.level.set",
                                         "Kelvora: setLogLevelText: debug"}));

    // The policy's update schedule sets the update timer; the exclusion's path is listed.
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Setting update timer interval: 21600 seconds"))
        << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(daemon.waitForLine("Exclusions: >> /opt/e2e/Excluded"));

    // The three files, readable by root alone.
    for (const QString& path : {AgentScheduler::scheduleFilePath(), PolicyFile::policyFilePath(), Exclusions::exclusionsFilePath()}) {
        EXPECT_TRUE(waitUntil([&] { return modeOf(path) == 0600; })) << path.toStdString() << " " << modeOf(path);
    }
    const int policyFetches = countOf(daemon, "policy");
    EXPECT_GE(policyFetches, 1);
    const QStringList firstRuns = runMinutes(daemon.lines());

    // Restarted: the schedule is read back and the policy is not fetched again; the task runs in
    // the first pass unless it already ran in that minute.
    daemon.stop();
    ASSERT_FALSE(daemon.isRunning());
    ASSERT_TRUE(daemon.console().setScript(secondRunScript()));
    const qsizetype restartedAt = daemon.lines().size();
    ASSERT_TRUE(daemon.start());
    const auto sinceRestart = [&] { return daemon.lines().mid(restartedAt); };
    ASSERT_TRUE(waitUntil([&] { return !sinceRestart().filter("AgentScheduler: Schedule loaded.").isEmpty(); }, 30000))
        << daemon.lines().join('\n').toStdString();

    // The maintenance page keeps the tasks and reaches no intake.
    ASSERT_TRUE(waitUntil([&] { return !sinceRestart().filter("Kelvora: Could not parse schedule data: the answer is not a JSON array.").isEmpty(); }, 30000))
        << daemon.lines().join('\n').toStdString();
    EXPECT_TRUE(sinceRestart().filter("AgentScheduler: parseScheduledData:").isEmpty());
    const int fetchesBeforeWake = countOf(daemon, "schedule");

    // A wake replays what fell due during the sleep, and its sync fetches the schedule again.
    ASSERT_TRUE(login1.command("sleep true"));
    ASSERT_TRUE(waitUntil([&] { return !sinceRestart().filter("Kelvora: sleepNotification:").isEmpty(); }));
    ASSERT_TRUE(login1.command("sleep false"));
    ASSERT_TRUE(waitUntil([&] { return !sinceRestart().filter("AgentScheduler: checkMissedTasks:").isEmpty(); }))
        << daemon.lines().join('\n').toStdString();
    EXPECT_TRUE(waitUntil([&] { return countOf(daemon, "schedule") > fetchesBeforeWake; }, 30000));

    // The task runs again in a later minute, never twice in one.
    ASSERT_TRUE(waitUntil([&] { return !sinceRestart().filter(kRunLine).isEmpty(); }, 90000))
        << daemon.lines().join('\n').toStdString();
    const QStringList allRuns = runMinutes(daemon.lines());
    EXPECT_EQ(QSet<QString>(allRuns.begin(), allRuns.end()).size(), allRuns.size()) << allRuns.join(", ").toStdString();
    EXPECT_GT(allRuns.size(), firstRuns.size());

    EXPECT_EQ(countOf(daemon, "policy"), policyFetches);
    EXPECT_EQ(daemon.readSettings()->scheduleETAG(), QString("se-1"));
    AgentScheduler stored(nullptr, QFileInfo(AgentScheduler::scheduleFilePath()).path());
    QStringList names;
    for (const std::shared_ptr<ScheduledTask>& task : stored.scheduledTasks()) names.append(task->name().value_or(""));
    EXPECT_EQ(names.size(), 2);
    EXPECT_TRUE(names.contains("Minutely level")) << names.join(", ").toStdString();
    daemon.stop();
}

}  // namespace
