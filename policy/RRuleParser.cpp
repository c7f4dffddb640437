#include "policy/RRuleParser.h"

#include <QStringList>
#include <array>

#include "foundation/DateExtensions.h"
#include "foundation/SystemLogger.h"
#include "foundation/ValueReading.h"

namespace {

const QString kUntilPattern = QStringLiteral("yyyyMMdd'T'HHmmss'Z'");
// Tried in this order, the T between date and time being a literal: first with a zone suffix
// (a zone name, an offset or "Z"), then a local time.
const QStringList kZonedStartPatterns = {
    QStringLiteral("yyyyMMdd'T'HHmmsszzz"),
    QStringLiteral("yyyyMMdd'T'HHmmsszz"),
    QStringLiteral("yyyyMMdd'T'HHmmssZ"),
};
const QString kLocalStartPattern = QStringLiteral("yyyyMMdd'T'HHmmss");

struct FrequencyName {
    const char* name;
    ScheduleFrequency frequency;
};
constexpr std::array<FrequencyName, 6> kFrequencies = {{
    {"DAILY", ScheduleFrequencyDaily},
    {"MINUTELY", ScheduleFrequencyMinutely},
    {"HOURLY", ScheduleFrequencyHourly},
    {"WEEKLY", ScheduleFrequencyWeekly},
    {"MONTHLY", ScheduleFrequencyMonthly},
    {"YEARLY", ScheduleFrequencyYearly},
}};

// The weekday codes, searched for in this order; the first found gives its place (1 Sunday).
constexpr std::array<const char*, 7> kWeekdays = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

void logError(const char* message, const QString& argument) {
    SystemLogger::instance().error(QStringLiteral("ScheduledTask: parseRRule: ") + QLatin1String(message), argument);
}

qint64 frequencyOf(const QString& value) {
    for (const FrequencyName& entry : kFrequencies) {
        if (value == QLatin1String(entry.name)) return entry.frequency;
    }
    return ScheduleFrequencyInvalid;
}

QList<qint32> numbersOf(const QString& value) {
    QList<qint32> numbers;
    for (const QString& item : value.split(u',')) numbers.append(ValueReading::intValueOfText(item));
    return numbers;
}

// The BYDAY entries; false when an item is too short to hold a weekday code, which ends the
// reading of the rule (the entries before it are kept).
bool readDaysOfTheWeek(const QString& value, RRule& rule) {
    QList<RecurrenceDayOfWeek> days;
    bool whole = true;
    for (const QString& item : value.split(u',')) {
        if (item.size() < 2) {
            whole = false;
            break;
        }
        RecurrenceDayOfWeek day;
        for (qsizetype i = 0; i < qsizetype(kWeekdays.size()); ++i) {
            if (item.contains(QLatin1String(kWeekdays[i]))) {
                day.dayOfTheWeek = static_cast<qint32>(i + 1);
                break;
            }
        }
        day.weekNumber = ValueReading::intValueOfText(QStringView(item).left(item.size() - 2));
        days.append(day);
    }
    rule.setDaysOfTheWeek(days);
    return whole;
}

// The start and, for a local time, its wall time as written; neither when the value gives no date.
void readStart(const QString& value, RRule& rule) {
    rule.setStartWallTime(std::nullopt);
    std::optional<QDateTime> start = DateExtensions::parseExact(value, kZonedStartPatterns);
    if (!start) {
        start = DateExtensions::dateFromString(value, kLocalStartPattern);
        // The same fields read as a UTC time give the wall time itself.
        if (start) rule.setStartWallTime(DateExtensions::dateFromString(value + u'Z', kUntilPattern));
    }
    rule.setStartDate(start);
}

// Reads the parts in order into the rule; returns when a part cannot be read.
void readParts(const QStringList& parts, RRule& rule) {
    // The end the last COUNT or UNTIL part set: by count (no date) or at a date.
    std::optional<std::optional<QDateTime>> end;
    for (qsizetype index = 0; index < parts.size(); ++index) {
        const QString& part = parts[index];
        const QStringList fields = part.split(u'=');
        if (fields.size() < 2) {
            // A trailing ";" leaves an empty last part, which drops nothing.
            if (!(part.isEmpty() && index == parts.size() - 1)) logError("Invalid RRULE part: %1", part);
            return;
        }
        const QString& keyword = fields[0];
        const QString& value = fields[1];
        bool recognised = false;
        if (keyword == QLatin1String("FREQ")) {
            rule.setFrequency(frequencyOf(value));
            if (rule.frequency() == ScheduleFrequencyInvalid) logError("Invalid FREQ setting: %1", value);
            recognised = true;
        } else if (keyword == QLatin1String("INTERVAL")) {
            const qint32 interval = ValueReading::intValueOfText(value);
            if (interval < 1) {
                logError("Invalid INTERVAL setting - must be >= 1: %1", value);
            } else {
                rule.setInterval(interval);
                recognised = true;
            }
        } else if (keyword == QLatin1String("DTSTART")) {
            readStart(value, rule);
            if (!rule.startDate()) logError("Invalid DTSTART setting: %1", value);
            recognised = true;
        } else if (keyword == QLatin1String("BYDAY")) {
            if (!readDaysOfTheWeek(value, rule)) {
                logError("Invalid BYDAY setting: %1", value);
                return;
            }
            recognised = true;
        } else if (keyword == QLatin1String("BYMONTHDAY")) {
            rule.setDaysOfTheMonth(numbersOf(value));
            recognised = true;
        } else if (keyword == QLatin1String("BYMONTH")) {
            rule.setMonthsOfTheYear(numbersOf(value));
            recognised = true;
        } else if (keyword == QLatin1String("BYWEEKNO")) {
            rule.setWeeksOfTheYear(numbersOf(value));
            recognised = true;
        } else if (keyword == QLatin1String("BYYEARDAY")) {
            rule.setDaysOfTheYear(numbersOf(value));
            recognised = true;
        } else if (keyword == QLatin1String("BYSETPOS")) {
            rule.setSetPositions(numbersOf(value));
            recognised = true;
        } else if (keyword == QLatin1String("COUNT")) {
            rule.setCount(ValueReading::intValueOfText(value));
            end = std::optional<QDateTime>();
            recognised = true;
        } else if (keyword == QLatin1String("UNTIL")) {
            const std::optional<QDateTime> until = DateExtensions::dateFromString(value, kUntilPattern);
            if (until)
                end = until;
            else
                logError("Invalid UNTIL setting: %1", value);
            recognised = true;
        }
        if (end) rule.setEndDate(*end);
        if (!recognised) logError("invalid RRULE part keyword: %1", keyword);
    }
}

}  // namespace

std::optional<RRule> RRuleParser::parseRRule(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) return std::nullopt;
    const QStringList parts = text->toUpper().split(u';');
    RRule rule;
    rule.setNumRules(parts.size());
    rule.setFrequency(ScheduleFrequencyDaily);
    rule.setInterval(1);
    rule.setCount(0);
    readParts(parts, rule);
    // Such a rule never runs.
    if (rule.startDate() && rule.endDate() && *rule.endDate() < *rule.startDate())
        logError("UNTIL is before DTSTART: %1", *text);
    return rule;
}
