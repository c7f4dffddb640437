// One scheduled command: a console schedule item, a task a plugin hands in, or a scratch task that
// reads the policy's update-check schedule. It holds the command with its data, the console's
// schedule id and etag, the RRULE text and the fields read from it, whether a plugin owns it, and
// the two dates the scheduler keeps on it (the next occurrence, the last hand-over). It computes
// its occurrences and whether it is due in the current minute. Its dictionary form is what the
// schedule file stores and what a plugin exchanges as JSON.
//
// Occurrences. DAILY, WEEKLY and HOURLY tasks run at the start's local wall time plus whole n
// days, 7n days or n hours (n the interval), so they keep their time of day across daylight-saving
// changes. The wall time is the one the rule wrote: a start in an hour that a change skips runs
// once at the moved-forward time and then at the written time again. A wall time that a change
// skips runs at the instant that shows it moved forward by the gap (once, also when another
// occurrence falls on that instant); one that occurs twice runs at its earlier instant, except for
// an hourly task of interval 1, which runs at both. MINUTELY tasks run at the start and then every
// 60n seconds after it, cut to the minute. MONTHLY tasks of interval 1 run at the start and then
// on the start's day of the month at its hour and minute, in the months that have that day.
// YEARLY tasks, MONTHLY tasks of another interval, tasks of an unknown frequency and tasks without
// a start never run, nor does anything after the end date or after the year 9999. The next
// occurrence from a date never lies before that date.
//
// Records are shared between threads: every field is read and written whole under the record's
// lock; the computations work on one consistent copy of the fields they need.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/shared/ScheduledTaskView.h"
#include "foundation/AgentClock.h"
#include "policy/RRule.h"

class ScheduledTask : public ScheduledTaskView {
public:
    ScheduledTask(const ScheduledTask&) = delete;
    ScheduledTask& operator=(const ScheduledTask&) = delete;

    // Each task reads its current time from the clock given (nullptr: the system clock).
    // A new upper-case UUID as the task id; frequency DAILY, interval 1, count 0, not a plugin's;
    // everything else absent.
    static std::shared_ptr<ScheduledTask> init(std::shared_ptr<AgentClock> clock = nullptr);
    // A new UUID as the task id, the text as the RRULE, and the rule's fields read from it. An
    // absent or empty text leaves every number 0.
    static std::shared_ptr<ScheduledTask> initWithRRuleString(const std::optional<QString>& rrule,
                                                              std::shared_ptr<AgentClock> clock = nullptr);
    // From the dictionary form; no UUID is made. A value of another kind reads as the system reads
    // values (a number under a text key as its text, "12abc" under a number key as 12). An
    // "endDate" of 0 is no end date. When the "rrule" gives a rule, its fields replace the stored
    // numbers and dates.
    static std::shared_ptr<ScheduledTask> initWithDictionary(const QVariantMap& dictionary,
                                                             std::shared_ptr<AgentClock> clock = nullptr);

    // "name", "command", "data", "etag", "taskID", "rrule" (each only when present), "pluginTask",
    // "startDate" and "endDate" (seconds since 1970 as a double; 0 for no date), "frequency",
    // "interval", "count". Read back, an "endDate" of 0 is no end date; a "startDate" of 0 is 1970.
    QVariantMap dictionary() const;

    // Replaces the rule's fields (numbers, dates and lists) with those the text gives; false, and
    // nothing changed, for an absent or empty text. The RRULE text itself is not touched.
    bool parseRRule(const std::optional<QString>& text);

    bool isMinutely() const;
    bool isHourly() const;
    bool isDaily() const;
    bool isWeekly() const;
    bool isBiWeekly() const;  // weekly with interval 2
    bool isMonthly() const;   // monthly with interval 1
    bool isYearly() const;    // yearly with interval 1
    bool isComplex() const { return false; }
    // A start exists and the task is hourly, daily or weekly.
    bool isValid() const;

    // The clock's current time cut to its minute.
    QDateTime dateNow() const;
    // The first occurrence at or after the current minute.
    std::optional<QDateTime> nextOccurrence() const;
    // The first occurrence at or after the date (raised to the start), or none.
    std::optional<QDateTime> nextOccurrenceFromDate(const std::optional<QDateTime>& date) const;
    // The daylight-saving offset between the start and the date in seconds: 0 when both or
    // neither are in daylight-saving time; the zone's daylight-saving offset at the start when
    // only the start is; minus that at the date when only the date is; 0 without a start.
    double daylightSavingsTimeOffset(const QDateTime& date) const;
    // The occurrences from the start (included) to the end (excluded), in time order; empty when
    // either is absent.
    QList<QDateTime> getOccurrencesBetween(const std::optional<QDateTime>& start, const std::optional<QDateTime>& end) const;
    // The next occurrence lies in the current minute, and the task was not handed over for it.
    bool isTimeToExecute() const;
    // Both dates exist and lie in the same minute. Instants are compared, not wall times: in a
    // repeated hour 01:30 before and after the change are different minutes.
    static bool isTaskDateEqual(const std::optional<QDateTime>& date, const std::optional<QDateTime>& other);

    // "<frequency name>..<start>..<count>..<end>..<interval>".
    QString toString() const;
    // "daily", "minutely", "hourly", "weekly", "monthly", "yearly"; "" for any other number.
    static QString frequencyName(qint64 frequency);

    std::optional<QString> name() const override { return get(name_); }
    void setName(const std::optional<QString>& value) { set(name_, value); }
    std::optional<QString> command() const override { return get(command_); }
    void setCommand(const std::optional<QString>& value) { set(command_, value); }
    std::optional<QString> data() const override { return get(data_); }
    void setData(const std::optional<QString>& value) { set(data_, value); }
    std::optional<QString> etag() const override { return get(etag_); }
    void setEtag(const std::optional<QString>& value) { set(etag_, value); }
    std::optional<QString> taskID() const override { return get(taskID_); }
    void setTaskID(const std::optional<QString>& value) { set(taskID_, value); }
    std::optional<QString> rrule() const override { return get(rrule_); }
    void setRrule(const std::optional<QString>& value) { set(rrule_, value); }
    qint64 numRules() const { return get(numRules_); }
    void setNumRules(qint64 value) { set(numRules_, value); }
    qint64 frequency() const { return get(frequency_); }
    void setFrequency(qint64 value) { set(frequency_, value); }
    qint64 interval() const { return get(interval_); }
    void setInterval(qint64 value) { set(interval_, value); }
    qint64 count() const { return get(count_); }
    void setCount(qint64 value) { set(count_, value); }
    std::optional<QDateTime> startDate() const { return get(startDate_); }
    void setStartDate(const std::optional<QDateTime>& value) { set(startDate_, value); }
    std::optional<QDateTime> endDate() const { return get(endDate_); }
    void setEndDate(const std::optional<QDateTime>& value) { set(endDate_, value); }
    bool pluginTask() const { return get(pluginTask_); }
    void setPluginTask(bool value) { set(pluginTask_, value); }
    std::optional<QDateTime> dateNextOccurrence() const { return get(dateNextOccurrence_); }
    void setDateNextOccurrence(const std::optional<QDateTime>& value) { set(dateNextOccurrence_, value); }
    std::optional<QDateTime> lastExecuteTime() const override { return get(lastExecuteTime_); }
    void setLastExecuteTime(const std::optional<QDateTime>& value) { set(lastExecuteTime_, value); }
    std::optional<QList<RecurrenceDayOfWeek>> daysOfTheWeek() const { return get(daysOfTheWeek_); }
    void setDaysOfTheWeek(const std::optional<QList<RecurrenceDayOfWeek>>& value) { set(daysOfTheWeek_, value); }
    std::optional<QList<qint32>> daysOfTheMonth() const { return get(daysOfTheMonth_); }
    void setDaysOfTheMonth(const std::optional<QList<qint32>>& value) { set(daysOfTheMonth_, value); }
    std::optional<QList<qint32>> monthsOfTheYear() const { return get(monthsOfTheYear_); }
    void setMonthsOfTheYear(const std::optional<QList<qint32>>& value) { set(monthsOfTheYear_, value); }
    std::optional<QList<qint32>> daysOfTheYear() const { return get(daysOfTheYear_); }
    void setDaysOfTheYear(const std::optional<QList<qint32>>& value) { set(daysOfTheYear_, value); }
    std::optional<QList<qint32>> weeksOfTheYear() const { return get(weeksOfTheYear_); }
    void setWeeksOfTheYear(const std::optional<QList<qint32>>& value) { set(weeksOfTheYear_, value); }
    std::optional<QList<qint32>> setPositions() const { return get(setPositions_); }
    void setSetPositions(const std::optional<QList<qint32>>& value) { set(setPositions_, value); }

private:
    struct Recurrence;

    explicit ScheduledTask(std::shared_ptr<AgentClock> clock);
    // The fields the computations read, taken together.
    Recurrence recurrence() const;

    template <typename T>
    T get(const T& field) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return field;
    }
    template <typename T>
    void set(T& field, const T& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        field = value;
    }

    const std::shared_ptr<AgentClock> clock_;
    mutable std::mutex mutex_;
    std::optional<QString> name_;
    std::optional<QString> command_;
    std::optional<QString> data_;
    std::optional<QString> etag_;
    std::optional<QString> taskID_;
    std::optional<QString> rrule_;
    qint64 numRules_ = 0;
    qint64 frequency_ = 0;
    qint64 interval_ = 0;
    qint64 count_ = 0;
    std::optional<QDateTime> startDate_;
    std::optional<QDateTime> startWallTime_;  // the start's wall time as the rule wrote it
    std::optional<QDateTime> endDate_;
    bool pluginTask_ = false;
    std::optional<QDateTime> dateNextOccurrence_;
    std::optional<QList<RecurrenceDayOfWeek>> daysOfTheWeek_;
    std::optional<QList<qint32>> daysOfTheMonth_;
    std::optional<QList<qint32>> monthsOfTheYear_;
    std::optional<QList<qint32>> daysOfTheYear_;
    std::optional<QList<qint32>> weeksOfTheYear_;
    std::optional<QList<qint32>> setPositions_;
    std::optional<QDateTime> lastExecuteTime_;
};
