#include "foundation/DateExtensions.h"

#include <QtNumeric>
#include <QVariant>
#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>

#include "foundation/LocalTimeZone.h"
#include "foundation/ValueDescription.h"

namespace {

constexpr qint64 kDayMSecs = 86400 * 1000LL;
const QString kZPattern = QStringLiteral("yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'");

icu::UnicodeString toUnicode(const QString& text) {
    return icu::UnicodeString(reinterpret_cast<const char16_t*>(text.constData()), static_cast<int32_t>(text.size()));
}

QString fromUnicode(const icu::UnicodeString& text) {
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

QDateTime utcFromMSecs(qint64 msecs) { return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC); }

// The zone's offset from UTC at an instant, in milliseconds.
qint64 offsetAt(const QTimeZone& zone, qint64 msecs) {
    return qint64(zone.offsetFromUtc(utcFromMSecs(msecs))) * 1000;
}

// The local wall-clock time of an instant, carried as a UTC date-time.
QDateTime wallClock(const QDateTime& date) {
    const qint64 msecs = date.toMSecsSinceEpoch();
    return utcFromMSecs(msecs + offsetAt(LocalTimeZone::current(), msecs));
}

// The instant at which the local clock shows a wall time (given as milliseconds of a UTC clock).
// A wall time skipped by a change of offset moves forward by the gap; one that occurs twice is the
// earlier instant.
QDateTime instantOfWallClock(qint64 wallMSecs) {
    return utcFromMSecs(DateExtensions::instantsOfWallTime(wallMSecs, LocalTimeZone::current()).earlier);
}

qint64 wallMSecs(const QDate& day, qint64 secondsOfDay) {
    return QDateTime(day, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch() + secondsOfDay * 1000;
}

// A pattern ending in a quoted Z designator is written and read in UTC.
bool writtenInUtc(const QString& pattern) { return pattern.endsWith(QLatin1String("'Z'")); }

// Whether the pattern reads an offset or zone from the text (a zone letter outside quotes).
bool hasZoneField(const QString& pattern) {
    static const QString zoneLetters = QStringLiteral("zZOvVXx");
    bool quoted = false;
    for (const QChar c : pattern) {
        if (c == u'\'')
            quoted = !quoted;  // two quotes in a row toggle twice: a literal quote
        else if (!quoted && zoneLetters.contains(c))
            return true;
    }
    return false;
}

// A zone with a fixed offset. Offsets always come from the system's zone data (QTimeZone), never
// from ICU's own copy, which can be older.
icu::TimeZone* fixedZone(qint64 offsetMSecs) {
    QString id = QStringLiteral("GMT");
    if (offsetMSecs != 0) {
        const qint64 seconds = std::abs(offsetMSecs) / 1000;
        id += QStringLiteral("%1%2:%3")
                  .arg(offsetMSecs < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                  .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
                  .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'));
        if (seconds % 60 != 0) id += QStringLiteral(":%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
    }
    return new icu::SimpleTimeZone(static_cast<int32_t>(offsetMSecs), toUnicode(id));
}

// A strict formatter for the pattern in "en_US_POSIX" and the Gregorian calendar. Making one
// costs far more than using it, so each thread keeps its few most recent ones; the zone is set
// before every use and parsing works on a copy of the calendar, so no use leaves state behind.
icu::SimpleDateFormat* formatterFor(const QString& pattern) {
    struct Entry {
        QString pattern;
        std::unique_ptr<icu::SimpleDateFormat> format;
    };
    constexpr size_t kKept = 8;
    thread_local std::vector<Entry> kept;

    for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (it->pattern == pattern) {
            std::rotate(it, it + 1, kept.end());  // most recent last
            return kept.back().format.get();
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale posix("en_US_POSIX");
    auto format = std::make_unique<icu::SimpleDateFormat>(toUnicode(pattern), posix, status);
    if (U_FAILURE(status)) return nullptr;
    auto calendar = std::make_unique<icu::GregorianCalendar>(fixedZone(0), posix, status);
    if (U_FAILURE(status)) return nullptr;
    format->adoptCalendar(calendar.release());
    format->setLenient(false);
    if (kept.size() == kKept) kept.erase(kept.begin());
    kept.push_back({pattern, std::move(format)});
    return kept.back().format.get();
}

void useOffset(icu::SimpleDateFormat& format, qint64 offsetMSecs) {
    if (format.getTimeZone().getRawOffset() != offsetMSecs) format.adoptTimeZone(fixedZone(offsetMSecs));
}

QDateTime addUnits(const QDateTime& date, qint64 count, qint64 unitMSecs) {
    qint64 delta = 0;
    qint64 msecs = 0;
    if (!date.isValid() || qMulOverflow(count, unitMSecs, &delta) ||
        qAddOverflow(date.toMSecsSinceEpoch(), delta, &msecs))
        return {};
    return utcFromMSecs(msecs);
}

}  // namespace

namespace DateExtensions {

QDateTime addMinutes(const QDateTime& date, qint64 minutes) { return addUnits(date, minutes, 60 * 1000LL); }
QDateTime addHours(const QDateTime& date, qint64 hours) { return addUnits(date, hours, 3600 * 1000LL); }
QDateTime addDays(const QDateTime& date, qint64 days) { return addUnits(date, days, kDayMSecs); }

qint64 year(const QDateTime& date) { return date.isValid() ? wallClock(date).date().year() : 0; }
qint64 month(const QDateTime& date) { return date.isValid() ? wallClock(date).date().month() : 0; }
qint64 day(const QDateTime& date) { return date.isValid() ? wallClock(date).date().day() : 0; }
qint64 weekday(const QDateTime& date) {
    // Qt counts Monday 1 .. Sunday 7
    return date.isValid() ? wallClock(date).date().dayOfWeek() % 7 + 1 : 0;
}
qint64 hour(const QDateTime& date) { return date.isValid() ? wallClock(date).time().hour() : 0; }
qint64 minute(const QDateTime& date) { return date.isValid() ? wallClock(date).time().minute() : 0; }
qint64 second(const QDateTime& date) { return date.isValid() ? wallClock(date).time().second() : 0; }
QTimeZone timezone(const QDateTime&) { return LocalTimeZone::current(); }

QDateTime setMonth(const QDateTime& date, qint64 newMonth, qint64 newDay, qint64 newYear) {
    if (!date.isValid()) return {};
    const QDate calendarDay =
        QDate(static_cast<int>(newYear), 1, 1).addMonths(static_cast<int>(newMonth - 1)).addDays(newDay - 1);
    if (!calendarDay.isValid()) return {};
    const QTime time = wallClock(date).time();
    return instantOfWallClock(wallMSecs(calendarDay, time.msecsSinceStartOfDay() / 1000));
}

QDateTime setHour(const QDateTime& date, qint64 newHour, qint64 newMinute, qint64 newSecond) {
    if (!date.isValid()) return {};
    return instantOfWallClock(wallMSecs(wallClock(date).date(), newHour * 3600 + newMinute * 60 + newSecond));
}

WallTimeInstants instantsOfWallTime(qint64 wallMSecs, const QTimeZone& zone) {
    // The offsets a day before and a day after are the only candidates.
    const qint64 before = offsetAt(zone, wallMSecs - kDayMSecs);
    const qint64 after = offsetAt(zone, wallMSecs + kDayMSecs);
    const qint64 withBefore = wallMSecs - before;
    const qint64 withAfter = wallMSecs - after;
    const bool beforeFits = offsetAt(zone, withBefore) == before;
    const bool afterFits = offsetAt(zone, withAfter) == after;
    if (beforeFits && afterFits && withBefore != withAfter)
        return {std::min(withBefore, withAfter), std::max(withBefore, withAfter)};
    if (afterFits && !beforeFits) return {withAfter, std::nullopt};
    // Fits the earlier offset alone, both alike, or lies in a gap: read with the offset before the
    // change, the instant shows the wall time moved forward by the gap.
    return {withBefore, std::nullopt};
}

QString formatDate(const QDateTime& date, const QString& format) {
    if (!date.isValid()) return {};
    icu::SimpleDateFormat* formatter = formatterFor(format);
    if (formatter == nullptr) return {};
    const qint64 msecs = date.toMSecsSinceEpoch();
    useOffset(*formatter, writtenInUtc(format) ? 0 : offsetAt(LocalTimeZone::current(), msecs));
    icu::UnicodeString text;
    formatter->format(static_cast<UDate>(msecs), text);
    return fromUnicode(text);
}

QString formatZDate(const QDateTime& date, const QString&) { return formatDate(date, kZPattern); }

QString formatLocalDateTimeString(const QDateTime& date) {
    const QString text = formatDate(date, QStringLiteral("yyyy'-'MM'-'dd'T'HH':'mm':'ssZZZZZ"));
    if (!text.endsWith(u'Z')) return text;
    return formatDate(date, QStringLiteral("yyyy'-'MM'-'dd'T'HH':'mm':'ss-00:00"));
}

bool isToday(const QDateTime& date) {
    return date.isValid() && wallClock(date).date() == wallClock(QDateTime::currentDateTimeUtc()).date();
}

bool hasElapsed(const QDateTime& date) { return hasDateElapsed(date); }
bool isFuture(const QDateTime& date) { return isFutureDate(date); }

QString toString(const QDateTime& date) { return ValueDescription::describe(QVariant(date)); }

QDateTime toLocalTime(const QDateTime& date) { return date.isValid() ? wallClock(date) : QDateTime(); }

QDateTime toGlobalTime(const QDateTime& date) {
    if (!date.isValid()) return {};
    const qint64 msecs = date.toMSecsSinceEpoch();
    return utcFromMSecs(msecs - offsetAt(LocalTimeZone::current(), msecs));
}

bool isDateEqualTo(const QDateTime& date, const QDateTime& other) {
    if (!date.isValid() || !other.isValid()) return false;
    const auto wholeSeconds = [](const QDateTime& d) {
        const QDateTime wall = wallClock(d);
        return std::pair(wall.date(), wall.time().msecsSinceStartOfDay() / 1000);
    };
    return wholeSeconds(date) == wholeSeconds(other);
}

std::optional<QDateTime> dateFromString(const QString& text, const QString& format) {
    try {
        // ICU accepts a text that ends where a literal at the end of the pattern should follow
        // ("...12:00:00" for "...ss'Z'"). A mark after both makes that literal required too.
        const QChar endMark(0x0001);
        icu::SimpleDateFormat* formatter = formatterFor(format + endMark);
        if (formatter == nullptr) return std::nullopt;
        // Read in UTC: a UTC pattern gives the instant, a pattern with a zone field takes the
        // text's own offset, and any other gives the local wall time, converted below.
        useOffset(*formatter, 0);
        const icu::UnicodeString input = toUnicode(text + endMark);
        icu::ParsePosition position(0);
        const UDate parsed = formatter->parse(input, position);
        if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
        const qint64 msecs = static_cast<qint64>(std::floor(parsed));
        if (writtenInUtc(format) || hasZoneField(format)) return utcFromMSecs(msecs);
        return instantOfWallClock(msecs);
    } catch (...) {
        return std::nullopt;
    }
}

qint64 daysBetweenDate(const QDateTime& first, const QDateTime& second) {
    if (!first.isValid() || !second.isValid()) return 0;
    return wallClock(first).date().daysTo(wallClock(second).date());
}

bool hasDateElapsed(const QDateTime& date) {
    return date.isValid() && date.toMSecsSinceEpoch() < QDateTime::currentMSecsSinceEpoch();
}

bool isFutureDate(const QDateTime& date) {
    return date.isValid() && date.toMSecsSinceEpoch() > QDateTime::currentMSecsSinceEpoch();
}

QDateTime now() {
    const qint64 msecs = QDateTime::currentMSecsSinceEpoch();
    return utcFromMSecs(msecs - offsetAt(LocalTimeZone::current(), msecs));
}

std::optional<QDateTime> parseExact(const QString& text, const QStringList& formats) {
    for (const QString& format : formats) {
        if (auto date = dateFromString(text, format)) return date;
    }
    return std::nullopt;
}

}  // namespace DateExtensions
