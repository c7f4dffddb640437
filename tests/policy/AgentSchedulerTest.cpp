/*
 * Drives the scheduler through intakes of schedule lists, its stored file, its loop of passes and
 * the replay of what was missed during a sleep or a clock step. Time stands still until a test
 * moves the manual clock: a tick advances it by one pass interval, waits until the loop has armed
 * its next timer, and then runs the main thread's event queue, where the hand-overs arrive. The
 * recording delegate and the fake plugins note what reaches them, and the log and the stored file
 * are checked alongside. A restart is played by destroying the scheduler and making another on the
 * same root and clock.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <QFile>

#include "foundation/DataAESCrypt.h"
#include "foundation/KeyedArchive.h"
#include "foundation/LocalTimeZone.h"
#include "foundation/ManualClock.h"
#include "foundation/StateFile.h"
#include "policy/AgentScheduler.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using TestSupport::LogCapture;
using TestSupport::ScopedRoot;
using TestSupport::ScopedTimeZone;
using TestSupport::waitUntil;

namespace {

const QString kScan = QStringLiteral("command.threat.scan");
const QString kLogLevel = QStringLiteral("command.logging.level.set");
// The rule begins a month before the rig's usual start of 2024-07-01 07:59:50. The first pass is
// thus ten seconds early, and one tick later, at 08:00:10, the clock is inside the due minute.
const QString kDaily0800 = QStringLiteral("FREQ=DAILY;DTSTART=20240601T080000");

// A wall time of the test's zone, as the instant it names.
QDateTime local(const char* text) {
    const QDateTime wall = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
    // Only the date and time are taken from the parsed text, and the zone comes from
    // LocalTimeZone, so a ScopedTimeZone must already be in force. In New York in July,
    // "2024-07-01T08:00:10" becomes 12:00:10 UTC.
    return QDateTime(wall.date(), wall.time(), LocalTimeZone::current()).toUTC();
}

// The number is padded to eight digits, so uuid(7) is "00000007-1111-4111-8111-111111111111". The
// full shape matters because the load omits a task whose ID is a text such as "abc".
QString uuid(int n) { return QStringLiteral("%1-1111-4111-8111-111111111111").arg(n, 8, 10, QLatin1Char('0')); }

// The etag is derived from the name, so item "a" has "etag-a". The command data is JSON as text,
// since an intake refuses a list whose command_data is an object. The id defaults to 1, so lists
// of several items pass their own.
QVariantMap item(const QString& name, const QString& rrule, const QString& command = kLogLevel,
                 const QVariant& commandData = QString("{\"value\":\"debug\"}"), int id = 1) {
    return {{"id", uuid(id)},      {"name", name},       {"etag", "etag-" + name}, {"rrule", rrule},
            {"command", command}, {"command_data", commandData}};
}

// The plugin mark is what keeps such a task when an intake replaces the console's tasks or an
// empty list removes them. It gets no ID here, and tests find it by its name.
std::shared_ptr<ScheduledTask> pluginTask(const QString& name, const std::shared_ptr<AgentClock>& clock) {
    auto task = ScheduledTask::initWithRRuleString(kDaily0800, clock);
    task->setName(name);
    task->setPluginTask(true);
    return task;
}

QStringList names(const QList<std::shared_ptr<ScheduledTask>>& tasks) {
    QStringList list;
    for (const auto& task : tasks) list.append(task->name().value_or("(none)"));
    return list;
}

// The dictionaries the schedule file holds.
QVariantList storedTasks(const QString& path) {
    const StateFile::Contents contents = StateFile::read(path, KeyedArchive::valueClasses());
    // A file that can't be read gives the same empty list as a file holding no tasks. A test that
    // needs to tell them apart must also check that the file exists.
    return contents.ok() ? contents.root.toList() : QVariantList();
}

QStringList storedNames(const QString& path) {
    QStringList list;
    for (const QVariant& task : storedTasks(path)) list.append(task.toMap().value("name").toString());
    return list;
}

// Notes each hand-over with the task's last execution time as it was at that moment. The mutex
// lets a test poll the lists whatever thread is writing them, while the check of the thread holds
// the scheduler to delivering on the application's main thread.
class RecordingDelegate : public AgentSchedulerDelegate {
public:
    void scheduledTaskShouldStart(const std::shared_ptr<ScheduledTaskView>& task) override {
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        std::lock_guard lock(mutex_);
        started_.append(task->name().value_or("(none)"));
        lastTimes_.append(task->lastExecuteTime());
    }
    QStringList started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::optional<QDateTime> lastTime(qsizetype index) const {
        std::lock_guard lock(mutex_);
        // QList::value gives an empty optional for an index out of range, so a missing hand-over
        // fails the comparison and doesn't crash the test.
        return lastTimes_.value(index);
    }

private:
    mutable std::mutex mutex_;
    QStringList started_;
    QList<std::optional<QDateTime>> lastTimes_;
};

// Plugins that take the items of their commands; every item asked about is noted.
class FakeHandoff : public PluginScheduleHandoff {
public:
    bool handOffSchedule(const QString& command, const QVariantMap& item) override {
        // The hook runs before anything is noted, in the middle of the scheduler's intake, which
        // lets a test act from another thread at exactly that point.
        if (during) during();
        asked.append(command);
        // Returning false leaves the item with the scheduler, while true means the plugin has
        // taken it and the scheduler must not add it as well.
        if (!commands.contains(command)) return false;
        received.append(item);
        return true;
    }
    QStringList commands;
    std::function<void()> during;
    QStringList asked;
    QList<QVariantMap> received;
};

// One scheduler in a root of its own, on a manual clock in New York time, with a recording
// delegate and fake plugins.
struct Rig {
    explicit Rig(const char* start = "2024-07-01T07:59:50") : clock(std::make_shared<ManualClock>(local(start))) {
        scheduler = make();
    }
    // Also used for restarts. The constructor loads the stored schedule, so a scheduler made after
    // another one was destroyed begins with the tasks that one saved.
    std::unique_ptr<AgentScheduler> make() {
        return std::make_unique<AgentScheduler>(clock, QString(), &delegate, handoff);
    }
    // Starts the loop and waits for its first pass.
    bool startLoop() {
        // The count is read before the start. Read afterwards, it could already include the timer
        // of a quick first pass, and settle() would then wait for one that doesn't come.
        const int armed = clock->armedTimerCount();
        return scheduler->start() && settle(armed);
    }
    // Moves the clock 20 s on and waits for the pass that brings.
    bool tick() {
        const int armed = clock->armedTimerCount();
        clock->advance(AgentScheduler::kPassInterval);
        return settle(armed);
    }
    // A pass has ended once it armed the next timer; its hand-overs are then queued here.
    bool settle(int armed) {
        // The count grows with each timer armed, so exceeding the earlier value means that a new
        // pass has gone through. A loop that has ended arms nothing, so the wait runs out and the
        // result is false.
        const bool passed = waitUntil([&] { return clock->armedTimerCount() > armed; });
        QCoreApplication::processEvents();
        return passed;
    }
    bool intake(const QVariantList& items) { return scheduler->parseScheduleData(items); }

    ScopedRoot root;
    // Must stay ahead of the clock: members are built in the order declared, and the clock's start
    // time is converted with the zone in force at that moment.
    ScopedTimeZone zone{"America/New_York"};
    LogCapture log;
    std::shared_ptr<ManualClock> clock;
    RecordingDelegate delegate;
    std::shared_ptr<FakeHandoff> handoff = std::make_shared<FakeHandoff>();
    // Declared last, so it is destroyed first, while the clock, the delegate and the plugins it
    // uses still exist.
    std::unique_ptr<AgentScheduler> scheduler;
};

}  // namespace

TEST(AgentScheduler, IntakeAddsSkipsAndHandsItemsToTheirPlugins) {
    Rig rig;
    // Only this command is taken by a plugin, so of the five items just "owned" is handed off and
    // the others stay with the scheduler.
    rig.handoff->commands = {"command.plugin.owned"};
    rig.scheduler->addScheduledTask(pluginTask("plugin", rig.clock));
    const QVariantList items = {
        item("scan-off", kDaily0800, kScan, QString("{\"schedule_for_mac\":false}"), 1),
        item("scan-on", kDaily0800, kScan, QString("{\"schedule_for_mac\":true,\"token\":\"s3cret\"}"), 2),
        item("scan-plain", kDaily0800, kScan, QString("{}"), 3),
        item("other-off", kDaily0800, "command.asset.refresh", QString("{\"schedule_for_mac\":false}"), 4),
        item("owned", kDaily0800, "command.plugin.owned", QString("{}"), 5),
    };
    EXPECT_TRUE(rig.intake(items));

    // Every item is offered to its plugin, the skipped scan too; the plugin gets its item whole.
    EXPECT_EQ(rig.handoff->asked, QStringList({kScan, kScan, kScan, "command.asset.refresh", "command.plugin.owned"}));
    ASSERT_EQ(rig.handoff->received.size(), 1);
    EXPECT_EQ(rig.handoff->received[0], items[4].toMap());

    const QList<std::shared_ptr<ScheduledTask>> tasks = rig.scheduler->scheduledTasks();
    // "scan-off" is dropped for its schedule_for_mac of false, yet "other-off" stays with the same
    // value: the flag counts for the scan command only. A scan without the flag is added.
    EXPECT_EQ(names(tasks), QStringList({"plugin", "scan-on", "scan-plain", "other-off"}));
    EXPECT_EQ(tasks[1]->taskID(), uuid(2));
    EXPECT_EQ(tasks[1]->etag(), QString("etag-scan-on"));
    EXPECT_EQ(tasks[1]->command(), kScan);
    EXPECT_EQ(tasks[1]->data(), QString("{\"schedule_for_mac\":true,\"token\":\"s3cret\"}"));
    EXPECT_EQ(tasks[1]->rrule(), kDaily0800);
    EXPECT_EQ(tasks[1]->startDate(), local("2024-06-01T08:00:00"));
    EXPECT_EQ(storedNames(rig.scheduler->filePath()), QStringList({"plugin", "scan-on", "scan-plain", "other-off"}));

    EXPECT_EQ(rig.log.linesWith("AgentScheduler: Adding 5 scheduled tasks.").size(), 1);
    // Three items are added, and two are not: the switched-off scan and the one its plugin took.
    EXPECT_EQ(rig.log.linesWith("AgentScheduler: Adding schedule item: ").size(), 3);
    EXPECT_EQ(rig.log.linesWith("AgentScheduler: Schedule item not added: ").size(), 2);
    // The command data may carry a token, so it must stay out of the log, although the task itself
    // holds it unchanged.
    EXPECT_TRUE(rig.log.linesWith("s3cret").isEmpty());
}

TEST(AgentScheduler, RefreshReplacesConsoleTasksAndAnEmptyListStopsTheLoop) {
    Rig rig;
    rig.scheduler->addScheduledTask(pluginTask("plugin", rig.clock));
    ASSERT_TRUE(rig.intake({item("a", kDaily0800, kLogLevel, QString("{}"), 1), item("b", kDaily0800, kLogLevel, QString("{}"), 2)}));
    const std::shared_ptr<ScheduledTask> plugin = rig.scheduler->scheduledTasks()[0];
    // Holding the old pointers keeps those objects alive, so a new task can't land at the same
    // address and look like the old one in the comparison below.
    const std::shared_ptr<ScheduledTask> oldA = rig.scheduler->findTaskByID(uuid(1));

    ASSERT_TRUE(rig.intake({item("a", kDaily0800, kLogLevel, QString("{}"), 1), item("c", kDaily0800, kLogLevel, QString("{}"), 3)}));
    EXPECT_EQ(names(rig.scheduler->scheduledTasks()), QStringList({"plugin", "a", "c"}));
    EXPECT_EQ(rig.scheduler->scheduledTasks()[0], plugin);
    // The console's task is a new object even with the same ID and content, whereas the plugin's
    // task is the very same object. Code that holds a task across a refetch may therefore hold one
    // that is no longer listed.
    EXPECT_NE(rig.scheduler->findTaskByID(uuid(1)), oldA);

    // An empty list stops the loop, keeps the plugin's task and saves; the controller's start
    // that follows finds the old loop still alive and starts no second one.
    ASSERT_TRUE(rig.startLoop());
    // An empty list and a null answer are treated alike. The false result here means that the loop
    // was stopped, not that the intake failed, since the remaining list is still saved.
    for (const QVariant& empty : {QVariant(QVariantList()), QVariant()}) {
        EXPECT_FALSE(rig.scheduler->parseScheduleData(empty));
        EXPECT_FALSE(rig.scheduler->running());
        EXPECT_EQ(names(rig.scheduler->scheduledTasks()), QStringList({"plugin"}));
        EXPECT_EQ(storedNames(rig.scheduler->filePath()), QStringList({"plugin"}));
        EXPECT_TRUE(rig.scheduler->start());
        EXPECT_TRUE(rig.scheduler->isLoopAliveForTesting());
        // One pending timer means one loop. A second loop would have armed a timer of its own.
        EXPECT_EQ(rig.clock->timerDelays().size(), 1);
    }
    ASSERT_TRUE(rig.tick());
    EXPECT_EQ(rig.clock->timerDelays().size(), 1);
}

TEST(AgentScheduler, AnIntakeThatFailsChangesNothing) {
    struct Case {
        const char* what;
        QVariant answer;
    };
    // The bad item sits in third place between good ones. An intake that applied items as it read
    // them would already have changed the list by then, so this shows that the whole list is
    // checked first.
    const auto withThird = [](const QVariant& third) {
        QVariantList items;
        for (int i = 1; i <= 5; ++i) items.append(item(QString("n%1").arg(i), kDaily0800, kLogLevel, QString("{}"), i));
        items[2] = third;
        return QVariant(items);
    };
    const Case cases[] = {
        {"an item that is not an object", withThird(QString("text"))},
        {"command_data an object", withThird(item("n3", kDaily0800, kLogLevel, QVariantMap{{"value", "debug"}}, 3))},
        {"command_data a number", withThird(item("n3", kDaily0800, kLogLevel, qint64(5), 3))},
        {"command_data null", withThird(item("n3", kDaily0800, kLogLevel, QVariant::fromValue(nullptr), 3))},
        {"an answer that is not a list", QVariantMap{{"schedules", QVariantList()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.scheduler->addScheduledTask(pluginTask("plugin", rig.clock));
        ASSERT_TRUE(rig.intake({item("old", kDaily0800)}));
        // The lists are compared by pointer, so a replacement with equal content would also count
        // as a change.
        const QList<std::shared_ptr<ScheduledTask>> before = rig.scheduler->scheduledTasks();
        const QByteArray file = TestSupport::readFile(rig.scheduler->filePath());
        // No plugin is handed an item of a list that is not taken in.
        rig.handoff->asked.clear();
        // The plugin would take these items if asked, so an empty list of questions shows that the
        // refusal comes before the hand-off.
        rig.handoff->commands = {kLogLevel};

        EXPECT_FALSE(rig.scheduler->parseScheduleData(c.answer));
        EXPECT_EQ(rig.scheduler->scheduledTasks(), before);
        EXPECT_EQ(TestSupport::readFile(rig.scheduler->filePath()), file);
        EXPECT_TRUE(rig.handoff->asked.isEmpty());
        EXPECT_EQ(rig.log.linesWith("EXCEPTION: ").filter("AgentScheduler: parseScheduleData: ").size(), 1);
    }
}

TEST(AgentScheduler, TextsTheFileCannotHoldAreRefusedWhereTheyEnter) {
    Rig rig;
    QVariantMap withZero = item("zero", kDaily0800, kLogLevel, QString("{}"), 1);
    // The name is put together with QChar(0) because a zero inside a plain literal would end the
    // text at "a".
    withZero["name"] = QString("a") + QChar(0) + QString("b");
    // A text that can't be stored costs only its own item and the intake still returns true,
    // unlike a malformed item, which makes the whole list fail.
    EXPECT_TRUE(rig.intake({withZero, item("kept", kDaily0800, kLogLevel, QString("{}"), 2)}));
    EXPECT_EQ(names(rig.scheduler->scheduledTasks()), QStringList({"kept"}));
    const QStringList refused = rig.log.linesWith("AgentScheduler: Schedule item not added: its name cannot be stored.");
    EXPECT_EQ(refused.size(), 1);

    auto loneSurrogate = ScheduledTask::initWithRRuleString(kDaily0800, rig.clock);
    // 0xD800 is half of a surrogate pair and so not valid UTF-16 on its own. Taken into the list,
    // such a text could make later saves fail for the other tasks too, so it is refused on adding.
    loneSurrogate->setCommand(QString(QChar(0xD800)));
    EXPECT_FALSE(rig.scheduler->addScheduledTask(loneSurrogate));
    EXPECT_EQ(rig.log.linesWith("the task's command cannot be stored").size(), 1);

    // Saves go on succeeding with what the list holds.
    rig.scheduler->save();
    EXPECT_TRUE(rig.log.linesWith("Schedule not saved").isEmpty());
    EXPECT_EQ(storedNames(rig.scheduler->filePath()), QStringList({"kept"}));
}

TEST(AgentScheduler, APluginTaskAddedDuringAnIntakeIsKept) {
    Rig rig;
    std::atomic<bool> added{false};
    std::thread adder;
    rig.handoff->during = [&] {
        // The hook runs once for each item, but only the first call may start the thread:
        // assigning to a std::thread that is still joinable ends the program.
        if (adder.joinable()) return;
        // Another thread adds while the intake asks the plugins: the list's lock is free then.
        adder = std::thread([&] {
            rig.scheduler->addScheduledTask(pluginTask("late plugin", rig.clock));
            added = true;
        });
        // The intake stands still in this wait until the other thread has added its task. If it
        // held the list's lock here, the add would block and the wait would run out.
        EXPECT_TRUE(waitUntil([&] { return added.load(); }));
    };
    EXPECT_TRUE(rig.intake({item("a", kDaily0800, kLogLevel, QString("{}"), 1), item("b", kDaily0800, kLogLevel, QString("{}"), 2)}));
    adder.join();
    // The late task comes first, since the plugins' tasks are kept ahead of the console's new
    // ones. An intake that put back a list copied before asking the plugins would lose it.
    EXPECT_EQ(names(rig.scheduler->scheduledTasks()), QStringList({"late plugin", "a", "b"}));
    EXPECT_EQ(storedNames(rig.scheduler->filePath()), QStringList({"late plugin", "a", "b"}));
}

TEST(AgentScheduler, ATaskDueAt0800IsHandedOverOnceInThatMinute) {
    Rig rig;  // 07:59:50
    ASSERT_TRUE(rig.intake({item("daily", kDaily0800)}));
    ASSERT_TRUE(rig.startLoop());
    EXPECT_TRUE(rig.delegate.started().isEmpty());
    ASSERT_TRUE(rig.tick());  // 08:00:10
    EXPECT_EQ(rig.delegate.started(), QStringList({"daily"}));
    // The last execution time is set before the delegate is told, and it is the time of the pass,
    // 08:00:10, not the occurrence's 08:00:00.
    EXPECT_EQ(rig.delegate.lastTime(0), local("2024-07-01T08:00:10"));
    // Two of these passes fall in the minute already served and the third is past it. The last
    // execution time keeps the task from being due again at 08:00:30 and 08:00:50.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.tick());  // 08:00:30, 08:00:50, 08:01:10
    EXPECT_EQ(rig.delegate.started(), QStringList({"daily"}));
    EXPECT_EQ(rig.scheduler->findTaskByID(uuid(1))->dateNextOccurrence(), local("2024-07-02T08:00:00"));
}

TEST(AgentScheduler, ARefetchInTheMinuteOfARunDoesNotRunItAgain) {
    Rig rig;
    ASSERT_TRUE(rig.intake({item("daily", kDaily0800)}));
    ASSERT_TRUE(rig.startLoop());
    ASSERT_TRUE(rig.tick());  // 08:00:10, handed over
    ASSERT_TRUE(rig.intake({item("daily", kDaily0800)}));
    // The refetched task is a new object and takes over the old one's last execution time. Without
    // it, the pass at 08:00:30 would find the task due and hand it over a second time.
    EXPECT_EQ(rig.scheduler->findTaskByID(uuid(1))->lastExecuteTime(), local("2024-07-01T08:00:10"));
    ASSERT_TRUE(rig.tick());  // 08:00:30
    ASSERT_TRUE(rig.tick());  // 08:00:50
    EXPECT_EQ(rig.delegate.started(), QStringList({"daily"}));
}

TEST(AgentScheduler, NeverDueTasksDoNotBlockAndTasksDueTogetherAllRun) {
    Rig rig;
    ASSERT_TRUE(rig.intake({
        item("yearly", "FREQ=YEARLY;DTSTART=20240601T080000", kLogLevel, QString("{}"), 1),
        item("unknown", "FREQ=SOMETIMES;DTSTART=20240601T080000", kLogLevel, QString("{}"), 2),
        item("first", kDaily0800, kLogLevel, QString("{}"), 3),
        item("late", "FREQ=DAILY;DTSTART=20240601T090000", kLogLevel, QString("{}"), 4),
        item("second", kDaily0800, kLogLevel, QString("{}"), 5),
    }));
    // A rule without a next occurrence is only logged. The two tasks, "yearly" and "unknown", are
    // still added and stay in the list.
    EXPECT_EQ(rig.log.linesWith("AgentScheduler: Schedule item has no next occurrence: ").size(), 2);
    ASSERT_TRUE(rig.startLoop());
    ASSERT_TRUE(rig.tick());  // 08:00:10
    EXPECT_EQ(rig.delegate.started(), QStringList({"first", "second"}));
    // Earliest first, equal dates in list order, never-due tasks last.
    EXPECT_EQ(names(rig.scheduler->scheduledTasks()), QStringList({"first", "second", "late", "yearly", "unknown"}));
}

TEST(AgentScheduler, ARestartRunsADueTaskUnlessItRanInThatMinute) {
    // Both rounds expect one hand-over in total: made before the restart in the first and after it
    // in the second. For the first to hold, the time of the run must have reached the stored file.
    for (const bool ranBefore : {true, false}) {
        SCOPED_TRACE(ranBefore ? "ran before the restart" : "did not run");
        Rig rig;
        ASSERT_TRUE(rig.intake({item("daily", kDaily0800)}));
        if (ranBefore) {
            ASSERT_TRUE(rig.startLoop());
            ASSERT_TRUE(rig.tick());  // 08:00:10
            ASSERT_EQ(rig.delegate.started().size(), 1);
        }
        rig.scheduler.reset();
        // Still inside the minute of 08:00, so the task counts as due unless the loaded data says
        // that it has already run.
        rig.clock->setNow(local("2024-07-01T08:00:40"));
        rig.scheduler = rig.make();
        EXPECT_EQ(rig.log.linesWith("AgentScheduler: Schedule loaded.").size(), 1);
        ASSERT_TRUE(rig.startLoop());
        EXPECT_EQ(rig.delegate.started().size(), 1);
    }
}

TEST(AgentScheduler, LoadKeepsValidTasksAndOmitsInvalidOnes) {
    Rig rig;
    EXPECT_EQ(rig.log.linesWith("AgentScheduler: No schedule loaded.").size(), 1);
    const auto task = [](const QString& name, const QString& taskID, const QString& etag = "e") {
        // The number is 2024-07-01 12:00:10 UTC in seconds since 1970, which is 08:00:10 in the
        // rig's zone.
        return QVariant(QVariantMap{{"name", name}, {"taskID", taskID}, {"etag", etag}, {"rrule", kDaily0800},
                                    {"lastExecuteTime", 1719835210.0}});
    };
    const QVariantList stored = {task("abc", "abc"),
                                 task("empty id", ""),
                                 task("etag", uuid(1), "etag"),
                                 task("kept", uuid(2).toLower()),
                                 QString("not a dictionary"),
                                 task("after", uuid(3))};
    ASSERT_TRUE(StateFile::write(rig.scheduler->filePath(), stored));
    rig.log.clear();
    rig.scheduler->load();
    const QList<std::shared_ptr<ScheduledTask>> tasks = rig.scheduler->scheduledTasks();
    // "abc" has no valid ID and the third entry no valid etag, so each is omitted and reading goes
    // on; an empty ID is accepted. The entry that is not a dictionary ends the reading, so "after"
    // is missing although it is valid, while the tasks read before it remain.
    EXPECT_EQ(names(tasks), QStringList({"empty id", "kept"}));
    EXPECT_EQ(tasks.value(1)->lastExecuteTime(), QDateTime::fromSecsSinceEpoch(1719835210, Qt::UTC));
    EXPECT_EQ(rig.log.linesWith("AgentScheduler: Omitting invalid task: ").size(), 2);
    EXPECT_EQ(rig.log.linesWith("AgentScheduler: Exception loading schedule: ").size(), 1);
    EXPECT_EQ(rig.log.linesWith("AgentScheduler: Schedule loaded.").size(), 1);

    // A file of another key loads nothing.
    const std::optional<QByteArray> otherKey =
        DataAESCrypt::AES256EncryptWithKey(KeyedArchive::archivedData(QVariantList{task("x", uuid(4))}), "another key");
    ASSERT_TRUE(otherKey);
    ASSERT_TRUE(TestSupport::writeFile(rig.scheduler->filePath(), *otherKey));
    rig.log.clear();
    rig.scheduler->load();
    EXPECT_TRUE(rig.scheduler->scheduledTasks().isEmpty());
    EXPECT_EQ(rig.log.linesWith("AgentScheduler: Exception loading schedule: ").size(), 1);
    EXPECT_TRUE(rig.log.linesWith("AgentScheduler: Schedule loaded.").isEmpty());
}

TEST(AgentScheduler, StartAndStopKeepOneLoop) {
    Rig rig;
    std::atomic<int> passes{0};
    std::atomic<bool> failNext{false};
    rig.scheduler->setPassHookForTesting([&] {
        ++passes;
        // exchange() takes the flag back as it reads it, so exactly one pass fails and the
        // restarted loop isn't hit again.
        if (failNext.exchange(false)) throw std::runtime_error("pass failed");
    });
    EXPECT_FALSE(rig.scheduler->start());
    EXPECT_EQ(rig.log.linesWith("AgentScheduler: There are no scheduled tasks.").size(), 1);

    ASSERT_TRUE(rig.intake({item("daily", kDaily0800)}));
    ASSERT_TRUE(rig.startLoop());
    EXPECT_EQ(rig.log.linesWith("AgentScheduler: Starting scheduler.").size(), 1);
    EXPECT_EQ(rig.log.linesWith("AgentScheduler: Scheduled task count: 1").size(), 1);
    const int lines = rig.log.lines().size();
    // A start while the scheduler is running returns false and logs nothing. After a stop it
    // returns true, even when the old loop is still alive and simply carries on.
    EXPECT_FALSE(rig.scheduler->start());
    EXPECT_EQ(rig.log.lines().size(), lines);

    // Stopped and started again before the next tick: the same loop goes on, one pass a tick.
    rig.scheduler->stop();
    EXPECT_EQ(rig.log.linesWith("AgentScheduler: Stopping...").size(), 1);
    EXPECT_TRUE(rig.scheduler->start());
    const int before = passes;
    ASSERT_TRUE(rig.tick());
    ASSERT_TRUE(rig.tick());
    // Two ticks give two passes. A second loop beside the first would have made about four.
    EXPECT_EQ(passes - before, 2);
    EXPECT_EQ(rig.clock->timerDelays(), QList<double>({AgentScheduler::kPassInterval}));

    // Stopped, the loop ends at its next tick.
    rig.scheduler->stop();
    // The clock is advanced directly, not with tick(), because a loop that is ending arms no
    // further timer for tick() to wait for.
    rig.clock->advance(AgentScheduler::kPassInterval);
    EXPECT_TRUE(waitUntil([&] { return !rig.scheduler->isLoopAliveForTesting(); }));
    EXPECT_EQ(rig.log.linesWith("AgentScheduler: Scheduler thread loop stopped.").size(), 1);
    EXPECT_TRUE(rig.clock->timerDelays().isEmpty());

    // A pass that fails ends the loop and stops the scheduler; the next start makes a new loop.
    ASSERT_TRUE(rig.startLoop());
    failNext = true;
    rig.clock->advance(AgentScheduler::kPassInterval);
    EXPECT_TRUE(waitUntil([&] { return !rig.scheduler->isLoopAliveForTesting(); }));
    EXPECT_FALSE(rig.scheduler->running());
    EXPECT_EQ(rig.log.linesWith("EXCEPTION: ").filter("AgentScheduler: runScheduler: pass failed").size(), 1);
    const int beforeRestart = passes;
    ASSERT_TRUE(rig.startLoop());
    // A new loop makes its first pass at once, without waiting for the clock to move.
    EXPECT_EQ(passes - beforeRestart, 1);
}

TEST(AgentScheduler, MissedTasksAreReplayedOnceInListOrder) {
    Rig rig("2024-07-02T07:00:05");
    ASSERT_TRUE(rig.intake({
        item("daily 06:00", "FREQ=DAILY;DTSTART=20240601T060000", kLogLevel, QString("{}"), 1),
        item("noon", "FREQ=DAILY;DTSTART=20240601T120000", kLogLevel, QString("{}"), 2),
        item("minutely", "FREQ=MINUTELY;DTSTART=20240601T000000", kLogLevel, QString("{}"), 3),
    }));
    // Without a time at which the sleep began there is no span to look through, so nothing is
    // replayed.
    rig.scheduler->checkMissedTasks(std::nullopt, local("2024-07-02T07:00:00"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(rig.delegate.started().isEmpty());

    rig.scheduler->checkMissedTasks(local("2024-07-01T22:00:00"), local("2024-07-02T07:00:00"));
    EXPECT_TRUE(waitUntil([&] { return rig.delegate.started().size() == 2; }));
    // 06:00 lies in the sleep from 22:00 to 07:00 and noon doesn't. The minutely task missed
    // hundreds of occurrences but is handed over once.
    EXPECT_EQ(rig.delegate.started(), QStringList({"daily 06:00", "minutely"}));
    EXPECT_EQ(rig.log.linesWith("AgentScheduler: Missed task: ").size(), 2);
    EXPECT_EQ(rig.log.linesWith("AgentScheduler: Executing missed tasks:").size(), 1);

    // The loop does not hand them over again in the minute of the wake.
    ASSERT_TRUE(rig.startLoop());  // 07:00:05
    ASSERT_TRUE(rig.tick());       // 07:00:25
    ASSERT_TRUE(rig.tick());       // 07:00:45
    EXPECT_EQ(rig.delegate.started().size(), 2);
    // 07:01 is a new occurrence for the minutely task, so it runs as usual, while the replay had
    // covered the passes of 07:00.
    ASSERT_TRUE(rig.tick());  // 07:01:05
    EXPECT_EQ(rig.delegate.started(), QStringList({"daily 06:00", "minutely", "minutely"}));
}

TEST(AgentScheduler, ASummerSleepAfterAWinterStartReplaysNothing) {
    Rig rig("2024-07-01T08:45:00");
    // 08:00 is 13:00 UTC in January but 12:00 UTC in July. The occurrence follows the wall clock,
    // so it came half an hour before the sleep, which lasted from 12:30 to 12:45 UTC and held
    // none.
    ASSERT_TRUE(rig.intake({item("winter 08:00", "FREQ=DAILY;DTSTART=20240115T080000")}));
    rig.scheduler->checkMissedTasks(local("2024-07-01T08:30:00"), local("2024-07-01T08:45:00"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(rig.delegate.started().isEmpty());
    EXPECT_TRUE(rig.log.linesWith("AgentScheduler: Executing missed tasks:").isEmpty());
}

TEST(AgentScheduler, AMonthLongSleepIsAnsweredAtOnce) {
    Rig rig("2024-07-31T07:00:00");
    ASSERT_TRUE(rig.intake({item("minutely", "FREQ=MINUTELY;DTSTART=20240601T000000")}));
    QElapsedTimer timer;
    timer.start();
    // The thirty days hold 43,200 occurrences of a minutely rule. One is enough to decide on a
    // replay, so the answer must not depend on the length of the sleep.
    rig.scheduler->checkMissedTasks(local("2024-07-01T07:00:00"), local("2024-07-31T07:00:00"));
    EXPECT_LT(timer.elapsed(), 5000);  // a walk through the sleep would take far longer
    EXPECT_TRUE(waitUntil([&] { return !rig.delegate.started().isEmpty(); }));
    EXPECT_EQ(rig.delegate.started(), QStringList({"minutely"}));
}

TEST(AgentScheduler, QueriesAnswerFromTheList) {
    Rig rig;
    EXPECT_EQ(rig.scheduler->scheduleHash(), QString(""));
    EXPECT_EQ(rig.scheduler->scheduledTaskCount(), 0);
    rig.scheduler->addScheduledTask(pluginTask("plugin", rig.clock));
    ASSERT_TRUE(rig.intake({item("a", kDaily0800, kLogLevel, QString("{}"), 1)}));

    EXPECT_EQ(rig.scheduler->scheduledTaskCount(), 2);
    EXPECT_TRUE(rig.scheduler->hasScheduleETag("etag-a"));
    EXPECT_FALSE(rig.scheduler->hasScheduleETag("etag-b"));
    EXPECT_TRUE(rig.scheduler->isScheduled(uuid(1)));
    EXPECT_TRUE(rig.scheduler->isScheduled("plugin"));
    // isScheduled matches a task's ID or its name but not its etag, which has its own query.
    EXPECT_FALSE(rig.scheduler->isScheduled("etag-a"));
    EXPECT_EQ(rig.scheduler->findTaskByID(uuid(1))->name(), QString("a"));

    // The hash follows the tasks, not their hand-overs.
    const QString hash = rig.scheduler->scheduleHash();
    EXPECT_EQ(hash.size(), 32);
    rig.scheduler->notifyExecuteScheduledTask(rig.scheduler->findTaskByID(uuid(1)));
    EXPECT_EQ(rig.scheduler->scheduleHash(), hash);
    // The ID, name, etag and rule stay the same and only the command data differs, which is enough
    // to change the hash.
    ASSERT_TRUE(rig.intake({item("a", kDaily0800, kLogLevel, QString("{\"value\":1}"), 1)}));
    EXPECT_NE(rig.scheduler->scheduleHash(), hash);

    rig.scheduler->reset();
    EXPECT_EQ(rig.scheduler->scheduledTaskCount(), 0);
    // storedTasks() also gives an empty list for a missing file, so this line is what shows that
    // reset() writes an empty schedule and doesn't delete the file.
    EXPECT_TRUE(QFile::exists(rig.scheduler->filePath()));
    EXPECT_TRUE(storedTasks(rig.scheduler->filePath()).isEmpty());
}

TEST(AgentScheduler, ThreadsAddAndQueryDuringPasses) {
    Rig rig;
    ASSERT_TRUE(rig.intake({item("daily", kDaily0800)}));
    ASSERT_TRUE(rig.startLoop());
    constexpr int kThreads = 8;
    constexpr int kAddsPerThread = 25;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kAddsPerThread; ++i) {
                const QString name = QString("t%1-%2").arg(t).arg(i);
                // A minutely task is soon due, so the passes hand tasks over and reorder the list
                // while the other threads add to it and read it.
                auto task = ScheduledTask::initWithRRuleString("FREQ=MINUTELY;DTSTART=20240601T000000", rig.clock);
                task->setName(name);
                rig.scheduler->addScheduledTask(task);
                rig.scheduler->save();
                EXPECT_TRUE(rig.scheduler->isScheduled(name));
                rig.scheduler->hasScheduleETag("none");
                rig.scheduler->scheduleHash();
                // Goes through the list that was returned while passes may be updating the same
                // shared tasks, so reading a task's next occurrence must be safe beside them.
                for (const auto& listed : rig.scheduler->scheduledTasks()) listed->dateNextOccurrence();
            }
        });
    }
    // Passes one after the other while the threads work.
    std::thread ticker([&] {
        // Each round waits until the pass has armed its timer, so passes follow one another and
        // don't pile up. The inner wait also watches the flag, so it can't hang once the threads
        // are finished.
        while (!done) {
            const int armed = rig.clock->armedTimerCount();
            rig.clock->advance(AgentScheduler::kPassInterval);
            while (!done && rig.clock->armedTimerCount() == armed) std::this_thread::yield();
        }
    });
    // The threads are joined before the flag is set, so passes run for as long as anyone is
    // adding. The main thread is blocked meanwhile, and the hand-overs stay queued until the tick
    // below handles its events.
    for (std::thread& thread : threads) thread.join();
    done = true;
    ticker.join();
    ASSERT_TRUE(rig.tick());

    // Eight threads with 25 tasks each and the daily one make 201. A lower number would mean that
    // an add was lost to a pass or to another thread.
    EXPECT_EQ(rig.scheduler->scheduledTaskCount(), 1 + kThreads * kAddsPerThread);
    rig.scheduler->save();
    EXPECT_EQ(storedTasks(rig.scheduler->filePath()).size(), 1 + kThreads * kAddsPerThread);
}

// A plugin's task without a rule, saved and loaded again at a restart, keeps running: its stored
// end of 0 is no end.
TEST(AgentScheduler, ATaskWithoutARuleRunsAfterARestart) {
    Rig rig;  // 07:59:50
    // The dictionary has no rrule, only a start, a frequency and an interval, so the next
    // occurrence is worked out from these fields. The start at 08:00 makes the task due at the
    // first tick.
    auto task = ScheduledTask::initWithDictionary({{"name", "plugin"},
                                                   {"taskID", uuid(7)},
                                                   {"command", "command.plugin.run"},
                                                   {"pluginTask", true},
                                                   {"startDate", double(local("2024-06-01T08:00:00").toSecsSinceEpoch())},
                                                   {"endDate", 0},
                                                   {"frequency", 0},
                                                   {"interval", 1}},
                                                  rig.clock);
    ASSERT_TRUE(rig.scheduler->addScheduledTask(task));
    rig.scheduler->save();
    // The first restart reads what save() wrote, and the second reads the file as it stands after
    // a scheduler has already loaded it, so a value changed on the way would show.
    for (int restart = 0; restart < 2; ++restart) {
        rig.scheduler.reset();
        rig.scheduler = rig.make();
    }
    EXPECT_EQ(names(rig.scheduler->scheduledTasks()), QStringList({"plugin"}));
    EXPECT_TRUE(rig.log.linesWith("has no next occurrence").isEmpty());
    ASSERT_TRUE(rig.startLoop());
    ASSERT_TRUE(rig.tick());  // 08:00:10
    EXPECT_EQ(rig.delegate.started(), QStringList({"plugin"}));
}

// A task handed over by the loop is not run again by the replay of a sleep that begins in the
// minute of its run, nor by a second replay of the same span (a wake followed by a clock step);
// an occurrence during the sleep is replayed once.
TEST(AgentScheduler, ASleepRunsEachOccurrenceOnce) {
    struct Case {
        const char* what;
        const char* rule;
        const char* sleep;
        const char* wake;
        int replayed;
    };
    // In the second case the pass at 09:30:10 runs the task for its whole minute, ahead of the
    // rule's second 30. That second then falls inside the sleep from 09:30:20 and must still not
    // be replayed. The hourly task's 10:30 is a new occurrence and is replayed once.
    const Case cases[] = {
        {"monthly, asleep in the minute of its run", "FREQ=MONTHLY;DTSTART=20240115T093000", "2024-07-15T09:30:40",
         "2024-07-15T10:00:00", 0},
        {"daily with seconds, asleep before them", "FREQ=DAILY;DTSTART=20240601T093030", "2024-07-15T09:30:20",
         "2024-07-15T10:00:00", 0},
        {"daily with seconds, asleep after them", "FREQ=DAILY;DTSTART=20240601T093030", "2024-07-15T09:30:40",
         "2024-07-15T10:00:00", 0},
        {"hourly, an occurrence during the sleep", "FREQ=HOURLY;DTSTART=20240601T093000", "2024-07-15T09:30:40",
         "2024-07-15T11:00:00", 1},
        {"minutely, a night asleep", "FREQ=MINUTELY;DTSTART=20240601T000000", "2024-07-15T09:30:20", "2024-07-16T07:00:30", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig("2024-07-15T09:29:50");
        ASSERT_TRUE(rig.intake({item("task", QString::fromLatin1(c.rule))}));
        ASSERT_TRUE(rig.startLoop());
        ASSERT_TRUE(rig.tick());  // 09:30:10
        // Kept as a number because it differs between cases: the minutely task is already due at
        // the first pass, at 09:29:50, and again at 09:30:10.
        const qsizetype ran = rig.delegate.started().size();
        ASSERT_GE(ran, 1);

        // Asleep: the loop ends, and the clock moves on to the wake.
        rig.scheduler->stop();
        // Moving the clock also fires the stopped loop's pending timer, which is what lets it end.
        // It has to be gone before the loop is started again below, or the old one would simply go
        // on.
        rig.clock->advance(double(rig.clock->now().secsTo(local(c.wake))));
        ASSERT_TRUE(waitUntil([&] { return !rig.scheduler->isLoopAliveForTesting(); }));
        for (int replay = 0; replay < 2; ++replay) rig.scheduler->checkMissedTasks(local(c.sleep), local(c.wake));
        QCoreApplication::processEvents();
        EXPECT_EQ(rig.delegate.started().size(), ran + c.replayed);

        // Nor does the loop run it again in the minute of the wake.
        ASSERT_TRUE(rig.startLoop());
        // Twenty seconds after the wake the clock is still in the same minute, 07:00:50 for the
        // minutely task, so no new occurrence explains a further run.
        ASSERT_TRUE(rig.tick());
        EXPECT_EQ(rig.delegate.started().size(), ran + c.replayed);
    }
}

// A clock set forward past an occurrence runs it once at the next pass, as a wake from the time
// before the step would; a clock set back runs nothing again.
TEST(AgentScheduler, AClockSetForwardRunsWhatItSkippedOnce) {
    struct Case {
        const char* what;
        const char* rule;
        bool runFirst;  // a pass in 08:00 runs the task before the clock is set
        const char* setTo;
        int ticks;
        int runs;
        bool forward;
    };
    // The second case moves only 15 seconds, to 08:00:05, where both the step's replay and the
    // ordinary pass could run the task; one run is expected. In the last, eight ticks from
    // 07:58:10 reach 08:00:50 and so cross the minute of 08:00 again without a second run.
    const Case cases[] = {
        {"forward past the occurrence", "FREQ=DAILY;DTSTART=20240601T080000", false, "2024-07-01T09:30:00", 4, 1, true},
        {"forward into the occurrence's minute", "FREQ=DAILY;DTSTART=20240601T080000", false, "2024-07-01T08:00:05", 4, 1, true},
        {"forward past no occurrence", "FREQ=DAILY;DTSTART=20240601T120000", false, "2024-07-01T09:30:00", 4, 0, true},
        {"back after the run", "FREQ=DAILY;DTSTART=20240601T080000", true, "2024-07-01T07:58:10", 8, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;  // 07:59:50
        ASSERT_TRUE(rig.intake({item("task", QString::fromLatin1(c.rule))}));
        ASSERT_TRUE(rig.startLoop());
        if (c.runFirst) {
            ASSERT_TRUE(rig.tick());  // 08:00:10
            ASSERT_EQ(rig.delegate.started().size(), 1);
        }
        // setNow changes the time without the ticks in between, as a user's change of the clock
        // would. The scheduler notices the step at its next pass, which the first tick below
        // brings.
        rig.clock->setNow(local(c.setTo));
        for (int i = 0; i < c.ticks; ++i) ASSERT_TRUE(rig.tick());
        EXPECT_EQ(rig.delegate.started().size(), c.runs);
        // A forward step is logged once, not at each later pass, and a step back isn't logged as
        // one.
        EXPECT_EQ(rig.log.linesWith("AgentScheduler: The clock was set forward by ").size(), c.forward ? 1 : 0);
    }
}
