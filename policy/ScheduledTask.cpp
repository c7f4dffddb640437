#include "policy/ScheduledTask.h"

#include <QTimeZone>
#include <QUuid>
#include <algorithm>
#include <cmath>
#include <utility>

#include "agent/shared/RecordFields.h"
#include "foundation/DateExtensions.h"
#include "foundation/LocalTimeZone.h"
#include "foundation/LogFormat.h"
#include "foundation/ValueReading.h"
#include "policy/RRuleParser.h"

namespace {

// Wide enough for any interval times any period, and for the steps of the arithmetic.
using Wide = __int128;

constexpr qint64 kMinuteMSecs = 60 * 1000;
constexpr qint64 kHourMSecs = 3600 * 1000;
constexpr qint64 kDayMSecs = 86400 * 1000;
constexpr qint64 kWeekMSecs = 7 * kDayMSecs;

// Dates a task keeps and occurrences it gives lie within the four-digit years.
const qint64 kEarliestMSecs = QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
const qint64 kLatestMSecs = QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999), Qt::UTC).toMSecsSinceEpoch();

QDateTime utcFromMSecs(qint64 msecs) { return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC); }

// The zone's wall time at an instant, as milliseconds of a UTC clock.
Wide wallMSecs(const QTimeZone& zone, qint64 msecs) {
    return Wide(msecs) + Wide(zone.offsetFromUtc(utcFromMSecs(msecs))) * 1000;
}

Wide floorDivide(Wide numerator, Wide denominator) {
    const Wide quotient = numerator / denominator;
    return (numerator % denominator != 0 && (numerator < 0) != (denominator < 0)) ? quotient - 1 : quotient;
}

qint64 cutToMinute(qint64 msecs) { return qint64(floorDivide(msecs, kMinuteMSecs) * kMinuteMSecs); }

// A task that runs at its start and then a whole number of periods after it, counted on whole
// seconds and cut to the minute: its first occurrence at or after `from`.
std::optional<qint64> onElapsedGrid(qint64 start, qint64 from, Wide periodSeconds) {
    const Wide elapsedSeconds = (Wide(from) - start) / 1000;
    const Wide remainder = periodSeconds - elapsedSeconds % periodSeconds;
    Wide candidate = Wide(from) + (remainder >= periodSeconds ? remainder - periodSeconds : remainder) * 1000;
    if (candidate == start) return start;
    // Cut to its minute, a point of the grid can lie before `from`; the next one never does.
    if (floorDivide(candidate, kMinuteMSecs) * kMinuteMSecs < from) candidate += periodSeconds * 1000;
    if (candidate > kLatestMSecs) return std::nullopt;
    return cutToMinute(qint64(candidate));
}

// The first occurrence at or after `from` of a task that runs at its start and then at the
// start's wall time plus whole steps (each the earlier instant of its wall time, a skipped one
// moved forward by the gap); with bothOfRepeated also at the later instant of a repeated one.
std::optional<qint64> onWallGrid(const QTimeZone& zone, qint64 start, Wide startWall, qint64 from, Wide step,
                                 bool bothOfRepeated) {
    const auto wallAt = [&](Wide k) -> std::optional<qint64> {
        const Wide wall = startWall + k * step;
        if (wall > Wide(kLatestMSecs) + kDayMSecs) return std::nullopt;  // beyond every date a task gives
        return qint64(wall);
    };
    const auto occurrence = [&](Wide k) -> std::optional<qint64> {
        if (k == 0) return start;
        const std::optional<qint64> wall = wallAt(k);
        if (!wall) return std::nullopt;
        return DateExtensions::instantsOfWallTime(*wall, zone).earlier;
    };

    // The estimate from the wall times is off by at most the change of offset between the two.
    Wide k = std::max<Wide>(0, floorDivide(wallMSecs(zone, from) - startWall, step));
    while (k > 0) {
        const std::optional<qint64> previous = occurrence(k - 1);
        if (!previous || *previous < from) break;
        --k;
    }
    std::optional<qint64> found;
    for (;; ++k) {
        found = occurrence(k);
        if (!found) return std::nullopt;
        if (*found >= from) break;
    }
    if (bothOfRepeated) {
        // A wall time that occurs twice repeats it at most a few steps later.
        for (Wide j = k - 1; j >= 1 && j >= k - 3; --j) {
            const std::optional<qint64> wall = wallAt(j);
            const std::optional<qint64> later = wall ? DateExtensions::instantsOfWallTime(*wall, zone).later : std::nullopt;
            if (later && *later >= from && *later < *found) found = later;
        }
    }
    return found;
}

// The first occurrence at or after `from` of a task that runs at its start and then on the start's
// day of the month at its hour and minute, in the months that have that day.
std::optional<qint64> onMonthDay(const QTimeZone& zone, qint64 start, Wide startWall, qint64 from) {
    const Wide fromWall = wallMSecs(zone, from);
    if (startWall > kLatestMSecs + Wide(kDayMSecs) || fromWall > kLatestMSecs + Wide(kDayMSecs)) return std::nullopt;
    const QDateTime startTime = utcFromMSecs(qint64(startWall));
    const QDateTime fromTime = utcFromMSecs(qint64(fromWall));
    const int day = startTime.date().day();
    const QTime timeOfDay(startTime.time().hour(), startTime.time().minute());
    const QDate firstOfMonth(fromTime.date().year(), fromTime.date().month(), 1);
    for (int months = 0; months < 13; ++months) {
        const QDate month = firstOfMonth.addMonths(months);
        if (!month.isValid() || day > month.daysInMonth()) continue;
        const QDateTime wall(QDate(month.year(), month.month(), day), timeOfDay, Qt::UTC);
        if (wall.toMSecsSinceEpoch() > kLatestMSecs + kDayMSecs) return std::nullopt;
        // In the start's own month the start itself, seconds and all.
        const qint64 occurrence = std::max(DateExtensions::instantsOfWallTime(wall.toMSecsSinceEpoch(), zone).earlier, start);
        if (occurrence >= from) return occurrence;
    }
    return std::nullopt;
}

// The start's wall time: as DTSTART wrote it while that still names the start in the zone (it
// differs from the start's own wall time in an hour a daylight-saving change skips), else the
// start's.
Wide startWallTime(const QTimeZone& zone, qint64 start, const std::optional<QDateTime>& written) {
    if (written && written->isValid()) {
        const qint64 wall = written->toMSecsSinceEpoch();
        if (wall >= kEarliestMSecs && wall <= kLatestMSecs && DateExtensions::instantsOfWallTime(wall, zone).earlier == start)
            return wall;
    }
    return wallMSecs(zone, start);
}

// Seconds since 1970 for the dictionary form; 0 for no date.
double secondsSince1970(const std::optional<QDateTime>& date) {
    return date && date->isValid() ? double(date->toMSecsSinceEpoch()) / 1000.0 : 0.0;
}

// The date under the key of a dictionary form: absent when the key is missing or its number
// gives no date a task can hold, and with zeroIsNone when it is 0.
std::optional<QDateTime> dateForKey(const QVariantMap& dictionary, const QString& key, bool zeroIsNone) {
    const auto found = dictionary.constFind(key);
    if (found == dictionary.constEnd()) return std::nullopt;
    const double milliseconds = std::round(ValueReading::doubleValue(*found) * 1000.0);
    if (!std::isfinite(milliseconds) || milliseconds < double(kEarliestMSecs) || milliseconds > double(kLatestMSecs))
        return std::nullopt;
    if (zeroIsNone && milliseconds == 0) return std::nullopt;
    return utcFromMSecs(qint64(milliseconds));
}

QString newTaskID() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

}  // namespace

struct ScheduledTask::Recurrence {
    qint64 frequency = 0;
    qint64 interval = 0;
    std::optional<QDateTime> startDate;
    std::optional<QDateTime> startWallTime;
    std::optional<QDateTime> endDate;
};

ScheduledTask::ScheduledTask(std::shared_ptr<AgentClock> clock)
    : clock_(clock ? std::move(clock) : AgentClock::systemClock()) {}

std::shared_ptr<ScheduledTask> ScheduledTask::init(std::shared_ptr<AgentClock> clock) {
    std::shared_ptr<ScheduledTask> task(new ScheduledTask(std::move(clock)));
    task->taskID_ = newTaskID();
    task->frequency_ = ScheduleFrequencyDaily;
    task->interval_ = 1;
    return task;
}

std::shared_ptr<ScheduledTask> ScheduledTask::initWithRRuleString(const std::optional<QString>& rrule,
                                                                  std::shared_ptr<AgentClock> clock) {
    std::shared_ptr<ScheduledTask> task(new ScheduledTask(std::move(clock)));
    task->taskID_ = newTaskID();
    task->rrule_ = rrule;
    task->parseRRule(rrule);
    return task;
}

std::shared_ptr<ScheduledTask> ScheduledTask::initWithDictionary(const QVariantMap& dictionary,
                                                                 std::shared_ptr<AgentClock> clock) {
    std::shared_ptr<ScheduledTask> task(new ScheduledTask(std::move(clock)));
    task->name_ = RecordFields::textForKey(dictionary, QStringLiteral("name"));
    task->command_ = RecordFields::textForKey(dictionary, QStringLiteral("command"));
    task->data_ = RecordFields::textForKey(dictionary, QStringLiteral("data"));
    task->etag_ = RecordFields::textForKey(dictionary, QStringLiteral("etag"));
    task->taskID_ = RecordFields::textForKey(dictionary, QStringLiteral("taskID"));
    task->rrule_ = RecordFields::textForKey(dictionary, QStringLiteral("rrule"));
    task->pluginTask_ = ValueReading::boolValue(dictionary.value(QStringLiteral("pluginTask")));
    // A task without an end writes 0, which must read back as no end; files and plugins written
    // before hold the same 0 for it. A start of 0 is 1970, as plugins have always read it.
    task->startDate_ = dateForKey(dictionary, QStringLiteral("startDate"), false);
    task->endDate_ = dateForKey(dictionary, QStringLiteral("endDate"), true);
    task->frequency_ = ValueReading::integerValue(dictionary.value(QStringLiteral("frequency")));
    task->interval_ = ValueReading::integerValue(dictionary.value(QStringLiteral("interval")));
    task->count_ = ValueReading::integerValue(dictionary.value(QStringLiteral("count")));
    task->parseRRule(task->rrule_);
    return task;
}

QVariantMap ScheduledTask::dictionary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    QVariantMap dictionary;
    const auto insertText = [&](const char* key, const std::optional<QString>& value) {
        if (value) dictionary.insert(QLatin1String(key), *value);
    };
    insertText("name", name_);
    insertText("command", command_);
    insertText("data", data_);
    insertText("etag", etag_);
    insertText("taskID", taskID_);
    insertText("rrule", rrule_);
    dictionary.insert(QStringLiteral("pluginTask"), pluginTask_);
    dictionary.insert(QStringLiteral("startDate"), secondsSince1970(startDate_));
    dictionary.insert(QStringLiteral("endDate"), secondsSince1970(endDate_));
    dictionary.insert(QStringLiteral("frequency"), frequency_);
    dictionary.insert(QStringLiteral("interval"), interval_);
    dictionary.insert(QStringLiteral("count"), count_);
    return dictionary;
}

bool ScheduledTask::parseRRule(const std::optional<QString>& text) {
    const std::optional<RRule> rule = RRuleParser::parseRRule(text);
    if (!rule) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    numRules_ = rule->numRules();
    frequency_ = rule->frequency();
    interval_ = rule->interval();
    count_ = rule->count();
    startDate_ = rule->startDate();
    startWallTime_ = rule->startWallTime();
    endDate_ = rule->endDate();
    daysOfTheWeek_ = rule->daysOfTheWeek();
    daysOfTheMonth_ = rule->daysOfTheMonth();
    monthsOfTheYear_ = rule->monthsOfTheYear();
    daysOfTheYear_ = rule->daysOfTheYear();
    weeksOfTheYear_ = rule->weeksOfTheYear();
    setPositions_ = rule->setPositions();
    return true;
}

ScheduledTask::Recurrence ScheduledTask::recurrence() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {frequency_, interval_, startDate_, startWallTime_, endDate_};
}

bool ScheduledTask::isMinutely() const { return frequency() == ScheduleFrequencyMinutely && !isComplex(); }
bool ScheduledTask::isHourly() const { return frequency() == ScheduleFrequencyHourly && !isComplex(); }
bool ScheduledTask::isDaily() const { return frequency() == ScheduleFrequencyDaily && !isComplex(); }
bool ScheduledTask::isWeekly() const { return frequency() == ScheduleFrequencyWeekly && !isComplex(); }

bool ScheduledTask::isBiWeekly() const {
    const Recurrence r = recurrence();
    return r.frequency == ScheduleFrequencyWeekly && !isComplex() && r.interval == 2;
}

bool ScheduledTask::isMonthly() const {
    const Recurrence r = recurrence();
    return r.frequency == ScheduleFrequencyMonthly && !isComplex() && r.interval == 1;
}

bool ScheduledTask::isYearly() const {
    const Recurrence r = recurrence();
    return r.frequency == ScheduleFrequencyYearly && !isComplex() && r.interval == 1;
}

bool ScheduledTask::isValid() const {
    const Recurrence r = recurrence();
    return r.startDate && (r.frequency == ScheduleFrequencyHourly || r.frequency == ScheduleFrequencyDaily ||
                           r.frequency == ScheduleFrequencyWeekly);
}

QDateTime ScheduledTask::dateNow() const { return utcFromMSecs(cutToMinute(clock_->now().toMSecsSinceEpoch())); }

std::optional<QDateTime> ScheduledTask::nextOccurrence() const { return nextOccurrenceFromDate(dateNow()); }

std::optional<QDateTime> ScheduledTask::nextOccurrenceFromDate(const std::optional<QDateTime>& date) const {
    const Recurrence r = recurrence();
    if (!date || !date->isValid() || !r.startDate || !r.startDate->isValid()) return std::nullopt;
    const qint64 start = r.startDate->toMSecsSinceEpoch();
    const qint64 from = std::max(date->toMSecsSinceEpoch(), start);
    if (from > kLatestMSecs) return std::nullopt;
    const Wide n = std::max<qint64>(r.interval, 1);
    const QTimeZone zone = LocalTimeZone::current();
    const Wide startWall = startWallTime(zone, start, r.startWallTime);

    std::optional<qint64> result;
    switch (r.frequency) {
    case ScheduleFrequencyDaily:
        result = onWallGrid(zone, start, startWall, from, n * kDayMSecs, false);
        break;
    case ScheduleFrequencyWeekly:
        result = onWallGrid(zone, start, startWall, from, n * kWeekMSecs, false);
        break;
    case ScheduleFrequencyHourly:
        result = onWallGrid(zone, start, startWall, from, n * kHourMSecs, n == 1);
        break;
    case ScheduleFrequencyMinutely:
        result = onElapsedGrid(start, from, n * 60);
        break;
    case ScheduleFrequencyMonthly:
        if (r.interval == 1) result = onMonthDay(zone, start, startWall, from);
        break;
    default:
        break;
    }
    if (!result) return std::nullopt;
    const qint64 occurrence = std::max(*result, start);
    if (occurrence > kLatestMSecs) return std::nullopt;
    if (r.endDate && occurrence > r.endDate->toMSecsSinceEpoch()) return std::nullopt;
    return utcFromMSecs(occurrence);
}

double ScheduledTask::daylightSavingsTimeOffset(const QDateTime& date) const {
    const std::optional<QDateTime> start = startDate();
    if (!start || !start->isValid() || !date.isValid()) return 0;
    const QTimeZone zone = LocalTimeZone::current();
    const bool startInDaylightTime = zone.isDaylightTime(*start);
    if (startInDaylightTime == zone.isDaylightTime(date)) return 0;
    return startInDaylightTime ? zone.daylightTimeOffset(*start) : -zone.daylightTimeOffset(date);
}

QList<QDateTime> ScheduledTask::getOccurrencesBetween(const std::optional<QDateTime>& start,
                                                      const std::optional<QDateTime>& end) const {
    QList<QDateTime> occurrences;
    if (!start || !end || !end->isValid()) return occurrences;
    std::optional<QDateTime> occurrence = nextOccurrenceFromDate(start);
    while (occurrence && *occurrence < *end) {
        occurrences.append(*occurrence);
        const std::optional<QDateTime> next = nextOccurrenceFromDate(occurrence->addSecs(60));
        if (next == occurrence) break;
        occurrence = next;
    }
    return occurrences;
}

bool ScheduledTask::isTimeToExecute() const {
    std::optional<QDateTime> next;
    std::optional<QDateTime> last;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        next = dateNextOccurrence_;
        last = lastExecuteTime_;
    }
    return isTaskDateEqual(next, dateNow()) && !isTaskDateEqual(next, last);
}

bool ScheduledTask::isTaskDateEqual(const std::optional<QDateTime>& date, const std::optional<QDateTime>& other) {
    if (!date || !other || !date->isValid() || !other->isValid()) return false;
    return cutToMinute(date->toMSecsSinceEpoch()) == cutToMinute(other->toMSecsSinceEpoch());
}

QString ScheduledTask::toString() const {
    std::optional<QDateTime> start;
    std::optional<QDateTime> end;
    qint64 frequency = 0;
    qint64 count = 0;
    qint64 interval = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        start = startDate_;
        end = endDate_;
        frequency = frequency_;
        count = count_;
        interval = interval_;
    }
    return LogFormat::format(QStringLiteral("%1..%2..%3..%4..%5"), frequencyName(frequency), start, count, end, interval);
}

QString ScheduledTask::frequencyName(qint64 frequency) {
    switch (frequency) {
    case ScheduleFrequencyDaily:
        return QStringLiteral("daily");
    case ScheduleFrequencyMinutely:
        return QStringLiteral("minutely");
    case ScheduleFrequencyHourly:
        return QStringLiteral("hourly");
    case ScheduleFrequencyWeekly:
        return QStringLiteral("weekly");
    case ScheduleFrequencyMonthly:
        return QStringLiteral("monthly");
    case ScheduleFrequencyYearly:
        return QStringLiteral("yearly");
    default:
        return QString("");
    }
}
