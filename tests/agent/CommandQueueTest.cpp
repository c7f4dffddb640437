#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <sqlite3.h>
#include <atomic>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "agent/shared/CommandQueue.h"
#include "foundation/FileEncryption.h"
#include "foundation/FolderPaths.h"
#include "foundation/KeyedArchive.h"
#include "foundation/QueueDatabase.h"
#include "foundation/RC4Encrypt.h"
#include "foundation/StateFile.h"
#include "support/LogCapture.h"
#include "support/StoredAgain.h"
#include "support/TestSupport.h"

using TestSupport::LogCapture;
using TestSupport::ScopedRoot;

namespace {

const QString kScan = QStringLiteral("command.threat.scan");

std::shared_ptr<CommandContext> contextFor(const QString& jobId, const QString& scheduleId = QString("")) {
    auto context = std::make_shared<CommandContext>();
    context->setJobId(jobId);
    context->setScheduleId(scheduleId);
    return context;
}

std::shared_ptr<Command> commandFor(const QString& name, const std::shared_ptr<CommandContext>& context,
                                    qint64 state = CommandStatePending) {
    return std::make_shared<Command>(name, context, QString("{}"), state);
}

QVariantList dictionaries(const QList<std::shared_ptr<Command>>& commands) {
    QVariantList list;
    for (const auto& command : commands) list.append(command->dictionary());
    return list;
}

QString databasePath() { return StateFile::dataFilePath(QueueDatabase::kFileName); }

// The dictionaries the database holds for the queue, in order, as its file form writes them.
QVariantList storedCommands(const CommandQueue& queue) {
    const QString exported = QFileInfo(databasePath()).path() + "/exported.dat";
    QFile::remove(exported);
    if (!CommandQueue::writeFileForm(databasePath(), exported, queue.queueName().value_or(QString()))) return {};
    const std::optional<QByteArray> archive = FileEncryption::decryptData(TestSupport::readFile(exported));
    if (!archive) return {};
    return KeyedArchive::unarchivedObject(*archive, KeyedArchive::valueClasses()).value_or(QVariant()).toList();
}

struct Task : ScheduledTaskIdentity {
    Task(std::optional<QString> command, std::optional<QString> id) : command_(std::move(command)), id_(std::move(id)) {}
    std::optional<QString> command() const override { return command_; }
    std::optional<QString> taskID() const override { return id_; }
    std::optional<QString> command_;
    std::optional<QString> id_;
};

}  // namespace

TEST(CommandQueue, SavedCommandsLoadInOrderWithProcessingTurnedFailed) {
    ScopedRoot root;
    CommandQueue queue;
    EXPECT_EQ(queue.commandQueueFilePath(), FolderPaths::getSystemFolderPath(SystemFolderTypeAgentData) + "/queuedCommands.dat");
    ASSERT_TRUE(queue.addCommand(kScan, contextFor("job-1"), QString("{\"a\":1}")));
    ASSERT_TRUE(queue.addCommand(kScan, contextFor("job-2"), QString("{}"), CommandStateProcessing));
    ASSERT_TRUE(queue.addCommand(QString("command.asset.refresh"), nullptr, std::nullopt, CommandStateFailed));

    // A command without a context is stored without a "context" key, a console job with its
    // context's dictionary form.
    const QVariantList stored = storedCommands(queue);
    ASSERT_EQ(stored.size(), 3);
    EXPECT_EQ(stored[1].toMap().value("context").toMap().value("uuid"), QVariant("job-2"));
    EXPECT_EQ(stored[1].toMap().value("state"), QVariant(qint64(1)));
    EXPECT_EQ(stored[2].toMap().keys(), QStringList({"command", "state"}));

    LogCapture log;
    CommandQueue loaded;
    loaded.load();
    EXPECT_TRUE(log.linesWith("exception").isEmpty());
    const QList<std::shared_ptr<Command>> commands = loaded.commands();
    ASSERT_EQ(commands.size(), 3);
    EXPECT_EQ(commands[0]->state(), CommandStatePending);
    EXPECT_EQ(commands[1]->state(), CommandStateFailed);
    EXPECT_EQ(commands[2]->state(), CommandStateFailed);
    EXPECT_EQ(commands[0]->context()->jobId(), QString("job-1"));
    EXPECT_EQ(commands[0]->data(), QString("{\"a\":1}"));
    EXPECT_EQ(commands[2]->command(), QString("command.asset.refresh"));
    EXPECT_EQ(commands[2]->data(), std::nullopt);
    // A command stored without a context comes back with one whose texts are all absent.
    ASSERT_TRUE(commands[2]->context());
    EXPECT_EQ(commands[2]->context()->jobId(), std::nullopt);
    EXPECT_EQ(commands[2]->context()->timeStamp(), std::nullopt);
    // The load itself does not rewrite the rows.
    EXPECT_EQ(storedCommands(loaded), stored);
}

TEST(CommandQueue, OnlyTheSameNameAndNonEmptyJobIdIsADuplicate) {
    const struct {
        const char* name;
        std::shared_ptr<Command> first;
        std::shared_ptr<Command> second;
        bool secondAdded;
    } cases[] = {
        {"same job id", commandFor(kScan, contextFor("job")), commandFor(kScan, contextFor("job")), false},
        {"empty job ids", commandFor(kScan, contextFor("")), commandFor(kScan, contextFor("")), true},
        {"no contexts", commandFor(kScan, nullptr), commandFor(kScan, nullptr), true},
        {"one without a context", commandFor(kScan, contextFor("job")), commandFor(kScan, nullptr), true},
        {"other job id", commandFor(kScan, contextFor("job")), commandFor(kScan, contextFor("job-2")), true},
        {"other name", commandFor(kScan, contextFor("job")), commandFor("command.asset.refresh", contextFor("job")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedRoot root;
        CommandQueue queue;
        c.first->setState(CommandStateProcessing);
        ASSERT_TRUE(queue.addCommand(c.first));
        const QVariantList storedBefore = storedCommands(queue);
        EXPECT_EQ(queue.isCommandInQueue(*c.second), !c.secondAdded);
        EXPECT_EQ(queue.addCommand(c.second), c.secondAdded);
        EXPECT_EQ(queue.count(), c.secondAdded ? 2 : 1);
        EXPECT_EQ(c.first->state(), CommandStateProcessing);
        if (!c.secondAdded) {
            EXPECT_EQ(storedCommands(queue), storedBefore);
        }
        EXPECT_EQ(storedCommands(queue), dictionaries(queue.commands()));
    }
}

TEST(CommandQueue, AnEmptyQueueKeepsNoRowsAndNamedQueuesKeepTheirOwn) {
    ScopedRoot root;
    CommandQueue queue;
    const std::shared_ptr<Command> command = commandFor(kScan, contextFor("job"));
    ASSERT_TRUE(queue.addCommand(command));
    ASSERT_EQ(storedCommands(queue).size(), 1);
    ASSERT_TRUE(queue.removeCommand(command));
    EXPECT_TRUE(storedCommands(queue).isEmpty());
    EXPECT_FALSE(QFile::exists(queue.commandQueueFilePath()));

    LogCapture log;
    CommandQueue loaded;
    loaded.load();
    EXPECT_EQ(loaded.count(), 0);
    EXPECT_TRUE(log.linesWith("exception").isEmpty());

    // A named queue keeps its own rows (and takes over a file of its own name).
    CommandQueue named(QString("pluginCommands"));
    EXPECT_TRUE(named.commandQueueFilePath().endsWith("/pluginCommands.dat"));
    ASSERT_TRUE(named.addCommand(commandFor(kScan, contextFor("named-job"))));
    ASSERT_TRUE(queue.addCommand(commandFor(kScan, contextFor("job-2"))));
    CommandQueue namedLoaded(QString("pluginCommands"));
    namedLoaded.load();
    ASSERT_EQ(namedLoaded.count(), 1);
    EXPECT_EQ(namedLoaded.nextCommand()->context()->jobId(), QString("named-job"));
    loaded.load();
    ASSERT_EQ(loaded.count(), 1);
    EXPECT_EQ(loaded.nextCommand()->context()->jobId(), QString("job-2"));
}

TEST(CommandQueue, ADamagedOlderFileKeepsTheCommandsBeforeTheDamageAndLogs) {
    const QVariantMap command = commandFor(kScan, contextFor("job"))->dictionary();
    const struct {
        const char* name;
        std::function<QByteArray()> file;
        qint64 commandsKept;
    } cases[] = {
        {"zero bytes", [] { return QByteArray(); }, 0},
        {"not encrypted", [] { return QByteArray("bplist00 garbage"); }, 0},
        {"not an archive", [] { return FileEncryption::encryptData(QByteArray("text")).value(); }, 0},
        {"a class not allowed",
         [&] { return FileEncryption::encryptData(KeyedArchive::archivedData(QVariantList{command, QDateTime::currentDateTimeUtc()})).value(); }, 0},
        {"root not a list", [&] { return FileEncryption::encryptData(KeyedArchive::archivedData(command)).value(); }, 0},
        {"second entry not a dictionary",
         [&] { return FileEncryption::encryptData(KeyedArchive::archivedData(QVariantList{command, "x", command})).value(); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedRoot root;
        CommandQueue queue;
        queue.addCommand(commandFor(kScan, contextFor("earlier")));
        ASSERT_TRUE(TestSupport::writeFile(queue.commandQueueFilePath(), c.file()));

        LogCapture log;
        queue.load();
        // The stored command stays, and what the file held before its damage is taken over.
        EXPECT_EQ(queue.count(), 1 + c.commandsKept);
        EXPECT_EQ(queue.nextCommand()->context()->jobId(), QString("earlier"));
        const QStringList failures = log.linesWith("EXCEPTION: ERROR   CommandQueue: load: exception: ");
        EXPECT_EQ(failures.size(), 1) << log.lines().join('\n').toStdString();
        // A file that gave nothing stays for a look; one that gave commands is taken over.
        EXPECT_EQ(QFile::exists(queue.commandQueueFilePath()), c.commandsKept == 0);
    }
}

TEST(CommandQueue, AQueueBeyondTheDecoderDefaultsLoads) {
    ScopedRoot root;
    CommandQueue queue;
    // About 44 archived objects per command: far beyond the decoder's default of 100000.
    QVariantList many;
    for (int i = 0; i < 3000; ++i) many.append(commandFor(kScan, contextFor(QString("job-%1").arg(i)))->dictionary());
    ASSERT_TRUE(StateFile::write(queue.commandQueueFilePath(), many));
    queue.load();
    EXPECT_EQ(queue.count(), 3000);
    EXPECT_EQ(queue.lastCommand()->context()->jobId(), QString("job-2999"));
    // Taken over exactly once: the file is gone, and a reload finds the same commands.
    EXPECT_FALSE(QFile::exists(queue.commandQueueFilePath()));
    queue.load();
    EXPECT_EQ(queue.count(), 3000);
}

TEST(CommandQueue, RemovalAndStateChangesFindCommandsByIdentity) {
    ScopedRoot root;
    CommandQueue queue;
    const std::shared_ptr<Command> queued = commandFor(kScan, contextFor("job"));
    ASSERT_TRUE(queue.addCommand(queued));
    const QString path = queue.commandQueueFilePath();
    const std::shared_ptr<Command> equalCopy = commandFor(kScan, contextFor("job"));

    LogCapture log;
    EXPECT_FALSE(queue.removeCommand(equalCopy));
    EXPECT_FALSE(queue.setCommandState(equalCopy, CommandStateProcessing));
    EXPECT_FALSE(queue.removeCommandAtIndex(-1));
    EXPECT_FALSE(queue.removeCommandAtIndex(1));
    EXPECT_EQ(log.lines(), QStringList({
        "INFO    CommandQueue: removeCommand: command.threat.scan",
        "ERROR   CommandQueue: removeCommand: Unable to remove command from queue.",
        "ERROR   CommandQueue: setCommandState: Unable to set the command state!",
        "ERROR   CommandQueue: removeCommand: Unable to remove command from queue at index: -1.",
        "ERROR   CommandQueue: removeCommand: Unable to remove command from queue at index: 1.",
    }));
    EXPECT_EQ(queue.count(), 1);

    // A state change reaches the rows at once: after a kill the command comes back failed, not
    // pending to run a second time.
    EXPECT_TRUE(queue.setCommandState(queued, CommandStateProcessing));
    EXPECT_FALSE(queue.removeCommands({}));
    EXPECT_EQ(storedCommands(queue).value(0).toMap().value("state"), QVariant(qint64(CommandStateProcessing)));
    CommandQueue afterKill;
    afterKill.load();
    ASSERT_EQ(afterKill.count(), 1);
    EXPECT_EQ(afterKill.nextCommand()->state(), CommandStateFailed);
    EXPECT_EQ(queue.nextCommandForName(kScan, CommandStateProcessing), queued);
    EXPECT_EQ(queue.nextCommandForName(kScan, CommandStatePending), nullptr);
    EXPECT_EQ(queue.countForState(CommandStateProcessing), 1);
    EXPECT_TRUE(queue.commandsForState(3).isEmpty());
    EXPECT_TRUE(queue.removeCommands({equalCopy}));
    EXPECT_EQ(storedCommands(queue), dictionaries({queued}));

    EXPECT_TRUE(queue.removeCommands({equalCopy, queued}));
    EXPECT_EQ(queue.count(), 0);
    EXPECT_TRUE(storedCommands(queue).isEmpty());
    EXPECT_FALSE(QFile::exists(path));
}

TEST(CommandQueue, ATaskIsQueuedWhenARunCarriesItsIdAsScheduleId) {
    ScopedRoot root;
    CommandQueue queue;
    queue.addCommand(commandFor(kScan, contextFor("", "task-1")));
    queue.addCommand(commandFor("command.asset.refresh", contextFor("job", "")));
    queue.addCommand(commandFor("command.quarantine.list", nullptr));
    const struct {
        Task task;
        bool queued;
    } cases[] = {
        {{kScan, QString("task-1")}, true},
        {{kScan, QString("task-2")}, false},
        {{QString("command.asset.refresh"), QString("task-1")}, false},
        // A console job of the same command carries an empty schedule id, which is no task's id.
        {{QString("command.asset.refresh"), QString("")}, false},
        {{QString("command.quarantine.list"), QString("task-1")}, false},
        {{std::nullopt, QString("task-1")}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(queue.isTaskQueued(c.task), c.queued) << c.task.command_.value_or("(none)").toStdString() << " "
                                                        << c.task.id_.value_or("(none)").toStdString();
    }
}

TEST(CommandQueue, ConcurrentAddsAndRemovesLeaveTheRowsEqualToTheQueue) {
    ScopedRoot root;
    CommandQueue queue;
    // Each save pauses between its snapshot and its write, so that saves overlap.
    queue.setSaveHookForTesting([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&queue, t] {
            for (int i = 0; i < 25; ++i) {
                const auto command = commandFor(kScan, contextFor(QString("job-%1-%2").arg(t).arg(i)));
                queue.addCommand(command);
                if (i % 2 == 0) queue.removeCommand(command);
                else queue.setCommandState(command, CommandStateProcessing);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(queue.count(), 4 * 12);
    EXPECT_EQ(storedCommands(queue), dictionaries(queue.commands()));
}

TEST(CommandQueue, ASaveHeldAfterItsSnapshotCannotLoseANewerChange) {
    ScopedRoot root;
    CommandQueue queue;
    const auto removed = commandFor(kScan, contextFor("job-0"));
    ASSERT_TRUE(queue.addCommand(removed));
    ASSERT_TRUE(queue.addCommand(commandFor(kScan, contextFor("job-1"))));
    QSemaphore snapshotTaken;
    QSemaphore release;
    std::atomic<bool> hold{true};
    queue.setSaveHookForTesting([&] {
        if (hold.exchange(false)) {
            snapshotTaken.release();
            release.acquire();
        }
    });

    std::thread older([&] { queue.removeCommand(removed); });
    ASSERT_TRUE(snapshotTaken.tryAcquire(1, 5000));
    std::atomic<bool> newerDone{false};
    std::thread newer([&] {
        queue.addCommand(commandFor(kScan, contextFor("job-2")));
        newerDone = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(newerDone.load());
    // Readers do not wait on a save: the newer command is already queued.
    EXPECT_EQ(queue.count(), 2);
    ASSERT_TRUE(queue.nextCommand());
    EXPECT_EQ(queue.nextCommand()->context()->jobId(), QString("job-1"));
    release.release();
    older.join();
    newer.join();

    EXPECT_EQ(queue.count(), 2);
    EXPECT_EQ(storedCommands(queue), dictionaries(queue.commands()));
}

TEST(CommandQueue, ACommandTheFileCannotHoldIsRefusedAndLaterSavesSurvive) {
    const QString nul = QString("job") + QChar(0) + "x";
    const QString lone = QString("data ") + QChar(0xdc80);
    auto withMessage = [](const QString& message) {
        auto context = contextFor("job-bad");
        context->setErrorMessage(message);
        return context;
    };
    const struct {
        const char* field;
        std::shared_ptr<Command> command;
    } cases[] = {
        {"context.uuid", commandFor(kScan, contextFor(nul))},
        {"data", std::make_shared<Command>(kScan, contextFor("job-bad"), lone)},
        {"command", commandFor(QString("command.") + QChar(0xd800), contextFor("job-bad"))},
        {"context.error_message", commandFor(kScan, withMessage(nul))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        ScopedRoot root;
        LogCapture log;
        CommandQueue queue;
        const auto first = commandFor(kScan, contextFor("job-1"));
        ASSERT_TRUE(queue.addCommand(first));
        EXPECT_FALSE(queue.addCommand(c.command));
        EXPECT_EQ(queue.count(), 1);
        // The line names the field, never its value.
        EXPECT_EQ(log.linesWith("cannot be stored"),
                  QStringList{"ERROR   CommandQueue: addCommand: the command's " + QString(c.field) +
                              " cannot be stored; the command is not queued."});

        // The next changes reach the file: a removal and a reload give the queue back.
        ASSERT_TRUE(queue.addCommand(commandFor(kScan, contextFor("job-2"))));
        ASSERT_TRUE(queue.removeCommand(first));
        CommandQueue loaded;
        loaded.load();
        EXPECT_EQ(dictionaries(loaded.commands()), dictionaries(queue.commands()));
        ASSERT_EQ(loaded.count(), 1);
        EXPECT_EQ(loaded.nextCommand()->context()->jobId(), QString("job-2"));
    }
}

TEST(CommandQueue, AnAddWritesOnlyWhatItAdds) {
    ScopedRoot root;
    CommandQueue queue;
    ASSERT_TRUE(queue.addCommand(kScan, contextFor("job-0"), QString("{}")));
    std::atomic<int> saves{0};
    queue.setSaveHookForTesting([&] { ++saves; });
    EXPECT_TRUE(queue.addCommand(kScan, contextFor("job-1"), QString("{}")));
    EXPECT_EQ(saves.load(), 1);
    EXPECT_FALSE(queue.addCommand(kScan, contextFor("job-1"), QString("{}")));  // a duplicate
    EXPECT_EQ(saves.load(), 1);
    EXPECT_FALSE(queue.addCommand(kScan, contextFor(QString(QChar(0))), QString("{}")));  // cannot be stored
    EXPECT_EQ(saves.load(), 1);
    EXPECT_EQ(storedCommands(queue), dictionaries(queue.commands()));
}

TEST(CommandQueue, EveryChangeOfACommandOrItsContextReachesTheNextSave) {
    ScopedRoot root;
    CommandQueue queue;
    const auto context = contextFor("job-1");
    const auto command = commandFor(kScan, context);
    ASSERT_TRUE(queue.addCommand(command));
    const QList<std::shared_ptr<Command>> none = {commandFor(kScan, contextFor("not queued"))};
    const struct {
        std::function<void()> change;
        QString key;  // "context.<key>" for a key of the context
        QVariant stored;
    } cases[] = {
        {[&] { queue.setCommandState(command, CommandStateProcessing); }, "state", qint64(CommandStateProcessing)},
        {[&] { context->setErrorMessage(QString("failed")); }, "context.error_message", "failed"},
        {[&] { context->setErrorCode(7); }, "context.error_code", qint64(7)},
        {[&] { command->setData(QString("{\"b\":2}")); }, "data", "{\"b\":2}"},
        {[&] { command->setContext(contextFor("job-2")); }, "context.uuid", "job-2"},
        {[&] { command->context()->setScheduleId(QString("task")); }, "context.schedule_id", "task"},
    };
    for (const auto& c : cases) {
        c.change();
        queue.save();  // rewrites the queue's rows as they are
        const QVariantMap stored = storedCommands(queue).value(0).toMap();
        const QVariant value = c.key.startsWith("context.") ? stored.value("context").toMap().value(c.key.mid(8))
                                                            : stored.value(c.key);
        EXPECT_EQ(value, c.stored) << c.key.toStdString();
    }
}

// A state change or a removal that the disk refuses is held as made and goes with the next write;
// meanwhile the queue answers as if it had been stored.
TEST(CommandQueue, ARefusedStateChangeOrRemovalIsStoredOnceTheDiskTakesWrites) {
    ScopedRoot root;
    CommandQueue queue;
    queue.load();
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath());
    database->setRetryWaitForTesting(0);
    const auto running = commandFor(kScan, contextFor("job-a"));
    const auto gone = commandFor(kScan, contextFor("job-b"));
    ASSERT_TRUE(queue.addCommand(running));
    ASSERT_TRUE(queue.addCommand(gone));

    database->setFaultForTesting("UPDATE commands SET state", SQLITE_FULL);
    ASSERT_TRUE(queue.setCommandState(running, CommandStateProcessing));
    database->setFaultForTesting("DELETE FROM commands", SQLITE_IOERR_WRITE);
    ASSERT_TRUE(queue.removeCommand(gone));
    // While the disk refuses, the queue goes on as if both were stored; the rows still say what was
    // committed.
    EXPECT_EQ(queue.count(), 1);
    EXPECT_EQ(queue.countForState(CommandStatePending), 0);
    EXPECT_EQ(queue.nextCommandForName(kScan, CommandStateProcessing), running);
    EXPECT_EQ(queue.commandsForState(CommandStatePending), QList<std::shared_ptr<Command>>());
    EXPECT_EQ(storedCommands(queue).size(), 2);

    // The disk takes writes again: both are stored on their own, with no other change to carry them.
    database->setFaultForTesting({}, 0);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return database->allStored(); }, 10000));
    QVariantList stored = storedCommands(queue);
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].toMap().value("state"), QVariant(qint64(CommandStateProcessing)));

    ASSERT_TRUE(queue.addCommand(commandFor(kScan, contextFor("job-c"))));
    stored = storedCommands(queue);
    ASSERT_EQ(stored.size(), 2);
    EXPECT_EQ(stored[1].toMap().value("context").toMap().value("uuid"), QVariant("job-c"));

    CommandQueue loaded;
    loaded.load();
    ASSERT_EQ(loaded.count(), 2);
    EXPECT_EQ(loaded.commandsForState(CommandStateFailed).size(), 1);
    EXPECT_EQ(loaded.nextCommandForName(kScan, CommandStatePending)->context()->jobId(), QString("job-c"));
}

// A queue larger than what is read at a time: queries go through it in order and the objects handed
// out stay the ones the removal and state operations find.
TEST(CommandQueue, AQueueLargerThanABatchIsReadInOrder) {
    ScopedRoot root;
    {
        CommandQueue queue;
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(queue.addCommand(commandFor(i % 3 ? kScan : "command.other", contextFor(QString("job-%1").arg(i)))));
    }
    CommandQueue queue;
    queue.load();
    EXPECT_EQ(queue.count(), 1000);
    EXPECT_FALSE(queue.addCommand(commandFor(kScan, contextFor("job-998"))));
    const std::shared_ptr<Command> last = queue.lastCommand();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->context()->jobId(), QString("job-999"));
    const std::shared_ptr<Command> found = queue.firstCommandForState(CommandStatePending, [](const Command& command) {
        return command.context()->jobId() == QString("job-700");
    });
    ASSERT_TRUE(found);
    EXPECT_EQ(queue.commandAtIndex(700), found);
    ASSERT_TRUE(queue.setCommandState(found, CommandStateProcessing));
    EXPECT_EQ(queue.nextCommandForName(kScan, CommandStateProcessing), found);
    EXPECT_EQ(queue.countForState(CommandStatePending), 999);
    const QList<std::shared_ptr<Command>> all = queue.commands();
    ASSERT_EQ(all.size(), 1000);
    EXPECT_EQ(all[700], found);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(all[i]->context()->jobId(), QString("job-%1").arg(i));
    ASSERT_TRUE(queue.removeCommands(all.mid(0, 500)));
    EXPECT_EQ(queue.count(), 500);
    EXPECT_EQ(queue.nextCommand()->context()->jobId(), QString("job-500"));
}

// While the file key cannot be read (a mode the daemon does not trust), nothing is wrong with the
// rows: none is deleted, a pending or running one is read again once the key reads, and an add
// is refused rather than stored empty. A row whose own bytes do not decrypt is removed.
TEST(CommandQueue, RowsThatCannotBeReadForACauseOutsideThemStay) {
    ScopedRoot root;
    {
        CommandQueue queue;
        ASSERT_TRUE(queue.addCommand(kScan, contextFor("job-pending"), QString("{}")));
        ASSERT_TRUE(queue.addCommand(kScan, contextFor("job-running"), QString("{}"), CommandStateProcessing));
    }
    const QString key = RC4Encrypt::keyFilePath();
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0666), 0);
    LogCapture log;
    CommandQueue queue;
    queue.load();
    EXPECT_TRUE(queue.commandsForState(CommandStatePending).isEmpty());
    EXPECT_TRUE(queue.commandsForState(CommandStateFailed).isEmpty());
    const auto added = commandFor(kScan, contextFor("job-new"));
    EXPECT_FALSE(queue.addCommand(added));
    EXPECT_TRUE(log.linesWith("it is removed").isEmpty()) << log.lines().join('\n').toStdString();
    EXPECT_FALSE(log.linesWith("cannot be read now").isEmpty());

    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0600), 0);
    ASSERT_EQ(queue.commandsForState(CommandStatePending).size(), 1);
    EXPECT_EQ(queue.commandsForState(CommandStatePending).first()->context()->jobId(), QString("job-pending"));
    // The command in hand is read again after a short wait.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return queue.commandsForState(CommandStateFailed).size() == 1; }, 15000));
    EXPECT_EQ(queue.commandsForState(CommandStateFailed).first()->context()->jobId(), QString("job-running"));
    EXPECT_EQ(storedCommands(queue).size(), 2);

    // Bytes that do not decrypt with a key that reads: that row goes.
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath());
    ASSERT_TRUE(database->write([](QueueDatabase::Transaction& transaction) {
        return transaction.exec("UPDATE commands SET record = ? WHERE job_id = 'job-pending'", {QByteArray(32, 'x')});
    }));
    CommandQueue reloaded;
    reloaded.load();
    EXPECT_TRUE(reloaded.commandsForState(CommandStatePending).isEmpty());
    EXPECT_EQ(log.linesWith("it is removed").size(), 1);
    EXPECT_EQ(storedCommands(reloaded).size(), 1);
}

// A removal that the disk refuses right after another thread's joined writes commit stays a removal:
// the finished command is never handed out again.
TEST(CommandQueue, ARefusedRemovalIsNotTakenForDoneByAnotherThreadsCommit) {
    ScopedRoot root;
    CommandQueue queue;
    queue.load();
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath());
    database->setRetryWaitForTesting(30);
    const auto finished = commandFor(kScan, contextFor("job-finished"));
    ASSERT_TRUE(queue.addCommand(finished));

    std::promise<void> joined;
    std::promise<void> removed;
    std::thread other([&] {
        QueueDatabase::Joint joint(database);
        database->writeKept([](QueueDatabase::Transaction& transaction) {
            return transaction.exec("INSERT INTO meta(key, value) VALUES('joined', 'yes')");
        });
        joined.set_value();
        removed.get_future().wait();
    });
    joined.get_future().wait();
    database->setFaultForTesting("DELETE FROM commands", SQLITE_FULL);
    ASSERT_TRUE(queue.removeCommand(finished));
    removed.set_value();
    other.join();
    // Later changes commit (the disk takes them), the refused deletion still waits its turn.
    database->setFaultForTesting("DELETE FROM commands WHERE id", SQLITE_FULL);
    EXPECT_EQ(queue.count(), 0);
    EXPECT_TRUE(queue.commandsForState(CommandStatePending).isEmpty());
    EXPECT_EQ(queue.nextCommandForName(kScan, CommandStatePending), nullptr);
    database->setFaultForTesting({}, 0);
}

// An older file whose take-over the disk refused at the load is taken over in the same run once
// the disk takes writes again: its commands join the queue then.
TEST(CommandQueue, AnOlderFileRefusedAtTheLoadIsTakenOverOnceTheDiskTakesWrites) {
    ScopedRoot root;
    CommandQueue queue;
    const QVariantList older{commandFor(kScan, contextFor("older-1"))->dictionary(), commandFor(kScan, contextFor("older-2"))->dictionary()};
    ASSERT_TRUE(TestSupport::writeFile(queue.commandQueueFilePath(),
                                       FileEncryption::encryptData(KeyedArchive::archivedData(older)).value()));
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath());
    ASSERT_TRUE(database->isOpen());
    database->setRetryWaitForTesting(0.05);
    database->setFaultForTesting("COMMIT", SQLITE_FULL);
    LogCapture log;
    queue.load();
    EXPECT_EQ(queue.count(), 0);
    EXPECT_TRUE(QFile::exists(queue.commandQueueFilePath()));
    EXPECT_EQ(log.linesWith("cannot be taken over now").size(), 1);
    ASSERT_TRUE(TestSupport::takeCommitsAgainAndWaitUntilStored(*database));
    ASSERT_EQ(queue.count(), 2);
    EXPECT_EQ(queue.nextCommand()->context()->jobId(), QString("older-1"));
    EXPECT_FALSE(QFile::exists(queue.commandQueueFilePath()));
    EXPECT_EQ(storedCommands(queue).size(), 2);
}

// An older file taken over by a change made while the thread joins its writes (a job's dispatch)
// is only gone once its commands are on the disk: when the joint's commit is refused, they are
// still in the file, or stored, at the next start.
TEST(CommandQueue, AnOlderFileTakenOverInsideAJointRefusedAtItsCommitIsNotLost) {
    ScopedRoot root;
    const QString path = CommandQueue().commandQueueFilePath();
    const QVariantList older{commandFor(kScan, contextFor("older-1"))->dictionary(), commandFor(kScan, contextFor("older-2"))->dictionary()};
    ASSERT_TRUE(TestSupport::writeFile(path, FileEncryption::encryptData(KeyedArchive::archivedData(older)).value()));
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath());
    ASSERT_TRUE(database->isOpen());
    database->setRetryWaitForTesting(0.05);
    {
        CommandQueue queue;
        database->setFaultForTesting("COMMIT", SQLITE_FULL);
        queue.load();
        ASSERT_TRUE(QFile::exists(path));
        ASSERT_TRUE(TestSupport::takeCommitsAgainAndWaitUntilStored(*database));
        // The disk takes writes: the next change, inside a joint, takes the file over.
        QueueDatabase::Joint joint(database);
        queue.count();
        database->setFaultForTesting("COMMIT", SQLITE_FULL);
        joint.commit();
        database->setFaultForTesting({}, 0);
    }
    // The next start.
    CommandQueue restarted;
    restarted.load();
    EXPECT_EQ(restarted.count(), 2) << "file there: " << QFile::exists(path);
}
