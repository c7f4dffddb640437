// The daemon's scheduler of console-defined and plugin-defined commands. It keeps the list of
// scheduled tasks in "schedule.dat" in the Data folder, takes in the console's schedule list,
// hands items whose plugin keeps its own schedules to that plugin, and runs a loop on a thread of
// its own that every 20 s hands each task due in the current minute to its delegate on the main
// thread. After a wake it hands over once each task that had an occurrence during the sleep, and
// after the clock was set forward each that had one in the minutes the step skipped. A task runs
// once per occurrence whatever sleeps and steps come between: a replay leaves out what the task's
// last hand-over served, and the loop never hands a task over twice for one minute.
// It answers the queries of the sync, the agent-information document and the plugin fetch service.
//
// Threads. The task list has a re-entrant lock of its own; every operation on it holds the lock,
// and lists handed out are copies holding the same task objects. The loop computes the tasks'
// next occurrences outside the lock and takes it to re-order the list and to hand over; the
// delegate and the plugin hand-off are never called under it. A save takes a save lock over its
// snapshot and its write, so saves reach the file in order while readers wait for the snapshot
// alone. `running` says whether the loop is wanted; one loop at most exists at a time.
//
// The file keeps, beside each task's dictionary form, when it was last handed over
// ("lastExecuteTime", seconds since 1970), so that a restart in the minute of a run does not run
// the task again.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/AgentClock.h"
#include "policy/AgentSchedulerDelegate.h"
#include "policy/PluginScheduleHandoff.h"
#include "policy/ScheduledTask.h"

class AgentScheduler {
public:
    // The shared scheduler on the real clock and the Data folder, made and loaded at first use
    // and never destroyed.
    static AgentScheduler& instance();

    // A scheduler of its own: its clock (nullptr: the real one), the folder of its "schedule.dat"
    // ("": the Data folder), its delegate (not owned), and the plugin hand-off (nullptr: no plugin
    // takes schedules). Making it loads the file.
    explicit AgentScheduler(std::shared_ptr<AgentClock> clock = nullptr, const QString& dataFolder = QString(),
                            AgentSchedulerDelegate* delegate = nullptr,
                            std::shared_ptr<PluginScheduleHandoff> pluginHandoff = nullptr);
    // Ends the loop and waits for its thread; hand-overs still queued reach no delegate.
    ~AgentScheduler();
    AgentScheduler(const AgentScheduler&) = delete;
    AgentScheduler& operator=(const AgentScheduler&) = delete;

    // The Data folder's "schedule.dat", making the folder when it is missing.
    static QString scheduleFilePath();
    // This scheduler's file.
    QString filePath() const;

    // Replaces the list with the file's tasks (see the header comment of the file form). Tasks
    // whose id is neither empty nor a UUID, or whose etag is "etag", are left out.
    void load();
    // Writes every task, in list order, also when there is none.
    void save();

    // The console's schedule list (nothing or an empty list clears the console tasks, stops the
    // loop and answers false). The new list, the plugin tasks held at the end followed by the
    // console's items in order, replaces the old one only when every item could be read; a
    // replacing task keeps the last hand-over of the task with its id. True when a list was taken
    // in. An answer that is not a list changes nothing.
    bool parseScheduleData(const QVariant& scheduleList);

    // Starts the loop when it is not wanted yet and there is a task; true when it did.
    bool start();
    // Clears `running`: the loop ends at its next tick.
    void stop();
    // Starts the loop thread unless one is alive.
    void runScheduler();

    // Sets the task's last hand-over to now and queues scheduledTaskShouldStart to the main thread.
    void notifyExecuteScheduledTask(const std::shared_ptr<ScheduledTask>& task);
    // Hands over once, in list order, each task with an occurrence at or after the sleep and
    // before the wake that no hand-over has served yet; nothing without a sleep time. The loop
    // calls it too when the clock was set forward, over the minutes that no pass tested.
    void checkMissedTasks(const std::optional<QDateTime>& sleepTime, const std::optional<QDateTime>& wakeTime);
    // The occurrences of every task in the range, task after task.
    QList<QDateTime> getOccurrencesBetween(const std::optional<QDateTime>& start, const std::optional<QDateTime>& end) const;

    bool hasScheduleETag(const QString& etag) const;
    // Console and plugin tasks together.
    qint64 scheduledTaskCount() const;
    // "" for no task; else the MD5 of the tasks' dictionary forms joined in list order.
    QString scheduleHash() const;
    // A copy of the list.
    QList<std::shared_ptr<ScheduledTask>> scheduledTasks() const;
    void setScheduledTasks(const QList<std::shared_ptr<ScheduledTask>>& tasks);

    void addScheduledTaskWithRRule(const QString& rrule);
    // Appends the task unless that very object is listed; false, with an error line naming the
    // field, for a task whose texts the file cannot hold.
    bool addScheduledTask(const std::shared_ptr<ScheduledTask>& task);
    void removeScheduledTask(const std::shared_ptr<ScheduledTask>& task);
    void removeAllScheduledTasks();
    // All, or the console tasks only (plugin tasks stay).
    void clearTasks(bool all);
    // Empties the list and saves.
    void reset();
    // A task's id or name equals the text.
    bool isScheduled(const QString& text) const;
    std::shared_ptr<ScheduledTask> findTaskByID(const QString& taskID) const;

    // The first task after sorting; nullptr for none.
    std::shared_ptr<ScheduledTask> nextScheduledTask();
    // Sets each task's next occurrence and orders the list by it: earliest first, equal dates in
    // list order, tasks without one last. Writes the debug listing.
    void sortScheduledTasks();
    void getTasksNextOccurrences();
    void debugScheduledTasks() const;

    AgentSchedulerDelegate* delegate() const;
    // Not owned. A delegate that is a QObject is skipped once it is gone; any other must outlive
    // the hand-overs queued for it.
    void setDelegate(AgentSchedulerDelegate* delegate);
    void setPluginScheduleHandoff(std::shared_ptr<PluginScheduleHandoff> handoff);
    bool running() const;
    void setRunning(bool running);

    // Seconds between the loop's passes.
    static constexpr double kPassInterval = 20;
    // Seconds the clock must read ahead of the time passed since the previous pass to count as
    // set forward.
    static constexpr double kClockStepTolerance = 1;

    // Runs at the start of every pass; a hook that throws makes the pass fail.
    void setPassHookForTesting(std::function<void()> hook);
    // A loop thread is alive.
    bool isLoopAliveForTesting() const;

private:
    class Loop;
    struct DelegateSlot;

    // One tick of the loop: false when the loop is to end.
    bool loopTick();
    // Replays the minutes a forward step of the clock skipped, sorts the list and hands over every
    // task due in the current minute.
    void pass();
    // Compares the clock with the previous pass and, when it was set forward since, hands over
    // the tasks with an occurrence in the minutes that no pass tested.
    void replayAfterClockStep();
    // The task has an occurrence in the range that no hand-over served.
    static bool hasOccurrenceToReplay(const ScheduledTask& task, const QDateTime& start, const QDateTime& end);
    // Starts a loop thread unless one is alive; the loop lock is held.
    void launchLoopLocked();
    // Logs a task that can never fall due.
    void logWhenNeverDue(const ScheduledTask& task) const;

    const std::shared_ptr<AgentClock> clock_;
    const QString dataFolder_;

    mutable std::recursive_mutex listMutex_;
    QList<std::shared_ptr<ScheduledTask>> scheduledTasks_;

    std::mutex saveMutex_;

    mutable std::mutex loopMutex_;
    bool running_ = false;
    bool loopAlive_ = false;
    std::unique_ptr<Loop> loop_;
    std::function<void()> passHook_;
    // The clock's two readings at the loop's previous pass: its thread's alone, and reset before
    // a new loop starts.
    struct PassTime {
        QDateTime time;
        double bootTime = 0;
    };
    std::optional<PassTime> lastPass_;

    const std::shared_ptr<DelegateSlot> delegate_;
    mutable std::mutex handoffMutex_;
    std::shared_ptr<PluginScheduleHandoff> pluginHandoff_;
};
