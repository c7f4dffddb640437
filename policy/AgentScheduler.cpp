/*
 * Keeps the list of scheduled tasks, stores it in a file and hands each task to the delegate when
 * it is due. Tasks come from the file at construction, from a console schedule or from a caller's
 * add. A low-priority thread makes a pass over them at each tick, and missed occurrences are
 * replayed after a sleep or a forward clock step. Hand-overs are queued to the application's
 * thread. listMutex_ guards the list and loopMutex_ the loop's flags; where two locks are needed,
 * loopMutex_ or saveMutex_ is taken before listMutex_, and that order has to hold.
 */
#include "policy/AgentScheduler.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "agent/shared/RecordFields.h"
#include "foundation/DataExtensions.h"
#include "foundation/DateExtensions.h"
#include "foundation/JSONSerialization.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"
#include "foundation/UnownedPointer.h"
#include "foundation/UUIDExtensions.h"
#include "foundation/ValueDescription.h"
#include "foundation/ValueReading.h"
#include "policy/DocumentReading.h"
#include "policy/NoPluginScheduleHandoff.h"
#include "policy/StorableFields.h"

namespace {

const QString kFileName = QStringLiteral("schedule.dat");
// The file's key of a task's last hand-over, beside its dictionary form.
const QString kLastExecuteTimeKey = QStringLiteral("lastExecuteTime");
const QString kThreatScan = QStringLiteral("command.threat.scan");
// The keys of a console schedule item that a task keeps.
const QStringList kStoredItemKeys = {QStringLiteral("id"),      QStringLiteral("name"),    QStringLiteral("etag"),
                                     QStringLiteral("rrule"),   QStringLiteral("command"), QStringLiteral("command_data")};
// The latest second a stored date may name (the end of the year 9999).
constexpr double kLatestSeconds = 253402300799.0;

// The classes the schedule file may contain. No date class is among them, so a task's last
// hand-over has to be stored as a number of seconds.
const QSet<QString>& allowedClasses() {
    static const QSet<QString> classes = {QStringLiteral("NSArray"), QStringLiteral("NSDictionary"),
                                          QStringLiteral("NSString"), QStringLiteral("NSNumber")};
    return classes;
}

// Reverses the form save writes: 1700000000.123 becomes 1700000000123 ms, and the rounding takes
// out the error of floating-point seconds. A missing value, zero, a negative or non-finite number,
// or one past the year 9999 gives no date; the bounds are tested first so that the conversion
// cannot overflow.
std::optional<QDateTime> dateFromSeconds(const QVariant& value) {
    if (!value.isValid()) return std::nullopt;
    const double seconds = ValueReading::doubleValue(value);
    if (!std::isfinite(seconds) || seconds <= 0 || seconds > kLatestSeconds) return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::UTC);
}

// The start of the minute after the one the date lies in.
QDateTime minuteAfter(const QDateTime& date) {
    // The inner sum makes the remainder positive for dates before 1970 too. 125000 ms gives a
    // remainder of 5000 and the result 180000; -1000 ms gives 59000 and the result 0. A date
    // exactly on a minute still moves on: 120000 becomes 180000.
    const qint64 msecs = date.toMSecsSinceEpoch();
    return QDateTime::fromMSecsSinceEpoch(msecs - (msecs % 60000 + 60000) % 60000 + 60000, Qt::UTC);
}

// A threat scan whose command data says it is not for this system.
bool isSkippedScan(const std::optional<QString>& command, const std::optional<QString>& commandData) {
    // Only a schedule_for_mac value that reads as false skips the scan. Another command, missing
    // or unreadable command data, and data without the key all count as meant for this system.
    if (command != kThreatScan || !commandData) return false;
    const std::optional<QVariant> object = JSONSerialization::JSONObjectWithData(commandData->toUtf8());
    if (!object || object->typeId() != QMetaType::QVariantMap) return false;
    const QVariantMap data = object->toMap();
    const auto found = data.constFind(QStringLiteral("schedule_for_mac"));
    return found != data.constEnd() && !ValueReading::boolValue(*found);
}

// A copy in a buffer of its own, for a list that crosses the list's lock. Had the scheduler's list
// and a caller's copy shared one buffer, the caller could read the tasks in it while the scheduler,
// finding the buffer no longer shared, changed them in place, with nothing ordering the two.
QList<std::shared_ptr<ScheduledTask>> ownCopy(const QList<std::shared_ptr<ScheduledTask>>& tasks) {
    return {tasks.cbegin(), tasks.cend()};
}

}  // namespace

// The delegate as the queued hand-overs reach it: they may run after the scheduler is gone.
struct AgentScheduler::DelegateSlot {
    mutable std::mutex mutex;
    UnownedPointer<AgentSchedulerDelegate> delegate;

    AgentSchedulerDelegate* get() const {
        std::lock_guard lock(mutex);
        return delegate.get();
    }
    void set(AgentSchedulerDelegate* value) {
        const UnownedPointer<AgentSchedulerDelegate> pointer(value);
        std::lock_guard lock(mutex);
        delegate = pointer;
    }
};

// The loop's thread: a pass at once, then one pass per tick of a 20 s timer of the clock, on this
// thread's event loop. The timer is armed again after each pass, so no two passes ever wait.
class AgentScheduler::Loop : public QThread {
public:
    explicit Loop(AgentScheduler& scheduler) : scheduler_(scheduler) { setObjectName(QStringLiteral("AgentScheduler")); }

protected:
    void run() override {
        QObject context;
        AgentClock::Timer timer;
        // A std::function and not a plain lambda, because the timer's callback has to call it
        // again by name. The callbacks refer to these locals, which stay alive as long as run is
        // inside exec.
        std::function<void()> tick = [&] {
            if (!scheduler_.loopTick()) {
                quit();
                return;
            }
            timer = scheduler_.clock_->singleShot(kPassInterval, [&] { tick(); }, &context);
        };
        tick();
        exec();
    }

private:
    AgentScheduler& scheduler_;
};

AgentScheduler& AgentScheduler::instance() {
    // Never destroyed: the loop thread may still run while the process ends.
    static AgentScheduler* scheduler = new AgentScheduler;
    return *scheduler;
}

// The stored schedule is loaded here, but no loop is started: that takes start. A null handoff is
// replaced by a NoPluginScheduleHandoff, so that the intake never has to test for null.
AgentScheduler::AgentScheduler(std::shared_ptr<AgentClock> clock, const QString& dataFolder,
                               AgentSchedulerDelegate* delegate, std::shared_ptr<PluginScheduleHandoff> pluginHandoff)
    : clock_(clock ? std::move(clock) : AgentClock::systemClock()),
      dataFolder_(dataFolder),
      delegate_(std::make_shared<DelegateSlot>()),
      pluginHandoff_(pluginHandoff ? std::move(pluginHandoff) : std::make_shared<NoPluginScheduleHandoff>()) {
    delegate_->set(delegate);
    load();
}

AgentScheduler::~AgentScheduler() {
    // Cleared first, so that hand-overs already queued find no delegate when they run.
    delegate_->set(nullptr);
    // The loop is moved out and waited for after the lock is released. A tick takes loopMutex_ to
    // read running_, so waiting with it held could block both threads for good.
    std::unique_ptr<Loop> loop;
    {
        std::lock_guard lock(loopMutex_);
        running_ = false;
        loop = std::move(loop_);
    }
    if (loop) {
        loop->quit();
        loop->wait();
    }
}

QString AgentScheduler::scheduleFilePath() { return StateFile::dataFilePath(kFileName); }

QString AgentScheduler::filePath() const {
    return dataFolder_.isEmpty() ? scheduleFilePath() : dataFolder_ + QLatin1Char('/') + kFileName;
}

// ---- File ---------------------------------------------------------------------------------------

void AgentScheduler::load() {
    // A missing file leaves the list empty. Other trouble is logged and not passed on, and tasks
    // read before it are kept: with a non-dictionary as the second of three elements, the first
    // task is loaded and the other two are not.
    SystemLogger& log = SystemLogger::instance();
    QList<std::shared_ptr<ScheduledTask>> loaded;
    try {
        const StateFile::Contents contents = StateFile::read(filePath(), allowedClasses());
        if (contents.status == StateFile::Status::Missing) {
            log.info(QStringLiteral("AgentScheduler: No schedule loaded."));
        } else {
            log.info(QStringLiteral("AgentScheduler: Loading schedule."));
            if (!contents.ok()) throw std::runtime_error(contents.reason.toStdString());
            if (contents.root.typeId() != QMetaType::QVariantList) throw std::runtime_error("the schedule is not a list");
            for (const QVariant& element : contents.root.toList()) {
                if (element.typeId() != QMetaType::QVariantMap) throw std::runtime_error("a task is not a dictionary");
                const QVariantMap dictionary = element.toMap();
                std::shared_ptr<ScheduledTask> task = ScheduledTask::initWithDictionary(dictionary, clock_);
                // An id that is missing or empty passes; any other text has to be a UUID. A task
                // whose etag is literally "etag" is left out too. Such a task is skipped alone,
                // and the rest of the file is still read.
                const std::optional<QString> taskID = task->taskID();
                if ((taskID && !taskID->isEmpty() && !UUIDExtensions::isValidUUIDString(*taskID)) ||
                    task->etag() == QStringLiteral("etag")) {
                    log.error(QStringLiteral("AgentScheduler: Omitting invalid task: %1"), DocumentReading::loggable(task->dictionary()));
                    continue;
                }
                task->setLastExecuteTime(dateFromSeconds(dictionary.value(kLastExecuteTimeKey)));
                logWhenNeverDue(*task);
                loaded.append(std::move(task));
            }
        }
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("AgentScheduler: Exception loading schedule: %1"), e.what());
    }
    const bool any = !loaded.isEmpty();
    {
        std::lock_guard lock(listMutex_);
        scheduledTasks_ = std::move(loaded);
    }
    if (any) log.info(QStringLiteral("AgentScheduler: Schedule loaded."));
}

// saveMutex_ is held from the snapshot to the end of the write, so two saves cannot put an older
// list over a newer one. The caller must not hold the list's lock: a save on another thread could
// then wait for the list while this one waits for saveMutex_.
void AgentScheduler::save() {
    SystemLogger& log = SystemLogger::instance();
    try {
        // The save lock spans the snapshot and the write; the list's lock only the snapshot.
        std::lock_guard saveLock(saveMutex_);
        QVariantList array;
        {
            std::lock_guard lock(listMutex_);
            array.reserve(scheduledTasks_.size());
            for (const std::shared_ptr<ScheduledTask>& task : scheduledTasks_) {
                QVariantMap dictionary = task->dictionary();
                if (const std::optional<QDateTime> last = task->lastExecuteTime(); last && last->isValid())
                    dictionary.insert(kLastExecuteTimeKey, double(last->toMSecsSinceEpoch()) / 1000.0);
                array.append(dictionary);
            }
        }
        QString reason;
        if (!StateFile::write(filePath(), array, &reason)) log.error(QStringLiteral("AgentScheduler: Schedule not saved."));
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("AgentScheduler: save: %1"), e.what());
    }
}

// ---- Intake -------------------------------------------------------------------------------------

bool AgentScheduler::parseScheduleData(const QVariant& scheduleList) {
    // Replaces the console's tasks in three stages: test the whole list, build the new tasks, swap
    // them in. False stands both for an empty list, which clears the console's tasks, and for one
    // that failed. The loop is not started here.
    SystemLogger& log = SystemLogger::instance();
    log.info(QStringLiteral("AgentScheduler: parseScheduledData:"));
    try {
        const bool absent = !scheduleList.isValid() || scheduleList.isNull();
        if (!absent && scheduleList.typeId() != QMetaType::QVariantList)
            throw std::runtime_error("the schedule list is not a list");
        const QVariantList items = absent ? QVariantList() : scheduleList.toList();
        // An empty or absent list stops the loop and removes the console's tasks, in the file as
        // well. Plugin tasks stay in the list.
        if (items.isEmpty()) {
            stop();
            clearTasks(false);
            save();
            return false;
        }

        // Every item is read before anything changes: a list that cannot be read whole leaves the
        // tasks, the plugins and the file as they were.
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (items.at(i).typeId() != QMetaType::QVariantMap)
                throw std::runtime_error(QStringLiteral("schedule item %1 is not a dictionary").arg(i + 1).toStdString());
            const QVariantMap item = items.at(i).toMap();
            const auto data = item.constFind(QStringLiteral("command_data"));
            if (data != item.constEnd() && data->typeId() != QMetaType::QString)
                throw std::runtime_error(
                    QStringLiteral("the command_data of schedule item %1 is not a text").arg(i + 1).toStdString());
        }

        log.info(QStringLiteral("AgentScheduler: Adding %1 scheduled tasks."), items.size());
        std::shared_ptr<PluginScheduleHandoff> handoff;
        {
            std::lock_guard lock(handoffMutex_);
            handoff = pluginHandoff_;
        }
        QList<std::shared_ptr<ScheduledTask>> consoleTasks;
        for (const QVariant& element : items) {
            const QVariantMap item = element.toMap();
            const std::optional<QString> command = RecordFields::textForKey(item, QStringLiteral("command"));
            const std::optional<QString> commandData = RecordFields::textForKey(item, QStringLiteral("command_data"));
            bool add = !isSkippedScan(command, commandData);
            // Every item is offered to its command's plugin, one that is skipped here too.
            if (command && handoff->handOffSchedule(*command, item)) add = false;
            if (!add) {
                log.info(QStringLiteral("AgentScheduler: Schedule item not added: %1"), DocumentReading::loggable(item));
                continue;
            }
            // Gathers just the keys that a task keeps, so an unstorable value under another key
            // does not cost the item. A bad item is dropped alone.
            QVariantMap stored;
            for (const QString& key : kStoredItemKeys) {
                if (item.contains(key)) stored.insert(key, item.value(key));
            }
            if (const std::optional<QString> field = StorableFields::unstorableField(stored)) {
                log.error(QStringLiteral("AgentScheduler: Schedule item not added: its %1 cannot be stored."), *field);
                continue;
            }

            std::shared_ptr<ScheduledTask> task =
                ScheduledTask::initWithRRuleString(RecordFields::textForKey(item, QStringLiteral("rrule")), clock_);
            log.info(QStringLiteral("AgentScheduler: Adding schedule item: %1"), DocumentReading::loggable(item));
            task->setCommand(command);
            task->setData(commandData);
            task->setEtag(RecordFields::textForKey(item, QStringLiteral("etag")));
            task->setTaskID(RecordFields::textForKey(item, QStringLiteral("id")));
            task->setName(RecordFields::textForKey(item, QStringLiteral("name")));
            logWhenNeverDue(*task);
            consoleTasks.append(std::move(task));
        }

        {
            // The old list is read and the new one set under one hold of the lock, so a pass tests
            // its tasks wholly before or after the swap. Plugin tasks come first, then the
            // console's in their given order; console tasks missing from the new list disappear.
            std::lock_guard lock(listMutex_);
            log.info(QStringLiteral("AgentScheduler: Removing all scheduled tasks."));
            QList<std::shared_ptr<ScheduledTask>> replaced;
            for (const std::shared_ptr<ScheduledTask>& task : scheduledTasks_) {
                if (task->pluginTask()) replaced.append(task);
            }
            // A task that replaces one of the same id keeps its last hand-over, so that a refetch
            // in the minute of a run does not run it again.
            for (const std::shared_ptr<ScheduledTask>& task : consoleTasks) {
                // An old task with id X handed over at 10:00:05 passes that time to the new task
                // with id X; the first match counts. A task without an id cannot be matched and
                // starts with no last hand-over.
                const std::optional<QString> taskID = task->taskID();
                if (taskID && !taskID->isEmpty()) {
                    for (const std::shared_ptr<ScheduledTask>& old : scheduledTasks_) {
                        if (!old->pluginTask() && old->taskID() == taskID) {
                            task->setLastExecuteTime(old->lastExecuteTime());
                            break;
                        }
                    }
                }
                replaced.append(task);
            }
            scheduledTasks_ = std::move(replaced);
        }
        // Called after the list's lock is released, because save takes saveMutex_ before
        // listMutex_. True follows even when each item was skipped or went to a plugin and no
        // console task is left.
        save();
        return true;
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("AgentScheduler: parseScheduleData: %1"), e.what());
        return false;
    }
}

void AgentScheduler::logWhenNeverDue(const ScheduledTask& task) const {
    // Only reports: a task without a next occurrence is still added to the list by both callers.
    if (task.nextOccurrence()) return;
    SystemLogger::instance().error(QStringLiteral("AgentScheduler: Schedule item has no next occurrence: %1"),
                                   DocumentReading::loggable(task.dictionary()));
}

// ---- Loop ---------------------------------------------------------------------------------------

bool AgentScheduler::start() {
    SystemLogger& log = SystemLogger::instance();
    // Held over the count as well as the launch, which fixes the lock order: code that holds the
    // list's lock must not take this one. False means that the loop was running already or that
    // there is nothing to schedule.
    std::lock_guard lock(loopMutex_);
    if (running_) return false;
    const qint64 count = scheduledTaskCount();
    if (count == 0) {
        log.info(QStringLiteral("AgentScheduler: There are no scheduled tasks."));
        return false;
    }
    log.info(QStringLiteral("AgentScheduler: Starting scheduler."));
    log.info(QStringLiteral("AgentScheduler: Scheduled task count: %1"), count);
    running_ = true;
    log.info(QStringLiteral("AgentScheduler: runScheduler"));
    launchLoopLocked();
    return true;
}

void AgentScheduler::stop() {
    SystemLogger::instance().info(QStringLiteral("AgentScheduler: Stopping..."));
    // Only clears the flag and does not wait. The loop sees it at its next tick; if start sets the
    // flag again before that, the same thread simply goes on.
    std::lock_guard lock(loopMutex_);
    running_ = false;
}

void AgentScheduler::runScheduler() {
    SystemLogger::instance().info(QStringLiteral("AgentScheduler: runScheduler"));
    // Leaves running_ as it is. If the flag is not set, the thread launched here ends at its first
    // tick without a pass.
    std::lock_guard lock(loopMutex_);
    launchLoopLocked();
}

void AgentScheduler::launchLoopLocked() {
    // A loop that has not yet seen `running` cleared goes on; one that has is ending already.
    if (loopAlive_) return;
    // The old thread cleared loopAlive_ in its last use of loopMutex_, so waiting for it with that
    // lock held cannot deadlock. After the wait no thread uses lastPass_, which has no lock of its
    // own, and the reset keeps a new loop from measuring the clock against an old pass.
    if (loop_) loop_->wait();
    lastPass_.reset();
    loop_ = std::make_unique<Loop>(*this);
    loopAlive_ = true;
    // Not the idle class: a pass must not starve past its minute on a busy machine.
    loop_->start(QThread::LowestPriority);
}

// False ends the loop. The hook and the pass run without loopMutex_, so stop and start are not
// held up by a long pass, and a stop during a pass takes effect at the next tick.
bool AgentScheduler::loopTick() {
    SystemLogger& log = SystemLogger::instance();
    std::function<void()> hook;
    {
        std::lock_guard lock(loopMutex_);
        if (!running_) {
            loopAlive_ = false;
            log.info(QStringLiteral("AgentScheduler: Scheduler thread loop stopped."));
            return false;
        }
        hook = passHook_;
    }
    try {
        if (hook) hook();
        pass();
        return true;
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("AgentScheduler: runScheduler: %1"), e.what());
    }
    // Reached only after an exception. Both flags are cleared under one lock, so that a later
    // start is not refused for a loop that has ended and launches a new thread.
    std::lock_guard lock(loopMutex_);
    running_ = false;
    loopAlive_ = false;
    return false;
}

void AgentScheduler::pass() {
    replayAfterClockStep();
    sortScheduledTasks();
    bool handed = false;
    {
        // The due test and the hand-over time are set under the list's lock, so that an intake
        // swapping the list meanwhile carries the new hand-over time over to the new task.
        std::lock_guard lock(listMutex_);
        const QList<std::shared_ptr<ScheduledTask>> tasks = scheduledTasks_;
        for (const std::shared_ptr<ScheduledTask>& task : tasks) {
            if (task->isTimeToExecute()) {
                // The call takes listMutex_ a second time on this thread, so the mutex has to be a
                // recursive one.
                notifyExecuteScheduledTask(task);
                handed = true;
            }
        }
    }
    // One save for the whole pass, made after the list's lock is released, as save needs its own
    // lock first.
    if (handed) save();
}

void AgentScheduler::notifyExecuteScheduledTask(const std::shared_ptr<ScheduledTask>& task) {
    if (!task) return;
    {
        std::lock_guard lock(listMutex_);
        // Noted before the delegate hears of it, and even when there is no application to deliver
        // to, so the same minute does not come due again while the event waits in the queue.
        task->setLastExecuteTime(clock_->now());
    }
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    // The event shares ownership of the slot and the task and does not touch the scheduler. Being
    // queued, the delegate's call does not run here under the list's lock that callers hold. The
    // delegate is looked up on delivery, so a new one also gets hand-overs queued before it was
    // set.
    const std::shared_ptr<DelegateSlot> slot = delegate_;
    QMetaObject::invokeMethod(
        application,
        [slot, task] {
            if (AgentSchedulerDelegate* delegate = slot->get()) delegate->scheduledTaskShouldStart(task);
        },
        Qt::QueuedConnection);
}

// Hands over each task that has an unserved occurrence between the two times, once, however many
// it missed: an hourly task is handed over once after a five-hour sleep. Without both times
// nothing is done.
void AgentScheduler::checkMissedTasks(const std::optional<QDateTime>& sleepTime, const std::optional<QDateTime>& wakeTime) {
    SystemLogger& log = SystemLogger::instance();
    log.info(QStringLiteral("AgentScheduler: checkMissedTasks:"));
    log.info(QStringLiteral("AgentScheduler: start: %1 -- end: %2"), sleepTime, wakeTime);
    try {
        if (!sleepTime || !wakeTime) return;
        bool handed = false;
        {
            // Decided and handed over under the list's lock, so that no pass hands a task over
            // in between.
            std::lock_guard lock(listMutex_);
            QList<std::shared_ptr<ScheduledTask>> missed;
            for (const std::shared_ptr<ScheduledTask>& task : std::as_const(scheduledTasks_)) {
                if (!hasOccurrenceToReplay(*task, *sleepTime, *wakeTime)) continue;
                log.info(QStringLiteral("AgentScheduler: Missed task: %1 (id:%2)"), task->name(), task->taskID());
                missed.append(task);
            }
            if (!missed.isEmpty()) {
                log.info(QStringLiteral("AgentScheduler: Executing missed tasks:"));
                for (const std::shared_ptr<ScheduledTask>& task : std::as_const(missed)) notifyExecuteScheduledTask(task);
                handed = true;
            }
        }
        if (handed) save();
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("AgentScheduler: checkMissedTasks: %1"), e.what());
    }
}

bool AgentScheduler::hasOccurrenceToReplay(const ScheduledTask& task, const QDateTime& start, const QDateTime& end) {
    // For the range 10:00 to 12:00 and a last hand-over at 10:30:15, the search begins at 10:31,
    // so an occurrence at 11:00 is replayed and one at 10:15 is not. A last hand-over at 13:05
    // lies after the range and is ignored, which leaves the search at 10:00. An occurrence exactly
    // at the end does not count.
    QDateTime from = start;
    // A hand-over serves the occurrence of its minute and those before it, so the range is read
    // from the end of that minute on. A hand-over in a minute that begins after the end of the
    // range (the clock was set back since) says nothing about the range.
    if (const std::optional<QDateTime> last = task.lastExecuteTime(); last && last->isValid()) {
        const QDateTime served = minuteAfter(*last);
        if (served.addSecs(-60) <= end && served > from) from = served;
    }
    // The first occurrence from there decides: a long sleep is not walked through.
    const std::optional<QDateTime> first = task.nextOccurrenceFromDate(from);
    return first && *first < end;
}

void AgentScheduler::replayAfterClockStep() {
    const QDateTime now = clock_->now();
    const double bootTime = clock_->bootTime();
    const std::optional<PassTime> previous = std::exchange(lastPass_, PassTime{now, bootTime});
    if (!previous) return;
    // How far the clock reads ahead of where the previous pass's reading would be now; time
    // asleep passes on both readings alike.
    const double stepSeconds = double(previous->time.msecsTo(now)) / 1000.0 - (bootTime - previous->bootTime);
    // If the previous pass was at 10:00:20, the clock now reads 11:00:40 and the boot reading
    // advanced by 20 s, the step is 3620 - 20 = 3600 s. When that exceeds the tolerance, the range
    // 10:01:00 to 11:00:40 is searched. A clock set back gives a negative step and replays
    // nothing.
    if (!(stepSeconds > kClockStepTolerance)) return;
    SystemLogger::instance().info(QStringLiteral("AgentScheduler: The clock was set forward by %1 s."),
                                  qint64(std::llround(stepSeconds)));
    // The previous pass tested its own minute; no pass tested those after it.
    const QDateTime untested = minuteAfter(previous->time);
    if (untested < now) checkMissedTasks(untested, now);
}

// After the sort the first task is the soonest. When no task has a next occurrence, the caller
// still gets the first in the list; an empty list gives null.
std::shared_ptr<ScheduledTask> AgentScheduler::nextScheduledTask() {
    sortScheduledTasks();
    std::lock_guard lock(listMutex_);
    return scheduledTasks_.isEmpty() ? nullptr : scheduledTasks_.first();
}

void AgentScheduler::getTasksNextOccurrences() {
    // Goes over a copy, so that the recurrence calculations run without holding the list's lock.
    for (const std::shared_ptr<ScheduledTask>& task : scheduledTasks()) task->setDateNextOccurrence(task->nextOccurrence());
}

void AgentScheduler::sortScheduledTasks() {
    getTasksNextOccurrences();
    {
        std::lock_guard lock(listMutex_);
        if (scheduledTasks_.size() > 1) {
            // The dates are read once into pairs. Another thread may set new ones meanwhile, since
            // getTasksNextOccurrences does so without the lock, and the keys must not change
            // during the sort.
            std::vector<std::pair<std::optional<QDateTime>, std::shared_ptr<ScheduledTask>>> keyed;
            keyed.reserve(size_t(scheduledTasks_.size()));
            for (const std::shared_ptr<ScheduledTask>& task : scheduledTasks_) keyed.emplace_back(task->dateNextOccurrence(), task);
            std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
                // Tasks without a next occurrence go to the end: none, 12:00, 09:00 becomes 09:00,
                // 12:00, none. Two without a date count as equal and keep their order.
                if (!a.first || !b.first) return a.first.has_value() && !b.first.has_value();
                return *a.first < *b.first;
            });
            for (qsizetype i = 0; i < scheduledTasks_.size(); ++i) scheduledTasks_[i] = keyed[size_t(i)].second;
        }
    }
    debugScheduledTasks();
}

void AgentScheduler::debugScheduledTasks() const {
    SystemLogger& log = SystemLogger::instance();
    // Returns before the list is copied and the dates are converted, as each sort ends with a call
    // of this method.
    if (!log.isDebugAvailable()) return;
    const auto local = [](const std::optional<QDateTime>& date) -> std::optional<QDateTime> {
        if (!date) return std::nullopt;
        return DateExtensions::toLocalTime(*date);
    };
    const QString rule = QStringLiteral("====================================");
    log.debug(rule);
    log.debug(QStringLiteral("======== SCHEDULED TASKS ==========="));
    log.debug(rule);
    const QList<std::shared_ptr<ScheduledTask>> tasks = scheduledTasks();
    if (tasks.isEmpty()) log.debug(QStringLiteral("    There are no scheduled tasks."));
    for (const std::shared_ptr<ScheduledTask>& task : tasks) {
        log.debug(QStringLiteral("task: %1"), task->name());
        log.debug(QStringLiteral("    > rrule: %1"), task->rrule());
        log.debug(QStringLiteral("    > start: %1"), local(task->startDate()));
        log.debug(QStringLiteral("    >  next: %1"), local(task->dateNextOccurrence()));
        log.debug(QStringLiteral("    >  last: %1"), local(task->lastExecuteTime()));
    }
    log.debug(rule);
}

// ---- Queries and list operations -------------------------------------------------------------

QList<QDateTime> AgentScheduler::getOccurrencesBetween(const std::optional<QDateTime>& start,
                                                       const std::optional<QDateTime>& end) const {
    // The result is grouped by task, in list order; it is neither sorted by time across tasks nor
    // freed of times that two tasks share.
    QList<QDateTime> occurrences;
    for (const std::shared_ptr<ScheduledTask>& task : scheduledTasks()) occurrences.append(task->getOccurrencesBetween(start, end));
    return occurrences;
}

bool AgentScheduler::hasScheduleETag(const QString& etag) const {
    std::lock_guard lock(listMutex_);
    return std::any_of(scheduledTasks_.cbegin(), scheduledTasks_.cend(),
                       [&](const std::shared_ptr<ScheduledTask>& task) { return task->etag() == etag; });
}

qint64 AgentScheduler::scheduledTaskCount() const {
    std::lock_guard lock(listMutex_);
    return scheduledTasks_.size();
}

QString AgentScheduler::scheduleHash() const {
    // Order counts as well as content: the descriptions are joined in list order, so the same
    // tasks in another order, such as after a sort, give a different hash.
    QString joined;
    {
        std::lock_guard lock(listMutex_);
        if (scheduledTasks_.isEmpty()) return QString("");
        for (const std::shared_ptr<ScheduledTask>& task : scheduledTasks_)
            joined += ValueDescription::describe(QVariant(task->dictionary()));
    }
    return DataExtensions::MD5(joined.toUtf8());
}

QList<std::shared_ptr<ScheduledTask>> AgentScheduler::scheduledTasks() const {
    std::lock_guard lock(listMutex_);
    return ownCopy(scheduledTasks_);
}

void AgentScheduler::setScheduledTasks(const QList<std::shared_ptr<ScheduledTask>>& tasks) {
    // No storability test is made, unlike in addScheduledTask, and the file keeps the old list
    // until save is called.
    QList<std::shared_ptr<ScheduledTask>> own = ownCopy(tasks);
    std::lock_guard lock(listMutex_);
    scheduledTasks_ = std::move(own);
}

void AgentScheduler::addScheduledTaskWithRRule(const QString& rrule) {
    addScheduledTask(ScheduledTask::initWithRRuleString(rrule, clock_));
}

// `contains` compares the pointers, so a second task object with the same id is accepted. The list
// changes in memory only; writing it takes a save, and running it takes a started loop.
bool AgentScheduler::addScheduledTask(const std::shared_ptr<ScheduledTask>& task) {
    if (!task) return false;
    if (const std::optional<QString> field = StorableFields::unstorableField(task->dictionary())) {
        SystemLogger::instance().error(
            QStringLiteral("AgentScheduler: addScheduledTask: the task's %1 cannot be stored; the task is not added."), *field);
        return false;
    }
    std::lock_guard lock(listMutex_);
    if (scheduledTasks_.contains(task)) return false;
    scheduledTasks_.append(task);
    return true;
}

void AgentScheduler::removeScheduledTask(const std::shared_ptr<ScheduledTask>& task) {
    std::lock_guard lock(listMutex_);
    scheduledTasks_.removeAll(task);
}

void AgentScheduler::removeAllScheduledTasks() {
    std::lock_guard lock(listMutex_);
    scheduledTasks_.clear();
}

void AgentScheduler::clearTasks(bool all) {
    SystemLogger::instance().info(QStringLiteral("AgentScheduler: Removing all scheduled tasks."));
    std::lock_guard lock(listMutex_);
    if (all) {
        scheduledTasks_.clear();
        return;
    }
    // Runs from the end, so that a removal shifts only entries already visited.
    for (qsizetype i = scheduledTasks_.size() - 1; i >= 0; --i) {
        if (!scheduledTasks_.at(i)->pluginTask()) scheduledTasks_.removeAt(i);
    }
}

// Plugin tasks go too, and an empty list is written to the file. The loop is not stopped.
void AgentScheduler::reset() {
    removeAllScheduledTasks();
    save();
}

bool AgentScheduler::isScheduled(const QString& text) const {
    std::lock_guard lock(listMutex_);
    for (const std::shared_ptr<ScheduledTask>& task : scheduledTasks_) {
        if (task->taskID() == text || task->name() == text) return true;
    }
    return false;
}

std::shared_ptr<ScheduledTask> AgentScheduler::findTaskByID(const QString& taskID) const {
    std::lock_guard lock(listMutex_);
    // A task without an id matches no text. With duplicate ids the first in the current order is
    // returned, and a sort can change which one that is.
    for (const std::shared_ptr<ScheduledTask>& task : scheduledTasks_) {
        if (task->taskID() == taskID) return task;
    }
    return nullptr;
}

// ---- Accessors ----------------------------------------------------------------------------------

AgentSchedulerDelegate* AgentScheduler::delegate() const { return delegate_->get(); }

void AgentScheduler::setDelegate(AgentSchedulerDelegate* delegate) { delegate_->set(delegate); }

// Null is replaced here as in the constructor. An intake under way keeps the handoff it began
// with.
void AgentScheduler::setPluginScheduleHandoff(std::shared_ptr<PluginScheduleHandoff> handoff) {
    std::lock_guard lock(handoffMutex_);
    pluginHandoff_ = handoff ? std::move(handoff) : std::make_shared<NoPluginScheduleHandoff>();
}

bool AgentScheduler::running() const {
    std::lock_guard lock(loopMutex_);
    return running_;
}

// Sets the flag alone. True launches no thread, which takes runScheduler; false ends a running
// loop at its next tick.
void AgentScheduler::setRunning(bool running) {
    std::lock_guard lock(loopMutex_);
    running_ = running;
}

// The hook runs on the loop's thread before each pass, outside loopMutex_. An exception from it
// ends the loop as a failed pass does.
void AgentScheduler::setPassHookForTesting(std::function<void()> hook) {
    std::lock_guard lock(loopMutex_);
    passHook_ = std::move(hook);
}

// Can still be true after stop, until the loop's next tick sees the flag.
bool AgentScheduler::isLoopAliveForTesting() const {
    std::lock_guard lock(loopMutex_);
    return loopAlive_;
}
