// The controller's posting of events and results: records of the request store sent to the test
// console one at a time, the answer table, and the waits on a manual clock.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "cloud/HTTPTransientRequestException.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/WebServiceStore.h"
#include "foundation/ManualClock.h"
#include "foundation/QueueDatabase.h"
#include "support/CommittedRows.h"
#include "support/FakeAgentServices.h"
#include "support/LineOrder.h"
#include "support/LogCapture.h"
#include "support/TestConsole.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::committedGuids;
using TestSupport::RecordedRequest;
using TestSupport::TestConsole;

const QString kResults = QStringLiteral("POST /api/v1/machine/results");
// The tests count these two log lines. The first marks a send that was begun and the second an
// answer that was handled. A send that throws or is refused writes the first without the second,
// so the counts drift apart by one for each such try.
const QString kPostLine = QStringLiteral("Kelvora: Posting data to Orvesta...(#");
const QString kAnswerLine = QStringLiteral("Kelvora: postResultsToOrvesta: return: ");

// A console client whose sends can be made to fail before any request goes out: by throwing, or
// by answering NO without a completion.
class FailingWebService : public OrvestaWebService {
public:
    // Throws leaves by an exception and Refuses returns false, and in both the completion is
    // dropped without being called. The controller therefore has to arm its own retry, as no
    // answer will come to do it. None passes the send on to the real client.
    enum class Failure { None, Throws, Refuses };
    using OrvestaWebService::OrvestaWebService;
    using OrvestaWebService::postResultsToOrvesta;

    // Each send takes one entry from the front of nextFailures, and an empty list means an
    // ordinary send. With {Throws, Refuses} the first send throws, the second returns false and
    // the third goes to the console. The using declaration above keeps the base class's other
    // overloads visible, which this override would otherwise hide.
    bool postResultsToOrvesta(const std::shared_ptr<RequestEntry>& request, qint32 resultType,
                              const std::optional<QVariantMap>& otherHeaders, PostCompletion callback) override {
        const Failure failure = nextFailures.isEmpty() ? Failure::None : nextFailures.takeFirst();
        if (failure == Failure::Throws) throw HTTPTransientRequestException(0, std::nullopt);
        if (failure == Failure::Refuses) return false;
        // The hook runs after the failure checks and before the base class is called, so it sees
        // just the sends that go on to the real client, at a moment when the request has not yet
        // left.
        if (onSend) onSend(request);
        return OrvestaWebService::postResultsToOrvesta(request, resultType, otherHeaders, std::move(callback));
    }

    QList<Failure> nextFailures;
    std::function<void(const std::shared_ptr<RequestEntry>&)> onSend;
};

// A body that is not a JSON object gives an empty map rather than an error, so a lookup in it
// yields an invalid value and the comparison in the test fails there.
QVariantMap bodyOf(const RecordedRequest& request) {
    return QJsonDocument::fromJson(request.body).object().toVariantMap();
}

class OrvestaAgentPosting : public ::testing::Test {
protected:
    // The two delays differ on purpose, so that a wait shows which side chose it: 17 minutes is
    // 1020 seconds from the console client, 23 minutes is 1380 seconds from the controller. The
    // agent already exists when this body runs, so it has to read the address and the token from
    // the settings when it sends, not when it is created.
    OrvestaAgentPosting() {
        settings.setOrvestaURL(console.url());
        settings.setAuthToken(QString("token-abc"));
        settings.setOrvestaMachineID(QString("orv-machine-1"));
        webService.setRetryDelayMinutes(17);
        agent->setPostRetryDelayMinutes(23);
    }

    // The console answers result posts from the list, the last answer repeating.
    void answer(const QVariantList& answers) { ASSERT_TRUE(console.setScript({{kResults, answers}})); }

    // A result of a job, as a plugin or an event posts it.
    void post(const QString& jobId, int32_t type = 7) {
        // The event name is the same for every job because the log checks look for it in the
        // lines. The job id tells the records apart, both in the context and in the result text.
        // Worker threads call this too, so it touches nothing of the fixture but the agent.
        auto context = std::make_shared<CommandContext>();
        context->setJobId(jobId);
        context->setEventName(QString("event.command.success"));
        agent->postResultsToOrvestaAsync(context, type, QStringLiteral(R"({"job":"%1"})").arg(jobId));
    }

    // Counts from the last capture.clear(), or from the start of the test if there was none. Tests
    // that do not clear must therefore pass running totals to answered().
    int linesWith(const QString& text) const { return int(capture.linesWith(text).size()); }
    // Turns the loop until `count` answers have been handled.
    bool answered(int count) {
        return TestSupport::waitUntil([&] { return linesWith(kAnswerLine) >= count; });
    }
    // The job ids of the posts the console received, in order.
    QStringList postedJobs() {
        QStringList jobs;
        // The path filter leaves out the controller's other requests, such as a registration after
        // a 401. The list covers the whole test and is not reset by capture.clear().
        for (const RecordedRequest& request : console.requests())
            if (request.path == "/api/v1/machine/results") jobs.append(bodyOf(request).value("job_id").toString());
        return jobs;
    }
    WebServiceStore& store() { return agent->requestStore(); }

    // Members are built in this order and destroyed in reverse. The agent is made last from the
    // clock, fakes, settings, queue and web service, and the fixture lets go of it first, while
    // those are still alive. Moving it up would hand it objects that are not yet constructed.
    TestSupport::ScopedRoot root;
    TestSupport::LogCapture capture;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TestSupport::FakeAgentServices fakes;
    TestConsole console;
    AgentSettings settings;
    CommandQueue queue;
    FailingWebService webService{settings};
    std::shared_ptr<OrvestaAgent> agent = OrvestaAgent::create(fakes.services(), clock, settings, queue, webService);
};

TEST_F(OrvestaAgentPosting, AnswerTable) {
    OrvestaWebService client(settings);
    client.setRetryDelayMinutes(17);
    using A = OrvestaAgent::PostAnswer;
    const QVariantMap someHeaders{{"Content-Type", "application/json"}};
    const QVariantMap rateLimited{{"X-RateLimit-Delay", "30"}};
    // The inputs are the status, the tries already made and the headers, where nullopt stands for
    // no response at all. The rest is the expected answer: what happens to the record, whether the
    // run of posts stops, what follows, and the wait in seconds.
    struct Case {
        qint64 status;
        qint32 retry;
        std::optional<QVariantMap> headers;
        A::Row row;
        A::Record record;
        bool endsPost;
        A::Next next;
        double wait;
    };
    // The waits without an answer are 60 times two to the power of retry + 1: retry 0 gives 120
    // and retry 3 gives 960, while retry 4 would give 1920 and is cut to 1800. Retry 40 checks
    // that a huge power still ends at the cap. A 429 follows the same rule unless the header names
    // a delay. 500 and 503 take the client's 17 minutes whatever the retry, and 501, 507 and 599
    // the controller's 23. The statuses 199, 204, 302 and 600 check the edges of the known ranges.
    const Case cases[] = {
        {200, 3, someHeaders, A::Posted, A::Removed, false, A::NextRecord, 0},
        {201, 0, someHeaders, A::Posted, A::Removed, false, A::NextRecord, 0},
        // No answer: 60 s doubled per try, at most 1800 s.
        {0, 0, std::nullopt, A::Retried, A::Kept, false, A::SameRecordLater, 120},
        {0, 1, std::nullopt, A::Retried, A::Kept, false, A::SameRecordLater, 240},
        {0, 2, std::nullopt, A::Retried, A::Kept, false, A::SameRecordLater, 480},
        {0, 3, std::nullopt, A::Retried, A::Kept, false, A::SameRecordLater, 960},
        {0, 4, std::nullopt, A::Retried, A::Kept, false, A::SameRecordLater, 1800},
        {0, 40, std::nullopt, A::Retried, A::Kept, false, A::SameRecordLater, 1800},
        {429, 0, rateLimited, A::Retried, A::Kept, false, A::SameRecordLater, 30},
        {429, 1, someHeaders, A::Retried, A::Kept, false, A::SameRecordLater, 240},
        {503, 0, someHeaders, A::Retried, A::Kept, false, A::SameRecordLater, 17 * 60},
        {500, 5, someHeaders, A::Retried, A::Kept, false, A::SameRecordLater, 17 * 60},
        {507, 0, someHeaders, A::ServerError, A::Rewritten, false, A::SameRecordLater, 23 * 60},
        {501, 0, someHeaders, A::ServerError, A::Rewritten, false, A::SameRecordLater, 23 * 60},
        {599, 0, someHeaders, A::ServerError, A::Rewritten, false, A::SameRecordLater, 23 * 60},
        {404, 0, someHeaders, A::Dropped, A::Removed, false, A::NextRecord, 0},
        {400, 0, someHeaders, A::Dropped, A::Removed, false, A::NextRecord, 0},
        {499, 0, someHeaders, A::Dropped, A::Removed, false, A::NextRecord, 0},
        {401, 0, someHeaders, A::Unauthorized, A::Rewritten, true, A::Register, 0},
        {204, 0, someHeaders, A::Unhandled, A::Rewritten, true, A::Waits, 0},
        {302, 0, someHeaders, A::Unhandled, A::Rewritten, true, A::Waits, 0},
        {199, 0, someHeaders, A::Unhandled, A::Rewritten, true, A::Waits, 0},
        {600, 0, someHeaders, A::Unhandled, A::Rewritten, true, A::Waits, 0},
    };
    for (const Case& c : cases) {
        // The client supplies the 17 minutes, and the last argument is the controller's own delay
        // in minutes. Nothing is sent here: the table is a plain function of its arguments.
        const A answer = OrvestaAgent::postAnswer(c.status, c.retry, c.headers, client, 23);
        const std::string name = std::to_string(c.status) + " after " + std::to_string(c.retry);
        EXPECT_EQ(answer.row, c.row) << name;
        EXPECT_EQ(answer.record, c.record) << name;
        EXPECT_EQ(answer.endsPost, c.endsPost) << name;
        EXPECT_EQ(answer.next, c.next) << name;
        EXPECT_EQ(answer.waitSeconds, c.wait) << name;
        // Only the Retried row raises the retry number, so 500 after 5 gives 6 while 507 after 0
        // stays at 0. The 5xx answers that the controller delays itself therefore do not lengthen
        // a later backoff.
        EXPECT_EQ(answer.retry, c.row == A::Retried ? c.retry + 1 : c.retry) << name;
    }
}

TEST_F(OrvestaAgentPosting, RecordsGoOutOneAtATimeInOrderAndLeaveOnSuccess) {
    // The first post is answered 200 and the other three 201, as the last answer repeats. Both
    // count as success.
    answer({TestConsole::answer(200, "{}"), TestConsole::answer(201)});
    post("job-1");
    // Added while the first is in flight: they wait behind it.
    post("job-2");
    post("job-3");
    post("job-4");
    // The loop has not turned since the first post, so its answer cannot have been handled yet.
    // That makes the counts exact: one send begun and three records told to wait.
    EXPECT_EQ(linesWith("Kelvora: There is already a current item being posted: event.command.success"), 3);
    EXPECT_EQ(linesWith(kPostLine), 1);
    ASSERT_TRUE(answered(4)) << capture.lines().join('\n').toStdString();

    EXPECT_EQ(postedJobs(), QStringList({"job-1", "job-2", "job-3", "job-4"}));
    // Each post starts only after the answer to the one before.
    QStringList steps;
    for (const QString& line : capture.lines()) {
        if (line.contains(kPostLine)) steps.append("post");
        if (line.contains(kAnswerLine)) steps.append("answer");
    }
    EXPECT_EQ(steps, QStringList({"post", "answer", "post", "answer", "post", "answer", "post", "answer"}));
    EXPECT_TRUE(TestSupport::inOrder(capture.lines(),
                                     {"Kelvora: Data was posted to Orvesta successfully: WENDRAKE_EVENT event.command.success (#",
                                      "Kelvora: Request: "}));
    // Once the last record has gone, the mark is cleared and the data file itself is removed, not
    // left behind empty. No timer may remain, since a success moves on to the next record without
    // a wait.
    EXPECT_EQ(store().count(), 0);
    EXPECT_FALSE(store().processing());
    EXPECT_FALSE(QFile::exists(store().dataFilePath()));
    EXPECT_TRUE(clock->timerDelays().isEmpty());

    // Every record has a trace of its own, and the console's machine ids.
    QSet<QString> traces;
    for (const RecordedRequest& request : console.requests()) {
        traces.insert(request.header("qv_trace").value_or(""));
        EXPECT_EQ(request.header("qv_orv_machine"), "orv-machine-1");
        EXPECT_FALSE(request.header("qv_machine").value_or("").isEmpty());
    }
    EXPECT_EQ(traces.size(), 4);

    // An empty store clears the mark.
    store().setProcessing(true);
    // With the mark set by hand and nothing stored, the call must clear the mark, or later records
    // would wait behind a post that does not exist. This writes the second of the two lines
    // counted below; the first came after the fourth answer.
    agent->postNextQueuedOrvestaRequest(false);
    EXPECT_FALSE(store().processing());
    EXPECT_EQ(linesWith("Kelvora: There are no queued items to post."), 2);
}

TEST_F(OrvestaAgentPosting, NoAnswerBacksOffWithOneTimer) {
    answer({TestConsole::answer(200)});
    // Nothing listens there: no answer comes.
    settings.setOrvestaURL(QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::closedLoopbackPort()));
    post("job-1");
    // Counts the sends begun so far, the current one included. Every send in this test ends in an
    // answer line, even when nothing listens, so the same number serves for both counters.
    int sent = 1;
    for (const double wait : {120.0, 240.0, 480.0, 960.0, 1800.0, 1800.0}) {
        ASSERT_TRUE(answered(sent)) << sent;
        // Exactly one timer is armed at each step. A second one would post the same record twice
        // when the clock advances.
        EXPECT_EQ(clock->timerDelays(), QList<double>({wait})) << sent;
        // The waits up to 960 occur once each. 1800 comes at sends 5 and 6, so its line is
        // expected 5 - 4 = 1 time and then 6 - 4 = 2 times.
        EXPECT_EQ(linesWith(QStringLiteral("Kelvora: Handling error 0: posting data will retry in %1 seconds.").arg(wait)),
                  wait == 1800 ? sent - 4 : 1);
        // A new record waits behind the one being retried.
        if (sent == 1) post("job-2");
        EXPECT_TRUE(store().processing());
        // One second short of the wait nothing is sent, and the last second starts the send. The
        // two steps pin the wait exactly, where a single advance would also accept a shorter one.
        clock->advance(wait - 1);
        EXPECT_EQ(linesWith(kPostLine), sent);
        // The real address is set before the sixth wait ends, so the seventh send reaches the
        // console. This works only if the address is read again for each try and not taken from
        // when the record was made.
        if (sent == 6) settings.setOrvestaURL(console.url());
        clock->advance(1);
        EXPECT_EQ(linesWith(kPostLine), ++sent);
    }
    // Eight answers: six tries of job-1 without a response, its success, and then job-2. The
    // console saw each job once, because the failed tries did not reach it.
    ASSERT_TRUE(answered(8));
    EXPECT_EQ(postedJobs(), QStringList({"job-1", "job-2"}));
    EXPECT_EQ(store().count(), 0);
    EXPECT_TRUE(clock->timerDelays().isEmpty());
}

TEST_F(OrvestaAgentPosting, WaitsOfTheRetriedStatuses) {
    struct Case {
        QVariantMap answer;
        double wait;
        QString line;
    };
    const Case cases[] = {
        {TestConsole::answer(429, "", {{"X-RateLimit-Delay", "30"}}), 30,
         "Kelvora: Handling error 429: posting data will retry in 30 seconds."},
        {TestConsole::answer(429), 120, "Kelvora: Handling error 429: posting data will retry in 120 seconds."},
        {TestConsole::answer(503), 17 * 60, "Kelvora: Handling error 503: posting data will retry in 1020 seconds."},
        // The console client does not retry it: the controller's own delay, the record rewritten.
        {TestConsole::answer(507), 23 * 60, "Kelvora: Handling 5xx error: posting data will retry in 23 minutes."},
    };
    int sent = 0;
    for (const Case& c : cases) {
        // Each case gets two failing answers and then a 200, so the record is sent three times.
        // The count in sent runs on over the cases, and the job names follow it: job-0, job-3,
        // job-6 and job-9.
        answer({c.answer, c.answer, TestConsole::answer(200)});
        post("job-" + QString::number(sent));
        ASSERT_TRUE(answered(++sent));
        // Checked after the first answer only, as the second wait may differ: a 429 without the
        // header waits 120 seconds and then 240.
        EXPECT_EQ(linesWith(c.line), 1) << c.line.toStdString();
        EXPECT_EQ(clock->timerDelays(), QList<double>({c.wait})) << c.line.toStdString();
        EXPECT_EQ(store().count(), 1);
        clock->advance(c.wait);
        ASSERT_TRUE(answered(++sent));
        // The second wait is read from the clock because it depends on the case. If no timer were
        // armed, value(0) would give 0, the clock would stand still and the next wait for an
        // answer would fail.
        clock->advance(clock->timerDelays().value(0));
        ASSERT_TRUE(answered(++sent));
        EXPECT_EQ(store().count(), 0) << c.line.toStdString();
        // The same record every time: the same trace.
        const QList<RecordedRequest> requests = console.requests().mid(sent - 3);
        ASSERT_EQ(requests.size(), 3);
        for (const RecordedRequest& request : requests) {
            EXPECT_EQ(request.header("qv_trace"), requests.first().header("qv_trace")) << c.line.toStdString();
            EXPECT_EQ(bodyOf(request).value("job_id"), "job-" + QString::number(sent - 3));
        }
    }
    // The 507 case is answered with that status twice before its 200, hence two lines.
    EXPECT_EQ(linesWith("Kelvora: Data was not posted to Orvesta: WENDRAKE_EVENT event.command.success return code: 507"), 2);
}

TEST_F(OrvestaAgentPosting, RefusedRecordsAreDroppedAndTheNextGoesAtOnce) {
    // The first answer carries a body with a token in it, to check that the logged response does
    // not show the token's value.
    answer({TestConsole::answer(404, R"({"error":"gone","token":"t-secret"})"), TestConsole::answer(400),
            TestConsole::answer(200)});
    post("job-1");
    post("job-2");
    post("job-3");
    ASSERT_TRUE(answered(3));
    EXPECT_EQ(postedJobs(), QStringList({"job-1", "job-2", "job-3"}));
    // The discard line stands between the two refusals, so the first record is given up before the
    // second is answered. Nothing waits on the clock: a 4xx of this kind leads straight to the
    // next record.
    EXPECT_TRUE(TestSupport::inOrder(
        capture.lines(), {"Kelvora: Data was not posted to Orvesta: WENDRAKE_EVENT event.command.success return code: 404",
                          "Response: ", "Kelvora: Discarding retry attempt due to 400 error.",
                          "Kelvora: Data was not posted to Orvesta: WENDRAKE_EVENT event.command.success return code: 400"}));
    EXPECT_FALSE(capture.lines().join('\n').contains("t-secret"));
    EXPECT_EQ(store().count(), 0);
    EXPECT_TRUE(clock->timerDelays().isEmpty());
}

TEST_F(OrvestaAgentPosting, KeptRecordsEndThePostAndTheNextRecordPostsThemFirst) {
    struct Case {
        int status;
        bool registers;
    };
    for (const Case c : {Case{401, true}, Case{204, false}, Case{302, false}}) {
        // Clearing the log makes the counts start at zero for each status, so answered(1) and
        // answered(3) mean the same in every round. The console's requests are not cleared, which
        // is why the jobs are compared from before onwards.
        capture.clear();
        answer({TestConsole::answer(c.status), TestConsole::answer(200)});
        // Result posts only: the 401 case's registration is a request of its own.
        const int before = int(postedJobs().size());
        // The 401 case's registration may leave its own retry armed; the post arms nothing.
        const auto timersBefore = clock->timerDelays();
        post("kept-" + QString::number(c.status));
        ASSERT_TRUE(answered(1)) << c.status;
        // The record stays but the mark is cleared. If the mark stayed set, the next post would
        // only queue behind it, and with no timer armed for the post nothing would start it again.
        EXPECT_FALSE(store().processing()) << c.status;
        EXPECT_EQ(store().count(), 1) << c.status;
        if (!c.registers) {
            EXPECT_EQ(clock->timerDelays(), timersBefore) << c.status;
        }
        // A refusal of the current token: the registration follows once the backoff allows.
        EXPECT_EQ(linesWith("Kelvora: Register will retry in 60 seconds"), c.registers ? 1 : 0) << c.status;
        EXPECT_EQ(linesWith("Kelvora: Posting data returned 401 error...registering endpoint..."), c.registers ? 1 : 0);
        // The kept record is still in the file.
        EXPECT_EQ(WebServiceStore(store().dataFilePath()).count(), 1) << c.status;

        post("next-" + QString::number(c.status));
        // Three answers: the refusal, the kept record's success and the new record's success. The
        // new post starts the run at the front of the store, so the older record goes out first.
        ASSERT_TRUE(answered(3)) << c.status;
        EXPECT_EQ(postedJobs().mid(before), QStringList({"kept-" + QString::number(c.status), "kept-" + QString::number(c.status),
                                                         "next-" + QString::number(c.status)}));
        EXPECT_EQ(store().count(), 0);
    }
}

TEST_F(OrvestaAgentPosting, AResultWithoutAContextCarriesNoIds) {
    // A 503 keeps the first record in the store, waiting on a clock that this test does not
    // advance. Both records can then be inspected, and the second is the last entry.
    answer({TestConsole::answer(503)});
    agent->postResultsToOrvestaAsync(nullptr, 2, QString(R"({"host_name":"h"})"));
    const std::shared_ptr<RequestEntry> record = store().front();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->jobId(), std::nullopt);
    EXPECT_EQ(record->scheduleId(), std::nullopt);
    EXPECT_EQ(record->scheduleETAG(), std::nullopt);
    EXPECT_EQ(record->startedAtLocal(), std::nullopt);
    EXPECT_EQ(record->eventName(), std::nullopt);
    // Without a context the duration is 0 and not absent, so the body carries duration_seconds
    // while the ids are left out of it altogether.
    EXPECT_EQ(record->duration(), 0);
    EXPECT_EQ(record->resultType(), 2);
    EXPECT_EQ(record->apiURL(), console.url("/api/v1/machine/results"));
    ASSERT_TRUE(console.waitForRequests(1));
    const QVariantMap body = bodyOf(console.requests().first());
    EXPECT_FALSE(body.contains("job_id"));
    EXPECT_FALSE(body.contains("schedule_id"));
    EXPECT_EQ(body.value("duration_seconds").toLongLong(), 0);
    EXPECT_EQ(body.value("type"), "AGENT_INFORMATION");

    // A context's values, its duration cut to whole seconds.
    auto context = std::make_shared<CommandContext>();
    context->setScheduleId(QString("sched-1"));
    context->setScheduleETAG(QString("etag-1"));
    context->setJobId(QString(""));
    // 12.9 tells cutting from rounding: the record must hold 12, where rounding would give 13.
    context->setDuration(12.9);
    context->setDateStart(QDateTime(QDate(2024, 3, 1), QTime(8, 0), Qt::UTC));
    agent->postResultsToOrvestaAsync(context, 3, QString("{}"));
    const std::shared_ptr<RequestEntry> second = store().getAllEntries().last();
    EXPECT_EQ(second->scheduleId(), "sched-1");
    EXPECT_EQ(second->scheduleETAG(), "etag-1");
    EXPECT_EQ(second->duration(), 12);
    EXPECT_EQ(second->startedAtLocal(), QDateTime(QDate(2024, 3, 1), QTime(8, 0), Qt::UTC));
    EXPECT_NE(second->qv_trace(), record->qv_trace());
}

TEST_F(OrvestaAgentPosting, RecordsFromManyThreadsArePostedOnceEach) {
    answer({TestConsole::answer(200)});
    constexpr int kThreads = 8;
    constexpr int kEach = 12;
    std::vector<std::thread> threads;
    // The thread number is captured by value, as the loop changes t while the threads run.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) post(QStringLiteral("t%1-%2").arg(t).arg(i));
        });
    const bool done = TestSupport::waitUntil(
        [&] { return linesWith(kAnswerLine) >= kThreads * kEach && store().count() == 0; }, 30000);
    // The threads are joined before the assertion can return from the test, because destroying a
    // std::thread that is still joinable ends the process. They are not joined before the wait, so
    // records are added while this thread turns the loop and handles answers.
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(done) << linesWith(kAnswerLine);

    const QStringList jobs = postedJobs();
    // 96 posts with 96 different job ids: the first number rules out repeats and losses in total,
    // the second rules out one repeat hiding one loss.
    EXPECT_EQ(jobs.size(), kThreads * kEach);
    EXPECT_EQ(QSet<QString>(jobs.begin(), jobs.end()).size(), kThreads * kEach);
    // Each thread's records go out in the order it added them.
    for (int t = 0; t < kThreads; ++t) {
        QStringList own;
        for (int i = 0; i < kEach; ++i) own.append(QStringLiteral("t%1-%2").arg(t).arg(i));
        EXPECT_TRUE(TestSupport::inOrder(jobs, own)) << t;
    }
    EXPECT_FALSE(store().processing());
}

TEST_F(OrvestaAgentPosting, ASendThatFailsBeforeAnyRequestIsTriedAgainAfterAMinute) {
    answer({TestConsole::answer(200)});
    webService.nextFailures = {FailingWebService::Failure::Throws, FailingWebService::Failure::Refuses};
    post("job-1");
    EXPECT_EQ(linesWith("EXCEPTION: ERROR   Kelvora: HTTPTransientRequestException: An HTTPTransientRequestException has occurred"), 1);
    EXPECT_EQ(linesWith("Kelvora: Posting data will retry in 60 seconds..."), 1);
    // The wait is a flat 60 seconds for both kinds of failure and does not double at the second
    // one. The mark stays set, so a record added meanwhile would wait its turn.
    EXPECT_EQ(clock->timerDelays(), QList<double>({60}));
    EXPECT_TRUE(store().processing());

    // A send that answers NO without a completion.
    clock->advance(60);
    EXPECT_EQ(linesWith(kPostLine), 2);
    EXPECT_EQ(linesWith("Kelvora: Posting data will retry in 60 seconds..."), 2);
    EXPECT_EQ(clock->timerDelays(), QList<double>({60}));

    clock->advance(59);
    EXPECT_EQ(linesWith(kPostLine), 2);
    clock->advance(1);
    // The first answer line comes from the third send, since neither failed send wrote one.
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(postedJobs(), QStringList({"job-1"}));
    EXPECT_EQ(store().count(), 0);
    EXPECT_TRUE(clock->timerDelays().isEmpty());
}

// A record whose row is written in a joined commit (a job that runs nothing) is committed before
// it is sent: a kill after the send cannot leave the console with a record the daemon lost.
TEST_F(OrvestaAgentPosting, AJoinedRecordIsCommittedBeforeItIsSent) {
    answer({TestConsole::answer(200)});
    const QString path = QFileInfo(store().dataFilePath()).path() + "/" + QueueDatabase::kFileName;
    QStringList committedAtSend;
    QString sentGuid;
    // The hook captures locals of the test by reference, so no send may happen after the body
    // ends. The one record is answered with 200 below, which leaves nothing to send.
    webService.onSend = [&](const std::shared_ptr<RequestEntry>& request) {
        sentGuid = request->guid().value_or(QString());
        committedAtSend = committedGuids(path);
    };
    {
        // The joint is still open when the post sends, so the row can be among the committed ones
        // only if the posting commits it without waiting for the joint to end. The checks stay
        // inside this block for that reason.
        QueueDatabase::Joint joint(QueueDatabase::open(path));
        post("job-1");
        // An empty guid would mean that the hook did not run inside post(), and the comparison
        // below would then prove nothing.
        ASSERT_FALSE(sentGuid.isEmpty());
        EXPECT_EQ(committedAtSend, QStringList({sentGuid}));
    }
    ASSERT_TRUE(answered(1));
    EXPECT_EQ(postedJobs(), QStringList({"job-1"}));
}

}  // namespace
