// The console sync and the document fetches: the plan a sync answer gives, as tables, then the
// controller against the test console with fake neighbours.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QRegularExpression>
#include <sqlite3.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "agent/JobJournal.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/ManualClock.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"
#include "inventory/AgentInfoState.h"
#include "support/FakeAgentServices.h"
#include "support/LineOrder.h"
#include "support/RecordingAgent.h"
#include "support/ScopedLogLevel.h"
#include "support/TestConsole.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::inOrder;
using TestSupport::TestConsole;
using TestSupport::waitUntil;
using Action = OrvestaAgent::ChannelAction;
using Document = OrvestaAgent::SyncDocument;

// Both endpoints share host and port and differ only in their path, so swapping one for the other
// tests a changed endpoint and nothing else. The recorded connect calls are compared with the
// whole text.
const QString kEndpointA = QStringLiteral("ws://127.0.0.1:9/a");
const QString kEndpointB = QStringLiteral("ws://127.0.0.1:9/b");

// The value has to be a map or a list: QJsonDocument holds an object or an array at its top, and a
// bare number or text would come out here as empty text.
QString json(const QVariant& value) { return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact)); }

// Builds a state that holds one scheduled task per ETag, with the count taken from the same list
// so that the lookup and the number agree. The endpoint and the document ETags keep their
// defaults.
OrvestaAgent::SyncState stateWithTasks(const QStringList& etags) {
    OrvestaAgent::SyncState state;
    // The list is captured by copy because callers pass temporaries; a reference would dangle as
    // soon as this function has returned.
    state.hasScheduleETag = [etags](const QString& etag) { return etags.contains(etag); };
    state.scheduledTaskCount = etags.size();
    return state;
}

// Gives one schedule object per ETag, with no other field. Duplicates are kept, so the list is as
// long as its input, which matters to the plan's count check.
QVariantList schedulesWith(const QStringList& etags) {
    QVariantList schedules;
    for (const QString& etag : etags) schedules.append(QVariantMap{{"etag", etag}});
    return schedules;
}

// The controller against the test console, its neighbours fakes; the plan tests need none of it.
class OrvestaAgentSync : public ::testing::Test {
protected:
    // The members are built before this body runs, so the web service and the agent already exist
    // when the address and the token are set. Both are in place before a test sends its first
    // request.
    OrvestaAgentSync() {
        settings.setOrvestaURL(console.url(QStringLiteral("/")));
        settings.setAuthToken(QString("token-abc"));
        agent->recordLog();
    }
    // An uninstall turns the log off for its last steps; the next test logs again.
    ~OrvestaAgentSync() override { SystemLogger::instance().setEnable(true); }

    // The console's answer to a request ("GET /api/v1/machine/policy"); the script is sent again.
    void answer(const QString& request, const QVariantMap& reply) {
        // Inserting replaces an earlier answer to the same request and keeps the answers to
        // others, so a test can change one reply midway and leave the rest of its script alone.
        script.insert(request, QVariantList{reply});
        // A failed ASSERT leaves only this helper, not the test that called it; the failure is
        // recorded and the caller goes on.
        ASSERT_TRUE(console.setScript(script));
    }
    // Without a body the reply carries an empty JSON object, so answer(request, 401) sends "{}". A
    // body goes through json() and must be a map or a list; a reply with raw text such as a page
    // is built with TestConsole::answer and given to the other overload.
    void answer(const QString& request, int status, const QVariant& body = QVariantMap()) {
        answer(request, TestConsole::answer(status, json(body)));
    }

    // All four flags are needed because a sync starts further fetches. The helpers rely on there
    // being no gap: if a sync lowered its flag before the flags of its fetches were up, a wait
    // could end between the two.
    bool idle() const {
        return !agent->gettingSync() && !agent->gettingPolicy() && !agent->gettingSchedule() && !agent->gettingExclusions();
    }
    // A forced sync answered with the object, run to its end with the fetches it started.
    void sync(const QVariantMap& syncAnswer) {
        // The answer stays scripted after this call, so a later getSync in the same test gets it
        // again unless it is replaced. The documents that the answer causes to be fetched need
        // their own scripted replies beforehand.
        answer(QStringLiteral("GET /api/v1/machine/sync"), 200, syncAnswer);
        // Forced, because an unforced sync is not sent while the channel is connected, and several
        // tests call this helper with a connected channel.
        agent->getSync(true);
        ASSERT_TRUE(waitUntil([&] { return idle(); }, 15000));
    }
    // Runs the fetch and waits until its completion has run.
    void fetched(const std::function<void()>& fetch) {
        // The fetch has to raise its flag before it returns; otherwise idle() would be true at
        // once and the wait would end before the answer came.
        fetch();
        ASSERT_TRUE(waitUntil([&] { return idle(); }, 15000));
    }

    // Calls to the fakes and log lines share one record, which lets a test check the order of a
    // log line against a neighbour's call.
    QStringList calls() const { return fakes.log->calls(); }
    // Picks the log lines out of the common record and drops their prefix of four characters: "log
    // ERROR   Kelvora: x" becomes "ERROR   Kelvora: x". Clearing fakes.log empties this list too.
    QStringList lines() const {
        QStringList lines;
        for (const QString& call : fakes.log->callsOf(QStringLiteral("log "))) lines.append(call.mid(4));
        return lines;
    }
    // Counts the requests the console has received since it started. Clearing fakes.log does not
    // reset it, so tests that sync more than once compare with an earlier count or expect a
    // running total.
    int count(const QString& method, const QString& path) { return console.countOf(method, path); }

    // The order of these members is a rule: C++ builds them from top to bottom and destroys them
    // in reverse. The web service is given the settings, and the agent is given the fakes, the
    // clock, the settings, the queue and the web service, so it has to stay last.
    TestSupport::ScopedRoot root;
    TestSupport::ScopedLogLevel level{LogLevelDebug};
    TestConsole console;
    // Holds the replies to all requests scripted so far, because the console is handed the whole
    // script each time one of them changes.
    QVariantMap script;
    // Time moves only when a test advances this clock, so a delay such as the 60 seconds before a
    // registration ends at a known step and costs no real waiting.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TestSupport::FakeAgentServices fakes;
    AgentSettings settings;
    CommandQueue queue;
    OrvestaWebService webService{settings};
    std::shared_ptr<TestSupport::RecordingAgent> agent =
        TestSupport::RecordingAgent::create(fakes.services(), fakes.log, clock, settings, queue, webService);
};

// ---- The plan -----------------------------------------------------------------------------------------

TEST_F(OrvestaAgentSync, PlanTakesTheChannelActionFromTheEndpointAndTheChannel) {
    // An absent endpoint (nullopt) and an empty one are separate inputs. Both close the channel,
    // yet the plan has to keep them apart.
    struct Case {
        std::optional<QString> answered;
        bool connected;
        Action action;
        bool valid;
    };
    // The stored endpoint is kEndpointA in every row. The same endpoint gives Connect when the
    // channel is down and None when it is up; kEndpointB gives Reconnect in both states, so a
    // changed endpoint outweighs the state of the connection.
    const Case cases[] = {
        {std::nullopt, false, Action::Close, false}, {std::nullopt, true, Action::Close, false},
        {QString(""), false, Action::Close, false},  {QString(""), true, Action::Close, false},
        {kEndpointA, false, Action::Connect, true},  {kEndpointA, true, Action::None, true},
        {kEndpointB, false, Action::Reconnect, true}, {kEndpointB, true, Action::Reconnect, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answered.value_or("absent").toStdString() + (c.connected ? " connected" : " down"));
        OrvestaAgent::SyncState state;
        state.wendrakeEndpoint = kEndpointA;
        state.wendrakeConnected = c.connected;
        QVariantMap answer;
        // The key is left out for nullopt, so those rows test a missing key and not an empty
        // value.
        if (c.answered) answer.insert("wendrake_endpoint", *c.answered);
        const OrvestaAgent::SyncPlan plan = OrvestaAgent::planSyncResponse(answer, state);
        EXPECT_EQ(plan.channel, c.action);
        EXPECT_EQ(plan.endpointValid, c.valid);
        // Compares the endpoint as it was answered: nullopt has to stay nullopt and an empty text
        // has to stay a text, although both count as not valid.
        EXPECT_EQ(plan.wendrakeEndpoint, c.answered);
    }
    // Nothing stored: any endpoint is a new one.
    OrvestaAgent::SyncState empty;
    // Connected on purpose: a channel that is up with no stored endpoint must still be
    // reconnected, where the same endpoint stored would have given None.
    empty.wendrakeConnected = true;
    EXPECT_EQ(OrvestaAgent::planSyncResponse({{"wendrake_endpoint", kEndpointA}}, empty).channel, Action::Reconnect);
}

// A fetch needs an ETag in the answer that differs from the stored one. A document the answer does
// not mention is left alone, even when an ETag for it is stored.
TEST_F(OrvestaAgentSync, PlanFetchesEachDocumentWhoseETagChangedInTheOrderPolicyScheduleExclusions) {
    struct Case {
        const char* name;
        std::optional<QString> stored;
        std::optional<QString> answered;
        bool fetch;
    };
    // An ETag missing from the store and an empty one behave alike: "e2" differs from both and is
    // fetched. With "e1" stored and nothing answered there is no fetch, since there is no new ETag
    // to record.
    const Case cases[] = {
        {"equal", QString("e1"), QString("e1"), false},
        {"different", QString("e1"), QString("e2"), true},
        {"absent in the answer", QString("e1"), std::nullopt, false},
        {"absent in store", std::nullopt, QString("e2"), true},
        {"empty in store", QString(""), QString("e2"), true},
    };
    const std::pair<Document, const char*> documents[] = {
        {Document::Policy, "policy_etag"}, {Document::Schedule, "schedule_etag"}, {Document::Exclusions, "exclusions_etag"}};
    // Five cases for three documents give fifteen plans, so a rule that holds for one document but
    // not for another shows up under its own trace.
    for (const Case& c : cases) {
        for (const auto& [document, key] : documents) {
            SCOPED_TRACE(std::string(c.name) + " " + key);
            OrvestaAgent::SyncState state;
            // The two documents not under test have "same" on both sides. They add no fetch, so a
            // list of one entry can only come from the document under test.
            state.policyETAG = document == Document::Policy ? c.stored : QString("same");
            state.scheduleETAG = document == Document::Schedule ? c.stored : QString("same");
            state.exclusionsETAG = document == Document::Exclusions ? c.stored : QString("same");
            QVariantMap answer{{"policy_etag", "same"}, {"schedule_etag", "same"}, {"exclusions_etag", "same"}};
            if (c.answered)
                answer.insert(key, *c.answered);
            else
                answer.remove(key);
            const auto fetches = OrvestaAgent::planSyncResponse(answer, state).fetches;
            if (c.fetch) {
                // ASSERT and not EXPECT: first() on an empty list is undefined, so the test has to
                // stop here when no fetch was planned.
                ASSERT_EQ(fetches.size(), 1);
                EXPECT_EQ(fetches.first().first, document);
                // The plan carries the new ETag along with the document. The dereference is valid
                // because each case that expects a fetch also has an answered ETag.
                EXPECT_EQ(fetches.first().second, *c.answered);
            } else {
                EXPECT_TRUE(fetches.isEmpty());
            }
        }
    }
    // A QVariantMap sorts its keys, so walking the answer would give exclusions, policy, schedule.
    // The expected order therefore has to come from the plan itself and not from the map. With a
    // default state nothing is stored, so all three are fetched.
    const auto all = OrvestaAgent::planSyncResponse({{"exclusions_etag", "x"}, {"policy_etag", "p"}, {"schedule_etag", "s"}}, {}).fetches;
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0], std::make_pair(Document::Policy, QString("p")));
    EXPECT_EQ(all[1], std::make_pair(Document::Schedule, QString("s")));
    EXPECT_EQ(all[2], std::make_pair(Document::Exclusions, QString("x")));
}

// The plan compares the listed schedules with the held tasks in two ways: each listed ETag has to
// be known, and both sides have to be equally long. The count is what catches a task that the
// console no longer lists.
TEST_F(OrvestaAgentSync, PlanFetchesTheScheduleListWhenItNamesAnUnknownETagOrAnotherCount) {
    const QStringList tasks{"t1", "t2", "t3"};
    struct Case {
        const char* name;
        QStringList taskETags;
        std::optional<QVariantList> schedules;
        bool fetch;
    };
    // In "three listed, four tasks" each listed ETag is known and only 3 against 4 asks for the
    // fetch. A schedule without an ETag counts as unknown, since the lengths there are equal at
    // three. An absent list says nothing about the tasks, so three held tasks cause no fetch.
    const Case cases[] = {
        {"all known, equal count", tasks, schedulesWith(tasks), false},
        {"one unknown", tasks, schedulesWith({"t1", "t2", "new"}), true},
        {"three listed, four tasks", tasks + QStringList{"t4"}, schedulesWith(tasks), true},
        {"a schedule without etag", tasks, QVariantList{QVariantMap{{"etag", "t1"}}, QVariantMap{{"etag", "t2"}}, QVariantMap{}}, true},
        {"none listed, none held", {}, QVariantList{}, false},
        {"absent", tasks, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QVariantMap answer;
        if (c.schedules) answer.insert("schedules", *c.schedules);
        const OrvestaAgent::SyncPlan plan = OrvestaAgent::planSyncResponse(answer, stateWithTasks(c.taskETags));
        EXPECT_EQ(plan.fetchScheduleList, c.fetch);
        // A schedule object without an ETag is a reason to fetch the list, not a fault in the
        // shape of the answer.
        EXPECT_FALSE(plan.schedulesFault);
    }
}

TEST_F(OrvestaAgentSync, PlanOfAnAnswerMarkedForDeletionHoldsTheIdsAndNothingElse) {
    // Each of the other fields would cause something by itself: an endpoint with none stored gives
    // a reconnect, a new policy ETag a fetch, an unknown schedule the list fetch. The empty plan
    // below thus shows that the mark wins over all of them.
    const QVariantMap answer{{"marked_for_deletion", true},     {"group_id", "g1"},          {"account_id", "a1"},
                             {"policy_id", "p1"},               {"wendrake_endpoint", kEndpointB}, {"policy_etag", "new"},
                             {"polling_interval_seconds", 60}, {"jobs", QVariantList{QVariantMap{{"command", "x"}}}},
                             {"schedules", schedulesWith({"unknown"})}};
    const OrvestaAgent::SyncPlan plan = OrvestaAgent::planSyncResponse(answer, stateWithTasks({}));
    EXPECT_TRUE(plan.markedForDeletion);
    EXPECT_EQ(plan.groupId, QString("g1"));
    EXPECT_EQ(plan.accountId, QString("a1"));
    EXPECT_EQ(plan.policyId, QString("p1"));
    // None and not Close: the mark leaves the channel as it is, although an answer without an
    // endpoint would close it.
    EXPECT_EQ(plan.channel, Action::None);
    EXPECT_TRUE(plan.fetches.isEmpty());
    EXPECT_TRUE(plan.jobs.isEmpty());
    EXPECT_FALSE(plan.fetchScheduleList);
    // 0 is also what an answer without an interval gives, so the 60 in this answer is not passed
    // on.
    EXPECT_EQ(plan.pollingIntervalSecs, 0);

    // Read as a boolean: a text "false" is no deletion.
    EXPECT_FALSE(OrvestaAgent::planSyncResponse({{"marked_for_deletion", "false"}}, {}).markedForDeletion);
    // A number other than a boolean is converted, so 1 marks the machine for deletion just as true
    // does.
    EXPECT_TRUE(OrvestaAgent::planSyncResponse({{"marked_for_deletion", 1}}, {}).markedForDeletion);
}

// Decimals are cut and not rounded (90.7 gives 90), a text gives its leading digits ("45s" gives
// 45) and a list gives 0. A negative value passes through as it is, so the plan sets no lower
// limit and whoever uses the interval has to expect one below zero.
TEST_F(OrvestaAgentSync, PlanReadsThePollingIntervalAsAnIntegerAbsentAsZero) {
    const std::pair<QVariant, qint64> cases[] = {
        {QVariant(), 0}, {QVariant(qint64(0)), 0}, {QVariant(qint64(120)), 120}, {QVariant(90.7), 90},
        {QVariant(QString("45s")), 45}, {QVariant(qint64(-5)), -5}, {QVariant(QVariantList{1}), 0},
    };
    for (const auto& [value, expected] : cases) {
        QVariantMap answer;
        // An invalid QVariant stands for an absent key here; the key is left out instead of being
        // sent as null.
        if (value.isValid()) answer.insert("polling_interval_seconds", value);
        EXPECT_EQ(OrvestaAgent::planSyncResponse(answer, {}).pollingIntervalSecs, expected) << json(answer).toStdString();
    }
}

// A fault ends the reading of the answer at its place: one in "jobs" hides the schedules that
// follow, while one in "schedules" keeps the job already read. Null counts as absent in both
// places and is no fault.
TEST_F(OrvestaAgentSync, PlanNamesTheShapesThatEndTheAnswer) {
    struct Case {
        const char* name;
        QVariantMap answer;
        bool jobsFault;
        bool schedulesFault;
        qsizetype jobs;
    };
    const QVariantList oneJob{QVariantMap{{"command", "c"}}};
    const Case cases[] = {
        {"jobs a text", {{"jobs", "c"}, {"schedules", schedulesWith({"x"})}}, true, false, 0},
        {"jobs an object", {{"jobs", QVariantMap{{"command", "c"}}}}, true, false, 0},
        {"jobs null", {{"jobs", QVariant::fromValue(nullptr)}}, false, false, 0},
        {"schedules an object", {{"jobs", oneJob}, {"schedules", QVariantMap{{"etag", "x"}}}}, false, true, 1},
        {"a schedule a text", {{"jobs", oneJob}, {"schedules", QVariantList{"x"}}}, false, true, 1},
        {"schedules null", {{"jobs", oneJob}, {"schedules", QVariant::fromValue(nullptr)}}, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no tasks held, schedule "x" is unknown and the count differs too. Without the fault
        // these answers would ask for the schedule list, so the false expected below depends on
        // the fault.
        const OrvestaAgent::SyncPlan plan = OrvestaAgent::planSyncResponse(c.answer, stateWithTasks({}));
        // The cast reduces the fault to whether there is one; its wording is checked through the
        // log lines in the tests against the console.
        EXPECT_EQ(bool(plan.jobsFault), c.jobsFault);
        EXPECT_EQ(bool(plan.schedulesFault), c.schedulesFault);
        EXPECT_EQ(plan.jobs.size(), c.jobs);
        EXPECT_FALSE(plan.fetchScheduleList);
    }
}

TEST_F(OrvestaAgentSync, AnAnswerIsReadOnlyInTheFormOfItsRequest) {
    using Form = OrvestaAgent::AnswerForm;
    const QString notObject = QStringLiteral("the answer is not a JSON object");
    const QString notArray = QStringLiteral("the answer is not a JSON array");
    // An answer of nullopt stands for a body that was no JSON at all, which is different from the
    // JSON value null; both are refused. A cause of nullopt means the answer can be read.
    const struct {
        const char* name;
        std::optional<QVariant> answer;
        Form form;
        std::optional<QString> cause;
    } cases[] = {
        {"object", QVariantMap{{"a", 1}}, Form::Object, std::nullopt},
        {"empty object", QVariantMap{}, Form::Object, std::nullopt},
        {"array for an object", QVariantList{QVariantMap{}}, Form::Object, notObject},
        {"no JSON (an empty body, a page) for an object", std::nullopt, Form::Object, notObject},
        {"number for an object", QVariant(qint64(1)), Form::Object, notObject},
        {"text for an object", QVariant(QString("{}")), Form::Object, notObject},
        {"null for an object", QVariant::fromValue(nullptr), Form::Object, notObject},
        {"array", QVariantList{1}, Form::Array, std::nullopt},
        {"empty array", QVariantList{}, Form::Array, std::nullopt},
        {"object for an array", QVariantMap{}, Form::Array, notArray},
        {"no JSON for an array", std::nullopt, Form::Array, notArray},
    };
    // The text "{}" is refused although its content looks like an object: the type of the JSON
    // value decides, and nothing is parsed a second time.
    for (const auto& c : cases) EXPECT_EQ(OrvestaAgent::unreadableAnswer(c.answer, c.form), c.cause) << c.name;
}

// ---- Against the test console ------------------------------------------------------------------------

TEST_F(OrvestaAgentSync, AForcedSyncIsSentAlwaysAnUnforcedOneOnlyWhileTheChannelIsDown) {
    // Without a running console the waits below would have to run to their limit, so the test ends
    // here instead.
    ASSERT_TRUE(console.ok());
    answer(QStringLiteral("GET /api/v1/machine/sync"), 200, QVariantMap{{"wendrake_endpoint", kEndpointA}});
    // The stored endpoint equals the answered one, so the syncs in this test never see a changed
    // endpoint and do not reconnect.
    settings.setWendrakeEndpoint(kEndpointA);
    int sent = 0;
    for (const bool connected : {false, true}) {
        if (connected) agent->connectWendrake();
        // No channel object need exist before the first connection, so the pointer is checked
        // before it is asked for its state.
        ASSERT_EQ(agent->wendrake() && agent->wendrake()->isConnected(), connected);
        // Unforced comes first for a reason: the answer names the stored endpoint, which connects
        // a channel that is down. After that first sync the channel can be up, and an unforced
        // call made then would be refused.
        for (const bool force : {false, true}) {
            SCOPED_TRACE(std::string(connected ? "connected" : "down") + (force ? " forced" : " unforced"));
            agent->getSync(force);
            const bool expected = force || !connected;
            // The flag is read straight after the call, before any waiting, so a refused sync is
            // told from one that has already finished.
            EXPECT_EQ(agent->gettingSync(), expected);
            ASSERT_TRUE(waitUntil([&] { return idle(); }, 15000));
            if (expected) ++sent;
            // The total goes 1, 2, 2, 3: two syncs while down, none for the unforced one while
            // connected, then the forced one. That single refusal is the one log line counted at
            // the end.
            EXPECT_EQ(count("GET", "/api/v1/machine/sync"), sent);
        }
    }
    EXPECT_EQ(lines().filter("Kelvora: Wendrake is connected so getSync will not be called.").size(), 1);
}

// While the queues cannot store a change, a sync would bring jobs that a kill loses: it waits, with
// one line however often it is asked for, and goes on by itself once they can keep them, within a
// look of its timer or at once when the queues are stored again.
TEST_F(OrvestaAgentSync, ASyncWaitsWhileTheQueuesCannotKeepItsJobsAndGoesOnOnceTheyCan) {
    ASSERT_TRUE(console.ok());
    answer(QStringLiteral("GET /api/v1/machine/sync"), 200, QVariantMap{});
    // Opens the same data file that the queues write to, so a fault set here also meets the
    // changes made through a JobJournal.
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(StateFile::dataFilePath(QueueDatabase::kFileName));
    // Leaves one change that cannot be stored. The fault has to be set before the journal writes,
    // so that its COMMIT fails as on a full disk, and the long retry wait keeps the change pending
    // while the test looks at the agent.
    const auto refuse = [&] {
        database->setRetryWaitForTesting(60);
        database->setFaultForTesting("COMMIT", SQLITE_FULL);
        JobJournal().markStarted("elsewhere", true);
        // Without a pending change the sync would simply be sent and the rest would prove nothing.
        ASSERT_FALSE(database->allStored());
    };
    // The fault is removed before the retry wait drops to zero, so that the next try can succeed.
    // The pending change is then stored by the database's own retry, which the test has to wait
    // for.
    const auto takeWritesAgain = [&] {
        database->setFaultForTesting({}, 0);
        database->setRetryWaitForTesting(0);
        ASSERT_TRUE(waitUntil([&] { return database->allStored(); }, 10000));
    };
    const QString waits = QStringLiteral("Kelvora: The sync waits until the queues can keep the jobs it brings: ");
    // Goes on by its own look, or when the queues tell they are stored again.
    for (const bool told : {false, true}) {
        SCOPED_TRACE(told ? "told" : "looked");
        const int before = count("GET", "/api/v1/machine/sync");
        // The log is not cleared between the two rounds, so the second round counts from the line
        // that the first one left.
        const qsizetype linesBefore = lines().filter(waits).size();
        refuse();
        // The sync is asked for in four ways while the queues refuse: forced, unforced, by the
        // look of its own timer and by the polling tick. None may start it, and together they may
        // write only one line.
        agent->getSync(true);
        agent->getSync(false);
        clock->advance(OrvestaAgent::kSyncWaitLookSeconds);
        agent->pollingTimerTick();
        EXPECT_FALSE(agent->gettingSync());
        EXPECT_EQ(lines().filter(waits).size(), linesBefore + 1);
        // The line has to end with the cause, which tells a reader of the log what the sync is
        // waiting for.
        EXPECT_TRUE(lines().filter(waits).last().endsWith(waits + "changes to the queues wait for the disk."))
            << lines().filter(waits).last().toStdString();

        takeWritesAgain();
        if (told)
            agent->queuesStoredAgain();
        else
            clock->advance(OrvestaAgent::kSyncWaitLookSeconds);
        EXPECT_TRUE(agent->gettingSync());
        ASSERT_TRUE(waitUntil([&] { return idle(); }, 15000));
        // The requests that had to wait were merged: however many there were, one sync goes out in
        // each round.
        EXPECT_EQ(count("GET", "/api/v1/machine/sync"), before + 1);
        // Nothing more waits.
        clock->advance(OrvestaAgent::kSyncWaitLookSeconds);
        EXPECT_FALSE(agent->gettingSync());
    }
}

TEST_F(OrvestaAgentSync, ASyncInFlightRefusesAnotherWithItsLine) {
    ASSERT_TRUE(console.ok());
    QVariantMap slow = TestConsole::answer(200, json(QVariantMap{}));
    // The delay holds the first request open, so the second call surely meets it in flight. With
    // an instant answer the outcome would depend on timing.
    slow.insert("delay", 0.3);
    answer(QStringLiteral("GET /api/v1/machine/sync"), slow);
    agent->getSync(true);
    agent->getSync(true);
    EXPECT_EQ(lines().filter("Kelvora: A current call to getSync is already in process.").size(), 1);
    ASSERT_TRUE(waitUntil([&] { return idle(); }, 15000));
    // The refused call is dropped and not queued: after the first sync has ended, no second one
    // follows by itself.
    EXPECT_EQ(count("GET", "/api/v1/machine/sync"), 1);
    // Cleared after the completion: the next one is sent.
    agent->getSync(true);
    ASSERT_TRUE(waitUntil([&] { return idle(); }, 15000));
    EXPECT_EQ(count("GET", "/api/v1/machine/sync"), 2);
}

TEST_F(OrvestaAgentSync, UnauthorizedAnswersToEachRequestAskForOneRegistrationOnceTheBackoffAllows) {
    ASSERT_TRUE(console.ok());
    const std::pair<QString, std::function<void()>> requests[] = {
        {"getSync", [&] { agent->getSync(true); }},
        {"getPolicy", [&] { agent->getPolicy(); }},
        {"getSchedule", [&] { agent->getSchedule(nullptr); }},
        {"getExclusions", [&] { agent->getExclusions(); }},
    };
    // All four requests are refused from the start, so the order in which they run decides nothing
    // about the single registration.
    for (const QString path : {"sync", "policy", "schedule", "exclusions"})
        answer("GET /api/v1/machine/" + path, 401);
    // The clock does not move in this loop, so the four refusals fall within one backoff. Each
    // request still logs its own line, but only the first refusal is counted.
    for (const auto& [name, request] : requests) {
        SCOPED_TRACE(name.toStdString());
        fetched(request);
        EXPECT_EQ(lines().filter(name + " returned 401 error...registering endpoint...").size(), 1);
    }
    // One refusal of the token: one registration, a minute later.
    EXPECT_EQ(agent->credentialFailures(), 1);
    EXPECT_EQ(lines().filter("Kelvora: Register will retry in 60 seconds").size(), 1);
    // The registration must not start before the 60 seconds have passed; advancing the clock by
    // exactly that much is enough to start it.
    EXPECT_TRUE(lines().filter("Kelvora: Registering kelvora with Orvesta.").isEmpty());
    clock->advance(60);
    EXPECT_EQ(lines().filter("Kelvora: Registering kelvora with Orvesta.").size(), 1);
    // A refused policy request leaves no ETag behind, so a later sync will still ask for the
    // policy.
    EXPECT_EQ(settings.policyETAG(), std::nullopt);
}

TEST_F(OrvestaAgentSync, AnAcceptedPolicyRunsItsStepsInOrderThenEndsTheProcessForAWaitingPluginUpdate) {
    ASSERT_TRUE(console.ok());
    fakes.policy->accepts = true;
    // The policy and the user agent's own setting differ (true against false), so
    // setShowMenuIcon(1) in the expected calls shows that the value was taken from the policy.
    fakes.policy->trayIcon = true;
    fakes.policy->runThreatScan = false;
    fakes.userAgentLink->menuIcon = false;
    fakes.pluginManager->friendlyName = QStringLiteral("Shield");
    // Marks a restart as already due, which is what turns the last step after the policy into an
    // exit of the process.
    agent->setAgentNeedsRestart(true);
    std::optional<bool> gettingPolicyAtExit;
    // Looks at the flag at the moment of the exit, since its value after the fetch could no longer
    // show the order. The optional stays empty if no exit happens, so the comparison with false
    // below fails in that case as well.
    fakes.process->onExit = [&] { gettingPolicyAtExit = agent->gettingPolicy(); };
    answer(QStringLiteral("GET /api/v1/machine/policy"), 200, QVariantMap{{"etag", "p7"}});

    fetched([&] { agent->getPolicy(); });

    // These calls are expected twice, once after the policy is saved and again after the plugins
    // have been reloaded, so a new step belongs to one pass or to both.
    const QStringList permissions{"userAgent.setShowMenuIcon(1)", "userAgent.setAllowRunThreatScan(0)",
                                  "userAgent.saveSettings", "icon(1)", "icon(1)"};
    QStringList expected{"policy.parsePolicyJSONDictionary", "policy.setPolicyJSONDictionary", "policy.save"};
    expected << permissions
             << QStringList{"pluginManager.unload", "pluginManager.load(1,0)", "Kelvora: Checking for kelvora update...",
                            "agentUpdater.checkForUpdate", "Kelvora: checkUpdateAgentInfo",
                            "userAgent.setProtectionName(Shield)"}
             << permissions << QStringList{"Kelvora: policyUpdateRestartNeeded Agent is restarting", "process.exit(0)"};
    EXPECT_TRUE(inOrder(calls(), expected));
    EXPECT_EQ(gettingPolicyAtExit, false);
    EXPECT_FALSE(agent->agentInfoState().postUpdateAgentInfo());
    // Two passes with two icon calls each make four. This exact count is checked apart from the
    // order, to catch an extra call.
    EXPECT_EQ(calls().filter("icon(").size(), 4);
}

TEST_F(OrvestaAgentSync, ARefusedPolicyChangesNothingElse) {
    ASSERT_TRUE(console.ok());
    fakes.policy->accepts = false;
    answer(QStringLiteral("GET /api/v1/machine/policy"), 200, QVariantMap{{"etag", "p7"}});
    fetched([&] { agent->getPolicy(); });
    // With the log lines removed, the exact comparison shows that a refused policy is only parsed:
    // it is not set or saved, and no plugin is reloaded.
    QStringList neighbourCalls = calls();
    neighbourCalls.removeIf([](const QString& call) { return call.startsWith("log "); });
    EXPECT_EQ(neighbourCalls, QStringList{"policy.parsePolicyJSONDictionary"});
    // The restart check runs after a refusal too, so a restart that is due does not depend on the
    // policy being accepted.
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: Parsing policy response...", "Kelvora: Could not parse policy data.",
                                  "Kelvora: policyUpdateRestartNeeded:"}));
    EXPECT_FALSE(agent->gettingPolicy());

    // An answer that is not an object is refused the same way, without asking the store, its
    // line naming why.
    fakes.log->clear();
    answer(QStringLiteral("GET /api/v1/machine/policy"), 200, QVariantList{1, 2});
    fetched([&] { agent->getPolicy(); });
    EXPECT_TRUE(fakes.log->callsOf("policy.").isEmpty());
    // This text is without the final full stop and also matches a line that names a cause. One
    // match here and one for the full text below mean that the same line is counted twice and no
    // second one was written.
    EXPECT_EQ(lines().filter("Kelvora: Could not parse policy data").size(), 1);
    EXPECT_EQ(lines().filter("Kelvora: Could not parse policy data: the answer is not a JSON object.").size(), 1);
}

TEST_F(OrvestaAgentSync, AScheduleFetchReportsItsOutcomeToTheContextUnlessOneWasInFlight) {
    ASSERT_TRUE(console.ok());
    // A 200 answer that is not a list (a page that is not JSON, an object) reaches no intake and
    // fails like any other status.
    struct Outcome {
        int status;
        QString body;
        QString event;
        bool taken;
    };
    // The 500 comes with a readable list, so there the status alone makes it fail; the last two
    // rows have a good status and fail by their body.
    const Outcome outcomes[] = {{200, "[]", "event.command.success", true},
                                {500, "[]", "event.command.failure", false},
                                {200, "<html>Down for maintenance</html>", "event.command.failure", false},
                                {200, "{}", "event.command.failure", false}};
    int index = 0;
    for (const Outcome& o : outcomes) {
        SCOPED_TRACE(o.body.toStdString());
        fakes.log->clear();
        answer(QStringLiteral("GET /api/v1/machine/schedule"), TestConsole::answer(o.status, o.body));
        auto context = std::make_shared<CommandContext>();
        // The number rises before it is used, so the jobs are refresh-1 to refresh-4 and the event
        // of one outcome cannot pass for that of another.
        context->setJobId(QString("refresh-%1").arg(++index));
        fetched([&] { agent->getSchedule(context); });
        EXPECT_EQ(agent->eventLines().last(), QStringLiteral("%1 job=refresh-%2").arg(o.event).arg(index));
        EXPECT_EQ(fakes.log->count("scheduler.parseScheduleData"), o.taken ? 1 : 0);
        EXPECT_EQ(fakes.log->count("scheduler.start"), o.taken ? 1 : 0);
        // The line about the form is written only for a 200 whose body is no list. With the 500
        // the status is already the fault, so the body is not reported.
        EXPECT_EQ(lines().filter("Kelvora: Could not parse schedule data: the answer is not a JSON array.").size(),
                  o.status == 200 && !o.taken ? 1 : 0);
    }

    // A second fetch while one is in flight sends nothing for its context.
    const qsizetype before = agent->events().size();
    const int fetchesBefore = count("GET", "/api/v1/machine/schedule");
    QVariantMap slow = TestConsole::answer(200, QStringLiteral("[]"));
    slow.insert("delay", 0.3);
    answer(QStringLiteral("GET /api/v1/machine/schedule"), slow);
    // The first fetch has no context and so reports no event. The unchanged number of events below
    // therefore speaks for the refused context.
    agent->getSchedule(nullptr);
    auto refused = std::make_shared<CommandContext>();
    refused->setJobId(QString("refused"));
    agent->getSchedule(refused);
    ASSERT_TRUE(waitUntil([&] { return idle(); }, 15000));
    EXPECT_EQ(agent->events().size(), before);
    EXPECT_EQ(count("GET", "/api/v1/machine/schedule"), fetchesBefore + 1);
}

TEST_F(OrvestaAgentSync, AFailedDocumentFetchPutsBackTheETagSoTheNextSyncFetchesAgain) {
    ASSERT_TRUE(console.ok());
    // "accepted" is the fake policy's verdict and matters only in the policy rows. "fetchedAgain"
    // is the result: the old ETag is back, and the next sync with the same answer fetches once
    // more.
    struct Case {
        const char* name;
        QString path;
        QVariantMap reply;
        bool accepted;
        bool fetchedAgain;
    };
    QVariantMap noAnswer{{"close", true}};
    const QString policy = QStringLiteral("policy");
    // The two rows that expect no second fetch are the counterpart to the failures. For exclusions
    // the body decides: "{}" is no list and fails, while "[]" is a valid list with no entries and
    // its ETag is kept.
    const Case cases[] = {
        {"policy 500", policy, TestConsole::answer(500), true, true},
        {"policy without answer", policy, noAnswer, true, true},
        {"policy refused", policy, TestConsole::answer(200, "{}"), false, true},
        {"exclusions 404", QStringLiteral("exclusions"), TestConsole::answer(404), true, true},
        {"schedule 503", QStringLiteral("schedule"), TestConsole::answer(503), true, true},
        {"schedule 200 page", QStringLiteral("schedule"), TestConsole::answer(200, "<html>Down for maintenance</html>"), true, true},
        {"exclusions 200 object", QStringLiteral("exclusions"), TestConsole::answer(200, "{}"), true, true},
        {"exclusions 200 empty list", QStringLiteral("exclusions"), TestConsole::answer(200, "[]"), true, false},
        {"policy accepted", policy, TestConsole::answer(200, "{}"), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString key = c.path + "_etag";
        // Set anew for each case, since an earlier one may have left "new" behind, and then the
        // first sync would find equal ETags and fetch nothing.
        settings.setPolicyETAG(QString("old"));
        settings.setScheduleETAG(QString("old"));
        settings.setExclusionsETAG(QString("old"));
        fakes.policy->accepts = c.accepted;
        answer("GET /api/v1/machine/" + c.path, c.reply);
        const int before = count("GET", "/api/v1/machine/" + c.path);

        sync({{key, "new"}});
        // A connection closed without an answer is tried once more by the HTTP client: counted as
        // requests, not as fetches.
        const int first = count("GET", "/api/v1/machine/" + c.path);
        EXPECT_GT(first, before);
        // Loads what was written to disk into a second object. The ETag has to be put back there
        // as well, or an agent that restarts would take the failed document for current.
        AgentSettings stored;
        stored.load();
        // With "old" back in place, the second sync's "new" differs and the document is fetched;
        // with "new" kept, both are equal and nothing is sent.
        const QString expected = c.fetchedAgain ? QStringLiteral("old") : QStringLiteral("new");
        const auto etagOf = [&](const AgentSettings& s) {
            return c.path == policy ? s.policyETAG() : c.path == "schedule" ? s.scheduleETAG() : s.exclusionsETAG();
        };
        EXPECT_EQ(etagOf(settings), expected);
        EXPECT_EQ(etagOf(stored), expected);

        // The same answer as before, so a further fetch can only come from the ETag that was put
        // back.
        sync({{key, "new"}});
        EXPECT_EQ(count("GET", "/api/v1/machine/" + c.path) > first, c.fetchedAgain);
    }
}

TEST_F(OrvestaAgentSync, AnAnswerIsAppliedStepByStep) {
    ASSERT_TRUE(console.ok());
    // Stored before the sync, so that the first answer names a known endpoint. With nothing
    // stored, the same answer would be a reconnect and not a plain connect.
    settings.setWendrakeEndpoint(kEndpointA);
    settings.save();
    answer(QStringLiteral("GET /api/v1/machine/policy"), 200, QVariantMap{});
    answer(QStringLiteral("GET /api/v1/machine/exclusions"), 200, QVariantList{});
    fakes.policy->accepts = true;
    fakes.pluginManager->commandPlugins.insert("command.asset.refresh", "scanner");

    // The same endpoint while the channel is down: connected once; ids and interval stored and
    // saved; the documents, then the jobs; no token shown.
    sync({{"wendrake_endpoint", kEndpointA},
          {"group_id", "g1"},
          {"account_id", "a1"},
          {"polling_interval_seconds", 0},
          {"policy_etag", "p1"},
          {"exclusions_etag", "x1"},
          {"auth_token", "secret-in-answer"},
          {"jobs", QVariantList{QVariantMap{{"command", "command.asset.refresh"}, {"id", "j1"}}}}});
    // The exact list shows one connect and no disconnect before it, which is how Connect differs
    // from Reconnect.
    EXPECT_EQ(fakes.log->callsOf("wendrake."), QStringList{"wendrake.connect(" + kEndpointA + ")"});
    AgentSettings stored;
    stored.load();
    EXPECT_EQ(stored.orvesta_group_id(), QString("g1"));
    EXPECT_EQ(stored.orvesta_account_id(), QString("a1"));
    // The answer has no policy id, and what it does not name stays unset while the group and
    // account ids are stored.
    EXPECT_EQ(stored.orvesta_policy_id(), std::nullopt);
    EXPECT_EQ(stored.pollingIntervalSecs(), 0);
    EXPECT_EQ(stored.policyETAG(), QString("p1"));
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: Parsing sync response:", "Kelvora: Wendrake endpoint set to: " + kEndpointA,
                                  "Kelvora: wendrakeEndpointURLValid: Yes", "Kelvora: Getting policy...",
                                  "Kelvora: Getting exclusions...", "Kelvora: Processing 1 jobs from Orvesta.",
                                  "Kelvora: Job command: command.asset.refresh"}));
    // The answer is written to the log, so its token has to be masked there. Both sides are
    // checked: the secret is in no line, and the line with the answer shows the mask.
    EXPECT_TRUE(lines().filter("secret-in-answer").isEmpty());
    EXPECT_EQ(lines().filter("Kelvora: Parsing sync response:").filter("xxxxxx").size(), 1);
    EXPECT_EQ(agent->eventLines(), QStringList{"event.command.received job=j1"});

    // Connected and unchanged: nothing; a new endpoint: reconnected once; none: closed.
    fakes.log->clear();
    // The channel is up now and the endpoint is the stored one, so the plan gives None; the
    // interval is still taken from the answer.
    sync({{"wendrake_endpoint", kEndpointA}, {"polling_interval_seconds", 600}});
    EXPECT_TRUE(fakes.log->callsOf("wendrake.").isEmpty());
    EXPECT_EQ(settings.pollingIntervalSecs(), 600);
    EXPECT_EQ(lines().filter("Kelvora: There are no jobs in the sync file.").size(), 1);
    fakes.log->clear();
    sync({{"wendrake_endpoint", kEndpointB}});
    // A reconnect closes the old connection before it opens the new one. The extra parentheses
    // keep the commas of the braced list from splitting the macro's arguments.
    EXPECT_EQ(fakes.log->callsOf("wendrake."), (QStringList{"wendrake.disconnect", "wendrake.connect(" + kEndpointB + ")"}));
    EXPECT_EQ(lines().filter("Kelvora: Wendrake endpoint URL has changed - reconnecting.").size(), 1);
    fakes.log->clear();
    // An answer without an endpoint switches the channel off: it is closed and the stored endpoint
    // is removed, so a later answer with one counts as new. It is logged as disabled and not as a
    // change.
    sync({});
    EXPECT_EQ(fakes.log->callsOf("wendrake."), QStringList{"wendrake.disconnect"});
    EXPECT_EQ(settings.wendrakeEndpoint(), std::nullopt);
    EXPECT_TRUE(lines().filter("has changed").isEmpty());
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: Wendrake endpoint URL is not valid.",
                                  "Kelvora: Wendrake has been disabled - disconnecting..."}));
}

TEST_F(OrvestaAgentSync, AnAnswerMarkedForDeletionStoresTheIdsAndStartsTheUninstall) {
    ASSERT_TRUE(console.ok());
    // These values differ from those in the answer, so the test can see that only the ids were
    // taken over.
    settings.setWendrakeEndpoint(kEndpointA);
    settings.setPolicyETAG(QString("p0"));
    // The unregistration's answer ends the uninstall, whose blocking waits pass on the test's clock.
    std::atomic<bool> done{false};
    // The uninstall blocks while it waits on the manual clock, so another thread has to advance
    // it. The clock moves only while someone sleeps on it, and the short real pause keeps the loop
    // from spinning. The flag is atomic because two threads use it.
    std::thread waker([&] {
        while (!done) {
            if (clock->sleepers() > 0) clock->advance(60);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    sync({{"marked_for_deletion", true},
          {"group_id", "g2"},
          {"wendrake_endpoint", kEndpointB},
          {"policy_etag", "p1"},
          {"polling_interval_seconds", 60},
          {"jobs", QVariantList{QVariantMap{{"command", "command.asset.refresh"}, {"id", "j1"}}}}});
    EXPECT_EQ(settings.orvesta_group_id(), QString("g2"));
    EXPECT_EQ(settings.wendrakeEndpoint(), kEndpointA);
    EXPECT_EQ(settings.policyETAG(), QString("p0"));
    EXPECT_EQ(settings.pollingIntervalSecs(), 0);
    EXPECT_TRUE(agent->uninstallFromConsole());
    EXPECT_TRUE(agent->shouldDelete());
    // EXPECT and not ASSERT: leaving the test before join() would destroy a joinable std::thread,
    // which ends the whole test program.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return fakes.log->count("process.exit(0)") == 1; }));
    // Has to come before the join, since the loop in the other thread ends only on this flag.
    done = true;
    waker.join();
    // value(0) gives an empty text when nothing was called, so the check fails without reading
    // past the list. The plugins have to be told of the uninstall before any other call to them.
    EXPECT_EQ(fakes.log->callsOf("pluginManager.").value(0), "pluginManager.setUninstalling(1)");
    EXPECT_EQ(fakes.log->count("uninstaller.uninstallAgent(1)"), 1);
    EXPECT_TRUE(agent->events().isEmpty());
    EXPECT_EQ(count("GET", "/api/v1/machine/policy"), 0);
    EXPECT_TRUE(inOrder(lines(), {"Kelvora: uninstallAgent", "Kelvora: Unregistering agent endpoint from Orvesta."}));
}

TEST_F(OrvestaAgentSync, AnAnswerOfAnotherShapeEndsWhereItsFaultIs) {
    ASSERT_TRUE(console.ok());
    answer(QStringLiteral("GET /api/v1/machine/exclusions"), 200, QVariantList{});
    // One held task and a different schedule in the answer would cause the list fetch, so the
    // count of 0 below shows that the reading ended at the jobs.
    fakes.scheduler->etags = QStringList{"t1"};
    // "jobs" of another kind: everything before the jobs is applied, nothing after.
    sync({{"exclusions_etag", "x1"}, {"jobs", "command.asset.refresh"}, {"schedules", schedulesWith({"unknown"})}});
    EXPECT_EQ(settings.exclusionsETAG(), QString("x1"));
    EXPECT_EQ(count("GET", "/api/v1/machine/exclusions"), 1);
    EXPECT_EQ(lines().filter("EXCEPTION: ERROR   Kelvora: parseSyncResponse: \"jobs\" is not a list").size(), 1);
    EXPECT_EQ(count("GET", "/api/v1/machine/schedule"), 0);

    // A schedule of another kind: the jobs run, the list check does not.
    fakes.log->clear();
    sync({{"jobs", QVariantList{QVariantMap{{"command", "command.unknown"}, {"id", "j2"}}}},
          {"schedules", QVariantList{QVariantMap{{"etag", "unknown"}}, "t1"}}});
    // The unknown command fails, but its event proves that the job was run although the schedules
    // after it are faulty.
    EXPECT_EQ(agent->eventLines().last(), QString("event.command.failure job=j2"));
    EXPECT_EQ(lines().filter("Kelvora: parseSyncResponse: a schedule is not an object").size(), 1);
    // The first entry is an unknown schedule and would ask for the list by itself. The faulty
    // second entry stops the check as a whole.
    EXPECT_EQ(count("GET", "/api/v1/machine/schedule"), 0);

    // An answer that is not an object is a failed sync, logged as such; a job of another shape
    // ends the job loop, and the list check still runs.
    fakes.log->clear();
    answer(QStringLiteral("GET /api/v1/machine/sync"), 200, QVariantList{1});
    fetched([&] { agent->getSync(true); });
    EXPECT_EQ(lines().filter("Kelvora: Could not read sync from Orvesta: 200 (the answer is not a JSON object)").size(), 1);
    EXPECT_TRUE(lines().filter("Kelvora: Parsing sync response:").isEmpty());
    answer(QStringLiteral("GET /api/v1/machine/schedule"), 200, QVariantList{});
    sync({{"jobs", QVariantList{"text", QVariantMap{{"command", "command.unknown"}}}}, {"schedules", schedulesWith({"new"})}});
    EXPECT_EQ(lines().filter("Kelvora: runJobs: a job is not an object").size(), 1);
    // The good job stands after the faulty one and is not reached: the loop ends at the first job
    // that is no object instead of skipping it.
    EXPECT_TRUE(lines().filter("Kelvora: Processing command: command.unknown").isEmpty());
    // A fault inside the list of jobs ends only the jobs. A "jobs" field that is no list, as in
    // the first part of this test, ends the schedules too.
    EXPECT_EQ(count("GET", "/api/v1/machine/schedule"), 1);
}

TEST_F(OrvestaAgentSync, ASyncAnswerThatCannotBeReadFailsWithOneLineAndIsNoGoodSync) {
    ASSERT_TRUE(console.ok());
    // Holds a job that would leave an event if it ran, so the empty event list below shows that
    // nothing was used from a body that broke off.
    const QString withJobs = json(QVariantMap{{"jobs", QVariantList{QVariantMap{{"command", "command.unknown"}, {"id", "j1"}}}}});
    QVariantMap cut = TestConsole::answer(200, withJobs);
    cut.insert("cut", 5);
    // A transfer that breaks after its status is reported as status 0 and not 200, and leaves
    // three lines: from the web service, from the request and from the sync. The unreadable bodies
    // keep their status and leave one.
    const struct {
        const char* name;
        QVariantMap reply;
        QStringList errors;  // the beginnings of the error lines, in order
    } cases[] = {
        {"a captive portal's page", TestConsole::pageAnswer(), {"ERROR   Kelvora: Could not read sync from Orvesta: 200 (the answer is not a JSON object)"}},
        {"an empty 201", TestConsole::answer(201), {"ERROR   Kelvora: Could not read sync from Orvesta: 201 (the answer is not a JSON object)"}},
        {"a chunked encoding broken halfway", TestConsole::brokenChunkAnswer(withJobs),
         {"ERROR   Kelvora: Could not read sync from Orvesta: 200 (the answer is not a JSON object)"}},
        {"a transfer cut after its status", cut,
         {"ERROR   WebService: GET " + console.url("/api/v1/machine/sync") + " failed with status 0: the transfer broke after status 200: ",
          "ERROR   ERROR: getSync returned: 0", "ERROR   Kelvora: Could not read sync from Orvesta: 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.log->clear();
        answer(QStringLiteral("GET /api/v1/machine/sync"), c.reply);
        fetched([&] { agent->getSync(true); });
        const QStringList errors = lines().filter(QRegularExpression("^(ERROR|EXCEPTION)"));
        // ASSERT, because the loop below uses one index for both lists and would read past the
        // expected ones if there were more errors.
        ASSERT_EQ(errors.size(), c.errors.size()) << lines().join('\n').toStdString();
        for (qsizetype i = 0; i < errors.size(); ++i) EXPECT_TRUE(errors[i].startsWith(c.errors[i])) << errors[i].toStdString();
        EXPECT_TRUE(lines().filter("Kelvora: Parsing sync response:").isEmpty());
        EXPECT_TRUE(agent->events().isEmpty()) << "no job ran";
        // Holds in each round only because no readable answer has come yet in this test; the good
        // sync has to stay after this loop.
        EXPECT_EQ(agent->lastGoodSync(), std::nullopt);
    }

    // A good answer is the last good sync; a page after it leaves it where it was.
    sync({});
    // The manual clock has not moved since the sync ended, so now() is still the time that the
    // agent recorded.
    const QDateTime good = clock->now();
    EXPECT_EQ(agent->lastGoodSync(), good);
    // Moves on from the good sync, so that a time wrongly taken from the failed one would differ
    // from it.
    clock->advance(60);
    answer(QStringLiteral("GET /api/v1/machine/sync"), TestConsole::pageAnswer());
    fetched([&] { agent->getSync(true); });
    EXPECT_EQ(agent->lastGoodSync(), good);
}

TEST_F(OrvestaAgentSync, ADocumentThatCannotBeReadIsAFailedFetchWhoseLineSaysWhy) {
    ASSERT_TRUE(console.ok());
    // The policy would be accepted if it were asked, so a failure here comes from the form of the
    // answer alone.
    fakes.policy->accepts = true;
    const struct {
        const char* path;
        std::function<void()> fetch;
        QString line;
    } documents[] = {
        {"policy", [&] { agent->getPolicy(); }, "ERROR   Kelvora: Could not parse policy data: the answer is not a JSON object."},
        {"schedule", [&] { agent->getSchedule(nullptr); }, "ERROR   Kelvora: Could not parse schedule data: the answer is not a JSON array."},
        {"exclusions", [&] { agent->getExclusions(); }, "ERROR   Kelvora: Could not parse exclusions data: the answer is not a JSON array."},
    };
    for (const auto& d : documents) {
        // The second reply would be a valid list if it arrived whole. The entries already received
        // must not be used, since half a list would pass for a complete one.
        for (const QVariantMap& reply : {TestConsole::pageAnswer(), TestConsole::brokenChunkAnswer("[{\"id\":\"one\"},{\"id\":\"two\"}]")}) {
            SCOPED_TRACE(std::string(d.path) + (reply.contains("page") ? " page" : " broken chunk"));
            fakes.log->clear();
            answer(QStringLiteral("GET /api/v1/machine/") + d.path, reply);
            fetched(d.fetch);
            // Compares the whole list of error lines, so a second line about the same failure
            // breaks the test just as a missing one does.
            EXPECT_EQ(lines().filter(QRegularExpression("^(ERROR|EXCEPTION)")), QStringList{d.line});
            // Nothing reached the store, the scheduler or the exclusion list.
            EXPECT_TRUE(fakes.log->callsOf("policy.").isEmpty());
            EXPECT_TRUE(fakes.log->callsOf("scheduler.").isEmpty());
            EXPECT_TRUE(fakes.log->callsOf("exclusions.").isEmpty());
        }
    }
}

}  // namespace
