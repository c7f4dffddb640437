// Dates to texts and back, shifts between the local zone and UTC, day arithmetic and calendar
// components.
//
// Patterns are the Unicode date-pattern language (letters are fields, text in single quotes is
// literal, two single quotes stand for one), written and read with the "en_US_POSIX" locale and
// the Gregorian calendar, so that a user's locale or calendar never changes a machine text. A
// pattern whose last three characters are 'Z' (a literal Z designator) is written and read in
// UTC; every other pattern in the local zone (LocalTimeZone). Calendar components are those of
// the Gregorian calendar in the local zone; weekday 1 is Sunday.
//
// Dates in are absolute instants (in any zone or offset); dates out are always in UTC. An invalid date
// stands for an absent one: it gives an invalid date, 0, NO or "".
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <optional>

namespace DateExtensions {

// Fixed-length arithmetic: a day is always 86400 seconds, across a daylight-saving change too.
QDateTime addMinutes(const QDateTime& date, qint64 minutes);
QDateTime addHours(const QDateTime& date, qint64 hours);
QDateTime addDays(const QDateTime& date, qint64 days);

// Components in the local zone.
qint64 year(const QDateTime& date);
qint64 month(const QDateTime& date);    // 1 to 12
qint64 day(const QDateTime& date);      // of the month
qint64 weekday(const QDateTime& date);  // 1 Sunday .. 7 Saturday
qint64 hour(const QDateTime& date);     // 0 to 23
qint64 minute(const QDateTime& date);
qint64 second(const QDateTime& date);
// The zone the components are read in: the local one.
QTimeZone timezone(const QDateTime& date);

// The given calendar date at the receiver's local hour, minute and second (no fraction).
// Values beyond their range carry over (month 13 is January of the next year).
QDateTime setMonth(const QDateTime& date, qint64 month, qint64 day, qint64 year);
// The receiver's local calendar day at the given time of day, with no fraction of a second.
// A wall time that a daylight-saving change skips moves forward by the gap; one that occurs twice
// is the earlier instant.
QDateTime setHour(const QDateTime& date, qint64 hour, qint64 minute, qint64 second);

// The instants at which the zone's clock shows a wall time, given as milliseconds of a UTC clock
// (the form toLocalTime gives): the earlier one, or for a wall time that a change of offset skips,
// the instant that shows it moved forward by the gap; and the later one when the wall time occurs
// twice. Offsets change far less often than every two days.
struct WallTimeInstants {
    qint64 earlier = 0;
    std::optional<qint64> later;
};
WallTimeInstants instantsOfWallTime(qint64 wallMSecs, const QTimeZone& zone);

// The date written with the pattern; "" when the pattern is unusable.
QString formatDate(const QDateTime& date, const QString& format);
// The date in UTC as "yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'"; the argument is not used.
QString formatZDate(const QDateTime& date, const QString& format);
// The local time with its offset, "2024-01-15T07:00:00-05:00"; at a zero offset the text ends
// "-00:00", never "Z".
QString formatLocalDateTimeString(const QDateTime& date);

bool isToday(const QDateTime& date);
bool hasElapsed(const QDateTime& date);  // before the current moment
bool isFuture(const QDateTime& date);    // after the current moment
// The shared description of a date: "yyyy-MM-dd HH:mm:ss +0000" in UTC.
QString toString(const QDateTime& date);
// The date plus (toLocalTime) or minus (toGlobalTime) the local offset at that date.
QDateTime toLocalTime(const QDateTime& date);
QDateTime toGlobalTime(const QDateTime& date);
// Same local year, month, day, hour, minute and second; fractions of a second are ignored.
bool isDateEqualTo(const QDateTime& date, const QDateTime& other);

// The date that the whole text gives under the pattern; std::nullopt when it does not parse.
// A local wall time that a daylight-saving change skips moves forward by the gap; one that
// occurs twice is the earlier instant. A pattern with a zone field reads the text's own offset.
std::optional<QDateTime> dateFromString(const QString& text, const QString& format);
// Whole local calendar days from the first date's day to the second's; negative when the second
// lies earlier.
qint64 daysBetweenDate(const QDateTime& first, const QDateTime& second);
bool hasDateElapsed(const QDateTime& date);
bool isFutureDate(const QDateTime& date);
// The current moment minus the local offset: written in the local zone it shows UTC wall time.
QDateTime now();
// The date from the first pattern, in list order, under which the text parses.
std::optional<QDateTime> parseExact(const QString& text, const QStringList& formats);

}  // namespace DateExtensions
