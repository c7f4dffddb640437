/*
 * Drives an OrvestaWebService against small HTTP servers run by the test and checks what it sends,
 * what it logs, how long it would wait before a retry and when it gives up. The table of console
 * calls is shared: answeringEverything turns it into a server script, and several tests loop over
 * it. Tests keep the URL and tokens in AgentSettings, which the service reads again after it is
 * built, so changing them between calls changes the next request. Asynchronous calls report
 * through a CompletionRecorder, which must be waited for before the server's recorded requests are
 * inspected. The synchronous fetch needs a worker thread, since on the main thread it yields an
 * empty text.
 */
#include <gtest/gtest.h>

#include <QSet>
#include <QThread>
#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <vector>

#include "BuildConfig.h"
#include "agent/shared/AgentSettings.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/JSONSerialization.h"
#include "foundation/ManualClock.h"
#include "inventory/MachineInfo.h"
#include "support/CompletionRecorder.h"
#include "support/LogCapture.h"
#include "support/TestConsole.h"
#include "support/TestSupport.h"

using TestSupport::CompletionRecorder;
using TestSupport::LogCapture;
using TestSupport::RecordedRequest;
using TestSupport::TestConsole;

namespace {

using Call = std::function<bool(OrvestaWebService&, WebService::Completion)>;

// Every asynchronous console call, with what it sends.
struct ConsoleCall {
    const char* name;
    // The bool is the immediate return value, which runCall expects to be true; status and body
    // arrive later through the completion.
    Call call;
    // Method and path serve twice: as the expected request and, joined by a space, as the script
    // key under which the test server finds its answer.
    const char* method;
    const char* path;
    // Which stored token it carries as bearer: 'a' auth, 'r' refresh, 0 none.
    char bearer;
    // Its line in the system log for a status outside 200..299 ("" for none).
    const char* failureLine;
};

// The failure lines have the status 500 written into them, so they only match a server that
// answers 500. Registering and unregistering share one path and differ in the method alone. The
// second "ERROR:" in some lines belongs to the message itself and has to stay for the exact
// comparison.
const ConsoleCall kConsoleCalls[] = {
    {"register", [](OrvestaWebService& s, WebService::Completion c) { return s.registerAgent(c); }, "POST",
     "/api/v1/machine", 0, "ERROR   register returned: 500"},
    {"unregister", [](OrvestaWebService& s, WebService::Completion c) { return s.unregister(c); }, "DELETE",
     "/api/v1/machine", 'a', ""},
    {"refreshTokens", [](OrvestaWebService& s, WebService::Completion c) { return s.refreshTokens(c); }, "GET",
     "/api/v1/auth/refreshmachine", 'r', "ERROR   refresh returned: 500"},
    {"getSync", [](OrvestaWebService& s, WebService::Completion c) { return s.getSync(c); }, "GET",
     "/api/v1/machine/sync", 'a', "ERROR   ERROR: getSync returned: 500"},
    {"getPolicy", [](OrvestaWebService& s, WebService::Completion c) { return s.getPolicy(c); }, "GET",
     "/api/v1/machine/policy", 'a', "ERROR   ERROR: getPolicy returned: 500"},
    {"getSchedule", [](OrvestaWebService& s, WebService::Completion c) { return s.getSchedule(c); }, "GET",
     "/api/v1/machine/schedule", 'a', "ERROR   ERROR: getSchedule returned: 500"},
    {"getExclusions", [](OrvestaWebService& s, WebService::Completion c) { return s.getExclusions(c); }, "GET",
     "/api/v1/machine/exclusions", 'a', "ERROR   ERROR: getExclusions returned: 500"},
    {"getDiagnosticsURL", [](OrvestaWebService& s, WebService::Completion c) { return s.getDiagnosticsURL(c); }, "GET",
     "/api/v1/machine/diagnostics_url", 'a', ""},
};

// A console that answers every console call with the status and body.
QVariantMap answeringEverything(int status, const QString& body) {
    // Keys look like "GET /api/v1/machine/sync". Each gets a list with a single answer, and
    // callers rely on that answer being repeated when the same path is requested again.
    QVariantMap script;
    for (const ConsoleCall& call : kConsoleCalls)
        script.insert(QStringLiteral("%1 %2").arg(call.method, call.path), QVariantList{TestConsole::answer(status, body)});
    return script;
}

// Runs the call and waits for its completion.
CompletionRecorder runCall(OrvestaWebService& service, const Call& call) {
    CompletionRecorder outcome;
    // EXPECT is used here because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(call(service, outcome.completion()));
    // Returning only after the wait means callers can read the status and response at once.
    EXPECT_TRUE(outcome.wait());
    return outcome;
}

// The starting text differs from the empty string, because an empty result is a meaningful
// outcome: seeing "" proves that the fetch returned it and not that the assignment was skipped.
QString runSyncGet(OrvestaWebService& service, const QString& url) {
    QString text = "untouched";
    TestSupport::onWorkerThread([&] { text = service.getRequestSync(url); });
    return text;
}

}  // namespace

// Eight calls under three token states make 24 requests through one service. The tokens change
// after the service is built, so the test also fails if they are read only once at construction.
TEST(OrvestaWebService, ConsoleCallsSendTheirMethodPathAndHeaders) {
    TestConsole console(answeringEverything(200, "{\"ok\":true}"));
    ASSERT_TRUE(console.ok());
    AgentSettings settings;
    settings.setOrvestaURL(console.url(""));
    settings.setAccountToken("account");
    OrvestaWebService service(settings);
    const struct {
        const char* name;
        // A missing value means that no token is stored, while "" is a stored but empty one. Both
        // must lead to a request without an Authorization header.
        std::optional<QString> auth, refresh;
    } tokenCases[] = {
        {"tokens stored", "auth-1", "refresh-1"},
        {"empty tokens", "", ""},
        {"no tokens", std::nullopt, std::nullopt},
    };
    for (const auto& tokens : tokenCases) {
        settings.setAuthToken(tokens.auth);
        settings.setRefreshToken(tokens.refresh);
        for (const ConsoleCall& call : kConsoleCalls) {
            // Counting before and after shows that one call makes exactly one request, with no
            // hidden repeat.
            const int before = console.requests().size();
            const CompletionRecorder outcome = runCall(service, call.call);
            EXPECT_EQ(outcome.status, 200) << call.name;
            EXPECT_EQ(outcome.response, QVariant(QVariantMap{{"ok", true}})) << call.name;
            // Stops the test on a mismatch, since the last recorded request would then not belong
            // to this call.
            ASSERT_EQ(console.requests().size(), before + 1) << call.name;
            const RecordedRequest request = console.requests().last();
            const std::string what = std::string(call.name) + ", " + tokens.name;
            EXPECT_EQ(request.method, call.method) << what;
            EXPECT_EQ(request.path, call.path) << what;
            // In the first round, for example, unregister expects "Bearer auth-1", refreshTokens
            // expects "Bearer refresh-1" and register expects nothing, although both tokens are
            // stored.
            const std::optional<QString> token = call.bearer == 'a' ? tokens.auth : call.bearer == 'r' ? tokens.refresh : std::nullopt;
            if (token && !token->isEmpty())
                EXPECT_EQ(request.header("Authorization"), "Bearer " + *token) << what;
            else
                EXPECT_FALSE(request.header("Authorization")) << what;
            if (call.bearer == 0) {
                // Registration: none of the console's headers.
                EXPECT_FALSE(request.header("Accept")) << what;
                // Checked as different, not as absent, because an HTTP library may add a
                // User-Agent of its own.
                EXPECT_NE(request.header("User-Agent"), service.buildUserAgentString()) << what;
                EXPECT_FALSE(request.header("qv_trace") || request.header("qv_machine") || request.header("qv_orv_machine"));
                // The checks below describe requests without a body, and registration is the one
                // call in the table that sends one.
                continue;
            }
            EXPECT_EQ(request.header("Accept"), "application/json") << what;
            EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8") << what;
            EXPECT_EQ(request.header("Accept-Encoding"), "gzip, deflate") << what;
            EXPECT_EQ(request.header("User-Agent"), service.buildUserAgentString()) << what;
            // Expect and Content-Length belong to requests with content, as the RequestHeaders
            // test shows, so both must be missing here.
            EXPECT_FALSE(request.header("Expect")) << what;
            EXPECT_FALSE(request.header("Content-Length")) << what;
            EXPECT_TRUE(request.body.isEmpty()) << what;
        }
    }
}

TEST(OrvestaWebService, ConsoleCallsLogTheirLinesAndFailures) {
    // The status has to be 500 to match the failure lines written in the table.
    TestConsole console(answeringEverything(500, "{\"error\":\"boom\"}"));
    ASSERT_TRUE(console.ok());
    AgentSettings settings;
    // The user info in the URL is a probe: the request must still reach the server, while neither
    // the log nor a header may show the name.
    settings.setOrvestaURL("http://operator:pw@127.0.0.1:" + QString::number(console.port()));
    OrvestaWebService service(settings);
    for (const ConsoleCall& call : kConsoleCalls) {
        // A new capture for each call keeps the counts below from including lines of earlier
        // calls.
        LogCapture log;
        const CompletionRecorder outcome = runCall(service, call.call);
        EXPECT_EQ(outcome.status, 500) << call.name;
        // The parsed body is handed over for a failing status too, so callers can read the
        // server's error.
        EXPECT_EQ(outcome.response, QVariant(QVariantMap{{"error", "boom"}})) << call.name;
        const QStringList lines = log.lines();
        const QString url = QStringLiteral("http://127.0.0.1:%1%2").arg(console.port()).arg(call.path);
        EXPECT_TRUE(lines.contains("INFO    URL: " + url)) << call.name << "\n" << lines.join('\n').toStdString();
        // filter matches parts of lines, so the name is found wherever it stands in a line.
        EXPECT_EQ(lines.filter("operator").size(), 0) << call.name;
        // An empty failure line starts with the terminating null character and counts as false.
        // The other branch then looks for "returned", a word found in each failure line of the
        // table, to show that none was written.
        if (*call.failureLine)
            EXPECT_EQ(lines.count(call.failureLine), 1) << call.name << "\n" << lines.join('\n').toStdString();
        else
            EXPECT_EQ(lines.filter("returned").size(), 0) << call.name;
    }
    // Eight calls give eight requests, so a 500 is not repeated by the call itself. This must be
    // checked before the extra getPolicy below, which adds a ninth.
    ASSERT_EQ(console.requests().size(), int(std::size(kConsoleCalls)));
    EXPECT_FALSE(console.requests().first().header("Authorization")) << "user info never becomes a credential";

    // Each call's own line, and the empty parameters of the calls without a body.
    LogCapture log;
    runCall(service, [](OrvestaWebService& s, WebService::Completion c) { return s.getPolicy(c); });
    // Only the first three lines are compared, because the failure line for the 500 follows them.
    EXPECT_EQ(log.lines().mid(0, 3), QStringList({"INFO    OrvestaWebService: getPolicy:",
                                                  "INFO    URL: " + QStringLiteral("http://127.0.0.1:%1/api/v1/machine/policy").arg(console.port()),
                                                  "INFO    parameters: {}"}));
}

TEST(OrvestaWebService, RegistrationSendsTheValuesUpToTheFirstAbsentOne) {
    // Status 201 shows that a success other than 200 reaches the completion unchanged.
    TestConsole console({{"POST /api/v1/machine", QVariantList{TestConsole::answer(201, "{\"tokens\":{}}")}}});
    ASSERT_TRUE(console.ok());
    AgentSettings settings;
    settings.setOrvestaURL(console.url("/"));
    // Stored on purpose: registration must go out without an Authorization header even when an
    // auth token exists.
    settings.setAuthToken("auth");
    OrvestaWebService service(settings);
    using Text = std::optional<QString>;
    const struct {
        const char* name;
        // These stand in the order of registerAgent's parameters, which decides what is dropped.
        // Without a machine name, "obj" and "grp" are passed but not sent, as they come after it;
        // without an account token the body is "{}".
        Text account, uuid, machineName, objectId, group;
        const char* body;
    } cases[] = {
        {"all five", "acct-secret", "U-1", "Mac", "obj", "grp",
         R"({"account_token":"acct-secret","uuid":"U-1","name":"Mac","machine_object_id":"obj","requested_group_id":"grp"})"},
        {"empty texts are values", "acct-secret", "U-1", "", "", "",
         R"({"account_token":"acct-secret","uuid":"U-1","name":"","machine_object_id":"","requested_group_id":""})"},
        {"no machine name", "acct-secret", "U-1", std::nullopt, "obj", "grp", R"({"account_token":"acct-secret","uuid":"U-1"})"},
        {"no account token", std::nullopt, "U-1", "Mac", "obj", "grp", "{}"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        CompletionRecorder outcome;
        EXPECT_TRUE(service.registerAgent(c.account, c.uuid, c.machineName, c.objectId, c.group, outcome.completion()));
        ASSERT_TRUE(outcome.wait()) << c.name;
        EXPECT_EQ(outcome.status, 201) << c.name;
        const RecordedRequest request = console.requests().last();
        // Both sides are parsed first, so key order and spacing do not matter.
        EXPECT_EQ(JSONSerialization::JSONObjectWithData(request.body), JSONSerialization::JSONObjectWithData(c.body)) << c.name;
        EXPECT_FALSE(request.header("Authorization")) << c.name;
        // Requiring this one line also shows that logging took place, which gives the search for
        // the account token below something to look through.
        EXPECT_EQ(log.lines().filter("Orvesta register:").size(), 1) << c.name;
        EXPECT_EQ(log.lines().filter("acct-secret").size(), 0) << c.name << ": the account token is never logged";
    }

    // The short form gathers the stored values and the machine's own.
    settings.setAccountToken("stored");
    settings.setRequested_group_id("group-7");
    runCall(service, [](OrvestaWebService& s, WebService::Completion c) { return s.registerAgent(c); });
    // A body that cannot be parsed becomes an empty map, which fails the comparison below in the
    // ordinary way.
    const QVariantMap sent =
        JSONSerialization::JSONObjectWithData(console.requests().last().body).value_or(QVariant()).toMap();
    QVariantMap expected{{"account_token", "stored"}, {"uuid", MachineInfo::getMachineID()}};
    // Depends on the computer running the test. Without a name the list ends after the uuid, so
    // the object id and the group are not expected either.
    if (const std::optional<QString> name = MachineInfo::getMachineName()) {
        expected.insert("name", *name);
        // No object id is stored here, and it is sent as an empty text. Were it treated as absent,
        // "group-7" would be lost as well.
        expected.insert("machine_object_id", "");
        expected.insert("requested_group_id", "group-7");
    }
    EXPECT_EQ(sent, expected);
}

TEST(OrvestaWebService, RefreshSendsNeitherMachineIdNorName) {
    TestConsole console;
    ASSERT_TRUE(console.ok());
    AgentSettings settings;
    settings.setOrvestaURL(console.url("/"));
    settings.setRefreshToken("refresh-9");
    OrvestaWebService service(settings);
    // Uses the overload that takes the account token, machine id and name. The distinct marks make
    // any of them easy to find in what the server received.
    runCall(service, [](OrvestaWebService& s, WebService::Completion c) {
        return s.refreshTokens("account-mark", "machine-id-mark", "machine-name-mark", c);
    });
    // The request's line, then its answer's.
    const QStringList lines = console.process().lines();
    // An assertion, because first() below needs a line to exist.
    ASSERT_EQ(lines.size(), 2);
    ASSERT_EQ(console.requests().size(), 1);
    EXPECT_EQ(console.requests().first().path, "/api/v1/auth/refreshmachine");
    EXPECT_EQ(console.requests().first().header("Authorization"), "Bearer refresh-9");
    // Searches the server's whole line for the request instead of single fields, so a mark is
    // found in whichever recorded part it appears.
    for (const char* mark : {"account-mark", "machine-id-mark", "machine-name-mark"}) EXPECT_FALSE(lines.first().contains(mark)) << mark;
}

TEST(OrvestaWebService, UrlForMethod) {
    AgentSettings settings;
    OrvestaWebService service(settings);
    // A base URL with or without a trailing slash gives the same result, never a double slash.
    // Numbers that stand for no method give the console URL followed by "/", and an empty or
    // missing console URL leaves just the path.
    const struct {
        std::optional<QString> consoleURL;
        // A plain integer, so that the table can also hold numbers outside the named methods.
        qint32 method;
        const char* url;
    } cases[] = {
        {"https://c.example/base", ConsoleApiMethodRegister, "https://c.example/base/api/v1/machine"},
        {"https://c.example/base/", ConsoleApiMethodRegister, "https://c.example/base/api/v1/machine"},
        {"https://c.example", ConsoleApiMethodUnregister, "https://c.example/api/v1/machine"},
        {"https://c.example", ConsoleApiMethodRefreshTokens, "https://c.example/api/v1/auth/refreshmachine"},
        {"https://c.example", ConsoleApiMethodSync, "https://c.example/api/v1/machine/sync"},
        {"https://c.example", ConsoleApiMethodPolicy, "https://c.example/api/v1/machine/policy"},
        {"https://c.example", ConsoleApiMethodSchedule, "https://c.example/api/v1/machine/schedule"},
        {"https://c.example", ConsoleApiMethodExclusions, "https://c.example/api/v1/machine/exclusions"},
        {"https://c.example", ConsoleApiMethodAgentInfo, "https://c.example/api/v1/machine/results"},
        {"https://c.example", ConsoleApiMethodAssetInfo, "https://c.example/api/v1/machine/results"},
        {"https://c.example", ConsoleApiMethodRebootPostpone, "https://c.example/api/v1/machine/results"},
        {"https://c.example", ConsoleApiMethodResults, "https://c.example/api/v1/machine/results"},
        {"https://c.example", ConsoleApiMethodDiagnosticsURL, "https://c.example/api/v1/machine/diagnostics_url"},
        {"https://c.example", 99, "https://c.example/"},
        {"https://c.example", 107, "https://c.example/"},
        {"https://c.example", 113, "https://c.example/"},
        {"", ConsoleApiMethodSync, "/api/v1/machine/sync"},
        {std::nullopt, ConsoleApiMethodSync, "/api/v1/machine/sync"},
    };
    for (const auto& c : cases) {
        // Set after the service was built, so urlForMethod has to look up the URL on each call.
        settings.setOrvestaURL(c.consoleURL);
        EXPECT_EQ(service.urlForMethod(c.method), c.url) << c.consoleURL.value_or("(nil)").toStdString() << " " << c.method;
    }
}

TEST(OrvestaWebService, RequestHeaders) {
    AgentSettings settings;
    OrvestaWebService service(settings);
    EXPECT_EQ(service.buildUserAgentString(), QStringLiteral("QuelvaneMacOrvestaAgent/%1.%2.%3")
                                                  .arg(BuildConfig::kVersionMajor)
                                                  .arg(BuildConfig::kVersionMinor)
                                                  .arg(BuildConfig::kVersionTweak));
    // Content-Length counts UTF-8 bytes, not characters. In the last row the text before the
    // letters takes 6 bytes, the four characters take 2 + 2 + 3 + 4 = 11 and the closing quote and
    // brace take 2, which makes 19; counting UTF-16 units would give 13.
    const struct {
        const char* name;
        std::optional<QString> token;
        QString content;
        std::optional<QString> authorization;
        std::optional<QString> contentLength;
    } cases[] = {
        {"token, no body", "tok", "", "Bearer tok", std::nullopt},
        {"empty token", "", "", std::nullopt, std::nullopt},
        {"no token", std::nullopt, "", std::nullopt, std::nullopt},
        {"ASCII body", "tok", "{\"a\":1}", "Bearer tok", "7"},
        {"multi-byte body counts bytes", std::nullopt, QStringLiteral("{\"a\":\"äö€😀\"}"), std::nullopt, "19"},
    };
    for (const auto& c : cases) {
        const QVariantMap headers = service.requestHeaders(c.token, c.content);
        EXPECT_EQ(headers.value("Accept"), "application/json") << c.name;
        EXPECT_EQ(headers.value("Content-Type"), "application/json; charset=utf-8") << c.name;
        EXPECT_EQ(headers.value("Accept-Encoding"), "gzip, deflate") << c.name;
        EXPECT_EQ(headers.value("User-Agent"), service.buildUserAgentString()) << c.name;
        EXPECT_FALSE(headers.contains("Host")) << c.name;
        // contains() is asked first because a missing key reads as an empty text, and a header
        // that is absent must be told apart from one that is present but empty.
        EXPECT_EQ(headers.contains("Authorization") ? std::optional(headers.value("Authorization").toString()) : std::nullopt,
                  c.authorization)
            << c.name;
        EXPECT_EQ(headers.contains("Content-Length") ? std::optional(headers.value("Content-Length").toString()) : std::nullopt,
                  c.contentLength)
            << c.name;
        // Expect goes with content only; a missing entry reads as "" here.
        EXPECT_EQ(headers.value("Expect").toString(), c.contentLength ? "100-continue" : "") << c.name;
    }
}

TEST(OrvestaWebService, RetryRule) {
    AgentSettings settings;
    OrvestaWebService service(settings);
    // Status 0 stands for no answer at all. It is worth a retry, yet it does not count as a
    // transient response code below, and neither do 429 and 500.
    for (qint64 status : {0, 429, 500, 502, 503, 504}) EXPECT_TRUE(service.shouldRetry(status)) << status;
    for (qint64 status : {200, 201, 400, 401, 404, 501, 505, 599, -1}) EXPECT_FALSE(service.shouldRetry(status)) << status;
    for (qint64 status : {502, 503, 504}) EXPECT_TRUE(service.isTransientResponseCode(status)) << status;
    for (qint64 status : {0, 429, 500, 501}) EXPECT_FALSE(service.isTransientResponseCode(status)) << status;

    // Replaces the delay chosen at random on construction, so that the last rows can expect
    // exactly 17 * 60 = 1020 seconds.
    service.setRetryDelayMinutes(17);
    using Headers = std::optional<QVariantMap>;
    // Waits are in seconds. Without an answer the wait is 60 doubled n times and cut at 1800: n 4
    // gives 960, n 5 would give 1920 and becomes 1800, and huge n must not overflow. A 429 uses
    // its delay field if that is a positive number, up to 1800, and otherwise falls back to the
    // doubling, so n 2 gives 240. Other statuses that came with header fields use the service's
    // own delay, whatever n or the delay field says.
    const struct {
        const char* name;
        qint32 retry;
        qint64 status;
        // No map means that no answer arrived; an empty map is an answer without fields. The two
        // lead to different waits.
        Headers headers;
        double wait;
    } cases[] = {
        {"no answer, n 0", 0, 0, std::nullopt, 60},
        {"no answer, n 1", 1, 0, std::nullopt, 120},
        {"no answer, n 4", 4, 0, std::nullopt, 960},
        {"no answer, n 5", 5, 0, std::nullopt, 1800},
        {"no answer, n 31", 31, 0, std::nullopt, 1800},
        {"no answer, n INT_MAX", INT_MAX, 0, std::nullopt, 1800},
        {"429 with 30", 2, 429, QVariantMap{{"X-RateLimit-Delay", "30"}}, 30},
        {"429, name in lower case", 2, 429, QVariantMap{{"x-ratelimit-delay", "30"}}, 30},
        {"429 with 0", 2, 429, QVariantMap{{"X-RateLimit-Delay", "0"}}, 240},
        {"429 with -5", 2, 429, QVariantMap{{"X-RateLimit-Delay", "-5"}}, 240},
        {"429 with abc", 2, 429, QVariantMap{{"X-RateLimit-Delay", "abc"}}, 240},
        {"429 with 1800", 2, 429, QVariantMap{{"X-RateLimit-Delay", "1800"}}, 1800},
        // Longer waits would park the posting queue (999999999 s is 31 years): cut to 30 minutes.
        {"429 with 1801", 2, 429, QVariantMap{{"X-RateLimit-Delay", "1801"}}, 1800},
        {"429 with 999999999", 2, 429, QVariantMap{{"X-RateLimit-Delay", "999999999"}}, 1800},
        {"429 without the field", 3, 429, QVariantMap{{"Retry-After", "5"}}, 480},
        {"503 with header fields", 3, 503, QVariantMap{}, 17 * 60},
        {"500 with header fields", 1, 500, QVariantMap{{"X-RateLimit-Delay", "30"}}, 17 * 60},
    };
    for (const auto& c : cases) EXPECT_EQ(service.getServerWaitDuration(c.retry, c.status, c.headers), c.wait) << c.name;
}

// With 46 possible values and an even draw, the chance that 2000 tries miss a given end of the
// range is about 1 in 10^19, so the test is random but does not fail by chance in practice.
TEST(OrvestaWebService, EachClientChoosesItsRetryDelay) {
    AgentSettings settings;
    QSet<qint64> seen;
    for (int i = 0; i < 2000; ++i) {
        // A new service in each round, because the delay is chosen on construction.
        const qint64 minutes = std::make_unique<OrvestaWebService>(settings)->retryDelayMinutes();
        ASSERT_GE(minutes, 15);
        ASSERT_LE(minutes, 60);
        seen.insert(minutes);
    }
    EXPECT_TRUE(seen.contains(15));
    EXPECT_TRUE(seen.contains(60));
}

TEST(OrvestaWebService, SynchronousGet) {
    TestConsole console({
        {"GET /doc", QVariantList{TestConsole::answer(404, "not here")}},
        {"GET /binary", QVariantList{QVariantMap{{"status", 200}, {"body_base64", "/w=="}}}},
    });
    // Serves the same path as the first server with another text, so a mix-up of the two would
    // show in the result.
    TestConsole other({{"GET /doc", QVariantList{TestConsole::answer(200, "elsewhere")}}});
    ASSERT_TRUE(console.ok() && other.ok());
    AgentSettings settings;
    settings.setOrvestaURL(console.url("/"));
    settings.setAuthToken("auth-5");
    OrvestaWebService service(settings);
    // The body of a 404 is returned like any other: this fetch gives its caller no status.
    EXPECT_EQ(runSyncGet(service, console.url("/doc")), "not here");
    EXPECT_EQ(runSyncGet(service, console.url("/binary")), "") << "not UTF-8";
    EXPECT_EQ(runSyncGet(service, other.url("/doc")), "elsewhere");
    // A refused connection, a URL that is not HTTP and a call on the main thread all end in the
    // same empty text.
    EXPECT_EQ(runSyncGet(service, QStringLiteral("http://127.0.0.1:%1/").arg(TestSupport::closedLoopbackPort())), "");
    EXPECT_EQ(runSyncGet(service, "file:///etc/hostname"), "");
    EXPECT_EQ(service.getRequestSync(console.url("/doc")), "") << "main thread";

    // Just /doc and /binary from the worker were counted, so the call on the main thread was
    // turned away before anything was sent.
    ASSERT_EQ(console.requests().size(), 2);
    EXPECT_EQ(console.requests().first().header("Authorization"), "Bearer auth-5");
    EXPECT_EQ(console.requests().first().header("User-Agent"), service.buildUserAgentString());
    ASSERT_EQ(other.requests().size(), 1);
    EXPECT_FALSE(other.requests().first().header("Authorization")) << "the console's token stays with the console";
}

TEST(OrvestaWebService, NoTokenReachesTheLog) {
    const QStringList marks{"ACCOUNT-MARK-1", "AUTH-MARK-2", "REFRESH-MARK-3"};
    TestConsole console(answeringEverything(500, "{}"));
    ASSERT_TRUE(console.ok());
    AgentSettings settings;
    settings.setAccountToken(marks[0]);
    settings.setAuthToken(marks[1]);
    settings.setRefreshToken(marks[2]);
    OrvestaWebService service(settings);
    // One capture spans both rounds, so the search at the end covers every call made here.
    LogCapture log;
    // The first address answers 500 and the second refuses the connection, which takes each call
    // through both kinds of failure and the log lines that go with them.
    for (const QString& consoleURL :
         {console.url("/"), QStringLiteral("http://127.0.0.1:%1/").arg(TestSupport::closedLoopbackPort())}) {
        settings.setOrvestaURL(consoleURL);
        for (const ConsoleCall& call : kConsoleCalls) EXPECT_EQ(runCall(service, call.call).calls, 1) << call.name;
        // Both addresses end in a slash, so the path is added without one.
        runSyncGet(service, consoleURL + "api/v1/machine/policy");
    }
    // Eight table calls and one synchronous fetch make nine requests; the round against the closed
    // port adds none.
    EXPECT_EQ(console.requests().size(), int(std::size(kConsoleCalls)) + 1);
    // Without this, an empty log would let the search below pass without checking anything.
    EXPECT_FALSE(log.lines().isEmpty());
    for (const QString& line : log.lines())
        for (const QString& mark : marks) EXPECT_FALSE(line.contains(mark)) << line.toStdString();
}

TEST(OrvestaWebService, EachCallEndsAtTheDeadlineOfItsKind) {
    // Every answer comes slowly, for ever.
    TestConsole console({{"*", QVariantList{TestConsole::dripAnswer(50, 1 << 30)}}});
    ASSERT_TRUE(console.ok());
    AgentSettings settings;
    settings.setOrvestaURL(console.url("/"));
    settings.setAuthToken("auth-7");
    OrvestaWebService service(settings);
    // Time moves only when the test advances this clock, so deadlines of one or two minutes pass
    // without a real wait.
    auto clock = std::make_shared<ManualClock>();
    service.setClock(clock);
    const auto deadlineOf = [](const QString& path) {
        // Sync, policy, schedule and exclusions get 120 seconds. The other calls in the table,
        // such as registration and the diagnostics URL, get 60.
        const bool document = path.endsWith("/sync") || path.endsWith("/policy") || path.endsWith("/schedule") || path.endsWith("/exclusions");
        return document ? OrvestaWebService::kDocumentDeadline : OrvestaWebService::kAnswerDeadline;
    };
    EXPECT_EQ(OrvestaWebService::kDocumentDeadline, 120);
    EXPECT_EQ(OrvestaWebService::kAnswerDeadline, 60);
    // Runs out the deadline the request armed; true once it has ended it.
    const auto endsAtItsDeadline = [&](const std::function<bool()>& completed, double deadline) {
        // Time may move only after the timer is armed, otherwise the deadline would be counted
        // from the later moment and the steps below would miss it. The 15000 is real milliseconds,
        // a limit for a stuck test.
        if (!TestSupport::waitUntil([&] { return !clock->timerDelays().isEmpty(); }, 15000)) return false;
        // Exactly one timer may be pending, so a call that left its timer behind would be noticed
        // when the next one is checked.
        EXPECT_EQ(clock->timerDelays(), QList<double>{deadline});
        // For a deadline of 120 the clock goes to 119, where nothing may complete within 200 real
        // milliseconds, and then by 1 to 120, where the call must end.
        clock->advance(deadline - 1);
        EXPECT_FALSE(TestSupport::waitUntil(completed, 200));
        clock->advance(1);
        return TestSupport::waitUntil(completed, 15000);
    };

    for (const ConsoleCall& call : kConsoleCalls) {
        SCOPED_TRACE(call.name);
        CompletionRecorder outcome;
        ASSERT_TRUE(call.call(service, outcome.completion()));
        ASSERT_TRUE(endsAtItsDeadline([&] { return outcome.calls > 0; }, deadlineOf(call.path)));
        // A call cut off by its deadline reports status 0, the value that shouldRetry accepts as
        // worth another try.
        EXPECT_EQ(outcome.status, 0);
    }
    // Posting agent info is not in the table, so its shorter deadline is checked separately.
    CompletionRecorder posted;
    ASSERT_TRUE(service.postAgentInfo({{"host_name", "h"}}, posted.completion()));
    ASSERT_TRUE(endsAtItsDeadline([&] { return posted.calls > 0; }, OrvestaWebService::kAnswerDeadline));
    EXPECT_EQ(posted.status, 0);

    // The plugins' synchronous fetch, on a worker.
    std::atomic<bool> fetched{false};
    QString text = "untouched";
    // The fetch blocks its thread until the deadline, so it runs on a worker while this thread
    // moves the clock. The flag is set after the text, so once it is true the result has been
    // stored.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        text = service.getRequestSync(console.url("/plugin/list"));
        fetched = true;
    }));
    worker->start();
    // The plugin list gets the longer deadline although its path has none of the four endings
    // checked by deadlineOf.
    ASSERT_TRUE(endsAtItsDeadline([&] { return fetched.load(); }, OrvestaWebService::kDocumentDeadline));
    // The thread has to finish before its QThread object is destroyed, and waiting for it also
    // orders the worker's write to text before the read below.
    worker->wait();
    EXPECT_EQ(text, "");
}
