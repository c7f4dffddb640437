#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonDocument>

#include "cloud/WebService.h"
#include "foundation/JSONSerialization.h"
#include "foundation/ManualClock.h"
#include "foundation/Utility.h"
#include "support/CompletionRecorder.h"
#include "support/LogCapture.h"
#include "support/TestCertificates.h"
#include "support/TestConsole.h"
#include "support/TestSupport.h"

using TestSupport::CompletionRecorder;
using TestSupport::LogCapture;
using TestSupport::RecordedRequest;
using TestSupport::TestConsole;

namespace {

QVariantMap json(const char* text) { return JSONSerialization::JSONObjectWithData(text).value_or(QVariant()).toMap(); }

QVariantList answers(std::initializer_list<QVariantMap> list) { return QVariantList(list.begin(), list.end()); }

// Puts the test seams back when the test ends.
struct Seams {
    ~Seams() {
        WebService::setTransferTimeoutForTesting(0);
        WebService::setTrustedCertificatesForTesting({});
    }
};

// Sends a GET to the marker path and waits for its answer: every request sent before it has been
// answered or dropped by then.
void sendMarker(WebService& service, TestConsole& console) {
    CompletionRecorder marker;
    service.getRequest(console.url("/marker"), {}, {}, marker.completion());
    ASSERT_TRUE(marker.wait());
}

// A GET run to its end: how it completed and the error lines it wrote.
struct GetOutcome {
    qint64 status = -1;
    std::optional<QVariant> response;
    QStringList errors;
    QStringList lines;
};

GetOutcome getAndWait(WebService& service, const QString& url) {
    LogCapture log;
    CompletionRecorder outcome;
    service.getRequest(url, {}, {}, outcome.completion());
    EXPECT_TRUE(outcome.wait()) << url.toStdString();
    return {outcome.status, outcome.response, log.linesWith("ERROR   "), log.lines()};
}

}  // namespace

TEST(WebService, StatusAndResponseOfEachKindOfAnswer) {
    Seams seams;
    WebService service;
    const QVariantMap gzipAnswer{{"status", 200}, {"body", "{\"a\":1}"}, {"encoding", "gzip"}};
    const QVariantMap deflateAnswer{{"status", 200}, {"body", "[1,2]"}, {"encoding", "deflate"}};
    TestConsole console({
        {"GET /empty", answers({TestConsole::answer(200)})},
        {"GET /missing", answers({TestConsole::answer(404, "{\"error\":\"missing\"}", {{"Content-Type", "application/json"}})})},
        {"GET /html", answers({TestConsole::answer(500, "<html>boom</html>", {{"Content-Type", "text/html"}})})},
        {"GET /gzip", answers({gzipAnswer})},
        {"GET /deflate", answers({deflateAnswer})},
        {"GET /slow", answers({QVariantMap{{"delay", 5}, {"body", "{}"}}})},
        {"GET /drop", answers({QVariantMap{{"close", true}}})},
    });
    ASSERT_TRUE(console.ok());
    WebService::setTransferTimeoutForTesting(1500);
    const QVariantMap ownEncoding{{"Accept-Encoding", "gzip, deflate"}};
    const struct {
        const char* name;
        QString url;
        QVariantMap headers;
        qint64 status;
        std::optional<QVariant> response;
    } cases[] = {
        {"200 with an empty body", console.url("/empty"), {}, 200, std::nullopt},
        {"404 with a JSON object", console.url("/missing"), {}, 404, json("{\"error\":\"missing\"}")},
        {"500 with HTML", console.url("/html"), {}, 500, std::nullopt},
        {"gzip JSON, our own Accept-Encoding", console.url("/gzip"), ownEncoding, 200, json("{\"a\":1}")},
        {"gzip JSON, the client's decoding", console.url("/gzip"), {}, 200, json("{\"a\":1}")},
        {"deflate JSON list, our own Accept-Encoding", console.url("/deflate"), ownEncoding, 200, QVariantList{1, 2}},
        {"closed port", QStringLiteral("http://127.0.0.1:%1/").arg(TestSupport::closedLoopbackPort()), {}, 0, std::nullopt},
        {"answer slower than the timeout", console.url("/slow"), {}, 0, std::nullopt},
        {"connection dropped unanswered", console.url("/drop"), {}, 0, std::nullopt},
        {"file URL: nothing is read", QStringLiteral("file:///etc/hostname"), {}, 0, std::nullopt},
    };
    std::vector<CompletionRecorder> outcomes(std::size(cases));
    QElapsedTimer timer;
    timer.start();
    for (size_t i = 0; i < std::size(cases); ++i) service.getRequest(cases[i].url, cases[i].headers, {}, outcomes[i].completion());
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(outcomes[i].wait()) << cases[i].name;
        EXPECT_EQ(outcomes[i].calls, 1) << cases[i].name;
        EXPECT_FALSE(outcomes[i].offMainThread) << cases[i].name;
        EXPECT_EQ(outcomes[i].status, cases[i].status) << cases[i].name;
        EXPECT_EQ(outcomes[i].response, cases[i].response) << cases[i].name;
    }
    EXPECT_LT(timer.elapsed(), 4500) << "the slow answer ends at the timeout";
}

TEST(WebService, PostSendsItsBodyOnceAndPassesTheAnswerHeaderFields) {
    Seams seams;
    WebService service;
    TestConsole console({
        {"POST /ok", answers({TestConsole::answer(201, "{\"id\":7}", {{"X-Answer", "fine"}})})},
        {"POST /busy", answers({TestConsole::answer(429, "", {{"X-RateLimit-Delay", "30"}})})},
        {"POST /error", answers({TestConsole::answer(500, "{}", {{"X-Answer", "broken"}})})},
    });
    ASSERT_TRUE(console.ok());
    const QVariantMap parameters{{"text", QStringLiteral("äöü €")}, {"n", 1}};
    const QByteArray body = QByteArrayLiteral("{\"n\":1,\"text\":\"") + QStringLiteral("äöü €").toUtf8() + "\"}";
    const struct {
        const char* path;
        qint64 status;
        const char* header;
        const char* value;
    } cases[] = {
        {"/ok", 201, "x-answer", "fine"},
        {"/busy", 429, "X-RateLimit-Delay", "30"},
        {"/error", 500, "X-Answer", "broken"},
    };
    for (const auto& c : cases) {
        CompletionRecorder outcome;
        // A wrong Content-Length from the caller never reaches the wire.
        EXPECT_TRUE(service.postRequest(console.url(c.path), {{"Content-Length", "3"}, {"User-Agent", "mine"}}, parameters,
                                        outcome.postCompletion()));
        ASSERT_TRUE(outcome.wait()) << c.path;
        EXPECT_EQ(outcome.status, c.status) << c.path;
        ASSERT_TRUE(outcome.headers.has_value()) << c.path;
        EXPECT_EQ(outcome.header(c.header), QString(c.value)) << c.path;
    }
    const QList<RecordedRequest> requests = console.requests();
    ASSERT_EQ(requests.size(), 3);
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, body);
        EXPECT_EQ(request.header("Content-Length"), QString::number(body.size()));
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("User-Agent"), "mine");
    }

    // No answer: no header fields.
    CompletionRecorder refused;
    service.postRequest(QStringLiteral("http://127.0.0.1:%1/").arg(TestSupport::closedLoopbackPort()), {}, parameters,
                        refused.postCompletion());
    ASSERT_TRUE(refused.wait());
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.headers.has_value());
}

TEST(WebService, ExpectContinueAnsweredWithAnInterimStatusStillCompletes) {
    Seams seams;
    WebService service;
    TestConsole console({{"POST /results", answers({TestConsole::answer(200, "{\"done\":true}")})}});
    ASSERT_TRUE(console.ok());
    const QVariantMap parameters{{"type", "AGENT_INFORMATION"}};
    const QVariantMap headers{{"Expect", "100-continue"}, {"Content-Type", "application/json; charset=utf-8"}};
    CompletionRecorder outcome;
    service.postRequest(console.url("/results"), headers, parameters, outcome.postCompletion());
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.response, json("{\"done\":true}"));
    ASSERT_EQ(console.requests().size(), 1);
    EXPECT_EQ(console.requests().first().body, "{\"type\":\"AGENT_INFORMATION\"}");
}

TEST(WebService, GetAndDeleteCarryTheParametersInTheQuery) {
    Seams seams;
    WebService service;
    TestConsole console;
    ASSERT_TRUE(console.ok());
    LogCapture log;
    CompletionRecorder get, remove;
    const QVariantMap parameters{{"q", "a b&c"}, {"n", 2}, {"list", QVariantList{1, 2}}, {"map", QVariantMap{{"k", "v"}}}};
    service.getRequest(console.url("/find?x=1"), {}, parameters, get.completion());
    ASSERT_TRUE(get.wait());
    service.deleteRequest(console.url("/item"), {}, {{"id", "7"}}, remove.completion());
    ASSERT_TRUE(remove.wait());
    EXPECT_EQ(get.status, 404);
    const QList<RecordedRequest> requests = console.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].path, "/find?x=1&list%5B%5D=1&list%5B%5D=2&map%5Bk%5D=v&n=2&q=a%20b%26c");
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].path, "/item?id=7");
    EXPECT_TRUE(requests[1].body.isEmpty());
    EXPECT_EQ(log.lines().count("INFO    JSON: {\"id\":\"7\"}"), 1) << log.lines().join('\n').toStdString();
}

TEST(WebService, CompletionsRunOnTheMainThreadWhateverThreadCalls) {
    Seams seams;
    WebService service;
    TestConsole console({{"GET /doc", answers({TestConsole::answer(200, "{\"a\":1}")})}});
    ASSERT_TRUE(console.ok());
    CompletionRecorder fromWorker, refused;
    bool accepted = true;
    TestSupport::onWorkerThread([&] {
        service.getRequest(console.url("/doc"), {}, {}, fromWorker.completion());
        // The completion of a refused request comes on a later turn of the main loop, never
        // inside the call.
        accepted = service.getRequest("ftp://127.0.0.1/doc", {}, {}, refused.completion());
    });
    EXPECT_FALSE(accepted);
    EXPECT_EQ(refused.calls, 0);
    ASSERT_TRUE(fromWorker.wait());
    ASSERT_TRUE(refused.wait());
    EXPECT_FALSE(fromWorker.offMainThread);
    EXPECT_FALSE(refused.offMainThread);
    EXPECT_EQ(fromWorker.status, 200);
    EXPECT_EQ(refused.status, 0);

    // Without a completion the request is sent all the same.
    EXPECT_TRUE(service.getRequest(console.url("/doc"), {}, {}, nullptr));
    EXPECT_TRUE(service.postRequest(console.url("/doc"), {}, QVariantMap{}, nullptr));
    EXPECT_TRUE(console.waitForRequests(3));
}

TEST(WebService, RetryingGetTriesAgainUntilSuccessButNotAfterRefusal) {
    Seams seams;
    WebService service;
    auto clock = std::make_shared<ManualClock>();
    service.setClock(clock);
    TestConsole console({
        {"GET /flaky", answers({TestConsole::answer(503), TestConsole::answer(503), TestConsole::answer(200, "{\"ok\":1}")})},
        {"GET /denied", answers({TestConsole::answer(401, "{\"error\":1}")})},
        {"GET /forbidden", answers({TestConsole::answer(403)})},
        {"GET /down", answers({TestConsole::answer(503, "{\"error\":1}")})},
    });
    ASSERT_TRUE(console.ok());
    const struct {
        const char* path;
        QList<double> waits;
        qint64 status;
        std::optional<QVariant> response;
    } cases[] = {
        {"/flaky", {2, 2}, 200, json("{\"ok\":1}")},
        {"/denied", {}, 401, std::nullopt},
        {"/forbidden", {}, 403, std::nullopt},
        {"/down", {2, 2, 2, 2, 2}, 503, std::nullopt},
    };
    for (const auto& c : cases) {
        CompletionRecorder outcome;
        service.getRequestWithRetry(console.url(c.path), {}, {}, outcome.completion());
        // Each wait the retrying GET arms, run out on the manual clock, until it completes. The
        // clock also holds each try's deadline while the try is in flight.
        const auto retryWaits = [&] {
            QList<double> delays = clock->timerDelays();
            delays.removeIf([](double delay) { return delay >= WebService::kDefaultDeadline; });
            return delays;
        };
        QList<double> waits;
        while (outcome.calls == 0) {
            ASSERT_TRUE(TestSupport::waitUntil([&] { return outcome.calls > 0 || !retryWaits().isEmpty(); }, 15000))
                << c.path;
            if (outcome.calls > 0) break;
            const double wait = retryWaits().first();
            clock->advance(wait - 0.1);
            EXPECT_EQ(clock->timerDelays().size(), 1) << c.path << ": no try before the wait is over";
            clock->advance(0.1);
            waits.append(wait);
        }
        sendMarker(service, console);
        EXPECT_EQ(outcome.calls, 1) << c.path;
        EXPECT_EQ(waits, c.waits) << c.path;
        EXPECT_EQ(outcome.status, c.status) << c.path;
        EXPECT_EQ(outcome.response, c.response) << c.path;
        EXPECT_EQ(console.countOf("GET", c.path), c.waits.size() + 1) << c.path;
    }
}

TEST(WebService, RetryingPostMakesOneAttemptAndCompletesOnce) {
    Seams seams;
    WebService service;
    auto clock = std::make_shared<ManualClock>();
    service.setClock(clock);
    TestConsole console({{"POST /results", answers({TestConsole::answer(503, "{\"busy\":true}")})}});
    ASSERT_TRUE(console.ok());
    LogCapture log;
    CompletionRecorder outcome;
    EXPECT_TRUE(service.postRequestWithRetry(console.url("/results"), {}, QVariantMap{{"a", 1}}, outcome.completion()));
    ASSERT_TRUE(outcome.wait());
    sendMarker(service, console);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, 503);
    EXPECT_EQ(outcome.response, json("{\"busy\":true}"));
    EXPECT_EQ(console.countOf("POST", "/results"), 1);
    // The deadlines of the post and of the marker, and no wait for another try.
    EXPECT_EQ(clock->armedTimerCount(), 2);
    EXPECT_TRUE(clock->timerDelays().isEmpty());
    EXPECT_EQ(log.lines().count("INFO    JSON: {\"a\":1}"), 1);
}

TEST(WebService, HttpsValidatesTheChainAndTheName) {
    Seams seams;
    WebService service;
    ASSERT_TRUE(TestSupport::TestCertificates::shared().ok());
    TestConsole trusted({{"GET /doc", answers({TestConsole::answer(200, "{\"a\":1}")})}}, TestConsole::Tls::Trusted);
    TestConsole wrongName({}, TestConsole::Tls::WrongName);
    TestConsole untrusted({}, TestConsole::Tls::Untrusted);
    ASSERT_TRUE(trusted.ok() && wrongName.ok() && untrusted.ok());

    // The test CA is not trusted until the test adds it. (By the other name of the certificate:
    // the client keeps its connections per host and port.)
    CompletionRecorder beforeTrust;
    service.getRequest(QStringLiteral("https://localhost:%1/doc").arg(trusted.port()), {}, {}, beforeTrust.completion());
    ASSERT_TRUE(beforeTrust.wait());
    EXPECT_EQ(beforeTrust.status, 0);

    TestSupport::ScopedTestTrust trust;
    const struct {
        const char* name;
        TestConsole* console;
        qint64 status;
    } cases[] = {
        {"test CA, right name", &trusted, 200},
        {"test CA, wrong name", &wrongName, 0},
        {"unknown CA", &untrusted, 0},
    };
    for (const auto& c : cases) {
        CompletionRecorder outcome;
        service.getRequest(c.console->url("/doc"), {}, {}, outcome.completion());
        ASSERT_TRUE(outcome.wait()) << c.name;
        EXPECT_EQ(outcome.status, c.status) << c.name;
    }
    EXPECT_EQ(trusted.requests().size(), 1);
    EXPECT_TRUE(wrongName.requests().isEmpty());
    EXPECT_TRUE(untrusted.requests().isEmpty());
}

TEST(WebService, RedirectsAreFollowedWithinTheOriginOnly) {
    Seams seams;
    WebService service;
    TestConsole second;
    ASSERT_TRUE(second.ok());
    TestConsole first({
        {"GET /moved", answers({TestConsole::answer(302, "", {{"Location", second.url("/target")}})})},
        {"POST /moved", answers({TestConsole::answer(307, "", {{"Location", second.url("/target")}})})},
        {"GET /local", answers({TestConsole::answer(301, "", {{"Location", "file:///etc/hostname"}})})},
        {"GET /here", answers({TestConsole::answer(302, "", {{"Location", "/there"}})})},
        {"GET /there", answers({TestConsole::answer(200, "{\"here\":true}")})},
    });
    ASSERT_TRUE(first.ok());
    CompletionRecorder elsewhere, posted, local, within;
    service.getRequest(first.url("/moved"), {{"Authorization", "Bearer secret"}}, {}, elsewhere.completion());
    service.postRequest(first.url("/moved"), {}, QVariantMap{{"account_token", "secret"}}, posted.postCompletion());
    service.getRequest(first.url("/local"), {}, {}, local.completion());
    service.getRequest(first.url("/here"), {}, {}, within.completion());
    ASSERT_TRUE(elsewhere.wait() && posted.wait() && local.wait() && within.wait());
    EXPECT_EQ(elsewhere.status, 302);
    EXPECT_EQ(posted.status, 307);
    EXPECT_EQ(posted.header("Location"), second.url("/target"));
    EXPECT_EQ(local.status, 301);
    EXPECT_EQ(within.status, 200);
    EXPECT_EQ(within.response, json("{\"here\":true}"));
    sendMarker(service, second);
    ASSERT_EQ(second.requests().size(), 1);
    EXPECT_EQ(second.requests().first().path, "/marker");
}

TEST(WebService, SynchronousPostsRunOnWorkersOnly) {
    Seams seams;
    WebService service;
    TestConsole console({{"POST /sync", answers({TestConsole::answer(
                                            200, "{\"status\":\"fine\",\"message\":\"hi\",\"n\":1}", {{"X-Answer", "yes"}})})}});
    ASSERT_TRUE(console.ok());
    const QString closed = QStringLiteral("http://127.0.0.1:%1/sync").arg(TestSupport::closedLoopbackPort());
    QVariantMap plain, timed, timedWithBody, failed{{"kept", true}}, onMain{{"kept", true}};
    bool plainSent = false, timedSent = false, withBodySent = false, failedSent = true;
    TestSupport::onWorkerThread([&] {
        plainSent = service.postSyncRequest(console.url("/sync"), {}, QVariantMap{}, &plain);
        timedSent = service.postSyncRequest(console.url("/sync"), {}, QVariantMap{}, &timed, 10);
        withBodySent = service.postSyncRequest(console.url("/sync"), {}, QVariantMap{{"a", 1}}, &timedWithBody, 10);
        failedSent = service.postSyncRequest(closed, {}, QVariantMap{}, &failed);
    });
    EXPECT_TRUE(plainSent);
    EXPECT_TRUE(timedSent);
    EXPECT_TRUE(withBodySent);
    EXPECT_FALSE(failedSent);
    EXPECT_EQ(failed, QVariantMap({{"kept", true}}));
    EXPECT_EQ(plain.value("statusCode"), QVariant(qint64(200)));
    EXPECT_EQ(plain.value("response"), "{\"status\":\"fine\",\"message\":\"hi\",\"n\":1}");
    EXPECT_EQ(plain.value("status"), "fine");
    EXPECT_EQ(plain.value("message"), "hi");
    EXPECT_TRUE(plain.value("headers").toMap().contains("X-Answer"));
    EXPECT_TRUE(plain.contains("responseHeaders"));
    EXPECT_FALSE(timed.contains("responseHeaders"));
    EXPECT_EQ(timed.value("status"), "fine");

    // On the main thread nothing is sent.
    EXPECT_FALSE(service.postSyncRequest(console.url("/sync"), {}, QVariantMap{}, &onMain));
    EXPECT_EQ(onMain, QVariantMap({{"kept", true}}));
    sendMarker(service, console);
    const QList<RecordedRequest> requests = console.requests();
    ASSERT_EQ(requests.size(), 4);
    EXPECT_EQ(requests[0].body, "{\n}\n");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[2].body, "{\n    \"a\": 1\n}\n");
    EXPECT_EQ(requests[3].path, "/marker");
}

TEST(WebService, HealthCheckReadsTheStatusWord) {
    Seams seams;
    WebService service;
    TestConsole console;
    ASSERT_TRUE(console.ok());
    ASSERT_TRUE(console.setScript({
        {"GET /upper", answers({TestConsole::answer(200, "{\"status\":\"OK\"}")})},
        {"GET /lower", answers({TestConsole::answer(200, "{\"status\":\"ok\"}")})},
        {"GET /mixed", answers({TestConsole::answer(200, "{\"status\":\"oK\"}")})},
        {"GET /longer", answers({TestConsole::answer(200, "{\"status\":\"okay\"}")})},
        {"GET /number", answers({TestConsole::answer(200, "{\"status\":1}")})},
        {"GET /text", answers({TestConsole::answer(200, "ok")})},
    }));
    const struct {
        const char* path;
        bool healthy;
    } cases[] = {{"/upper", true}, {"/lower", true}, {"/mixed", true}, {"/longer", false}, {"/number", false}, {"/text", false}};
    for (const auto& c : cases) {
        bool healthy = !c.healthy;
        TestSupport::onWorkerThread([&] { healthy = service.healthCheckStatus(console.url(c.path)); });
        EXPECT_EQ(healthy, c.healthy) << c.path;
    }
    EXPECT_FALSE(service.healthCheckStatus(console.url("/upper"))) << "main thread";
    EXPECT_FALSE(service.canConnectToService());
}

TEST(WebService, HeaderBuilders) {
    WebService service;
    const QString userAgent = QStringLiteral("Quelvane XPC Service/%1 (%2)").arg(Utility::getAppVersion(), Utility::getSystemVersion());
    EXPECT_EQ(service.buildUserAgentString(), userAgent);
    const QVariantMap common{{"Accept", "application/json"},
                             {"Content-Type", "application/json; charset=utf-8"},
                             {"Accept-Encoding", "gzip, deflate"},
                             {"User-Agent", userAgent}};
    QVariantMap withToken = common;
    withToken.insert("Authorization", "Bearer abc");
    EXPECT_EQ(service.requestHeaders(std::optional<QString>("abc"), "{\"a\":1}"), withToken) << "no Host, body unused";
    EXPECT_EQ(service.requestHeaders(std::optional<QString>(""), ""), common);
    EXPECT_EQ(service.requestHeaders(std::nullopt, ""), common);
    EXPECT_EQ(service.requestHeaders(QStringLiteral("t0k")),
              QVariantMap({{"Authorization", "Token token=t0k"}, {"Accept", "*/*"}, {"Content-Type", "application/json"}}));

    EXPECT_EQ(service.buildJSONParameterString(QVariantMap{}), "{\n}\n");
    EXPECT_EQ(service.buildJSONParameterString(QVariantMap{{"a", QStringLiteral("é")}}), QStringLiteral("{\n    \"a\": \"é\"\n}\n"));
    EXPECT_EQ(service.buildJSONParameterString(QVariantMap{{"d", QDateTime::currentDateTimeUtc()}}), "");
}

TEST(WebService, AllowedURLsAndOrigins) {
    const struct {
        const char* url;
        bool allowed;
    } urls[] = {
        {"https://console.example/api", true},   {"HTTPS://console.example/", true},  {"http://127.0.0.1:8080/", true},
        {"http://127.1.2.3/", true},              {"http://localhost/", true},         {"http://[::1]:80/", true},
        {"http://console.example/", false},       {"http://10.0.0.1/", false},         {"file:///etc/passwd", false},
        {"ftp://127.0.0.1/", false},              {"https:///path", false},            {"", false},
        {"data:text/plain,hello", false},
    };
    for (const auto& u : urls) EXPECT_EQ(WebService::isAllowedURL(QUrl(u.url)), u.allowed) << u.url;

    const struct {
        const char* first;
        const char* second;
        bool same;
    } origins[] = {
        {"https://a.example/x", "https://A.example:443/y?z", true},
        {"http://127.0.0.1:80/", "http://127.0.0.1/", true},
        {"https://a.example/", "http://a.example/", false},
        {"https://a.example/", "https://a.example:8443/", false},
        {"https://a.example/", "https://b.example/", false},
    };
    for (const auto& o : origins) EXPECT_EQ(WebService::isSameOrigin(QUrl(o.first), QUrl(o.second)), o.same) << o.first << " " << o.second;

    EXPECT_EQ(WebService::displayURL(QUrl("https://user:pw@console.example/api?q=1")), "https://console.example/api?q=1");
}

TEST(WebService, ARequestWithoutAnswerLogsItsCauseAndAnswersEndAtTheirCap) {
    Seams seams;
    WebService service;
    TestConsole console({
        {"GET /bomb", answers({TestConsole::gzipBombAnswer(64 << 20)})},
        {"GET /huge", answers({TestConsole::hugeAnswer(8 << 20)})},
        {"GET /small", answers({QVariantMap{{"status", 200}, {"body", "{\"a\":1}"}, {"encoding", "gzip"}}})},
        {"GET /slow", answers({QVariantMap{{"delay", 5}, {"body", "{}"}}})},
    });
    ASSERT_TRUE(console.ok());
    WebService::setTransferTimeoutForTesting(1500);
    const QVariantMap own{{"Accept-Encoding", "gzip, deflate"}};
    const qint64 limit = 1 << 20;
    const int closed = TestSupport::closedLoopbackPort();
    const struct {
        const char* name;
        QString url;
        QVariantMap headers;
        qint64 status;
        QString line;  // the end of the one error line; none for an answer
    } cases[] = {
        {"within the cap", console.url("/small"), own, 200, {}},
        {"gzip bomb, our own Accept-Encoding", console.url("/bomb"), own, 0,
         "failed with status 0: the answer inflates past its cap of 1048576 bytes"},
        {"huge plain body", console.url("/huge"), {}, 0, "failed with status 0: the answer passed its cap of 1048576 bytes"},
        {"refused connection", QStringLiteral("http://127.0.0.1:%1/x").arg(closed), {}, 0,
         "failed with status 0: Connection refused (ConnectionRefusedError)"},
        {"time-out", console.url("/slow"), {}, 0, "failed with status 0: no progress for 1.5 s (OperationCanceledError)"},
        {"plain http to another host", QStringLiteral("http://192.0.2.1/x"), {}, 0,
         "failed with status 0: not sent: plain http is allowed only to a loopback host"},
        {"another scheme", QStringLiteral("ftp://127.0.0.1/x"), {}, 0,
         "failed with status 0: not sent: the scheme \"ftp\" is not allowed (https only)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture;
        CompletionRecorder outcome;
        service.getRequest(c.url, c.headers, {}, limit, outcome.completion());
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(outcome.status, c.status);
        const QStringList errors = capture.linesWith("ERROR   WebService: ");
        if (c.line.isEmpty()) {
            EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
            continue;
        }
        ASSERT_EQ(errors.size(), 1) << capture.lines().join('\n').toStdString();
        EXPECT_EQ(errors.first(), "ERROR   WebService: GET " + c.url + " " + c.line);
        // An ended reply is not read again (Qt would warn that it is not open).
        EXPECT_TRUE(capture.linesWith("QIODevice").isEmpty()) << capture.lines().join('\n').toStdString();
    }

    // The line shows no user information of the address.
    LogCapture capture;
    CompletionRecorder outcome;
    service.postRequest(QStringLiteral("http://user:pass-secret@127.0.0.1:%1/x").arg(closed), {}, QVariantMap{}, outcome.postCompletion());
    ASSERT_TRUE(outcome.wait());
    ASSERT_EQ(capture.linesWith("WebService: POST http://127.0.0.1:").size(), 1) << capture.lines().join('\n').toStdString();
    for (const QString& line : capture.lines()) EXPECT_FALSE(line.contains("pass-secret") || line.contains("user@")) << line.toStdString();
}

TEST(WebService, EveryRequestEndsAtItsDeadlineWhateverProgressItMakes) {
    Seams seams;
    WebService service;
    auto clock = std::make_shared<ManualClock>();
    service.setClock(clock);
    // A body that keeps coming, slowly, for ever: the transfer never stalls, only the deadline
    // ends it.
    TestConsole console({
        {"GET /drip", answers({TestConsole::dripAnswer(50, 1 << 30)})},
        {"POST /drip", answers({TestConsole::dripAnswer(50, 1 << 30)})},
        {"GET /quick", answers({TestConsole::answer(200, "{}")})},
    });
    ASSERT_TRUE(console.ok());
    // Progress never stops, so a short transfer timeout never ends these; it leaves each deadline
    // as stated (a deadline is never shorter than the transfer timeout).
    WebService::setTransferTimeoutForTesting(1500);
    const QString url = console.url("/drip");
    const struct {
        const char* name;
        std::function<void(CompletionRecorder&)> send;
        double deadline;
        QString line;
    } cases[] = {
        {"GET of its own deadline", [&](CompletionRecorder& o) { service.getRequest(url, {}, {}, WebService::Bounds(1 << 20, 30), o.completion()); },
         30, "ERROR   WebService: GET " + url + " failed with status 0: the answer did not end within its deadline of 30 s"},
        {"GET of the default deadline", [&](CompletionRecorder& o) { service.getRequest(url, {}, {}, o.completion()); }, 120,
         "ERROR   WebService: GET " + url + " failed with status 0: the answer did not end within its deadline of 120 s"},
        {"POST", [&](CompletionRecorder& o) { service.postRequest(url, {}, QVariantMap{}, 0, WebService::Bounds(1 << 20, 45), o.postCompletion()); },
         45, "ERROR   WebService: POST " + url + " failed with status 0: the answer did not end within its deadline of 45 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CompletionRecorder outcome;
        const int answered = console.answers().size();
        c.send(outcome);
        // The body has begun to come.
        ASSERT_TRUE(TestSupport::waitUntil([&] { return console.answers().size() > answered; }, 15000));
        EXPECT_EQ(clock->timerDelays(), QList<double>{c.deadline});
        clock->advance(c.deadline - 0.5);
        EXPECT_FALSE(TestSupport::waitUntil([&] { return outcome.calls > 0; }, 300)) << "not before its deadline";
        clock->advance(0.5);
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.response, std::nullopt);
        EXPECT_EQ(log.linesWith("ERROR   "), QStringList{c.line});
        EXPECT_TRUE(clock->timerDelays().isEmpty());
    }

    // An answer that ends in time takes its deadline with it.
    CompletionRecorder quick;
    const int armed = clock->armedTimerCount();
    service.getRequest(console.url("/quick"), {}, {}, quick.completion());
    ASSERT_TRUE(quick.wait());
    EXPECT_EQ(quick.status, 200);
    EXPECT_EQ(clock->armedTimerCount(), armed + 1);
    EXPECT_TRUE(clock->timerDelays().isEmpty());
}

TEST(WebService, WhatComesBeforeTheBodyIsBounded) {
    Seams seams;
    WebService service;
    TestConsole console({
        {"GET /fat", answers({TestConsole::oversizedHeadersAnswer(100 * 1024)})},
        {"GET /lean", answers({TestConsole::oversizedHeadersAnswer(60 * 1024)})},
        {"GET /long-status", answers({QVariantMap{{"status_line_bytes", 100 * 1024}, {"body", "{}"}}})},
        {"GET /dripping", answers({TestConsole::dripHeadersAnswer(2000)})},
        {"GET /fat-redirect", answers({QVariantMap{{"header_bytes", 100 * 1024}, {"redirect", "/lean"}}})},
        {"GET /wide", answers({TestConsole::answer(200, "{}", {{"X-Wide", QString(70 * 1024, 'w')}})})},
    });
    ASSERT_TRUE(console.ok());
    WebService::setTransferTimeoutForTesting(1500);
    const QString cap = QStringLiteral("failed with status 0: the answer's status line and headers passed their cap of 65536 bytes");
    const struct {
        const char* path;
        qint64 status;
        QString line;  // the end of the one error line; none for an answer
    } cases[] = {
        // Past 100 fields Qt drops them all.
        {"/fat", 0, "failed with status 0: the answer has no header field (Qt drops them all past its own limits)"},
        {"/lean", 200, {}},
        {"/long-status", 0, cap},
        {"/fat-redirect", 0, "failed with status 0: the answer has no header field (Qt drops them all past its own limits)"},
        {"/wide", 0, cap},
        // Header lines that never end: nothing counts as progress before the body.
        {"/dripping", 0, "failed with status 0: no progress for 1.5 s (OperationCanceledError)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const GetOutcome outcome = getAndWait(service, console.url(c.path));
        EXPECT_EQ(outcome.status, c.status);
        if (c.line.isEmpty()) {
            EXPECT_TRUE(outcome.errors.isEmpty()) << outcome.lines.join('\n').toStdString();
            EXPECT_EQ(outcome.response, QVariant(QVariantMap{}));
            continue;
        }
        EXPECT_EQ(outcome.errors, QStringList{"ERROR   WebService: GET " + console.url(c.path) + " " + c.line});
        // An ended reply is not read again (Qt would warn that it is not open).
        EXPECT_TRUE(outcome.lines.filter("QIODevice").isEmpty()) << outcome.lines.join('\n').toStdString();
    }
}

TEST(WebService, ATransferThatBreaksAfterItsStatusIsNoAnswer) {
    Seams seams;
    WebService service;
    TestConsole console({
        {"GET /cut", answers({QVariantMap{{"status", 200}, {"body", "{\"jobs\":[1,2,3,4,5,6,7,8,9]}"}, {"cut", 10}}})},
        {"GET /cut-error", answers({QVariantMap{{"status", 404}, {"body", "{\"error\":\"missing item\"}"}, {"cut", 5}}})},
        {"GET /broken-chunk", answers({TestConsole::brokenChunkAnswer("{\"jobs\":[1,2,3,4,5,6,7,8,9]}")})},
        {"GET /error", answers({TestConsole::answer(503, "{\"busy\":true}")})},
    });
    ASSERT_TRUE(console.ok());
    const struct {
        const char* path;
        qint64 status;
        std::optional<QVariant> response;
        QString line;  // the end of the one error line; none for an answer
    } cases[] = {
        {"/cut", 0, std::nullopt, "failed with status 0: the transfer broke after status 200: "},
        {"/cut-error", 0, std::nullopt, "failed with status 0: the transfer broke after status 404: "},
        // Qt reads a chunk size it cannot hold as the last chunk and reports no error: the body
        // ends at the bytes before it, which are no JSON here, so the answer has no response.
        {"/broken-chunk", 200, std::nullopt, {}},
        // An error status is an answer, with its body.
        {"/error", 503, json("{\"busy\":true}"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const GetOutcome outcome = getAndWait(service, console.url(c.path));
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.response, c.response);
        if (c.line.isEmpty()) {
            EXPECT_TRUE(outcome.errors.isEmpty()) << outcome.errors.join('\n').toStdString();
            continue;
        }
        ASSERT_EQ(outcome.errors.size(), 1) << outcome.lines.join('\n').toStdString();
        const QString& error = outcome.errors.first();
        EXPECT_TRUE(error.startsWith("ERROR   WebService: GET " + console.url(c.path) + " " + c.line)) << error.toStdString();
        EXPECT_TRUE(error.endsWith("(RemoteHostClosedError)")) << error.toStdString();
    }
}

TEST(WebService, ARefusedRedirectNamesItsTargetsOriginAndTheRuleAndALoopEndsWithStatusZero) {
    Seams seams;
    WebService service;
    const int closed = TestSupport::closedLoopbackPort();
    QVariantList chain;
    for (int hop = 1; hop <= 12; ++hop) chain.append(TestConsole::redirectAnswer(QStringLiteral("/chain?hop=%1").arg(hop)));
    TestConsole console({
        {"GET /elsewhere", answers({TestConsole::redirectAnswer(QStringLiteral("http://user:pw-secret@127.0.0.2:%1/x?token=q-secret").arg(closed))})},
        {"GET /scheme", answers({TestConsole::redirectAnswer("ftp://files.example/a?token=q-secret")})},
        {"GET /plain", answers({QVariantMap{{"status", 307}, {"redirect", "http://console.example:8080/p?token=q-secret"}}})},
        {"GET /loop", answers({TestConsole::redirectAnswer("loop")})},
        {"GET /ping", answers({TestConsole::redirectAnswer("/pong")})},
        {"GET /pong", answers({TestConsole::redirectAnswer("/ping")})},
        {"GET /chain", chain},
    });
    ASSERT_TRUE(console.ok());
    const QString rule = QStringLiteral("redirects are followed only within the request's origin (scheme, host and port)");
    const struct {
        const char* path;
        qint64 status;
        QString line;
    } cases[] = {
        {"/elsewhere", 302, QStringLiteral("answered 302, a redirect to http://127.0.0.2:%1 that is not followed: %2").arg(closed).arg(rule)},
        {"/scheme", 302, "answered 302, a redirect to ftp://files.example that is not followed: the scheme \"ftp\" is not allowed (https only)"},
        {"/plain", 307, "answered 307, a redirect to http://console.example:8080 that is not followed: plain http is allowed only to a loopback host"},
        {"/loop", 0, "failed with status 0: a redirect loop: after 1 hop the answer leads back to an address already asked"},
        {"/ping", 0, "failed with status 0: a redirect loop: after 2 hops the answer leads back to an address already asked"},
        {"/chain", 0, "failed with status 0: more than 10 redirects: 11 hops without an answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const GetOutcome outcome = getAndWait(service, console.url(c.path));
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.errors, QStringList{"ERROR   WebService: GET " + console.url(c.path) + " " + c.line});
        EXPECT_TRUE(outcome.lines.filter("secret").isEmpty()) << outcome.lines.join('\n').toStdString();
    }
    // A loop ends as its first address is asked again (Qt has asked it by then; that answer is
    // not read); a chain at its eleventh redirect, which Qt no longer follows.
    EXPECT_EQ(console.countOf("GET", "/loop"), 2);
    EXPECT_EQ(console.countOf("GET", "/ping"), 2);
    EXPECT_EQ(console.countOf("GET", "/pong"), 1);
    int chained = 0;
    for (const RecordedRequest& request : console.requests()) chained += request.path.startsWith("/chain");
    EXPECT_EQ(chained, 11);
}
