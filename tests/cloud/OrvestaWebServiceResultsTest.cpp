/*
 * Checks what OrvestaWebService sends to the console when it posts results or events, and what
 * comes back to the caller. A test sets up a TestConsole with canned answers, points a Client at
 * it, posts, and waits on a CompletionRecorder. It then reads the request the console recorded,
 * along with the log lines or the record itself. The live post, which takes a map of extra
 * headers, is covered in detail first; the older posts share one table at the end.
 */
#include <gtest/gtest.h>

#include <memory>

#include "agent/shared/AgentSettings.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/RequestEntry.h"
#include "foundation/JSONSerialization.h"
#include "support/CompletionRecorder.h"
#include "support/LogCapture.h"
#include "support/TestConsole.h"
#include "support/TestSupport.h"

using TestSupport::CompletionRecorder;
using TestSupport::LogCapture;
using TestSupport::RecordedRequest;
using TestSupport::TestConsole;

namespace {

const QString kResults = QStringLiteral("POST /api/v1/machine/results");

// A console whose results endpoint answers in turn with the given answers.
QVariantMap answering(const QVariantList& answers) { return {{kResults, answers}}; }

// A client of the console with the auth token "auth-1".
struct Client {
    // The service is handed the settings before the URL and token are filled in, yet its requests
    // carry both, so it looks them up when it posts. AnswersReachTheCompletion relies on this when
    // it changes the URL of a client already in use.
    explicit Client(TestConsole& console) : service(settings) {
        settings.setOrvestaURL(console.url("/"));
        settings.setAuthToken("auth-1");
    }
    // Has to stay declared before service: members are constructed in this order, and service is
    // given settings in the initializer.
    AgentSettings settings;
    OrvestaWebService service;
};

std::shared_ptr<RequestEntry> makeRecord(const QString& data = "{}") {
    auto record = RequestEntry::requestEntry();
    // Type 7 goes out as WENDRAKE_EVENT and type 3 as THREAT_SCAN_RESULT, as the tables below
    // expect.
    record->setResultType(7);
    record->setEventName("event.command.success");
    record->setJobId("J-1");
    record->setQv_trace("TRACE-1");
    record->setData(data);
    return record;
}

// Posts the record with the live post and waits for the answer.
CompletionRecorder post(OrvestaWebService& service, const std::shared_ptr<RequestEntry>& record,
                        const std::optional<QVariantMap>& otherHeaders = std::nullopt) {
    CompletionRecorder outcome;
    // EXPECT and not ASSERT, since a fatal assertion can be used only in a function that returns
    // void.
    EXPECT_TRUE(service.postResultsToOrvesta(record, record->resultType(), otherHeaders, outcome.postCompletion()));
    // The answer comes later, through the completion. Once the wait is over, the caller can read
    // the request from the console.
    EXPECT_TRUE(outcome.wait());
    return outcome;
}

QVariantMap bodyOf(const RecordedRequest& request) {
    // A body that does not parse becomes an empty map, so the caller's comparisons fail on missing
    // values.
    return JSONSerialization::JSONObjectWithData(request.body).value_or(QVariant()).toMap();
}

}  // namespace

TEST(OrvestaWebServiceResults, IdsTypeAndDuration) {
    TestConsole console(answering({TestConsole::answer(200, "{}")}));
    ASSERT_TRUE(console.ok());
    Client client(console);
    using Text = std::optional<QString>;
    const struct {
        const char* name;
        Text scheduleId, jobId;
        QVariantMap ids;
    } cases[] = {
        {"neither: an empty job id", "", "", {{"job_id", ""}}},
        {"both: the schedule id only", "S-1", "J-1", {{"schedule_id", "S-1"}}},
        {"job only", "", "J-1", {{"job_id", "J-1"}}},
        {"no schedule id at all", std::nullopt, "J-1", {{"job_id", "J-1"}}},
        {"no job id at all: no key", "", std::nullopt, {}},
    };
    // A schedule id that is set and not empty wins, and the job id is then left out: S-1 with J-1
    // sends S-1 alone. Without one the job id is sent even when it is empty, but a job id of
    // nullopt leaves no key.
    for (const auto& c : cases) {
        auto record = makeRecord();
        record->setScheduleId(c.scheduleId);
        record->setJobId(c.jobId);
        record->setScheduleETAG("etag-1");
        record->setDuration(42);
        record->setResultType(3);
        EXPECT_EQ(post(client.service, record).status, 200) << c.name;
        const QVariantMap body = bodyOf(console.requests().last());
        // Picking out both keys and comparing them as a map makes an id that should be absent fail
        // just as a wrong one does.
        QVariantMap ids;
        for (const char* key : {"job_id", "schedule_id"})
            if (body.contains(key)) ids.insert(key, body.value(key));
        EXPECT_EQ(ids, c.ids) << c.name;
        EXPECT_EQ(body.value("schedule_etag"), "etag-1") << c.name;
        EXPECT_EQ(body.value("type"), "THREAT_SCAN_RESULT") << c.name;
        EXPECT_EQ(body.value("duration_seconds"), qint64(42)) << c.name;
        EXPECT_EQ(console.requests().last().path, "/api/v1/machine/results") << c.name;
    }
}

TEST(OrvestaWebServiceResults, DataArrivesAsTheDocumentItHolds) {
    TestConsole console(answering({TestConsole::answer(200, "{}")}));
    ASSERT_TRUE(console.ok());
    Client client(console);
    // The last character of the text lies beyond 16 bits, so it takes two units in a QString and
    // four bytes in UTF-8.
    const QString document = QStringLiteral(R"({"say":"he said \"hi\" \\ back","text":"Grüße ✓ 𝄞","n":[1,2.5,null,true]})");
    const struct {
        const char* name;
        std::optional<QString> data;
        std::optional<QVariant> sent;  // the document "data" parses to
    } cases[] = {
        {"quotes, backslashes and characters outside ASCII", document, JSONSerialization::JSONObjectWithData(document.toUtf8())},
        {"a JSON array", "[1,2]", QVariantMap{}},
        {"not JSON", "plain words", QVariantMap{}},
        {"no data", std::nullopt, QVariantMap{}},
    };
    for (const auto& c : cases) {
        auto record = makeRecord();
        record->setData(c.data);
        post(client.service, record);
        const RecordedRequest request = console.requests().last();
        // The data travels as JSON text inside the JSON body, so it is a string here and has to be
        // parsed a second time below.
        const QString data = bodyOf(request).value("data").toString();
        // For a missing text, plain words or a JSON array the text sent has to be exactly {},
        // which is stricter than parsing to an empty map.
        if (c.sent == QVariant(QVariantMap{})) {
            EXPECT_EQ(data, "{}") << c.name;
        }
        EXPECT_EQ(JSONSerialization::JSONObjectWithData(data.toUtf8()), c.sent) << c.name;
        // The length has to count the encoded bytes that arrived, not the characters of the text.
        EXPECT_EQ(request.header("Content-Length"), QString::number(request.body.size())) << c.name;
        EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8") << c.name;
    }
}

TEST(OrvestaWebServiceResults, StartedAtLocalIsLocalTimeWithItsOffset) {
    TestConsole console(answering({TestConsole::answer(200, "{}")}));
    ASSERT_TRUE(console.ok());
    Client client(console);
    const QDateTime start = QDateTime::fromString("2024-01-15T12:00:00Z", Qt::ISODate);
    const struct {
        const char* zone;
        std::optional<QDateTime> start;
        QString expected;  // the whole text, or its end when it begins with "*"
    } cases[] = {
        {"UTC", start, "2024-01-15T12:00:00-00:00"},
        {"Asia/Kolkata", start, "2024-01-15T17:30:00+05:30"},
        {"UTC", std::nullopt, "*-00:00"},
        {"Asia/Kolkata", std::nullopt, "*+05:30"},
    };
    for (const auto& c : cases) {
        // The zone is switched before the post because the text depends on the local zone at that
        // moment. Noon UTC becomes 17:30 with +05:30 in Kolkata, and UTC itself is written as
        // -00:00.
        TestSupport::ScopedTimeZone zone(c.zone);
        auto record = makeRecord();
        record->setStartedAtLocal(c.start);
        post(client.service, record);
        const QString sent = bodyOf(console.requests().last()).value("started_at_local").toString();
        if (c.expected.startsWith('*')) {
            EXPECT_TRUE(sent.endsWith(c.expected.mid(1))) << c.zone << ": " << sent.toStdString();
            // Without a start time the clock part cannot be known beforehand, so the offset and
            // the length are checked: ten characters of date, the T, eight of time and six of
            // offset make 25.
            EXPECT_EQ(sent.size(), 25) << sent.toStdString();
        } else {
            EXPECT_EQ(sent, c.expected) << c.zone;
        }
    }
}

TEST(OrvestaWebServiceResults, ExtraHeadersAndTheRecordsStoredAttempt) {
    TestConsole console(answering({TestConsole::answer(200, "{}")}));
    ASSERT_TRUE(console.ok());
    Client client(console);
    // Accept is included because the service sends a standard field of that name, so the two
    // collide. The trace is dereferenced, so the record must have one; makeRecord sets it.
    const auto headersOf = [](const RequestEntry& record) {
        return QVariantMap{{"qv_trace", *record.qv_trace()}, {"qv_machine", "MACHINE-1"}, {"qv_orv_machine", "ORV-1"},
                           {"Accept", "text/plain"}};
    };
    auto first = makeRecord();
    auto second = makeRecord();
    second->setQv_trace("TRACE-2");
    post(client.service, first, headersOf(*first));
    // Posting the same record again stands for a retry, which keeps its trace, while the second
    // record brings its own.
    post(client.service, first, headersOf(*first));
    post(client.service, second, headersOf(*second));
    const QList<RecordedRequest> requests = console.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[0].header("qv_trace"), "TRACE-1");
    EXPECT_EQ(requests[1].header("qv_trace"), "TRACE-1");
    EXPECT_EQ(requests[2].header("qv_trace"), "TRACE-2");
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(request.header("qv_machine"), "MACHINE-1");
        EXPECT_EQ(request.header("qv_orv_machine"), "ORV-1");
        EXPECT_EQ(request.header("Accept"), "text/plain") << "an extra field replaces a standard one";
        EXPECT_EQ(request.header("Authorization"), "Bearer auth-1");
    }

    // The record keeps the attempt's fields without the credential, and its parameters.
    const QVariantMap stored = first->headers().value_or(QVariantMap());
    EXPECT_EQ(stored.value("qv_trace"), "TRACE-1");
    EXPECT_EQ(stored.value("qv_machine"), "MACHINE-1");
    EXPECT_EQ(stored.value("qv_orv_machine"), "ORV-1");
    EXPECT_EQ(stored.value("User-Agent"), client.service.buildUserAgentString());
    EXPECT_FALSE(stored.contains("Authorization"));
    // Request 1 is this record's latest attempt; request 2 belongs to the other record.
    EXPECT_EQ(first->parameters(), bodyOf(requests[1]));
}

TEST(OrvestaWebServiceResults, AnswersReachTheCompletion) {
    // The answers are given out in this order, one per post, so the rows of the table below have
    // to follow it.
    TestConsole console(answering({
        TestConsole::answer(200, "{\"accepted\":true}"),
        TestConsole::answer(404, "{\"error\":\"gone\"}"),
        TestConsole::answer(429, "{\"error\":\"slow down\"}", {{"X-RateLimit-Delay", "30"}}),
    }));
    ASSERT_TRUE(console.ok());
    Client client(console);
    const struct {
        qint64 status;
        QVariantMap response;
        bool failureLine;
    } cases[] = {
        {200, {{"accepted", true}}, false},
        {404, {{"error", "gone"}}, true},
        {429, {{"error", "slow down"}}, true},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps the lines of earlier posts out of the counts.
        LogCapture log;
        const CompletionRecorder outcome = post(client.service, makeRecord());
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.response, QVariant(c.response)) << c.status;
        ASSERT_TRUE(outcome.headers) << c.status;
        // The header is expected on the 429 alone, which also shows that headers of an earlier
        // answer do not linger.
        EXPECT_EQ(outcome.header("X-RateLimit-Delay"), c.status == 429 ? std::optional<QString>("30") : std::nullopt);
        const QString failure = QStringLiteral("ERROR   ERROR: postResultsToOrvesta returned: %1").arg(c.status);
        EXPECT_EQ(log.lines().count(failure), c.failureLine ? 1 : 0) << log.lines().join('\n').toStdString();
        // These two lines open the log in this order whatever the answer turns out to be.
        EXPECT_EQ(log.lines().mid(0, 2),
                  QStringList({"INFO    OrvestaWebService: postResultsToOrvesta:", "INFO    URL: " + console.url("/api/v1/machine/results")}));
    }

    // No answer: status 0, nothing else.
    client.settings.setOrvestaURL(QStringLiteral("http://127.0.0.1:%1/").arg(TestSupport::closedLoopbackPort()));
    const CompletionRecorder unanswered = post(client.service, makeRecord());
    // No HTTP answer has status 0, so it marks a post that got none. A 404 is different: it still
    // brings its response and headers.
    EXPECT_EQ(unanswered.status, 0);
    EXPECT_FALSE(unanswered.response);
    EXPECT_FALSE(unanswered.headers);
}

TEST(OrvestaWebServiceResults, EnsureSuccessAndJsonString) {
    AgentSettings settings;
    OrvestaWebService service(settings);
    for (qint64 status : {200, 201, 204, 299}) EXPECT_TRUE(service.ensureSuccess(status)) << status;
    // Success runs from 200 to 299 with both ends included, so the 0 of an unanswered post counts
    // as failure, and so does a negative number.
    for (qint64 status : {0, 199, 300, 404, -200}) EXPECT_FALSE(service.ensureSuccess(status)) << status;

    EXPECT_EQ(service.jsonString(QVariantMap{{"q", "a \"b\""}, {"u", "é"}}), QStringLiteral(R"({"q":"a \"b\"","u":"é"})"));
    EXPECT_EQ(service.jsonString(QVariantList{1, "x"}), "[1,\"x\"]");
    EXPECT_EQ(service.jsonString(QVariant("bare")), "");
    // A date has no JSON form, and the whole text is then empty, as it is for the bare string
    // above, instead of a document with a gap.
    EXPECT_EQ(service.jsonString(QVariantMap{{"when", QDateTime::currentDateTimeUtc()}}), "");
}

TEST(OrvestaWebServiceResults, OlderPosts) {
    TestConsole console(answering({TestConsole::answer(500, "{\"e\":1}")}));
    ASSERT_TRUE(console.ok());
    Client client(console);
    // Fixes the local zone so that the -00:00 ending checked below does not depend on the machine.
    TestSupport::ScopedTimeZone zone("UTC");
    auto record = makeRecord(R"({"found":2})");
    record->setScheduleId("S-9");
    // A start time far in the past lets the check below tell that the results post does not use
    // it.
    record->setStartedAtLocal(QDateTime::fromString("2020-01-01T00:00:00Z", Qt::ISODate));
    // The postpone row passes this time with a delay of 359.9 and expects "5 minutes" in the
    // message: 359.9 / 60 is 5.998, which is cut down and not rounded to 6.
    const QDateTime postponedAt = QDateTime::fromString("2024-03-01T08:00:00Z", Qt::ISODate);
    using Post = std::function<bool(OrvestaWebService&, CompletionRecorder&)>;
    const struct {
        const char* name;
        Post post;
        const char* type;
        QVariantMap ids;
        QVariantMap data;
        const char* infoLine;
        const char* failureLine;  // "" for none
    } cases[] = {
        {"results", [&](OrvestaWebService& s, CompletionRecorder& r) { return s.postResultsToOrvesta(record, 7, r.postCompletion()); },
         "WENDRAKE_EVENT", {{"schedule_id", "S-9"}}, {{"found", 2}}, "OrvestaWebService: postResultsToOrvesta:",
         "ERROR   ERROR: postResultsToOrvesta returned: 500"},
        {"asset", [](OrvestaWebService& s, CompletionRecorder& r) { return s.postAssetInfo(R"({"apps":["x"]})", r.completion()); },
         "ASSET_INFORMATION", {{"job_id", ""}}, {{"apps", QVariantList{"x"}}}, "OrvestaWebService: postAssetInfo:",
         "ERROR   ERROR: postAssetInfo returned: 500"},
        {"agent", [](OrvestaWebService& s, CompletionRecorder& r) { return s.postAgentInfo({{"host_name", "h"}}, r.completion()); },
         "AGENT_INFORMATION", {{"job_id", ""}}, {{"host_name", "h"}}, "OrvestaWebService: postAgentInfo:", ""},
        {"reboot postponed",
         [&](OrvestaWebService& s, CompletionRecorder& r) { return s.postRebootPostponeEvent("alice", postponedAt, 359.9, r.completion()); },
         "AGENT_INFORMATION", {{"job_id", ""}},
         {{"event_details", QVariantMap{{"message", "Reboot Postponed by alice for 5 minutes"}, {"postponed_at", "2024-03-01T08:00:00Z"}}}},
         "OrvestaWebService: postRebootPostponeEvent:", ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        CompletionRecorder outcome;
        // The returned flag does not reflect the console's answer: it is true for these posts even
        // though each one ends in a 500.
        ASSERT_TRUE(c.post(client.service, outcome)) << c.name;
        ASSERT_TRUE(outcome.wait()) << c.name;
        EXPECT_EQ(outcome.status, 500) << c.name;
        EXPECT_EQ(outcome.response, QVariant(QVariantMap{{"e", 1}})) << c.name;
        const QVariantMap body = bodyOf(console.requests().last());
        EXPECT_EQ(body.value("type"), c.type) << c.name;
        for (auto it = c.ids.cbegin(); it != c.ids.cend(); ++it) EXPECT_EQ(body.value(it.key()), it.value()) << c.name;
        // The data is text inside the body here too, so it is parsed before it is compared.
        EXPECT_EQ(JSONSerialization::JSONObjectWithData(body.value("data").toString().toUtf8()), QVariant(c.data)) << c.name;
        EXPECT_NE(body.value("started_at_local"), "2020-01-01T00:00:00-00:00") << c.name << ": always the current time";
        EXPECT_TRUE(body.value("started_at_local").toString().endsWith("-00:00")) << c.name;
        EXPECT_EQ(console.requests().last().header("Authorization"), "Bearer auth-1") << c.name;
        EXPECT_EQ(log.lines().first(), QString("INFO    ") + c.infoLine) << c.name;
        // The results and asset posts log a line for the failed status. The agent and postpone
        // posts log none, and their callers learn of the 500 through the completion alone.
        EXPECT_EQ(log.linesWith("returned: 500").size(), *c.failureLine ? 1 : 0) << c.name;
        // Tests the first character, so the empty string in a row means that no failure line is
        // expected.
        if (*c.failureLine) {
            EXPECT_EQ(log.lines().count(c.failureLine), 1) << c.name << "\n" << log.lines().join('\n').toStdString();
        }
    }
    // Unlike the post with extra headers, which stores its attempt in the record, this one must
    // leave headers() unset.
    EXPECT_FALSE(record->headers()) << "the older posts leave the record as it is";
}
