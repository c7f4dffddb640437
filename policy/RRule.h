// A recurrence rule as the rule parser reads it from its RRULE text: how often a scheduled task
// recurs (frequency and interval), from when (start date) and until when (end date), and the
// rule's other parts, kept as read. A plain value owned by whoever holds it.
#pragma once

#include <QDateTime>
#include <QList>
#include <optional>

// The frequencies of a rule (FREQ) and of a scheduled task.
enum ScheduleFrequency : qint64 {
    ScheduleFrequencyInvalid = -1,  // an unrecognised FREQ value
    ScheduleFrequencyDaily = 0,
    ScheduleFrequencyMinutely = 1,
    ScheduleFrequencyHourly = 2,
    ScheduleFrequencyWeekly = 3,
    ScheduleFrequencyMonthly = 4,
    ScheduleFrequencyYearly = 5,
};

// One BYDAY entry: the weekday (1 Sunday to 7 Saturday; 0 when the entry names none) and the week
// number before it (0 when it gives none).
struct RecurrenceDayOfWeek {
    qint32 dayOfTheWeek = 0;
    qint32 weekNumber = 0;
    bool operator==(const RecurrenceDayOfWeek&) const = default;
};

class RRule {
public:
    // Every number 0, every date and list absent.
    RRule() = default;

    qint64 numRules() const { return numRules_; }
    void setNumRules(qint64 value) { numRules_ = value; }
    qint64 frequency() const { return frequency_; }
    void setFrequency(qint64 value) { frequency_ = value; }
    qint64 interval() const { return interval_; }
    void setInterval(qint64 value) { interval_ = value; }
    qint64 count() const { return count_; }
    void setCount(qint64 value) { count_ = value; }
    std::optional<QDateTime> startDate() const { return startDate_; }
    void setStartDate(const std::optional<QDateTime>& value) { startDate_ = value; }
    std::optional<QDateTime> endDate() const { return endDate_; }
    void setEndDate(const std::optional<QDateTime>& value) { endDate_ = value; }
    // The start's local wall time as DTSTART wrote it, held as a UTC date (09:00 local is 09:00
    // UTC here); absent when DTSTART named its zone or gave no date. The start alone cannot tell
    // a time in an hour that a daylight-saving change skips from the later time it stands for.
    std::optional<QDateTime> startWallTime() const { return startWallTime_; }
    void setStartWallTime(const std::optional<QDateTime>& value) { startWallTime_ = value; }
    std::optional<QList<RecurrenceDayOfWeek>> daysOfTheWeek() const { return daysOfTheWeek_; }
    void setDaysOfTheWeek(const std::optional<QList<RecurrenceDayOfWeek>>& value) { daysOfTheWeek_ = value; }
    std::optional<QList<qint32>> daysOfTheMonth() const { return daysOfTheMonth_; }
    void setDaysOfTheMonth(const std::optional<QList<qint32>>& value) { daysOfTheMonth_ = value; }
    std::optional<QList<qint32>> monthsOfTheYear() const { return monthsOfTheYear_; }
    void setMonthsOfTheYear(const std::optional<QList<qint32>>& value) { monthsOfTheYear_ = value; }
    std::optional<QList<qint32>> daysOfTheYear() const { return daysOfTheYear_; }
    void setDaysOfTheYear(const std::optional<QList<qint32>>& value) { daysOfTheYear_ = value; }
    std::optional<QList<qint32>> weeksOfTheYear() const { return weeksOfTheYear_; }
    void setWeeksOfTheYear(const std::optional<QList<qint32>>& value) { weeksOfTheYear_ = value; }
    std::optional<QList<qint32>> setPositions() const { return setPositions_; }
    void setSetPositions(const std::optional<QList<qint32>>& value) { setPositions_ = value; }

private:
    qint64 numRules_ = 0;
    qint64 frequency_ = 0;
    qint64 interval_ = 0;
    qint64 count_ = 0;
    std::optional<QDateTime> startDate_;
    std::optional<QDateTime> endDate_;
    std::optional<QDateTime> startWallTime_;
    std::optional<QList<RecurrenceDayOfWeek>> daysOfTheWeek_;
    std::optional<QList<qint32>> daysOfTheMonth_;
    std::optional<QList<qint32>> monthsOfTheYear_;
    std::optional<QList<qint32>> daysOfTheYear_;
    std::optional<QList<qint32>> weeksOfTheYear_;
    std::optional<QList<qint32>> setPositions_;
};
