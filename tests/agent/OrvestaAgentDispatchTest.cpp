// Job dispatch, the service commands and the log level, with a fake plugin manager: what each
// command sends the console, what the command queue holds afterwards and what the dispatch gives.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <sqlite3.h>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "agent/JobJournal.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/ManualClock.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"
#include "support/FakeAgentServices.h"
#include "support/LineOrder.h"
#include "support/RecordingAgent.h"
#include "support/ScopedLogLevel.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::FakePluginModule;
using TestSupport::inOrder;
using Row = OrvestaAgent::DispatchRow;

const QString kPluginCommand = QStringLiteral("command.asset.refresh");
const QString kUnknownCommand = QStringLiteral("command.unknown.thing");

std::shared_ptr<CommandContext> jobContext(const QString& jobId) {
    auto context = std::make_shared<CommandContext>();
    context->setJobId(jobId);
    return context;
}

// Tells, at each call, what the log and the stored settings hold at that moment.
class OrderCheckingUserAgentLink : public TestSupport::FakeUserAgentLink {
public:
    using FakeUserAgentLink::FakeUserAgentLink;
    void setLogLevel(qint64 value) override {
        calls->add(QStringLiteral("log level %1 when the user agent's is set").arg(SystemLogger::instance().logLevel()));
        FakeUserAgentLink::setLogLevel(value);
    }
    std::shared_ptr<TestSupport::CallLog> calls;
};

class OrderCheckingPluginManager : public TestSupport::FakePluginManager {
public:
    using FakePluginManager::FakePluginManager;
    void setPluginLogLevel(qint64 level) override {
        AgentSettings stored;
        stored.load();
        calls->add(QStringLiteral("stored level %1 when the plugins' is set").arg(stored.logLevel()));
        FakePluginManager::setPluginLogLevel(level);
    }
    std::shared_ptr<TestSupport::CallLog> calls;
};

// A controller over fakes, with its own settings, command queue and call log.
struct Rig {
    explicit Rig(AgentServices services = {}) {
        agent = TestSupport::RecordingAgent::create(services.policy ? std::move(services) : fakes.services(), fakes.log,
                                                    clock, settings, queue, webService);
        agent->recordLog();
    }

    QStringList lines() const {
        QStringList lines;
        for (const QString& call : fakes.log->callsOf(QStringLiteral("log "))) lines.append(call.mid(4));
        return lines;
    }
    // The queue as "<command> <state> job=<job id> data=<data>" lines.
    QStringList queued() const {
        QStringList entries;
        for (const std::shared_ptr<Command>& command : queue.commands()) {
            const std::shared_ptr<CommandContext> context = command->context();
            entries.append(QStringLiteral("%1 %2 job=%3 data=%4")
                               .arg(command->command().value_or("nil"), QString::number(command->state()),
                                    context ? context->jobId().value_or("nil") : QStringLiteral("nil"),
                                    command->data().value_or("nil")));
        }
        return entries;
    }
    // Runs the answer's jobs, which take one turn of the event loop each, to their end.
    void runJobs(const QVariantList& jobs) {
        agent->runJobs(jobs);
        EXPECT_TRUE(TestSupport::waitUntil([&] { return !agent->runningJobs(); }));
    }
    // The command belongs to the plugin "scanner": loaded or not, busy or not.
    void registerCommand(const QString& command, bool loaded = true, bool busy = false) {
        fakes.pluginManager->commandPlugins.insert(command, QStringLiteral("scanner"));
        if (!loaded) {
            fakes.pluginManager->unloadedCommands.append(command);
            return;
        }
        if (busy) fakes.pluginManager->busyCommands.append(command);
        auto module = std::make_shared<FakePluginModule>();
        module->busy = busy;
        module->state = 3;
        module->stateDesc = QStringLiteral("scanning");
        module->setCommand(QStringLiteral("command.threat.scan"));
        fakes.pluginManager->modules.insert(command, module);
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TestSupport::FakeAgentServices fakes;
    AgentSettings settings;
    CommandQueue queue;
    OrvestaWebService webService{settings};
    std::shared_ptr<TestSupport::RecordingAgent> agent;
};

class OrvestaAgentDispatch : public ::testing::Test {
protected:
    TestSupport::ScopedRoot root;
    TestSupport::ScopedLogLevel level{LogLevelInfo};
};

TEST_F(OrvestaAgentDispatch, DecisionTableFromThePluginManagersAnswers) {
    struct Case {
        bool service, canExec;
        int32_t answer;
        bool named, busy;
        Row row;
    };
    const Case cases[] = {
        {true, true, 1, true, true, Row::ServiceCommand},      {false, true, 1, true, false, Row::PluginStarted},
        {false, true, -1, true, false, Row::PluginBusyAnswer}, {false, true, 0, true, false, Row::PluginFailed},
        {false, true, 7, true, false, Row::PluginFailed},      {false, false, 1, true, true, Row::PluginBusy},
        {false, false, 1, true, false, Row::PluginNotLoaded},  {false, false, 1, false, false, Row::NoPlugin},
        {false, false, 1, false, true, Row::NoPlugin},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrvestaAgent::dispatchRow(c.service, c.canExec, c.answer, c.named, c.busy), c.row)
            << c.service << c.canExec << c.answer << c.named << c.busy;
}

// Every row of the decision table, for a new command and for one the queue runs again: the
// events, the queue afterwards and the result.
TEST_F(OrvestaAgentDispatch, EachRowSendsItsEventsQueuesAndGivesItsResult) {
    struct Case {
        const char* name;
        QString command;
        std::function<void(Rig&)> setUp;
        int32_t result;
        QStringList events;
        QStringList queue;        // after a new command
        QStringList queueRunAgain;  // after the queue's own pending entry ran again
    };
    const QString received = QStringLiteral("event.command.received job=j1");
    const QString pending = QStringLiteral(" 0 job=j1 data={'value':'info'}");
    const QString processing = QStringLiteral(" 1 job=j1 data={'value':'info'}");
    const auto answering = [](int32_t answer) {
        return [answer](Rig& rig) {
            rig.registerCommand(kPluginCommand);
            rig.fakes.pluginManager->execAnswer = answer;
        };
    };
    const Case cases[] = {
        {"service command", QStringLiteral("command.logging.level.set"), [](Rig&) {}, 1,
         {received, "event.logging.changed job=j1", "event.command.success job=j1"}, {}, {"command.logging.level.set" + pending}},
        {"plugin takes it, answers 1", kPluginCommand, answering(1), 1, {received}, {kPluginCommand + processing},
         {kPluginCommand + processing}},
        {"plugin takes it, answers -1", kPluginCommand, answering(-1), -1, {received}, {kPluginCommand + pending},
         {kPluginCommand + pending}},
        {"plugin takes it, answers 0", kPluginCommand, answering(0), 0, {received}, {}, {}},
        {"plugin loaded but busy", kPluginCommand, [](Rig& rig) { rig.registerCommand(kPluginCommand, true, true); }, -1,
         {received}, {kPluginCommand + pending}, {kPluginCommand + pending}},
        {"plugin not loaded", kPluginCommand, [](Rig& rig) { rig.registerCommand(kPluginCommand, false); }, 0, {received},
         {kPluginCommand + pending}, {kPluginCommand + pending}},
        // Its failure is reported: nothing is left queued to run it later.
        {"no plugin", kUnknownCommand, [](Rig&) {}, 0, {received, "event.command.failure job=j1"}, {}, {}},
    };
    const QString data = QStringLiteral("{'value':'info'}");
    for (const Case& c : cases) {
        for (const bool fromQueue : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fromQueue ? ", run again from the queue" : ""));
            Rig rig;
            c.setUp(rig);
            std::shared_ptr<Command> entry;
            if (fromQueue) {
                entry = std::make_shared<Command>(c.command, jobContext("j1"), data, CommandStatePending);
                ASSERT_TRUE(rig.queue.addCommand(entry));
            }
            EXPECT_EQ(rig.agent->execCommand(c.command, entry ? entry->context() : jobContext("j1"), data, entry), c.result);
            EXPECT_EQ(rig.agent->eventLines(), c.events);
            EXPECT_EQ(rig.queued(), fromQueue ? c.queueRunAgain : c.queue);
            EXPECT_TRUE(inOrder(rig.lines(), {"Kelvora: Processing command: " + c.command}));
        }
    }
}

TEST_F(OrvestaAgentDispatch, TheRowsLogWhatTheyDo) {
    Rig rig;
    rig.registerCommand(kPluginCommand, true, true);
    rig.agent->execCommand(kPluginCommand, jobContext("j1"), std::nullopt);
    rig.agent->execCommand(kUnknownCommand, jobContext("j2"), std::nullopt);
    EXPECT_TRUE(inOrder(rig.lines(), {"Kelvora: Plugin is busy: scanner (state: 3 = scanning, command: command.threat.scan)",
                                      "Kelvora: Queueing command command.asset.refresh for plugin: scanner",
                                      "Kelvora: No plugin is loaded for command: command.unknown.thing",
                                      "Kelvora: Posting failure event to Orvesta."}));
    EXPECT_TRUE(rig.lines().filter("Kelvora: Adding command to queue: command.unknown.thing").isEmpty());
    EXPECT_EQ(rig.fakes.log->count("pluginManager.showRegisteredPluginCommands"), 1);
}

TEST_F(OrvestaAgentDispatch, ABusyPluginGoneBeforeItsCommandIsQueuedOnlyLogs) {
    Rig gone;
    gone.fakes.pluginManager->commandPlugins.insert(kPluginCommand, QStringLiteral("scanner"));
    gone.agent->handleBusyPluginCommand(kPluginCommand, jobContext("j3"), std::nullopt);
    EXPECT_TRUE(gone.queued().isEmpty());
    EXPECT_EQ(gone.lines().filter("Kelvora: Plugin is busy: scanner").size(), 1);
}

// An answer's jobs are in hand, in order, before the first of them runs; a job of another shape
// ends the list, and only the jobs before it are kept and run.
TEST_F(OrvestaAgentDispatch, AnAnswersJobsAreInHandBeforeTheFirstRuns) {
    Rig rig;
    rig.registerCommand(kPluginCommand);
    QStringList inHandAtFirstRun;
    rig.fakes.pluginManager->onExec = [&](const QString&) {
        if (!inHandAtFirstRun.isEmpty()) return;
        for (const JobJournal::Job& job : JobJournal().leftovers().notStarted) inHandAtFirstRun.append(job.jobId + " " + job.command);
    };
    rig.runJobs({QVariantMap{{"command", kPluginCommand}, {"id", "j1"}, {"data", "{}"}},
                        QVariantMap{{"command", kUnknownCommand}, {"id", "j2"}},
                        QVariantMap{{"command", kPluginCommand}, {"data", "no id: run, not kept"}},
                        QVariantMap{{"command", qint64(5)}, {"id", "j3"}},
                        QVariantMap{{"command", kUnknownCommand}, {"id", "j4"}}});
    EXPECT_EQ(inHandAtFirstRun, (QStringList{"j1 " + kPluginCommand, "j2 " + kUnknownCommand}));
    EXPECT_EQ(rig.fakes.log->callsOf("pluginManager.execCommand").size(), 2);
    EXPECT_EQ(rig.lines().filter("Kelvora: runJobs: a job's command is not a text").size(), 1);
    EXPECT_FALSE(rig.agent->eventLines().contains("event.command.received job=j4"));
}

TEST_F(OrvestaAgentDispatch, BothJobsRunWhenTheFirstIsUnknown) {
    Rig rig;
    rig.registerCommand(kPluginCommand);
    rig.runJobs({QVariantMap{{"command", kUnknownCommand}, {"id", "j1"}, {"data", QVariantMap{{"a", 1}}}},
                        QVariantMap{{"command", kPluginCommand}, {"id", "j2"}, {"data", QVariantList{1, "x"}}}});
    EXPECT_EQ(rig.agent->eventLines(), (QStringList{"event.command.received job=j1", "event.command.failure job=j1",
                                                    "event.command.received job=j2"}));
    EXPECT_EQ(rig.queued(), (QStringList{kPluginCommand + " 1 job=j2 data=[1,\"x\"]"}));
    EXPECT_EQ(rig.fakes.log->callsOf("pluginManager.execCommand"), QStringList{"pluginManager.execCommand(" + kPluginCommand + ",[1,\"x\"])"});
    EXPECT_TRUE(inOrder(rig.lines(), {"Kelvora: Processing 2 jobs from Orvesta.", "Kelvora: Job command: " + kUnknownCommand,
                                      "Kelvora: Command failed to execute: " + kUnknownCommand,
                                      "Kelvora: Job command: " + kPluginCommand}));
    const std::shared_ptr<CommandContext> context = rig.queue.commands().first()->context();
    EXPECT_EQ(context->scheduleId(), QString(""));
    EXPECT_EQ(context->scheduleETAG(), QString(""));

    // A job's data as text: a text as it is, a number or boolean as its text, null as none (the
    // commands of a plugin that is not loaded wait in the queue with it).
    Rig texts;
    for (const QString command : {"c.a", "c.b", "c.c", "c.d"}) texts.registerCommand(command, false);
    texts.runJobs({QVariantMap{{"command", "c.a"}, {"id", "j1"}, {"data", "plain"}},
                          QVariantMap{{"command", "c.b"}, {"id", 7}, {"data", 2.5}},
                          QVariantMap{{"command", "c.c"}, {"id", "j3"}, {"data", true}},
                          QVariantMap{{"command", "c.d"}, {"id", "j4"}, {"data", QVariant::fromValue(nullptr)}}});
    EXPECT_EQ(texts.queued(), (QStringList{"c.a 0 job=j1 data=plain", "c.b 0 job=7 data=2.5", "c.c 0 job=j3 data=1",
                                           "c.d 0 job=j4 data=nil"}));

    Rig none;
    none.runJobs({});
    EXPECT_EQ(none.lines().filter("Kelvora: runJobs: There are no jobs to process.").size(), 1);
}

// An answer's jobs take one turn of the event loop each, in their order: what comes in meanwhile
// (here a call queued by the first job's plugin) waits for one job, not for the whole answer; no
// post starts until the last job has run.
TEST_F(OrvestaAgentDispatch, AnAnswersJobsRunOnePerTurnOfTheLoopInTheirOrder) {
    Rig rig;
    rig.registerCommand(kPluginCommand);
    QStringList order;
    rig.fakes.pluginManager->onExec = [&](const QString&) {
        order.append(QStringLiteral("job"));
        if (order.size() == 1)
            QMetaObject::invokeMethod(rig.agent.get(), [&] { order.append(QStringLiteral("meanwhile")); }, Qt::QueuedConnection);
    };
    rig.agent->runJobs({QVariantMap{{"command", kPluginCommand}, {"id", "j1"}}, QVariantMap{{"command", kPluginCommand}, {"id", "j2"}},
                        QVariantMap{{"command", kPluginCommand}, {"id", "j3"}}});
    EXPECT_EQ(order, QStringList{"job"});
    EXPECT_TRUE(rig.agent->runningJobs());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !rig.agent->runningJobs(); }));
    EXPECT_EQ(order, (QStringList{"job", "meanwhile", "job", "job"}));
    EXPECT_EQ(rig.agent->eventLines(), (QStringList{"event.command.received job=j1", "event.command.received job=j2",
                                                    "event.command.received job=j3"}));
}

// A large answer is recorded a slice per turn before its first job runs: all of it is in hand
// then, in order; a stop while it is recorded records the rest at once and runs none.
TEST_F(OrvestaAgentDispatch, ALargeAnswerIsRecordedASlicePerTurnBeforeItsFirstJobRuns) {
    QVariantList answer;
    for (int i = 0; i < 250; ++i) answer.append(QVariantMap{{"command", kPluginCommand}, {"id", QString("j%1").arg(i)}});
    const auto inHand = [] {
        QStringList ids;
        for (const JobJournal::Job& job : JobJournal().leftovers().notStarted) ids.append(job.jobId);
        return ids;
    };
    QStringList expected;
    for (int i = 0; i < 250; ++i) expected.append(QString("j%1").arg(i));
    {
        Rig rig;
        rig.registerCommand(kPluginCommand);
        QStringList inHandAtFirstRun;
        rig.fakes.pluginManager->onExec = [&](const QString&) {
            if (inHandAtFirstRun.isEmpty()) inHandAtFirstRun = inHand();
        };
        rig.agent->runJobs(answer);
        EXPECT_EQ(inHand(), expected.mid(0, 100));
        EXPECT_TRUE(rig.fakes.log->callsOf("pluginManager.execCommand").isEmpty());
        ASSERT_TRUE(TestSupport::waitUntil([&] { return !rig.agent->runningJobs(); }));
        EXPECT_EQ(inHandAtFirstRun, expected);
        QStringList ran;
        for (const QString& line : rig.agent->eventLines()) ran.append(line.section("job=", 1));
        EXPECT_EQ(ran, expected);
    }
    TestSupport::ScopedRoot stopRoot;
    Rig stopped;
    stopped.registerCommand(kPluginCommand);
    stopped.agent->runJobs(answer);
    stopped.agent->beginStop();
    EXPECT_EQ(inHand(), expected);
    QCoreApplication::processEvents();
    EXPECT_TRUE(stopped.fakes.log->callsOf("pluginManager.execCommand").isEmpty());
    EXPECT_FALSE(stopped.agent->runningJobs());
}

// From the moment the stop begins no job starts: those of an answer not yet run, and those of an
// answer or a push that comes during the stop, stay in hand for the next start; a command from any
// other road (the queue, a schedule, the user agent) is not run either.
TEST_F(OrvestaAgentDispatch, FromTheStopOnNoJobStartsAndTheJobsInHandWaitForTheNextStart) {
    Rig rig;
    rig.agent->storeRecords();
    rig.registerCommand(kPluginCommand);
    rig.agent->runJobs({QVariantMap{{"command", kPluginCommand}, {"id", "j1"}}, QVariantMap{{"command", kPluginCommand}, {"id", "j2"}},
                        QVariantMap{{"command", kUnknownCommand}, {"id", "j3"}}});
    rig.agent->beginStop();
    EXPECT_FALSE(rig.agent->runningJobs());
    rig.agent->runJobs({QVariantMap{{"command", kPluginCommand}, {"id", "j4"}}});
    auto pushed = jobContext("p1");
    rig.agent->wendrakeCommand(kPluginCommand, pushed, QString("{}"));
    EXPECT_EQ(rig.agent->execCommand(kPluginCommand, jobContext(""), std::nullopt), PluginManagerService::PluginExecFailed);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    EXPECT_EQ(rig.fakes.log->callsOf("pluginManager.execCommand").size(), 1);
    EXPECT_EQ(rig.agent->eventLines(), QStringList{"event.command.received job=j1"});
    EXPECT_TRUE(rig.lines().filter("No plugin is loaded").isEmpty());
    QStringList inHand;
    for (const JobJournal::Job& job : JobJournal().leftovers().notStarted) inHand.append(job.jobId);
    EXPECT_EQ(inHand, (QStringList{"j2", "j3", "j4", "p1"}));
    EXPECT_EQ(rig.lines().filter("Kelvora: The endpoint is stopping: the command " + kPluginCommand + " is not started.").size(), 2);
}

TEST_F(OrvestaAgentDispatch, ABusyPluginsCommandWithTheSameJobIdIsQueuedOnce) {
    Rig rig;
    rig.registerCommand(kPluginCommand, true, true);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(rig.agent->execCommand(kPluginCommand, jobContext("j7"), std::nullopt), -1);
    EXPECT_EQ(rig.queued(), QStringList{kPluginCommand + " 0 job=j7 data=nil"});
    EXPECT_EQ(rig.agent->eventLines().size(), 2);
}

TEST_F(OrvestaAgentDispatch, AConsoleThreatScanClearsTheScanOwnerBeforeItIsDispatched) {
    Rig rig;
    rig.registerCommand(QStringLiteral("command.threat.scan"));
    rig.runJobs({QVariantMap{{"command", kPluginCommand}, {"id", "j1"}},
                        QVariantMap{{"command", "command.threat.scan"}, {"id", "j2"}}});
    EXPECT_TRUE(inOrder(rig.fakes.log->calls(), {"event event.command.received job=j1", "userAgent.setUsernameStartedThreatScan()",
                                                 "userAgent.saveSettings", "event event.command.received job=j2",
                                                 "pluginManager.execCommand(command.threat.scan"}));
    EXPECT_EQ(rig.fakes.log->count("userAgent.setUsernameStartedThreatScan()"), 1);
    EXPECT_EQ(rig.fakes.userAgentLink->username, QString(""));
}

TEST_F(OrvestaAgentDispatch, ARestartCommandIsAnnouncedThenEndsTheProcess) {
    Rig rig;
    rig.runJobs({QVariantMap{{"command", "command.service.restart"}, {"id", "j1"}}});
    QStringList calls = rig.fakes.log->calls();
    calls.removeIf([](const QString& call) { return call.startsWith("log "); });
    EXPECT_EQ(calls, (QStringList{"event event.command.received job=j1", "process.exit(0)"}));
    EXPECT_TRUE(inOrder(rig.fakes.log->calls(), {"event event.command.received job=j1", "Kelvora: Restarting endpoint...",
                                                 "process.exit(0)"}));
}

TEST_F(OrvestaAgentDispatch, TheDiagnosticsCommandStartsARunThroughItsSeam) {
    Rig rig;
    EXPECT_EQ(rig.agent->execCommand("command.service.diag", jobContext("j1"), std::nullopt), 1);
    EXPECT_EQ(rig.fakes.log->callsOf("diagnostics."), QStringList{"diagnostics.startDiagnostics(nil)"});
    EXPECT_EQ(rig.agent->eventLines(), QStringList{"event.command.received job=j1"});
    EXPECT_EQ(rig.agent->execDiagnosticCommand(nullptr, QString("alice")), 0);
    rig.fakes.diagnostics->starts = true;
    EXPECT_EQ(rig.agent->execDiagnosticCommand(nullptr, QString("alice")), 1);
    EXPECT_EQ(rig.fakes.log->callsOf("diagnostics.").last(), "diagnostics.startDiagnostics(alice)");
    EXPECT_EQ(rig.lines().filter("Kelvora: Generating diagnostics...").size(), 3);
}

// Runs come one at a time whatever their cause: console jobs asked for during a run wait, in order,
// for the result of the run before them (a run's package is never removed before its upload).
TEST_F(OrvestaAgentDispatch, DiagnosticsRunOneAtATimeAndConsoleJobsWaitTheirTurn) {
    Rig rig;
    rig.fakes.diagnostics->starts = true;
    EXPECT_EQ(rig.agent->execDiagnosticCommand(nullptr, QString("alice")), 1);
    EXPECT_EQ(rig.agent->execCommand("command.service.diag", jobContext("j1"), std::nullopt), 1);
    EXPECT_EQ(rig.agent->execCommand("command.service.diag", jobContext("j2"), std::nullopt), 1);
    EXPECT_EQ(rig.fakes.log->callsOf("diagnostics."), QStringList{"diagnostics.startDiagnostics(alice)"});
    EXPECT_EQ(rig.lines().filter("Kelvora: A diagnostics run is under way: this one starts when it has ended.").size(), 2);
    EXPECT_TRUE(rig.agent->diagnosticsUnderWay());

    const auto jobOfLastRun = [&] {
        const std::shared_ptr<CommandContext> context = rig.fakes.diagnostics->contexts.last();
        return context ? context->jobId().value_or("nil") : QString("none");
    };
    rig.agent->diagnosticCmdResult(true, QString("alice"), QString("/d/1.zip"));
    EXPECT_EQ(rig.fakes.log->callsOf("diagnostics.").size(), 2);
    EXPECT_EQ(jobOfLastRun(), "j1");
    // A run that does not start lets the next one go.
    rig.fakes.diagnostics->starts = false;
    rig.agent->diagnosticCmdResult(false, std::nullopt, std::nullopt);
    EXPECT_EQ(rig.fakes.log->callsOf("diagnostics.").size(), 3);
    EXPECT_EQ(jobOfLastRun(), "j2");
    EXPECT_FALSE(rig.agent->diagnosticsUnderWay());
    EXPECT_EQ(rig.lines().filter("Kelvora: Starting the diagnostics run that waited.").size(), 2);

    // With nothing under way a run starts at once again.
    rig.fakes.diagnostics->starts = true;
    EXPECT_EQ(rig.agent->execCommand("command.service.diag", jobContext("j3"), std::nullopt), 1);
    EXPECT_EQ(jobOfLastRun(), "j3");
    EXPECT_EQ(rig.lines().filter("this one starts when it has ended").size(), 2);
}

// The data of "command.logging.level.set" in each form it may come, with each kind of level word.
TEST_F(OrvestaAgentDispatch, TheLevelCommandReadsItsDataAndAlwaysSucceeds) {
    struct Word {
        QString text;
        std::optional<qint64> level;
        QString word;
    };
    const Word words[] = {{"Debug info", LogLevelDebug, "debug"}, {"WARN", LogLevelWarning, "warn"}, {"trace", std::nullopt, ""}};
    struct Form {
        const char* name;
        std::function<QString(const QString&)> data;
        bool read;
    };
    const Form forms[] = {
        {"object", [](const QString& w) { return QStringLiteral("{\"value\":\"%1\"}").arg(w); }, true},
        {"text with single quotes", [](const QString& w) { return QStringLiteral("{'value': '%1'}").arg(w); }, true},
        {"not JSON", [](const QString& w) { return w; }, false},
        {"no value", [](const QString& w) { return QStringLiteral("{\"level\":\"%1\"}").arg(w); }, false},
        {"a number", [](const QString&) { return QStringLiteral("4"); }, false},
    };
    for (const Form& form : forms) {
        for (const Word& word : words) {
            SCOPED_TRACE(std::string(form.name) + " " + word.text.toStdString());
            TestSupport::ScopedLogLevel before(LogLevelInfo);
            Rig rig;
            rig.settings.setLogLevel(LogLevelInfo);
            EXPECT_EQ(rig.agent->execCommand("command.logging.level.set", jobContext("j1"), form.data(word.text)), 1);
            const bool changes = form.read && word.level;
            const qint64 expected = changes ? *word.level : LogLevelInfo;
            EXPECT_EQ(SystemLogger::instance().logLevel(), expected);
            EXPECT_EQ(rig.settings.logLevel(), expected);
            QStringList events{"event.command.received job=j1"};
            if (changes) events << "event.logging.changed job=j1";
            events << "event.command.success job=j1";
            EXPECT_EQ(rig.agent->eventLines(), events);
            if (changes) {
                EXPECT_EQ(rig.agent->events().at(1).details, (QVariantMap{{"level", word.word}}));
            }
            EXPECT_TRUE(rig.queued().isEmpty());
        }
    }
}

TEST_F(OrvestaAgentDispatch, TheLevelCommandsDataIsLoggedWithoutTokens) {
    Rig rig;
    rig.agent->execCommand("command.logging.level.set", jobContext("j1"), QString("{\"value\":\"info\",\"token\":\"s3cr3t\"}"));
    EXPECT_TRUE(inOrder(rig.lines(), {"Kelvora: Resetting logging level...", "Kelvora: data: ", "Kelvora: Set Log Level...",
                                      "Kelvora: setLogLevelText: info", "Kelvora: postLoggingChangedEvent: info"}));
    EXPECT_TRUE(rig.lines().filter("s3cr3t").isEmpty());
    EXPECT_EQ(rig.lines().filter("xxxxxx").size(), 1);
}

TEST_F(OrvestaAgentDispatch, SetLogLevelSetsTheLogThenTheUserAgentThenTheSettingsThenThePlugins) {
    TestSupport::ScopedLogLevel before(LogLevelInfo);
    TestSupport::FakeAgentServices fakes;
    auto userAgent = std::make_shared<OrderCheckingUserAgentLink>(fakes.log);
    userAgent->calls = fakes.log;
    auto plugins = std::make_shared<OrderCheckingPluginManager>(fakes.log);
    plugins->calls = fakes.log;
    AgentServices services = fakes.services();
    services.userAgentLink = userAgent;
    services.pluginManager = plugins;
    Rig rig(services);
    rig.agent->setLogLevel(LogLevelTrace);
    EXPECT_EQ(fakes.log->calls(), (QStringList{"log level 5 when the user agent's is set", "userAgent.setLogLevel(5)",
                                               "userAgent.saveSettings", "stored level 5 when the plugins' is set",
                                               "pluginManager.setPluginLogLevel(5)"}));
    EXPECT_EQ(SystemLogger::instance().logLevel(), LogLevelTrace);
    EXPECT_EQ(rig.settings.logLevel(), LogLevelTrace);
}

}  // namespace

// A console job runs only once the mark that it started is on the disk: while the disk refuses, the
// job and those after it wait in hand (not run, not lost); once the queues are stored again each
// runs, once, in order, without a second "received".
TEST_F(OrvestaAgentDispatch, AJobWhoseStartCannotBeStoredRunsOnceItCan) {
    Rig rig;
    rig.registerCommand(kPluginCommand);
    rig.agent->storeRecords();
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(StateFile::dataFilePath(QueueDatabase::kFileName));
    database->setRetryWaitForTesting(60);
    database->setFaultForTesting("COMMIT", SQLITE_FULL);
    rig.runJobs({QVariantMap{{"command", kPluginCommand}, {"id", "j1"}}, QVariantMap{{"command", kPluginCommand}, {"id", "j2"}}});
    EXPECT_TRUE(rig.fakes.log->callsOf("pluginManager.execCommand").isEmpty());
    EXPECT_EQ(rig.agent->eventLines(), QStringList{"event.command.received job=j1"});
    EXPECT_EQ(rig.lines().filter("Kelvora: The start of job j1 (" + kPluginCommand + ") cannot be stored now").size(), 1);
    // Nothing reaches the disk meanwhile: a kill now runs both at the next start.
    database->setFaultForTesting({}, 0);
    rig.agent->queuesStoredAgain();
    EXPECT_TRUE(rig.fakes.log->callsOf("pluginManager.execCommand").isEmpty());

    database->setRetryWaitForTesting(0);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return database->allStored(); }, 10000));
    rig.agent->queuesStoredAgain();
    EXPECT_TRUE(TestSupport::waitUntil([&] { return rig.fakes.log->callsOf("pluginManager.execCommand").size() == 2; }));
    EXPECT_EQ(rig.agent->eventLines(), (QStringList{"event.command.received job=j1", "event.command.received job=j2"}));
    EXPECT_EQ(rig.queued(), (QStringList{kPluginCommand + " 1 job=j1 data=nil", kPluginCommand + " 1 job=j2 data=nil"}));
    const JobJournal::Leftovers leftovers = JobJournal().leftovers();
    EXPECT_TRUE(leftovers.notStarted.isEmpty());
    EXPECT_TRUE(leftovers.unfinished.isEmpty());
}

// A job held before it ran has had its "event.command.received": when the run ends before the job
// runs (a kill once its marks are stored, or a stop), the next start runs it once without
// announcing it again, and a held job's start still waits for the disk there.
TEST_F(OrvestaAgentDispatch, AJobHeldWhenTheRunEndedRunsAtTheNextStartUnannounced) {
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(StateFile::dataFilePath(QueueDatabase::kFileName));
    {
        Rig lastRun;
        lastRun.registerCommand(kPluginCommand);
        lastRun.agent->storeRecords();
        database->setRetryWaitForTesting(60);
        database->setFaultForTesting("COMMIT", SQLITE_FULL);
        lastRun.runJobs({QVariantMap{{"command", kPluginCommand}, {"id", "j1"}}, QVariantMap{{"command", kPluginCommand}, {"id", "j2"}}});
        EXPECT_EQ(lastRun.agent->eventLines(), QStringList{"event.command.received job=j1"});
        // Stored, and the run ends before it hears of it.
        database->setFaultForTesting({}, 0);
        database->setRetryWaitForTesting(0);
        ASSERT_TRUE(TestSupport::waitUntil([&] { return database->allStored(); }, 10000));
        EXPECT_TRUE(lastRun.fakes.log->callsOf("pluginManager.execCommand").isEmpty());
    }

    Rig nextStart;
    nextStart.registerCommand(kPluginCommand);
    nextStart.agent->storeRecords();
    // Its start cannot be stored at first: it waits, and so does the job after it.
    database->setRetryWaitForTesting(60);
    database->setFaultForTesting("COMMIT", SQLITE_FULL);
    nextStart.agent->resumeJobsInHand();
    EXPECT_TRUE(TestSupport::waitUntil([&] { return !nextStart.agent->runningJobs(); }));
    EXPECT_TRUE(nextStart.fakes.log->callsOf("pluginManager.execCommand").isEmpty());
    EXPECT_EQ(nextStart.lines().filter("Kelvora: The start of job j1 (" + kPluginCommand + ") cannot be stored now").size(), 1);
    database->setFaultForTesting({}, 0);
    database->setRetryWaitForTesting(0);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return database->allStored(); }, 10000));
    nextStart.agent->queuesStoredAgain();
    EXPECT_TRUE(TestSupport::waitUntil([&] { return nextStart.fakes.log->callsOf("pluginManager.execCommand").size() == 2; }));
    // j1 was announced in the last run; j2 had not started.
    EXPECT_EQ(nextStart.agent->eventLines(), QStringList{"event.command.received job=j2"});
    EXPECT_EQ(nextStart.queued(), (QStringList{kPluginCommand + " 1 job=j1 data=nil", kPluginCommand + " 1 job=j2 data=nil"}));
    const JobJournal::Leftovers leftovers = JobJournal().leftovers();
    EXPECT_TRUE(leftovers.notStarted.isEmpty());
    EXPECT_TRUE(leftovers.unfinished.isEmpty());
}
