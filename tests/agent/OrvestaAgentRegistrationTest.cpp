// The controller's registration, token check and refresh, unregistration and the end of an
// uninstall, run in-process against the test console with fake neighbours and a manual clock.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <chrono>
#include <thread>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/ManualClock.h"
#include "foundation/SystemLogger.h"
#include "support/FakeAgentServices.h"
#include "support/FakeSystemProbe.h"
#include "support/LineOrder.h"
#include "support/LogCapture.h"
#include "support/ScopedLogLevel.h"
#include "support/TestConsole.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::inOrder;
using TestSupport::TestConsole;

// The console's scripts are keyed by method and path in one string, while its request counts take
// the two apart, hence the bare paths below. Registration and unregistration share a path and
// differ in the method.
const QString kRegisterKey = QStringLiteral("POST /api/v1/machine");
const QString kRefreshKey = QStringLiteral("GET /api/v1/auth/refreshmachine");
const QString kUnregisterKey = QStringLiteral("DELETE /api/v1/machine");
const QString kMachinePath = QStringLiteral("/api/v1/machine");
const QString kRefreshPath = QStringLiteral("/api/v1/auth/refreshmachine");

// Every token of these tests holds "secret", so that one search finds any that was logged.
const QString kOldAuth = QStringLiteral("old-auth-secret");
const QString kOldRefresh = QStringLiteral("old-refresh-secret");
const QString kAccount = QStringLiteral("account-11c3-secret");
const QString kNewAuth = QStringLiteral("auth-9d2e-secret");
const QString kNewRefresh = QStringLiteral("refresh-4b7a-secret");

// The manual clock starts at 2024-01-01 00:00:00 UTC.
const QDateTime kStart(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
const QDateTime kAuthExpiry(QDate(2024, 2, 1), QTime(0, 0), Qt::UTC);
// Both dates must match the texts in freshTokens() to the millisecond; the 250 ms here check that
// the fraction of a second survives parsing and storage.
const QDateTime kRefreshExpiry(QDate(2024, 6, 1), QTime(12, 0, 0, 250), Qt::UTC);

QJsonObject tokenObject(const QString& token, const QString& expiration) {
    return {{"token", token}, {"expiration", expiration}};
}

QJsonObject freshTokens() {
    return {{"auth_token", tokenObject(kNewAuth, "2024-02-01T00:00:00Z")},
            {"refresh_token", tokenObject(kNewRefresh, "2024-06-01T12:00:00.250Z")}};
}

QJsonObject thisMachine() {
    return {{"id", "machine-1"}, {"machine_object_id", "obj-1"}, {"requested_group_id", "grp-1"}};
}

// An empty object gives the two-character body "{}", which is not the same as
// TestConsole::answer(status) with no body: unregistration logs the latter as "(null)".
QVariantMap answer(int status, const QJsonObject& body) {
    return TestConsole::answer(status, QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact)));
}

// Stands for no answer at all in a table: the console cannot be reached for that request.
QVariantMap noAnswer() { return {{"unreachable", true}}; }
bool isNoAnswer(const QVariantMap& answer) { return answer.contains("unreachable"); }

// Answers are served in list order, one per request, so a failing one followed by a good one
// scripts a first try and its retry.
QVariantMap script(const QString& key, const QVariantList& answers) { return {{key, answers}}; }

class OrvestaAgentRegistration : public ::testing::Test {
protected:
    // The agent already exists when this body runs, as members are initialised first. These values
    // still count because the settings are read for later requests, which is also what lets a test
    // change the URL or a token midway.
    OrvestaAgentRegistration() {
        probe->kernelHostName = QStringLiteral("host-1");
        settings.setOrvestaURL(console.url(QStringLiteral("/")));
        settings.setAccountToken(kAccount);
        settings.setAuthToken(kOldAuth);
        settings.setRefreshToken(kOldRefresh);
        settings.setOrvestaMachineID(QString("old-machine"));
        settings.setRequested_group_id(QString("asked-group"));
    }
    // The command-line uninstall switches the process-wide logger off. Left off, it would leave
    // the next test with no lines to capture.
    ~OrvestaAgentRegistration() override { SystemLogger::instance().setEnable(true); }

    // Runs after each test of the fixture and goes through the lines captured since the last
    // clear(). A new test token needs "secret" in its text to be covered.
    void TearDown() override {
        for (const QString& line : capture.lines()) EXPECT_FALSE(line.contains("secret")) << line.toStdString();
    }

    // A controller of its own, forgetting the one before (its timers go with it).
    void remakeAgent() {
        // Released before the new one is made: a plain assignment would build the new controller
        // while the old one still held its timers on the shared clock.
        agent.reset();
        agent = OrvestaAgent::create(fakes.services(), clock, settings, queue, webService);
    }

    // Network answers arrive in real time while the agent's timers follow the manual clock, so
    // answers are waited for and timers are advanced. The count is a minimum and goes back to the
    // last capture.clear().
    bool waitForLine(const QString& text, int count = 1) {
        return TestSupport::waitUntil([&] { return capture.linesWith(text).size() >= count; });
    }
    int linesWith(const QString& text) const { return int(capture.linesWith(text).size()); }
    // The requests so far with that method and path.
    int sent(const QString& method, const QString& path) { return console.countOf(method, path); }
    // The last request with that method and path.
    TestSupport::RecordedRequest lastRequest(const QString& method, const QString& path) {
        // One snapshot is searched, so both iterators belong to the same list. It is read from the
        // end to find the newest match; with no match a default-constructed request is returned.
        const QList<TestSupport::RecordedRequest> requests = console.requests();
        for (auto it = requests.crbegin(); it != requests.crend(); ++it)
            if (it->method == method && it->path == path) return *it;
        return {};
    }
    // The console has received that many (its lines are read as they come).
    bool sentTimes(const QString& method, const QString& path, int count) {
        // Waits for the exact number. Once more requests have arrived than expected, the condition
        // can no longer become true and the wait fails.
        return TestSupport::waitUntil([&] { return sent(method, path) == count; });
    }

    // While the console is out, requests reach a port where nothing listens: no answer comes.
    void setConsoleOut(bool out) {
        // What changes is the address the agent uses. The console keeps running, and its script is
        // not used up by requests that go to the closed port.
        settings.setOrvestaURL(out ? QStringLiteral("http://127.0.0.1:%1/").arg(closedPort) : console.url(QStringLiteral("/")));
    }

    // A registration sent and answered; its completion has run.
    void registerAndWait() {
        agent->registerAgent();
        // registeringAgent() falls once the answer has been dealt with, whatever it was, so
        // callers can read the settings and the armed timers straight after.
        ASSERT_TRUE(TestSupport::waitUntil([&] { return !agent->registeringAgent(); }));
    }

    TestSupport::ScopedRoot root;
    std::shared_ptr<TestSupport::FakeSystemProbe> probe = std::make_shared<TestSupport::FakeSystemProbe>();
    // Installed before the agent is built. The host name that the constructor sets on the probe
    // comes back as "name" in the registration body.
    TestSupport::ScopedProbe scopedProbe{probe};
    TestSupport::LogCapture capture;
    // The start-up's stage lines are debug lines.
    TestSupport::ScopedLogLevel level{LogLevelDebug};
    const int closedPort = TestSupport::closedLoopbackPort();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
    TestSupport::FakeAgentServices fakes;
    TestConsole console;
    AgentSettings settings;
    CommandQueue queue;
    OrvestaWebService webService{settings};
    std::shared_ptr<OrvestaAgent> agent = OrvestaAgent::create(fakes.services(), clock, settings, queue, webService);
};

TEST_F(OrvestaAgentRegistration, FewerThanFourWholeDaysLeftRefreshAndAnExpiredRefreshTokenRegisters) {
    ASSERT_TRUE(console.ok());
    struct Case {
        const char* name;
        std::optional<QDateTime> authExpiry;
        std::optional<QDateTime> refreshExpiry;
        bool refreshes;
        const char* request;  // "GET", "POST" or nothing
    };
    // The clock reads 2024-01-01 00:00. An expiry on 5 January at 00:00 leaves exactly four days
    // and is not due; one on 4 January at 23:59:59 is. The last row alone has a lapsed refresh
    // token, so there a registration replaces the refresh.
    const QList<Case> cases = {
        {"no expiry date", std::nullopt, std::nullopt, false, nullptr},
        {"exactly four days", kStart.addDays(4), std::nullopt, false, nullptr},
        {"four days less a second", kStart.addDays(4).addSecs(-1), std::nullopt, true, "GET"},
        {"expired", kStart.addSecs(-3600), kStart.addDays(30), true, "GET"},
        {"refresh token expired a second ago", kStart.addSecs(-3600), kStart.addSecs(-1), true, "POST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failure leaves a retry waiting, and a new request during that wait joins it instead of
        // being sent. A fresh controller keeps one row's failure from silencing the next.
        remakeAgent();
        capture.clear();
        settings.setAuthTokenExpire(c.authExpiry);
        settings.setRefreshTokenExpire(c.refreshExpiry);
        const int gets = sent("GET", kRefreshPath);
        const int posts = sent("POST", kMachinePath);

        EXPECT_EQ(agent->checkRefreshTokens(true), c.refreshes);

        EXPECT_EQ(linesWith("INFO    Kelvora: checkRefreshTokens: Yes"), 1);
        EXPECT_EQ(linesWith("Kelvora: Tokens have not expired."), c.refreshes ? 0 : 1);
        if (!c.request) {
            EXPECT_EQ(linesWith("Kelvora: Refreshing agent endpoint tokens..."), 0);
            continue;
        }
        const QString method = QString::fromLatin1(c.request);
        ASSERT_TRUE(TestSupport::waitUntil([&] {
            return sent(method, method == "GET" ? kRefreshPath : kMachinePath) > (method == "GET" ? gets : posts);
        }));
        // The request reaching the console is not the end of it. Waiting for the failure line
        // makes sure the answer has been handled before the counts are compared and the agent is
        // replaced. This test sets no script, and both kinds of request are expected to fail.
        ASSERT_TRUE(waitForLine(method == "GET" ? "Kelvora: Tokens refresh FAILED." : "Kelvora: Register will retry"));
        EXPECT_EQ(sent("GET", kRefreshPath), gets + (method == "GET" ? 1 : 0));
        EXPECT_EQ(sent("POST", kMachinePath), posts + (method == "POST" ? 1 : 0));
        if (method == "POST") {
            EXPECT_TRUE(inOrder(capture.lines(), {"Kelvora: refreshing tokens...", "Kelvora: Refreshing agent endpoint tokens...",
                                                  "Kelvora: Refresh token expired - re-registering kelvora...",
                                                  "Kelvora: Registering kelvora with Orvesta."}));
        } else {
            // A refresh authorises itself with the refresh token, not with the auth token that is
            // running out.
            EXPECT_EQ(lastRequest("GET", kRefreshPath).header("Authorization"), "Bearer " + kOldRefresh);
        }
    }
}

TEST_F(OrvestaAgentRegistration, ExpiryTextsReadInEitherFormAnythingElseClearsTheDate) {
    EXPECT_FALSE(agent->parseTokenValues(std::nullopt));

    struct Case {
        QVariant expiration;  // invalid: no "expiration"
        std::optional<QDateTime> expected;
    };
    // Accepted are UTC texts ending in Z, with or without milliseconds. A space instead of the T,
    // an offset such as +01:00, a number or a missing value is no date, and the stored one is
    // cleared rather than kept.
    const QList<Case> cases = {
        {QStringLiteral("2030-05-06T07:08:09Z"), QDateTime(QDate(2030, 5, 6), QTime(7, 8, 9), Qt::UTC)},
        {QStringLiteral("2030-05-06T07:08:09.123Z"), QDateTime(QDate(2030, 5, 6), QTime(7, 8, 9, 123), Qt::UTC)},
        {QStringLiteral("2030-05-06 07:08:09"), std::nullopt},
        {QStringLiteral("2030-05-06T07:08:09+01:00"), std::nullopt},
        {QVariant(qint64(1900000000)), std::nullopt},
        {QVariant(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expiration.toString().toStdString());
        // Both dates are set again before each row, so that clearing the one and keeping the other
        // can both be seen.
        settings.setAuthTokenExpire(kAuthExpiry);
        settings.setRefreshTokenExpire(kRefreshExpiry);
        QVariantMap token{{"token", kNewAuth}};
        if (c.expiration.isValid()) token.insert("expiration", c.expiration);
        EXPECT_TRUE(agent->parseTokenValues(QVariantMap{{"auth_token", token}}));
        EXPECT_EQ(settings.authTokenExpire(), c.expected);
        EXPECT_EQ(settings.refreshTokenExpire(), kRefreshExpiry) << "no refresh_token: kept";
        AgentSettings stored;
        stored.load();
        EXPECT_EQ(stored.authTokenExpire(), c.expected) << "saved";
    }

    // A token object without "token" clears the token; a key that is no object is passed over.
    EXPECT_TRUE(agent->parseTokenValues(QVariantMap{{"auth_token", QVariantMap{}}, {"refresh_token", kNewRefresh}}));
    EXPECT_EQ(settings.authToken(), std::nullopt);
    EXPECT_EQ(settings.refreshToken(), kOldRefresh);
}

TEST_F(OrvestaAgentRegistration, RegistrationAnswersStoreTheIdentityOrRetryAfterAMinute) {
    ASSERT_TRUE(console.ok());
    const QJsonObject full{{"tokens", freshTokens()}, {"this_machine", thisMachine()}};
    enum class Outcome { Registered, Retry };
    struct Case {
        const char* name;
        QVariantMap first;
        Outcome outcome;
        QString errorLine;
    };
    // Registration accepts both 200 and 201, unlike a refresh, which takes 200 alone. Success also
    // needs a JSON body: an empty 200 or a web page is retried like a refused or unanswered
    // request.
    const QList<Case> cases = {
        {"200", answer(200, full), Outcome::Registered, {}},
        {"201", answer(201, full), Outcome::Registered, {}},
        // Not a registration: tried again as a failed one.
        {"200 without a body", TestConsole::answer(200), Outcome::Retry, "ERROR   Kelvora: Invalid JSON response from register call."},
        {"a captive portal's page", TestConsole::pageAnswer(), Outcome::Retry, "ERROR   Kelvora: Invalid JSON response from register call."},
        {"401", answer(401, {{"error", "unauthorized"}}), Outcome::Retry, "ERROR   Kelvora: Register returned: 401 = "},
        // A token in a refused answer is not logged.
        {"500", answer(500, {{"auth_token", tokenObject(kNewAuth, "x")}}), Outcome::Retry, "Register returned: 500 = "},
        {"no answer", noAnswer(), Outcome::Retry, "ERROR   Kelvora: Register returned: 0 = (null)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier row may have registered and replaced these values, so each row starts from
        // the old identity again. "stale-object" is there to be overwritten: the request must
        // carry an empty object id instead.
        settings.setAuthToken(kOldAuth);
        settings.setOrvestaMachineID(QString("old-machine"));
        settings.setMachine_object_id(QString("stale-object"));
        remakeAgent();
        capture.clear();
        fakes.log->clear();
        const bool out = isNoAnswer(c.first);
        setConsoleOut(out);
        // With the console out, the first try does not arrive, so just the retry's good answer is
        // scripted. Otherwise the row's answer comes first and the good one waits for the retry.
        ASSERT_TRUE(console.setScript(script(kRegisterKey, out ? QVariantList{answer(201, full)} : QVariantList{c.first, answer(201, full)})));
        const int before = sent("POST", kMachinePath);

        registerAndWait();
        setConsoleOut(false);
        EXPECT_TRUE(inOrder(capture.lines(), {"INFO    Kelvora: Registering kelvora with Orvesta."}));
        if (!out) {
            // The request: five values, no credentials but the account token.
            ASSERT_TRUE(sentTimes("POST", kMachinePath, before + 1));
            const TestSupport::RecordedRequest request = lastRequest("POST", kMachinePath);
            EXPECT_EQ(request.header("Authorization"), std::nullopt);
            const QJsonObject body = QJsonDocument::fromJson(request.body).object();
            // keys() returns the names in alphabetical order, so the list must be written that way
            // too. The comparison is exact: an added field fails it.
            EXPECT_EQ(body.keys(), QStringList({"account_token", "machine_object_id", "name", "requested_group_id", "uuid"}));
            EXPECT_EQ(body.value("account_token").toString(), kAccount);
            EXPECT_EQ(body.value("machine_object_id").toString(), "");
            EXPECT_EQ(body.value("requested_group_id").toString(), "asked-group");
            EXPECT_EQ(body.value("name").toString(), "host-1");
        }

        if (c.outcome == Outcome::Retry) {
            EXPECT_TRUE(inOrder(capture.lines(), {c.errorLine, "ERROR   Kelvora: Register will retry in 60 seconds"}));
            EXPECT_EQ(settings.authToken(), kOldAuth);
            EXPECT_EQ(settings.orvestaMachineID(), "old-machine");
            EXPECT_EQ(settings.machine_object_id(), "") << "the directory's answer was saved before the request";
            EXPECT_EQ(linesWith("Kelvora: finishStartup"), 0);
            // Steps of 59.9 s and then 0.1 s pin the retry to the full minute: one registration
            // line before it, start-up finished after it.
            clock->advance(59.9);
            EXPECT_EQ(linesWith("Kelvora: Registering kelvora with Orvesta."), 1);
            clock->advance(0.1);
            ASSERT_TRUE(waitForLine("Kelvora: finishStartup(Yes)"));
            EXPECT_TRUE(sentTimes("POST", kMachinePath, before + (out ? 1 : 2)));
        }

        // Retried rows arrive here too, so a registration that needed two tries must end exactly
        // as one that needed a single try.
        EXPECT_TRUE(inOrder(capture.lines(), {"INFO    Kelvora: Register successful...parsing results...",
                                              "INFO    Kelvora: Registered with the console successfully.",
                                              "INFO    Kelvora: Machine ID returned from register: machine-1",
                                              "Kelvora: finishStartup(Yes)"}));
        EXPECT_EQ(fakes.log->count("pluginManager.updateTelemetryData"), 1);
        EXPECT_TRUE(agent->needUpdateAgentInfo());
        AgentSettings stored;
        stored.load();
        // The same values are checked in memory and in a copy loaded from storage; one that was
        // set but not saved fails on the second pass.
        for (const AgentSettings* s : {static_cast<const AgentSettings*>(&settings), static_cast<const AgentSettings*>(&stored)}) {
            EXPECT_EQ(s->authToken(), kNewAuth);
            EXPECT_EQ(s->authTokenExpire(), kAuthExpiry);
            EXPECT_EQ(s->refreshToken(), kNewRefresh);
            EXPECT_EQ(s->refreshTokenExpire(), kRefreshExpiry);
            EXPECT_EQ(s->orvestaMachineID(), "machine-1");
            EXPECT_EQ(s->machine_object_id(), "obj-1");
            EXPECT_EQ(s->requested_group_id(), "grp-1");
        }
        // The answer replaced the requested group with "grp-1", while the next row expects its
        // request to ask for "asked-group".
        settings.setRequested_group_id(QString("asked-group"));
    }
    // After the last success nothing is tried again (a retry would write its first line at once).
    capture.clear();
    clock->advance(600);
    EXPECT_EQ(linesWith("Kelvora: Registering kelvora with Orvesta."), 0);
}

TEST_F(OrvestaAgentRegistration, PartialAnswersChangeOnlyWhatTheyName) {
    ASSERT_TRUE(console.ok());
    settings.setAuthTokenExpire(kAuthExpiry);
    settings.setRefreshTokenExpire(kRefreshExpiry);

    // Without "tokens": the stored tokens stay and start-up goes on.
    ASSERT_TRUE(console.setScript(script(kRegisterKey, {answer(201, {{"this_machine", thisMachine()}})})));
    registerAndWait();
    EXPECT_EQ(settings.authToken(), kOldAuth);
    EXPECT_EQ(settings.refreshToken(), kOldRefresh);
    EXPECT_EQ(settings.orvestaMachineID(), "machine-1");
    EXPECT_EQ(linesWith("Kelvora: finishStartup(Yes)"), 1);

    // Without "this_machine": the console's machine id stays.
    settings.setOrvestaMachineID(QString("kept-machine"));
    ASSERT_TRUE(console.setScript(script(kRegisterKey, {answer(201, {{"tokens", freshTokens()}})})));
    registerAndWait();
    EXPECT_EQ(settings.authToken(), kNewAuth);
    EXPECT_EQ(settings.orvestaMachineID(), "kept-machine");
    EXPECT_EQ(linesWith("Kelvora: finishStartup(Yes)"), 2);

    // A refresh answer without "refresh_token" replaces the auth token and its date alone.
    settings.setRefreshToken(kOldRefresh);
    ASSERT_TRUE(console.setScript(
        script(kRefreshKey, {answer(200, {{"auth_token", tokenObject("auth-second-secret", "2024-03-01T00:00:00Z")}})})));
    agent->refreshTokens(true);
    // "No" marks a start-up continued by a refresh, "Yes" one continued by a registration.
    ASSERT_TRUE(waitForLine("Kelvora: finishStartup(No)"));
    EXPECT_EQ(settings.authToken(), "auth-second-secret");
    EXPECT_EQ(settings.authTokenExpire(), QDateTime(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC));
    // The registration above had replaced this token with kNewRefresh, so it was put back before
    // the refresh. Its date is still the one that the registration stored.
    EXPECT_EQ(settings.refreshToken(), kOldRefresh);
    EXPECT_EQ(settings.refreshTokenExpire(), kRefreshExpiry);
}

TEST_F(OrvestaAgentRegistration, RefreshAnswersContinueStartUpRetryOrRegister) {
    ASSERT_TRUE(console.ok());
    enum class Outcome { ContinuesStartup, Retries, Registers };
    struct Case {
        const char* name;
        QVariantMap first;
        Outcome outcome;
    };
    // A 201 is retried although its body holds complete tokens. A 401 means that the refresh token
    // itself was refused, so another refresh would not help and a registration takes its place.
    const QList<Case> cases = {
        {"200", answer(200, freshTokens()), Outcome::ContinuesStartup},
        {"201", answer(201, freshTokens()), Outcome::Retries},
        {"no answer", noAnswer(), Outcome::Retries},
        {"500", answer(500, {}), Outcome::Retries},
        {"401", answer(401, {}), Outcome::Registers},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.setAuthToken(kOldAuth);
        settings.setRefreshToken(kOldRefresh);
        remakeAgent();
        capture.clear();
        fakes.log->clear();
        const bool out = isNoAnswer(c.first);
        setConsoleOut(out);
        QVariantMap answers =
            script(kRefreshKey, out ? QVariantList{answer(200, freshTokens())} : QVariantList{c.first, answer(200, freshTokens())});
        answers.insert(kRegisterKey, QVariantList{answer(201, {{"tokens", freshTokens()}})});
        ASSERT_TRUE(console.setScript(answers));
        const int gets = sent("GET", kRefreshPath);
        const int posts = sent("POST", kMachinePath);

        agent->refreshTokens(true);
        EXPECT_TRUE(inOrder(capture.lines(), {"INFO    Kelvora: Refreshing agent endpoint tokens...",
                                              "INFO    Kelvora: Authentication token expired - refreshing kelvora tokens..."}));

        switch (c.outcome) {
        case Outcome::ContinuesStartup:
            ASSERT_TRUE(waitForLine("Kelvora: finishStartup(No)"));
            EXPECT_TRUE(inOrder(capture.lines(), {"INFO    Kelvora: Tokens refreshed successfully.", "Kelvora: finishStartup(No)"}));
            EXPECT_EQ(settings.authToken(), kNewAuth);
            EXPECT_EQ(settings.refreshTokenExpire(), kRefreshExpiry);
            EXPECT_EQ(fakes.log->count("pluginManager.updateTelemetryData"), 1);
            EXPECT_FALSE(agent->shouldReconnectWendrake());
            break;
        case Outcome::Retries:
            ASSERT_TRUE(waitForLine("ERROR   Kelvora: Tokens refresh FAILED."));
            setConsoleOut(false);
            EXPECT_EQ(settings.authToken(), kOldAuth);
            clock->advance(59.9);
            EXPECT_EQ(linesWith("Kelvora: Refreshing agent endpoint tokens..."), 1);
            clock->advance(0.1);
            // The retry keeps the start-up form.
            ASSERT_TRUE(waitForLine("Kelvora: finishStartup(No)"));
            EXPECT_TRUE(sentTimes("GET", kRefreshPath, gets + (out ? 1 : 2)));
            break;
        case Outcome::Registers:
            // A refused refresh token is a failure: the registration waits a minute.
            ASSERT_TRUE(waitForLine("ERROR   Kelvora: Register will retry in 60 seconds"));
            EXPECT_EQ(sent("POST", kMachinePath), posts);
            clock->advance(60);
            ASSERT_TRUE(waitForLine("Kelvora: finishStartup(Yes)"));
            EXPECT_TRUE(sentTimes("POST", kMachinePath, posts + 1));
            // A 401 takes its own path: it arms a registration and does not write the plain
            // failure line.
            EXPECT_EQ(linesWith("Kelvora: Tokens refresh FAILED."), 0);
            break;
        }
    }
}

TEST_F(OrvestaAgentRegistration, ARefreshOutsideStartUpClosesThePushChannelOnceForItsReport) {
    ASSERT_TRUE(console.ok());
    // A push-channel peer that takes the connection and never answers: the channel stays connecting.
    QTcpServer peer;
    // The system completes the TCP connection for a listening socket, but the handshake of the
    // protocol above it gets no reply, so the channel neither opens nor fails.
    ASSERT_TRUE(peer.listen(QHostAddress::LocalHost));
    // Real Socket.IO connections, whose disconnect reports come on a later turn of the loop.
    AgentServices services = fakes.services();
    services.wendrakeConnections = {};
    // The fixture's agent was built with the fake connections, so it is dropped and one with real
    // connections is made on the same clock and settings.
    agent.reset();
    agent = OrvestaAgent::create(services, clock, settings, queue, webService);
    settings.setWendrakeEndpoint(QStringLiteral("ws://127.0.0.1:%1/").arg(peer.serverPort()));
    agent->initWendrake();
    agent->wendrake()->connect();
    ASSERT_NE(agent->wendrake()->socketManager(), nullptr);
    ASSERT_TRUE(console.setScript(script(kRefreshKey, {answer(200, freshTokens())})));

    agent->refreshTokens(false);
    ASSERT_TRUE(waitForLine("Kelvora: Tokens refreshed successfully."));
    // With false the refresh belongs to no start-up, so its success must not continue one.
    EXPECT_EQ(linesWith("Kelvora: finishStartup"), 0);
    EXPECT_EQ(fakes.log->count("pluginManager.updateTelemetryData"), 1);
    // The channel's disconnect report (queued, so it may already have come) opens a new connection
    // once, and the flag is spent.
    ASSERT_TRUE(waitForLine("Kelvora: Wendrake disconnected."));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return agent->wendrake()->socketManager() != nullptr; }));
    EXPECT_FALSE(agent->shouldReconnectWendrake());
    // Nothing closes the new connection again.
    TestSupport::waitUntil([] { return false; }, TestSupport::scaledMs(50));
    // The wait above has a condition that cannot hold, so it just lets the loop run for a while. A
    // second disconnect report in that time would make the count 2.
    EXPECT_EQ(linesWith("Kelvora: Wendrake disconnected."), 1);
}

TEST_F(OrvestaAgentRegistration, FailuresWaitAMinuteDoublingToHalfAnHourUntilASyncIsAnswered) {
    ASSERT_TRUE(console.ok());
    ASSERT_TRUE(console.setScript({{"GET /api/v1/machine/sync", QVariantList{answer(200, {})}}}));
    setConsoleOut(true);

    // A call while one is in flight sends nothing and arms nothing.
    agent->registerAgent();
    agent->registerAgent();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !agent->registeringAgent(); }));
    EXPECT_EQ(linesWith("Kelvora: Register returned: 0 = "), 1);
    EXPECT_EQ(clock->timerDelays(), QList<double>({60}));

    // Triggers during the wait (401 answers, reconnects, update checks) join the one retry.
    clock->advance(5);
    agent->registerAgent();
    agent->refreshTokens(true);
    EXPECT_EQ(linesWith("Kelvora: Registering kelvora with Orvesta."), 1);
    // timerDelays() gives the time left: 60 less the 5 s that passed. A single entry shows that
    // the two new calls added no timer and did not restart the minute.
    EXPECT_EQ(clock->timerDelays(), QList<double>({55}));

    // Each failure doubles the wait, up to 30 minutes.
    double wait = 55;
    int failures = 1;
    // These are failures two to seven. The wait of 60 doubles to 120, 240, 480 and 960; the next
    // would be 1920 and is held at 1800, as is the one after.
    for (const double next : {120.0, 240.0, 480.0, 960.0, 1800.0, 1800.0}) {
        clock->advance(wait);
        ASSERT_TRUE(waitForLine("Kelvora: Register returned: 0 = ", ++failures));
        ASSERT_TRUE(waitForLine(QStringLiteral("ERROR   Kelvora: Register will retry in %1 seconds").arg(next)));
        EXPECT_EQ(clock->timerDelays(), QList<double>({next}));
        wait = next;
    }
    EXPECT_EQ(agent->credentialFailures(), 7);

    // A sync answered 200 starts the backoff again: the next failure waits a minute.
    setConsoleOut(false);
    agent->getSync(true);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !agent->gettingSync(); }));
    EXPECT_EQ(agent->credentialFailures(), 0);
    setConsoleOut(true);
    // The sync reset the count but not the retry already armed, which still had its 1800 s to run.
    // Its failure now counts as the first again.
    clock->advance(1800);
    ASSERT_TRUE(waitForLine("Kelvora: Register returned: 0 = ", failures + 1));
    // Two, because the very first failure of the test logged the same text.
    ASSERT_TRUE(waitForLine("ERROR   Kelvora: Register will retry in 60 seconds", 2));
    EXPECT_EQ(agent->credentialFailures(), 1);
}

TEST_F(OrvestaAgentRegistration, RegistrationsAndRefreshesNeverRunTwoAtATime) {
    ASSERT_TRUE(console.ok());
    // Slow answers, so that each request is still in flight while the other is asked for.
    QVariantMap slowRefresh = answer(200, freshTokens());
    slowRefresh.insert("delay", 0.5);
    QVariantMap slowRegistration = answer(201, {{"tokens", freshTokens()}});
    slowRegistration.insert("delay", 0.5);
    ASSERT_TRUE(console.setScript({{kRefreshKey, QVariantList{slowRefresh}}, {kRegisterKey, QVariantList{slowRegistration}}}));

    // A refresh in flight: a registration waits for its answer, a second refresh joins it (and
    // its start-up form with it).
    agent->refreshTokens(false);
    ASSERT_TRUE(sentTimes("GET", kRefreshPath, 1));
    agent->registerAgent();
    agent->refreshTokens(true);
    // The first call asked for no start-up and the second did. One answer serves both, and the
    // start-up asked for by the joined call is continued.
    ASSERT_TRUE(waitForLine("Kelvora: finishStartup(No)"));
    EXPECT_EQ(sent("GET", kRefreshPath), 1);
    // The refresh brought new tokens, so the registration that waited for it had no more reason to
    // be sent.
    EXPECT_EQ(sent("POST", kMachinePath), 0);

    // A registration in flight: a refresh sends nothing, the registration continues the start-up.
    agent->registerAgent();
    ASSERT_TRUE(sentTimes("POST", kMachinePath, 1));
    agent->refreshTokens(true);
    ASSERT_TRUE(waitForLine("Kelvora: finishStartup(Yes)"));
    EXPECT_EQ(sent("GET", kRefreshPath), 1);
    EXPECT_EQ(linesWith("Kelvora: finishStartup"), 2);
}

TEST_F(OrvestaAgentRegistration, TokensAreDueFourDaysAheadOrHalfwayThroughTheirLifetimeWhicheverIsLater) {
    const QDateTime expiry(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC);
    // The due time is the later of four days before the expiry and the middle of the token's life.
    // A life of three days has its middle 1.5 days, or 3 * 43200 s, before the end, which is later
    // than four days before it. At eight days the two coincide. A receipt time after the expiry
    // gives no usable lifetime and is treated as unknown.
    const struct {
        const char* name;
        std::optional<QDateTime> received;
        QDateTime dueAfter;
    } cases[] = {
        {"lifetime unknown: four days ahead", std::nullopt, expiry.addDays(-4)},
        {"30 days: four days ahead", expiry.addDays(-30), expiry.addDays(-4)},
        {"8 days: four days ahead, which is halfway", expiry.addDays(-8), expiry.addDays(-4)},
        {"3 days: halfway", expiry.addDays(-3), expiry.addSecs(-3 * 43200)},
        {"1 hour: halfway", expiry.addSecs(-3600), expiry.addSecs(-1800)},
        {"received after the expiry: four days ahead", expiry.addSecs(60), expiry.addDays(-4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OrvestaAgent::tokensDueAfter(expiry, c.received), c.dueAfter);
        // The comparison is strict: not due at the exact moment, due one millisecond later.
        EXPECT_FALSE(OrvestaAgent::tokensDue(c.dueAfter, expiry, c.received));
        EXPECT_TRUE(OrvestaAgent::tokensDue(c.dueAfter.addMSecs(1), expiry, c.received));
    }
}

TEST_F(OrvestaAgentRegistration, OneHourTokensAreRefreshedHalfwayThroughTheirLifetimeAllDayLong) {
    ASSERT_TRUE(console.ok());
    // The refresh timer fires a second after a token's halfway point: the k-th refresh comes at
    // k * 1801 s, and its tokens live an hour from then.
    auto expiryText = [](qint64 secondsFromStart) {
        return kStart.addSecs(secondsFromStart).toString(Qt::ISODate);
    };
    // Set k arrives at k * 1801 s and its auth token ends 3600 s later. Set 0 is due after 1800 s
    // and refreshed at 1801 s; set 1 is due after 3601 s and refreshed at 3602 s. The refresh
    // token lasts 30 days, so it does not force a registration within the day.
    auto tokens = [&](int k) {
        return QJsonObject{{"auth_token", tokenObject(QStringLiteral("auth-%1-secret").arg(k), expiryText(k * 1801 + 3600))},
                           {"refresh_token", tokenObject(QStringLiteral("refresh-%1-secret").arg(k), expiryText(86400 * 30))}};
    };
    QVariantList refreshes;
    for (int k = 1; k <= 60; ++k) refreshes.append(answer(200, tokens(k)));
    ASSERT_TRUE(console.setScript({{kRegisterKey, QVariantList{answer(201, {{"tokens", tokens(0)}})}}, {kRefreshKey, refreshes}}));
    settings.setAuthToken(std::nullopt);
    registerAndWait();
    EXPECT_EQ(settings.authToken(), "auth-0-secret");
    // The start-up that issued the tokens did not refresh them.
    EXPECT_EQ(sent("GET", kRefreshPath), 0);

    // A day on the test clock, from one timer to the next.
    QList<double> refreshedAt;
    double elapsed = 0;
    while (true) {
        const QList<double> delays = clock->timerDelays();
        // Ends before a step that would reach 86400 s. The 47th refresh falls at 47 * 1801 = 84647
        // s, while a 48th would fall at 86448 s.
        if (delays.isEmpty() || elapsed + delays.first() >= 86400) break;
        clock->advance(delays.first());
        elapsed += delays.first();
        // The line is written as the refresh is sent.
        const int count = linesWith("Kelvora: Authentication token expired - refreshing kelvora tokens...");
        // A step may belong to some other timer; without a new refresh line there is nothing to
        // check.
        if (count == refreshedAt.size()) continue;
        ASSERT_EQ(count, refreshedAt.size() + 1) << elapsed;
        refreshedAt.append(elapsed);
        // The new tokens must be stored before the next delay is read, since their halfway point
        // sets the next refresh timer.
        ASSERT_TRUE(waitForLine("Kelvora: Tokens refreshed successfully.", count));
        // Each refresh presents the token from the set before it: the first one carries
        // refresh-0-secret, issued by the registration.
        EXPECT_EQ(lastRequest("GET", kRefreshPath).header("Authorization"), QStringLiteral("Bearer refresh-%1-secret").arg(count - 1));
    }
    // Each at its token's halfway point (and the second after it), never sooner.
    ASSERT_EQ(refreshedAt.size(), 47);
    for (qsizetype k = 0; k < refreshedAt.size(); ++k) EXPECT_DOUBLE_EQ(refreshedAt[k], (k + 1) * 1801.0) << k;
    EXPECT_EQ(sent("POST", kMachinePath), 1);
    EXPECT_EQ(linesWith("Kelvora: Tokens refresh FAILED."), 0);
}

TEST_F(OrvestaAgentRegistration, TheStartUpThatIssuedTokensNeverRefreshesThemAndTheAgentStartsOnce) {
    ASSERT_TRUE(console.ok());
    // One-day tokens: fewer than four days left as they arrive.
    const QJsonObject oneDay{{"auth_token", tokenObject(kNewAuth, "2024-01-02T00:00:00Z")},
                             {"refresh_token", tokenObject(kNewRefresh, "2024-06-01T12:00:00.250Z")}};
    // One answer serves both registrations below, as both must succeed: the console goes on giving
    // the last answer of a list.
    ASSERT_TRUE(console.setScript({{kRegisterKey, QVariantList{answer(201, {{"tokens", oneDay}})}}}));
    registerAndWait();
    ASSERT_TRUE(waitForLine("Kelvora: finishStartup(Yes)"));
    // A second registration (a 401 after start-up, say) runs the stage again.
    registerAndWait();
    ASSERT_TRUE(waitForLine("Kelvora: finishStartup(Yes)", 2));
    EXPECT_EQ(linesWith("Kelvora: Checking for kelvora update..."), 2);
    // The update check ran twice, yet neither start-up looked at the tokens it had just been
    // given. With one day left they are already under the four-day mark, so a check by that mark
    // alone would refresh them at once.
    EXPECT_EQ(linesWith("Kelvora: Checking for expired tokens..."), 0);
    EXPECT_EQ(linesWith("Kelvora: Orvesta event: event.agent.start"), 1);
    EXPECT_EQ(sent("GET", kRefreshPath), 0);

    // Outside that start-up the update pass checks them: not yet due halfway through their day.
    agent->checkUpdates(false);
    // The clock still stands at the moment of issue. Tokens that live one day are due after twelve
    // hours, so the check runs and finds nothing to refresh.
    EXPECT_EQ(linesWith("Kelvora: Checking for expired tokens..."), 1);
    EXPECT_EQ(linesWith("Kelvora: Tokens have not expired."), 1);
}

TEST_F(OrvestaAgentRegistration, A401ForATokenReplacedSinceIsSentAgainWithTheCurrentOneWithoutRegistering) {
    ASSERT_TRUE(console.ok());
    QVariantMap slowRefusal = answer(401, {});
    slowRefusal.insert("delay", 0.5);
    ASSERT_TRUE(console.setScript({{"POST /api/v1/machine/results", QVariantList{slowRefusal, TestConsole::answer(201)}},
                                   {"GET /api/v1/machine/sync", QVariantList{slowRefusal, answer(200, {})}}}));
    agent->postResultsToOrvestaAsync(nullptr, 7, QStringLiteral("{}"));
    agent->getSync(true);
    // Both requests must have left with the old token before it is changed. Otherwise they would
    // carry the new one, and the 401 would be a plain refusal.
    ASSERT_TRUE(sentTimes("POST", "/api/v1/machine/results", 1));
    ASSERT_TRUE(sentTimes("GET", "/api/v1/machine/sync", 1));
    // A refresh replaces the token while both are in flight.
    settings.setAuthToken(kNewAuth);
    ASSERT_TRUE(waitForLine("returned 401 for a token since replaced...sending it again...", 2));
    clock->advance(0);

    ASSERT_TRUE(sentTimes("POST", "/api/v1/machine/results", 2));
    ASSERT_TRUE(sentTimes("GET", "/api/v1/machine/sync", 2));
    EXPECT_EQ(lastRequest("POST", "/api/v1/machine/results").header("Authorization"), "Bearer " + kNewAuth);
    EXPECT_EQ(lastRequest("GET", "/api/v1/machine/sync").header("Authorization"), "Bearer " + kNewAuth);
    ASSERT_TRUE(waitForLine("Kelvora: Data was posted to Orvesta successfully"));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !agent->gettingSync(); }));
    EXPECT_EQ(sent("POST", kMachinePath), 0);
    EXPECT_EQ(linesWith("Kelvora: Registering kelvora with Orvesta."), 0);
    // The refusal of an outdated token says nothing about the current one, so it does not count as
    // a failure.
    EXPECT_EQ(agent->credentialFailures(), 0);

    // A 401 for the current token is a refusal: a registration once the backoff allows.
    ASSERT_TRUE(console.setScript({{"GET /api/v1/machine/sync", QVariantList{answer(401, {})}}}));
    agent->getSync(true);
    ASSERT_TRUE(waitForLine("Kelvora: getSync returned 401 error...registering endpoint..."));
    EXPECT_EQ(agent->credentialFailures(), 1);
    // The refusal was counted as a failure, so the registration waits for its timer, and the clock
    // is not moved here.
    EXPECT_EQ(sent("POST", kMachinePath), 0);
}

TEST_F(OrvestaAgentRegistration, UnregistrationEndsTheMainLoopWhateverItsAnswer) {
    ASSERT_TRUE(console.ok());
    struct Case {
        const char* name;
        QVariantMap answer;
        QString line;
    };
    const QList<Case> cases = {
        {"200", answer(200, {}), "INFO    Kelvora: Unregister successful."},
        {"404", answer(404, {{"auth_token", tokenObject(kNewAuth, "x")}}), "ERROR   Kelvora: Unregister failed, return code: 404: "},
        {"500", TestConsole::answer(500), "ERROR   Kelvora: Unregister failed, return code: 500: (null)"},
        {"no answer", noAnswer(), "ERROR   Kelvora: Unregister failed, return code: 0: (null)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        remakeAgent();
        capture.clear();
        fakes.log->clear();
        const bool out = isNoAnswer(c.answer);
        setConsoleOut(out);
        ASSERT_TRUE(console.setScript(script(kUnregisterKey, {c.answer})));
        const int before = sent("DELETE", kMachinePath);
        // Set by hand because no main loop runs in the test; the end of the unregistration has to
        // be what clears it.
        agent->setRunning(true);
        // As the command line's "unregister" starts it.
        agent->setShouldUnregister(true);

        agent->unregister();
        // This stage is reached after each kind of answer, so a console that cannot be reached
        // does not keep the agent running.
        ASSERT_TRUE(waitForLine("Kelvora: finishUninstalling"));
        setConsoleOut(false);

        if (!out) {
            EXPECT_TRUE(sentTimes("DELETE", kMachinePath, before + 1));
            EXPECT_EQ(lastRequest("DELETE", kMachinePath).header("Authorization"), "Bearer " + kOldAuth);
        }
        EXPECT_TRUE(inOrder(capture.lines(), {"INFO    Kelvora: Unregistering agent endpoint from Orvesta.", c.line,
                                              "INFO    Kelvora: finishUninstalling"}));
        EXPECT_FALSE(agent->running());
        // The run's exit status tells whether the console took the unregistration.
        EXPECT_EQ(agent->exitStatus(), c.line.contains("successful") ? 0 : 1);
        EXPECT_TRUE(fakes.log->calls().isEmpty()) << "a plain unregistration removes nothing";
    }
}

TEST_F(OrvestaAgentRegistration, ACommandLineUninstallRemovesTheInstallationAfterAnyAnswerAndItsStatusTells) {
    ASSERT_TRUE(console.ok());
    // Status 0 needs both: the console took the unregistration and the installation was removed.
    // Either one failing gives 1, but an unreachable console does not stop the removal.
    const struct {
        const char* name;
        bool consoleDown;
        bool removed;
        int status;
    } cases[] = {
        {"console down", true, true, 1},
        {"unregistered and removed", false, true, 0},
        {"unregistered, not removed", false, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remakeAgent();
        capture.clear();
        fakes.log->clear();
        // This value ends the wait below, so one left over from the row before would end it too
        // early.
        fakes.process->status.reset();
        fakes.uninstaller->finishes = c.removed;
        // The row before ended with the log off, and the lines of this row would otherwise be
        // missing.
        SystemLogger::instance().setEnable(true);
        setConsoleOut(c.consoleDown);
        ASSERT_TRUE(console.setScript(script(kUnregisterKey, {answer(200, {})})));
        agent->setShouldUnregister(true);
        agent->setShouldDelete(true);
        agent->setRunning(true);

        agent->unregister();
        ASSERT_TRUE(TestSupport::waitUntil([&] { return fakes.process->status.has_value(); }));

        // The list is complete: started from the command line, the uninstall goes straight to the
        // uninstaller, with 0, and stops no services first.
        EXPECT_EQ(fakes.log->calls(),
                  QStringList({"uninstaller.uninstallAgent(0)", QStringLiteral("process.exit(%1)").arg(c.status)}));
        // The log is off from the deleting line on.
        EXPECT_EQ(capture.lines().last(), "INFO    Kelvora: Deleting agent endpoint...");
        EXPECT_FALSE(SystemLogger::instance().enable());
        EXPECT_TRUE(clock->timerDelays().isEmpty());
    }
}

TEST_F(OrvestaAgentRegistration, AConsoleUninstallStopsTheServicesInOrderBeforeTheRelaunch) {
    agent->setShouldDelete(true);
    agent->setUninstallFromConsole(true);

    // Each blocking wait is let go by another thread: it records what had run by then and that
    // the wait held until its full length.
    struct Wait {
        QStringList callsBefore;
        bool heldUntilItsEnd = false;
    };
    // Filled by the waker thread and read by the test after join(), so it needs no lock.
    std::vector<Wait> waits;
    // finishUninstalling() blocks the test's own thread in the clock's sleep, so the clock has to
    // be advanced from another one.
    std::thread waker([&] {
        // Real time, unlike the manual clock: it ends the polling if an expected wait does not
        // begin.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TestSupport::scaledMs(10000) / 1000);
        for (const double seconds : {2.0, 3.0}) {
            // A sleeper alone does not prove that the second wait has begun, since the first may
            // not have woken yet. The call log does: it must hold more calls than it did at the
            // wait before.
            const qsizetype callsSoFar = waits.empty() ? 0 : waits.back().callsBefore.size();
            while (!(clock->sleepers() == 1 && fakes.log->calls().size() > callsSoFar)) {
                if (std::chrono::steady_clock::now() > deadline) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            Wait wait{fakes.log->calls()};
            // Stops 0.01 s short, at 1.99 s of 2 and 2.99 s of 3. The sleeper must still be there;
            // the last 0.01 s lets it go.
            clock->advance(seconds - 0.01);
            wait.heldUntilItsEnd = clock->sleepers() == 1;
            clock->advance(0.01);
            waits.push_back(wait);
        }
    });
    agent->finishUninstalling();
    waker.join();

    ASSERT_EQ(waits.size(), 2u);
    // The 2 s wait follows the stop of the user agent's server. The 3 s one comes after the
    // plugins are uninstalled, unloaded and removed and the scheduler has stopped.
    EXPECT_EQ(waits[0].callsBefore, QStringList({"userAgent.stopServer"}));
    EXPECT_TRUE(waits[0].heldUntilItsEnd);
    EXPECT_EQ(waits[1].callsBefore,
              QStringList({"userAgent.stopServer", "pluginManager.uninstallPlugins", "pluginManager.unload",
                           "scheduler.stop", "pluginManager.removeAllPlugins(1)"}));
    EXPECT_TRUE(waits[1].heldUntilItsEnd);
    // The first five calls were checked above. The 1 passed to the uninstaller marks the console's
    // form of the uninstall; the command line's passes 0.
    EXPECT_EQ(fakes.log->calls().mid(5), QStringList({"uninstaller.uninstallAgent(1)", "process.exit(0)"}));
    EXPECT_EQ(capture.lines(), QStringList({"INFO    Kelvora: finishUninstalling", "INFO    Kelvora: Deleting agent endpoint..."}));
}

}  // namespace
