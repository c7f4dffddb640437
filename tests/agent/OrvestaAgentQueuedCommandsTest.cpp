// The controller's queued commands: what a plugin's notice runs, with a fake plugin manager and
// plugins of the test's own.
#include <gtest/gtest.h>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/WebServiceStore.h"
#include "foundation/ManualClock.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"
#include <sqlite3.h>
#include "plugins/PluginModule.h"
#include "support/FakeAgentServices.h"
#include "support/LineOrder.h"
#include "support/LogCapture.h"
#include "support/ScopedLogLevel.h"
#include "support/TestSupport.h"

namespace {

// Serves both as the plugin's own name and as its key in the fake manager's tables. A notice finds
// the plugin and its commands only while these agree.
const QString kScanner = QStringLiteral("scanner");

// A loaded plugin: its name, whether it is busy and with what.
class QueuePlugin : public PluginModule {
public:
    explicit QueuePlugin(QString name) : name_(std::move(name)) {}
    QString name() const override { return name_; }
    bool isBusy() const override { return busy; }
    int32_t pluginState() const override { return state; }
    QString pluginStateDesc() const override { return stateDesc; }

    // The tests set these directly, and the controller reads them through the overrides above.
    // Only busy stops a notice; the state and its text appear in the log line about it.
    bool busy = false;
    int32_t state = -1;
    QString stateDesc;

private:
    const QString name_;
};

class OrvestaAgentQueuedCommands : public ::testing::Test {
protected:
    // The scanner is declared after the agent, so it can be put into the manager's table only
    // here, once all members exist. The agent must look plugins up when a notice comes, not when
    // it is created. "other" owns a command but has no module, and "command.unknown" is left out
    // of both tables on purpose.
    OrvestaAgentQueuedCommands() {
        // Events stay in the request store: nothing listens at the console's address.
        settings.setOrvestaURL(QStringLiteral("http://127.0.0.1:%1").arg(TestSupport::closedLoopbackPort()));
        fakes.pluginManager->commandPlugins = {{"command.a1", kScanner}, {"command.a2", kScanner},
                                               {"command.other", "other"}};
        fakes.pluginManager->namedModules = {{kScanner, scanner}};
    }

    // Adds straight to the queue, past the agent's queueCommand and its log lines. The same
    // pointer is returned that the queue holds, so a test can watch the state change and check
    // that the entry was not replaced by a copy.
    std::shared_ptr<Command> enqueue(const QString& command, const QString& jobId = QString()) {
        auto context = std::make_shared<CommandContext>();
        context->setJobId(jobId);
        auto entry = std::make_shared<Command>(command, context, QString("{}"), CommandStatePending);
        EXPECT_TRUE(queue.addCommand(entry));
        return entry;
    }
    QStringList execCalls() const { return fakes.log->callsOf("pluginManager.execCommand"); }
    // Reads the events from the store of records waiting to be posted. They pile up there because
    // no post succeeds and the clock is not advanced, so a test that needs only its own must
    // remember the count from before.
    QStringList events() {
        QStringList names;
        for (const auto& record : agent->requestStore().getAllEntries()) names.append(record->eventName().value_or(""));
        return names;
    }
    int linesWith(const QString& text) const { return int(capture.linesWith(text).size()); }

    TestSupport::ScopedRoot root;
    TestSupport::LogCapture capture;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    TestSupport::FakeAgentServices fakes;
    AgentSettings settings;
    CommandQueue queue;
    OrvestaWebService webService{settings};
    std::shared_ptr<OrvestaAgent> agent = OrvestaAgent::create(fakes.services(), clock, settings, queue, webService);
    std::shared_ptr<QueuePlugin> scanner = std::make_shared<QueuePlugin>(kScanner);
};

TEST_F(OrvestaAgentQueuedCommands, ANoticeRunsNothingWhileThePluginIsAbsentBusyOrHasNothingPending) {
    // Nothing pending at all.
    agent->checkRunNextQueuedCommandForPluginName(kScanner);
    // This wording, with a colon after "plugin", belongs to a queue with nothing pending. When
    // commands are pending but none is for the plugin, the line has no colon, as the next test
    // checks.
    EXPECT_EQ(linesWith("Kelvora: There are no queued commands for plugin: scanner."), 1);

    const std::shared_ptr<Command> pending = enqueue("command.a1", "job-1");
    agent->checkRunNextQueuedCommandForPluginName("absent");
    EXPECT_EQ(linesWith("ERROR   Kelvora: The plugin is not loaded: absent."), 1);

    scanner->busy = true;
    scanner->state = 3;
    scanner->stateDesc = "Scanning";
    // The command the plugin is running is its own and is not in the queue. It shows up only in
    // the log line.
    scanner->setCommand(QString("command.threat.scan"));
    agent->checkRunNextQueuedCommandForPluginName(kScanner);
    EXPECT_EQ(linesWith("Kelvora: checkRunNextQueuedCommandForPluginName: Plugin is busy: scanner (state: 3 = Scanning, "
                        "command: command.threat.scan)"),
              1);

    EXPECT_TRUE(execCalls().isEmpty());
    EXPECT_TRUE(events().isEmpty());
    // The lists hold pointers, so this checks that the very same entry is still queued, not just
    // an equal one.
    EXPECT_EQ(queue.commands(), QList<std::shared_ptr<Command>>({pending}));
    EXPECT_EQ(pending->state(), CommandStatePending);
}

TEST_F(OrvestaAgentQueuedCommands, OnePendingCommandOfThePluginRunsPerNoticeInQueueOrder) {
    TestSupport::ScopedLogLevel debug(LogLevelDebug);
    const std::shared_ptr<Command> other = enqueue("command.other", "job-o");
    const std::shared_ptr<Command> unknown = enqueue("command.unknown", "job-u");
    const std::shared_ptr<Command> first = enqueue("command.a1", "job-1");
    const std::shared_ptr<Command> second = enqueue("command.a2", "job-2");
    // The lookup skips entries that belong to other plugins or to none, so the scanner gets the
    // third entry, not the first. It changes nothing: the notice below still finds the same
    // command pending.
    EXPECT_EQ(agent->nextQueuedCommandForPluginName(kScanner), first);
    EXPECT_EQ(agent->nextQueuedCommandForPluginName("other"), other);

    agent->checkRunNextQueuedCommandForPluginName(kScanner);
    EXPECT_TRUE(TestSupport::inOrder(capture.lines(),
                                     {"Kelvora: checkRunNextQueuedCommand:",
                                      "Kelvora: Checking for queued commands for plugin: scanner",
                                      "Kelvora: Queued command count: (4)", "Kelvora:   Queued command 1: command.other",
                                      "Kelvora:   Queued command 2: command.unknown", "Kelvora:   Queued command 3: command.a1",
                                      "Kelvora:   Queued command 4: command.a2", "Kelvora: Executing queued command: command.a1",
                                      "Kelvora: Plugin scanner is successfully executing the command: command.a1"}));
    EXPECT_EQ(execCalls(), QStringList({"pluginManager.execCommand(command.a1,{})"}));
    // A started command stays in the queue and is marked as processing. That mark makes the next
    // notice pass over command.a1 and take command.a2, and it is why the count is still 4 at the
    // end.
    EXPECT_EQ(first->state(), CommandStateProcessing);
    EXPECT_EQ(second->state(), CommandStatePending);

    agent->checkRunNextQueuedCommandForPluginName(kScanner);
    EXPECT_EQ(execCalls().size(), 2);
    EXPECT_EQ(second->state(), CommandStateProcessing);

    // Only other plugins' commands and one that no plugin names are left pending.
    agent->checkRunNextQueuedCommandForPluginName(kScanner);
    EXPECT_EQ(linesWith("Kelvora: There are no queued commands for plugin scanner."), 1);
    EXPECT_EQ(execCalls().size(), 2);
    EXPECT_EQ(queue.commandsForState(CommandStatePending), QList<std::shared_ptr<Command>>({other, unknown}));
    EXPECT_EQ(queue.count(), 4);
}

TEST_F(OrvestaAgentQueuedCommands, TheDispatchMovesTheQueuedEntryItself) {
    struct Case {
        const char* name;
        int32_t pluginAnswer;
        // The plugin runs without initialisation: it took no command of its own.
        bool uninitialised;
        // The entry left in the queue, and its state.
        bool left;
        qint64 state;
    };
    // Only a plain refusal removes the entry. A busy plugin, or one that is not initialised, puts
    // it back to pending so that a later notice can run it. The last case also has
    // PluginExecFailed as its answer, so the two differ only in the uninitialised flag; the 0 in
    // the refused case is not compared.
    const Case cases[] = {
        {"accepted", PluginExecStarted, false, true, CommandStateProcessing},
        {"busy", PluginExecBusy, false, true, CommandStatePending},
        {"refused by the plugin", PluginExecFailed, false, false, 0},
        {"waiting for an initialised plugin", PluginExecFailed, true, true, CommandStatePending},
    };
    for (const Case& c : cases) {
        // The queue, call log and captured lines are emptied for each case, but the stored events
        // are not, so their number is taken first and used as an offset.
        queue.removeAllCommands();
        fakes.log->clear();
        capture.clear();
        const int eventsBefore = int(events().size());
        fakes.pluginManager->execAnswer = c.pluginAnswer;
        fakes.pluginManager->busyCommands = c.uninitialised ? QStringList{"command.a1"} : QStringList{};
        // A scheduled task's command: its job id is empty, so the queue's own test would take a
        // second entry of it.
        const std::shared_ptr<Command> entry = enqueue("command.a1");

        agent->checkRunNextQueuedCommandForPluginName(kScanner);
        // For an uninitialised plugin the manager is not asked to execute at all, so the prepared
        // answer plays no part there.
        EXPECT_EQ(execCalls().size(), c.uninitialised ? 0 : 1) << c.name;
        if (c.left) {
            EXPECT_EQ(queue.commands(), QList<std::shared_ptr<Command>>({entry})) << c.name;
            EXPECT_EQ(entry->state(), c.state) << c.name;
        } else {
            EXPECT_EQ(queue.count(), 0) << c.name;
        }
        EXPECT_EQ(linesWith("Kelvora: Plugin scanner is busy"), c.pluginAnswer == PluginExecBusy ? 1 : 0) << c.name;
        // Only the dispatch's own announcement: the plugin reports its own failure.
        const QStringList sent = events().mid(eventsBefore);
        EXPECT_FALSE(sent.contains("event.command.failure")) << c.name;
        // The announcement is made once in every case, even when the command goes back to pending
        // or the plugin is not asked.
        EXPECT_EQ(sent.count("event.command.received"), 1) << c.name;
    }
}

TEST_F(OrvestaAgentQueuedCommands, AnEqualCommandIsNotQueuedTwice) {
    auto context = std::make_shared<CommandContext>();
    context->setJobId(QString("job-9"));
    EXPECT_TRUE(agent->queueCommand("command.a1", context, QString("{}")));
    EXPECT_TRUE(agent->anyPendingQueuedCommands());
    EXPECT_TRUE(TestSupport::inOrder(capture.lines(), {"Kelvora: queueCommand: command.a1",
                                                       "Kelvora: queueCommand: Command was queued: command.a1",
                                                       "Kelvora: queueCommand: Queued command count: 1"}));

    capture.clear();
    // A second context object with the same job id: the two commands must match by their values,
    // not by sharing a context. With an empty job id the queue would accept both.
    auto again = std::make_shared<CommandContext>();
    again->setJobId(QString("job-9"));
    EXPECT_FALSE(agent->queueCommand("command.a1", again, QString("{}")));
    // Just the entry line is written. A refused command gets neither the line saying it was queued
    // nor the new count.
    EXPECT_EQ(capture.linesWith("Kelvora: queueCommand").size(), 1);
    EXPECT_EQ(linesWith("Kelvora: queueCommand: command.a1"), 1);
    EXPECT_EQ(queue.count(), 1);
    // Saved: a later start finds it.
    CommandQueue stored;
    stored.load();
    EXPECT_EQ(stored.count(), 1);
}

}  // namespace

// A queued command is marked running before its plugin is asked, and only when that mark can be
// stored: while the disk refuses, it stays pending and runs once the queues are stored again.
TEST_F(OrvestaAgentQueuedCommands, AQueuedCommandRunsOnlyOnceItsRunningMarkIsStored) {
    const std::shared_ptr<Command> pending = enqueue("command.a1", "job-1");
    fakes.pluginManager->execAnswer = 1;
    // The test relies on open() giving the database that the queue writes to; otherwise the fault
    // set below would not reach the queue's commits.
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(StateFile::dataFilePath(QueueDatabase::kFileName));
    database->setRetryWaitForTesting(60);
    database->setFaultForTesting("COMMIT", SQLITE_FULL);
    // Something waits for the disk.
    queue.setCommandState(pending, CommandStatePending);
    agent->checkRunNextQueuedCommandForPluginName(kScanner);
    // The mark has to be stored before the plugin is asked. If the command ran first and the
    // process then died, a later start would find it pending and run it a second time.
    EXPECT_TRUE(execCalls().isEmpty());
    EXPECT_EQ(pending->state(), CommandStatePending);
    EXPECT_EQ(linesWith("Kelvora: The start of the queued command command.a1 cannot be stored now"), 1);

    // The fault is lifted before the wait is shortened, so the next try can succeed. Only when
    // everything is stored is the agent told, as its own mark must be stored too before it can run
    // the command.
    database->setFaultForTesting({}, 0);
    database->setRetryWaitForTesting(0);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return database->allStored(); }, 10000));
    agent->queuesStoredAgain();
    EXPECT_EQ(execCalls().size(), 1);
    EXPECT_EQ(pending->state(), CommandStateProcessing);
    CommandQueue stored;
    stored.load();
    // The live entry is processing while a fresh load of it gives failed. This shows that the
    // running mark reached the disk, and that a command found running at a start is taken as
    // failed and not run again.
    ASSERT_EQ(stored.commandsForState(CommandStateFailed).size(), 1);
}
