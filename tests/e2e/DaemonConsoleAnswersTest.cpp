// The installed daemon against a console that behaves as real ones do: short-lived tokens revoked
// at each refresh and registration, a console that refuses every token, answers far larger than
// any the daemon takes (a gzip bomb, a huge body) and a captive portal's page in place of JSON.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::TestConsole;

const QString kInstallFolder = QStringLiteral("/Library/Application Support/Quelvane/Quelvane Kelvora");
// Handed to the install script as the account token. The first test also searches the daemon's
// standard error for it, so it has to be a text that cannot turn up there by chance.
const QByteArray kAccount = "account-e2e-5a1f-secret";
const QString kSync = QStringLiteral("/api/v1/machine/sync");
const QString kMachine = QStringLiteral("/api/v1/machine");
const QString kResults = QStringLiteral("/api/v1/machine/results");

QVariantMap json(int status, const QJsonObject& body) {
    return TestConsole::answer(status, QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)));
}

// Installs the daemon with scripts/install, with an update service where nothing listens, and
// starts the installed copy.
bool installAndStart(DaemonHarness& daemon) {
    if (daemon.install(kAccount) != 0) return false;
    daemon.setUpdateService(QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::closedLoopbackPort()));
    // Unless a program is set, start() runs the copy in the build folder, and the tests would say
    // nothing about the installed one.
    daemon.setProgram(daemon.path(kInstallFolder) + QStringLiteral("/KelvoraDaemon"));
    return daemon.start();
}

// Counts the answers the console sent, not the requests it got. Without a status every answer to
// that method and path counts: after a 401 and a 200 to the sync the result is 2, or 1 with status
// 200.
int answered(DaemonHarness& daemon, const QString& method, const QString& path, std::optional<int> status = std::nullopt) {
    int count = 0;
    for (const TestConsole::SentAnswer& answer : daemon.console().answers())
        count += answer.method == method && answer.path == path && (!status || answer.status == *status);
    return count;
}

// Watches the daemon for the whole time (a span of its behaviour in its own real time, its
// backoffs and token lifetimes, not a wait for an event, so never stretched under a sanitizer):
// false unless `stop` holds before the end.
bool watchFor(int ms, const std::function<bool()>& stop) {
    const QDeadlineTimer end(ms);
    while (!end.hasExpired()) {
        if (stop()) return true;
        // The harness reads the daemon's output and learns of its exit through this thread's event
        // loop. Without these turns isRunning() would stay true after an exit, and the daemon
        // could block on a full pipe.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return stop();
}

TEST(DaemonConsoleAnswers, OneHourTokensRevokedAtEachIssueGiveOneRegistrationAndNoRefusal) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    // The polling interval, 300 s, and the token lifetime, 3600 s, are both longer than the 120 s
    // watched below, so neither is a reason to refresh or register again.
    DaemonHarness daemon({{"GET " + kSync, QVariantList{json(200, {{"polling_interval_seconds", 300}})}},
                          {"GET /api/v1/machine/policy", QVariantList{json(200, {})}},
                          {"POST " + kResults, QVariantList{TestConsole::answer(201)}}},
                         {}, TestConsole::tokenArguments(3600, true));
    ASSERT_TRUE(daemon.console().ok());
    QElapsedTimer sinceStart;
    ASSERT_TRUE(installAndStart(daemon));
    // Started only after start() has returned: the install can take many seconds and is no part of
    // the daemon's own time to its first sync.
    sinceStart.start();

    // The first sync is answered 200 within 2 s of the start.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return answered(daemon, "GET", kSync, 200) > 0; }, TestSupport::scaledMs(10000)))
        << daemon.lines().join('\n').toStdString();
    EXPECT_LT(sinceStart.elapsed(), TestSupport::scaledMs(2000));
    RecordProperty("first_sync_ms", int(sinceStart.elapsed()));

    // Two minutes: no second registration, no refresh, nothing refused.
    EXPECT_FALSE(watchFor(120000, [&] {
        // The first breach ends the watch at once. The expectation is not fatal, so the checks
        // below still run and help to tell a second registration from an exit.
        return daemon.console().countOf("POST", kMachine) > 1 || daemon.console().countOf("GET", "/api/v1/auth/refreshmachine") > 0 ||
               !daemon.isRunning();
    }));
    EXPECT_TRUE(daemon.isRunning());
    // The watch only rules out a second registration; this also rules out none.
    EXPECT_EQ(daemon.console().countOf("POST", kMachine), 1);
    EXPECT_EQ(answered(daemon, "POST", kResults, 401), 0);
    EXPECT_GE(answered(daemon, "POST", kResults, 201), 1) << "event.agent.start";
    int starts = 0;
    // Goes through requests rather than answers, so a start event sent twice counts twice,
    // whatever the console answered.
    for (const TestSupport::RecordedRequest& request : daemon.console().requests())
        starts += request.path == kResults && request.body.contains("event.agent.start");
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(daemon.standardError().contains(kAccount));
}

TEST(DaemonConsoleAnswers, AConsoleThatRefusesEveryTokenSeesAtMostThreeRegistrationsInTwoMinutes) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    DaemonHarness daemon({{"*", QVariantList{json(401, {{"error", "unauthorized"}})}}});
    ASSERT_TRUE(daemon.console().ok());
    ASSERT_TRUE(installAndStart(daemon));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return daemon.console().countOf("POST", kMachine) > 0; }, TestSupport::scaledMs(10000)));

    // With a retry after each 60 s, registrations fall at about 0, 60 and 120 s. The third lies at
    // the very end of the watch, so two and three both pass, while a fourth ends it early.
    EXPECT_FALSE(watchFor(120000, [&] { return daemon.console().countOf("POST", kMachine) > 3 || !daemon.isRunning(); }));
    EXPECT_TRUE(daemon.isRunning());
    EXPECT_LE(daemon.console().countOf("POST", kMachine), 3);
    EXPECT_GE(daemon.console().countOf("POST", kMachine), 2) << "the backoff ends after a minute";
    EXPECT_FALSE(daemon.linesWith("Kelvora: Register will retry in 60 seconds").isEmpty());
}

TEST(DaemonConsoleAnswers, AGzipBombAndAHugeBodyEndAtTheirCapsAndTheDaemonStaysSmall) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    // 64 << 20 is 67,108,864 and 1 << 30 is 1,073,741,824: 16 and 256 times the cap of 4,194,304
    // bytes in the log lines below. Either one held whole in memory would break the bound of 64
    // MiB on the resident size.
    DaemonHarness daemon({{"GET /api/v1/machine/policy", QVariantList{TestConsole::hugeAnswer(64 << 20)}},
                          {"GET " + kSync, QVariantList{TestConsole::gzipBombAnswer(qint64(1) << 30)}},
                          {"POST " + kResults, QVariantList{TestConsole::answer(201)}}});
    ASSERT_TRUE(daemon.console().ok());
    // The tokens are stored beforehand because the script has no answer for a registration.
    // Nothing is installed here: start() runs the build's copy.
    daemon.writeSettings([](AgentSettings& settings) {
        settings.setAccountToken(QString("account-secret"));
        settings.setAuthToken(QString("auth-secret"));
        settings.setRefreshToken(QString("refresh-secret"));
    });
    ASSERT_TRUE(daemon.start());

    // Both failures share this beginning. The endings differ, as the gzip answer is measured by
    // what it inflates to and the plain one by its own bytes.
    const QString failed = QStringLiteral("failed with status 0: the answer ");
    ASSERT_TRUE(daemon.waitForLine("GET " + daemon.console().url(kSync) + " " + failed + "inflates past its cap of 4194304 bytes", 60000))
        << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(daemon.waitForLine("GET " + daemon.console().url("/api/v1/machine/policy") + " " + failed +
                                   "passed its cap of 4194304 bytes", 60000));
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Could not read sync from Orvesta: 0"));
    // The daemon goes on: its posts still reach the console.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return answered(daemon, "POST", kResults, 201) > 0; }, 15000));
    ASSERT_TRUE(daemon.isRunning());
    const std::optional<qint64> peak = daemon.peakResidentKiB();
    ASSERT_TRUE(peak.has_value());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory multiplies the resident size: the bound is the ordinary build's.
    EXPECT_LT(*peak, 64 * 1024) << "peak resident KiB";
#endif
    RecordProperty("peak_resident_kib", int(*peak));
}

TEST(DaemonConsoleAnswers, ACaptivePortalPageInPlaceOfTheRegistrationIsRetriedAfterAMinute) {
    if (const std::optional<QString> reason = DaemonHarness::skipReason()) GTEST_SKIP() << reason->toStdString();
    const QJsonObject tokens{{"auth_token", QJsonObject{{"token", "auth-portal-secret"}, {"expiration", "2099-01-01T00:00:00Z"}}},
                             {"refresh_token", QJsonObject{{"token", "refresh-portal-secret"}, {"expiration", "2099-01-01T00:00:00Z"}}}};
    // The answers are given in order: the page to the first registration, the tokens to the
    // second.
    DaemonHarness daemon({{"POST " + kMachine, QVariantList{TestConsole::pageAnswer(), json(201, {{"tokens", tokens}})}},
                          {"GET " + kSync, QVariantList{json(200, {})}},
                          {"POST " + kResults, QVariantList{TestConsole::answer(201)}}});
    ASSERT_TRUE(daemon.console().ok());
    ASSERT_TRUE(installAndStart(daemon));

    ASSERT_TRUE(TestSupport::waitUntil([&] { return daemon.console().countOf("POST", kMachine) == 1; }, TestSupport::scaledMs(10000)));
    QElapsedTimer sinceFirst;
    // The clock starts when this process has seen the first registration, a little after it was
    // sent, so the measured gap can come out just under the real minute. Hence the bound of 59 s
    // below.
    sinceFirst.start();
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Invalid JSON response from register call."));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return daemon.console().countOf("POST", kMachine) == 2; }, 90000));
    EXPECT_GE(sinceFirst.elapsed(), 59000);
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Registered with the console successfully."));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return answered(daemon, "GET", kSync, 200) > 0; }, 15000));
}

}  // namespace
