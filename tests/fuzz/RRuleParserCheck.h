// What must hold for any RRULE text, checked by the fuzz target on arbitrary inputs and by the
// parser's tests on the seed inputs. An input is one byte that picks the local zone (UTC, New York,
// or Lord Howe with its 30-minute change) and the rule text after it.
//
// - the parser counts every ";" part and never leaves an interval below 1;
// - the next occurrence from a fixed whole-minute date is absent, or at or after that date and
//   the start and not past the end;
// - the occurrences of two days around each daylight-saving change of the zone lie inside the
//   range and rise strictly, except that a monthly task whose time occurs twice may answer the
//   earlier instant while the range begins in the later one;
// - the dictionary form reads back to the same dictionary form.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QTimeZone>
#include <optional>

#include "foundation/DateExtensions.h"
#include "foundation/LocalTimeZone.h"
#include "policy/RRuleParser.h"
#include "policy/ScheduledTask.h"

namespace RRuleParserCheck {

inline QByteArray zoneFor(unsigned char selector) {
    static const QByteArray zones[] = {"UTC", "America/New_York", "Australia/Lord_Howe"};
    return zones[selector % 3];
}

inline QDateTime utcAt(int year, int month, int day, int hour, int minute) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC);
}

// None of them lies in a repeated hour of the three zones.
inline QList<QDateTime> fixedDates() {
    return {utcAt(2024, 1, 15, 12, 0), utcAt(2024, 3, 10, 6, 59), utcAt(2024, 10, 5, 15, 29)};
}

// The starts of two-day ranges over the zone's changes of offset in 2024.
inline QList<QDateTime> rangeStarts(const QByteArray& zone) {
    if (zone == "America/New_York") return {utcAt(2024, 3, 9, 12, 0), utcAt(2024, 11, 2, 12, 0)};
    if (zone == "Australia/Lord_Howe") return {utcAt(2024, 4, 6, 0, 0), utcAt(2024, 10, 5, 0, 0)};
    return {utcAt(2024, 6, 1, 0, 0)};
}

// The wall time of the date occurs twice and the date is its earlier instant, the later one at or
// after `from`.
inline bool earlierOfRepeated(const QDateTime& date, const QDateTime& from) {
    const QTimeZone zone = LocalTimeZone::current();
    const qint64 msecs = date.toMSecsSinceEpoch();
    const qint64 wall = msecs + qint64(zone.offsetFromUtc(date)) * 1000;
    const DateExtensions::WallTimeInstants instants = DateExtensions::instantsOfWallTime(wall, zone);
    return instants.earlier == msecs && instants.later && *instants.later >= from.toMSecsSinceEpoch();
}

// "" when every property holds for the text in the current zone, else the first that failed.
inline QString failureOfText(const QByteArray& zoneName, const QString& text) {
    const std::optional<RRule> rule = RRuleParser::parseRRule(text);
    if (text.isEmpty()) return rule ? QStringLiteral("a rule from an empty text") : QString();
    if (!rule) return QStringLiteral("no rule");
    if (rule->numRules() != text.count(u';') + 1) return QStringLiteral("numRules %1").arg(rule->numRules());

    const std::shared_ptr<ScheduledTask> task = ScheduledTask::initWithRRuleString(text);
    if (task->interval() < 1) return QStringLiteral("interval %1").arg(task->interval());
    const std::optional<QDateTime> start = task->startDate();
    const std::optional<QDateTime> end = task->endDate();

    for (const QDateTime& from : fixedDates()) {
        const std::optional<QDateTime> next = task->nextOccurrenceFromDate(from);
        if (!next) continue;
        const QString where = QStringLiteral(" from %1: %2").arg(from.toString(Qt::ISODate), next->toString(Qt::ISODate));
        if (*next < from) return QStringLiteral("next occurrence before the date") + where;
        if (start && *next < *start) return QStringLiteral("next occurrence before the start") + where;
        if (end && *next > *end) return QStringLiteral("next occurrence past the end") + where;
    }

    for (const QDateTime& from : rangeStarts(zoneName)) {
        const QDateTime to = from.addDays(2);
        const QList<QDateTime> occurrences = task->getOccurrencesBetween(from, to);
        for (qsizetype i = 0; i < occurrences.size(); ++i) {
            const QDateTime& occurrence = occurrences[i];
            const QString where = QStringLiteral(" at %1 in the range from %2").arg(occurrence.toString(Qt::ISODate), from.toString(Qt::ISODate));
            if (i > 0 && occurrence <= occurrences[i - 1]) return QStringLiteral("occurrences not rising") + where;
            if (occurrence >= to) return QStringLiteral("occurrence past the range") + where;
            if (occurrence < from &&
                !(i == 0 && task->frequency() == ScheduleFrequencyMonthly && earlierOfRepeated(occurrence, from)))
                return QStringLiteral("occurrence before the range") + where;
            if (end && occurrence > *end) return QStringLiteral("occurrence past the end") + where;
        }
    }

    const QVariantMap dictionary = task->dictionary();
    if (ScheduledTask::initWithDictionary(dictionary)->dictionary() != dictionary)
        return QStringLiteral("the dictionary form does not read back");
    return {};
}

// The check of one input, in the zone its first byte picks; the zone before comes back.
inline QString failureOfInput(const QByteArray& input) {
    if (input.isEmpty()) return {};
    const QByteArray zone = zoneFor(static_cast<unsigned char>(input[0]));
    const std::optional<QTimeZone> previous = LocalTimeZone::setForTesting(QTimeZone(zone));
    const QString failure = failureOfText(zone, QString::fromUtf8(input.mid(1)));
    LocalTimeZone::setForTesting(previous);
    return failure;
}

}  // namespace RRuleParserCheck
