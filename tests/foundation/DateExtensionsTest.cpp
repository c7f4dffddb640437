/*
 * Checks date formatting, parsing and calendar arithmetic under several time zones. ScopedTimeZone
 * switches the local zone for a scope, utc() builds the expected instants independently of that
 * zone, and iso() turns results into text so that a missing, an invalid and a real date compare
 * differently. Most cases are tables whose rows carry a zone and a wall time, chosen around offset
 * changes and day boundaries where local and UTC calendars disagree.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <atomic>
#include <limits>
#include <optional>
#include <thread>
#include <unicode/locid.h>
#include <vector>

#include "foundation/DateExtensions.h"
#include "foundation/ValueDescription.h"
#include "support/TestSupport.h"

using TestSupport::ScopedTimeZone;
namespace DE = DateExtensions;

namespace {

// The quoted Z is a literal character in the pattern, yet texts in this form are written and read
// as UTC. Patterns without it, such as kWall below, use the local zone.
const QString kZ = QStringLiteral("yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'");
const QString kWall = QStringLiteral("yyyy-MM-dd HH:mm");

QDateTime utc(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

// Readable in failure messages: the instant in UTC with milliseconds, or "nil".
std::string iso(const std::optional<QDateTime>& date) {
    // The empty optional has to be ruled out before the date inside is touched; a present but
    // invalid date gets its own word so the two failures are not mixed up.
    if (!date) return "nil";
    if (!date->isValid()) return "invalid";
    // Milliseconds stay in the text so that a lost or leftover fraction fails a comparison.
    return date->toUTC().toString(Qt::ISODateWithMs).toStdString();
}

}  // namespace

TEST(DateExtensions, WritesAndReadsLocalAndUtcTextsInEveryZone) {
    const struct {
        const char* zone;
        QDateTime instant;
        QString localText;  // the local time with its offset
    } cases[] = {
        {"UTC", utc(2024, 1, 15, 12, 0), "2024-01-15T12:00:00-00:00"},
        {"UTC", utc(2024, 7, 15, 12, 0), "2024-07-15T12:00:00-00:00"},
        {"America/New_York", utc(2024, 1, 15, 12, 0), "2024-01-15T07:00:00-05:00"},
        {"America/New_York", utc(2024, 7, 15, 12, 0), "2024-07-15T08:00:00-04:00"},
        {"Asia/Kolkata", utc(2024, 1, 15, 12, 0), "2024-01-15T17:30:00+05:30"},
        {"Asia/Kolkata", utc(2024, 7, 15, 12, 0), "2024-07-15T17:30:00+05:30"},
        {"Pacific/Chatham", utc(2024, 1, 15, 12, 0), "2024-01-16T01:45:00+13:45"},
        {"Pacific/Chatham", utc(2024, 7, 15, 12, 0), "2024-07-16T00:45:00+12:45"},
        // the zone has kept standard time all year since 2022
        {"America/Mexico_City", utc(2024, 1, 15, 12, 0), "2024-01-15T06:00:00-06:00"},
        {"America/Mexico_City", utc(2024, 7, 15, 12, 0), "2024-07-15T06:00:00-06:00"},
    };
    for (const auto& c : cases) {
        // Set before any conversion in the row; it ends with the iteration, so rows do not affect
        // one another.
        ScopedTimeZone zone(c.zone);
        const std::string where = std::string(c.zone) + " " + iso(c.instant);
        const QString zText = c.instant.toUTC().toString(Qt::ISODate);  // "2024-01-15T12:00:00Z"
        // The first 19 characters are date and time without the offset: "2024-01-15T07:00:00" from
        // the New York row.
        QString compact = c.localText.left(19);
        compact.remove('-').remove('T').remove(':');  // "20240115070000"

        EXPECT_EQ(DE::formatLocalDateTimeString(c.instant), c.localText) << where;
        EXPECT_EQ(DE::formatDate(c.instant, kZ), zText) << where;
        // A null pattern falls back to the same UTC form as kZ.
        EXPECT_EQ(DE::formatZDate(c.instant, QString()), zText) << where;
        EXPECT_EQ(DE::formatDate(c.instant, "yyyyMMddHHmmss"), compact) << where;
        // toLocalTime moves the instant itself by the zone's offset, so printing the result as UTC
        // shows the wall clock: 12:00Z in New York in January becomes 07:00Z.
        EXPECT_EQ(DE::formatDate(DE::toLocalTime(c.instant), kZ), c.localText.left(19) + "Z") << where;
        // The component functions read the local calendar; joined with zero padding they must give
        // the same digits as the formatted text.
        EXPECT_EQ(QString::asprintf("%04lld%02lld%02lld%02lld%02lld%02lld", DE::year(c.instant),
                                    DE::month(c.instant), DE::day(c.instant), DE::hour(c.instant),
                                    DE::minute(c.instant), DE::second(c.instant)),
                  compact)
            << where;

        EXPECT_EQ(iso(DE::dateFromString(zText, kZ)), iso(c.instant)) << where;
        EXPECT_EQ(iso(DE::dateFromString(compact, "yyyyMMddHHmmss")), iso(c.instant)) << where;
        // Here the offset in the text decides the instant, whereas the compact text above relies
        // on the current zone.
        EXPECT_EQ(iso(DE::dateFromString(c.localText, "yyyy-MM-dd'T'HH:mm:ssZZZZZ")), iso(c.instant)) << where;
        // The two shifts must cancel, for New York in January minus five hours and then plus five.
        EXPECT_EQ(iso(DE::toGlobalTime(DE::toLocalTime(c.instant))), iso(c.instant)) << where;
    }
}

TEST(DateExtensions, TokenExpiryFormsReadAsTheSameUtcInstantInAnyZone) {
    const QStringList forms = {"yyyy-MM-dd'T'HH:mm:ss'Z'", "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'"};
    for (const char* name : {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Chatham"}) {
        ScopedTimeZone zone(name);
        EXPECT_EQ(iso(DE::parseExact("2024-05-01T12:00:00Z", forms)), iso(utc(2024, 5, 1, 12, 0))) << name;
        EXPECT_EQ(iso(DE::parseExact("2024-05-01T12:00:00.000Z", forms)), iso(utc(2024, 5, 1, 12, 0))) << name;
        // The first form has no place for a fraction, so parseExact has to go on to the second and
        // keep its 250 ms.
        EXPECT_EQ(iso(DE::parseExact("2024-05-01T12:00:00.250Z", forms)), iso(utc(2024, 5, 1, 12, 0, 0, 250)))
            << name;
        // dateFromString tries just the one pattern and refuses the unread fraction instead of
        // dropping it.
        EXPECT_EQ(iso(DE::dateFromString("2024-05-01T12:00:00.250Z", forms[0])), "nil") << name;
    }
}

TEST(DateExtensions, UnreadableTextsGiveNil) {
    ScopedTimeZone zone("America/New_York");
    const QStringList forms = {"yyyy-MM-dd'T'HH:mm:ss'Z'", "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'"};
    // Each text fails for one kind of reason: missing parts, trailing characters, a wrong
    // designator or a field out of range. Parsing is strict, so 30 February is refused and not
    // carried over into March.
    const struct {
        QString text;
        QString pattern;
    } cases[] = {
        {"", kZ},
        {"garbage", kZ},
        {"2024-05-01", kZ},
        {"2024-05-01T12:00:00", kZ},         // no designator
        {"2024-05-01T12:00:00Zjunk", kZ},    // more than the pattern reads
        {"2024-05-01T12:00:00Z ", kZ},
        {"2024-05-01T12:00:00z", kZ},
        {"2024-05-01T12:00:00+01:00", kZ},   // an offset where the pattern wants Z
        {"2024-13-01T12:00:00Z", kZ},        // month 13
        {"2024-02-30T12:00:00Z", kZ},        // no such day
        {"2024-05-01T24:30:00Z", kZ},        // no such hour
        {"2024-05-01 12:00 extra", kWall},
        {"20240501", "yyyyMMddHHmmss"},
        {"2024-05-01T12:00:00", "yyyy-MM-dd'T'HH:mm:ssZZZZZ"},  // offset missing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iso(DE::dateFromString(c.text, c.pattern)), "nil") << c.text.toStdString();
        // The row's own pattern joins the two token forms, so this also shows that no other form
        // in the list accepts the text by accident.
        EXPECT_EQ(iso(DE::parseExact(c.text, forms + QStringList{c.pattern})), "nil") << c.text.toStdString();
    }
    // With no forms to try there is no result.
    EXPECT_EQ(iso(DE::parseExact("2024-05-01T12:00:00Z", {})), "nil");
}

TEST(DateExtensions, DayArithmeticUsesFixedLengthDays) {
    ScopedTimeZone zone("America/New_York");
    // Noon before the spring change is 13:00 a day later; noon after the autumn change is 13:00 a
    // day earlier.
    const QDateTime beforeSpring = utc(2024, 3, 9, 17, 0);
    // A day is 24 hours added to the instant, so the UTC time stays at 17:00 while the local hour
    // moves from 12 to 13.
    EXPECT_EQ(iso(DE::addDays(beforeSpring, 1)), iso(utc(2024, 3, 10, 17, 0)));
    EXPECT_EQ(DE::hour(DE::addDays(beforeSpring, 1)), 13);
    const QDateTime afterAutumn = utc(2024, 11, 3, 17, 0);
    EXPECT_EQ(DE::hour(afterAutumn), 12);
    EXPECT_EQ(DE::hour(DE::addDays(afterAutumn, -1)), 13);

    EXPECT_EQ(iso(DE::addHours(beforeSpring, -25)), iso(utc(2024, 3, 8, 16, 0)));
    EXPECT_EQ(iso(DE::addMinutes(beforeSpring, 90)), iso(utc(2024, 3, 9, 18, 30)));
    // a shift beyond what a date can hold is no date, not a wrapped one
    EXPECT_FALSE(DE::addDays(beforeSpring, std::numeric_limits<qint64>::max()).isValid());
    // An invalid date stays invalid through the arithmetic.
    EXPECT_FALSE(DE::addMinutes(QDateTime(), 1).isValid());
}

TEST(DateExtensions, WallTimesInGapsMoveForwardAndInOverlapsTakeTheEarlierInstant) {
    // A wall time in a gap is read with the offset in force before the change: 02:30 at -05:00 is
    // 07:30Z, which the clock shows as 03:30 at -04:00. One in an overlap fits two instants and
    // takes the earlier: 01:30 is 05:30Z at -04:00, not 06:30Z at -05:00.
    const struct {
        const char* zone;
        QString wall;
        QDateTime expected;
    } cases[] = {
        {"America/New_York", "2024-03-10 02:30", utc(2024, 3, 10, 7, 30)},  // gap: 03:30 EDT
        {"America/New_York", "2024-11-03 01:30", utc(2024, 11, 3, 5, 30)},  // overlap: 01:30 EDT
        {"America/New_York", "2024-11-03 02:30", utc(2024, 11, 3, 7, 30)},  // just after the overlap
        {"Pacific/Chatham", "2024-09-29 03:00", utc(2024, 9, 28, 14, 15)},  // gap: 04:00 +13:45
        {"Pacific/Chatham", "2024-04-07 03:00", utc(2024, 4, 6, 13, 15)},   // overlap: +13:45
        {"America/Mexico_City", "2024-04-07 02:30", utc(2024, 4, 7, 8, 30)},  // no change any more
        {"Asia/Kolkata", "2024-03-10 02:30", utc(2024, 3, 9, 21, 0)},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.zone);
        const std::string where = std::string(c.zone) + " " + c.wall.toStdString();
        EXPECT_EQ(iso(DE::dateFromString(c.wall, kWall)), iso(c.expected)) << where;
        // Noon on the same date lies outside the gap or overlap, which gives setHour a plain
        // starting point.
        const auto noon = DE::dateFromString(c.wall.left(10) + " 12:00", kWall);
        ASSERT_TRUE(noon) << where;
        const QTime time = QTime::fromString(c.wall.mid(11), "HH:mm");
        // Setting the hour must settle gaps and overlaps just as parsing does.
        EXPECT_EQ(iso(DE::setHour(*noon, time.hour(), time.minute(), 0)), iso(c.expected)) << where;
    }
}

TEST(DateExtensions, DaysBetweenCountsLocalCalendarDays) {
    // The count is the signed difference of local dates, not elapsed time divided by 24 hours. Two
    // minutes across midnight give 1; the 47 hours over New York's spring change give 2, where
    // division would give 1. In Kolkata both times fall on 15 January in UTC (18:29 and 18:31),
    // yet the local date changes.
    const struct {
        const char* zone;
        QString first;
        QString second;
        qint64 days;
    } cases[] = {
        {"UTC", "2024-01-15 23:59", "2024-01-16 00:01", 1},
        {"UTC", "2024-01-16 00:01", "2024-01-15 23:59", -1},
        {"UTC", "2024-01-15 00:01", "2024-01-15 23:59", 0},
        {"Asia/Kolkata", "2024-01-15 23:59", "2024-01-16 00:01", 1},  // one UTC day
        {"America/New_York", "2024-03-09 00:00", "2024-03-11 00:00", 2},  // 47 hours
        {"Pacific/Chatham", "2023-12-31 23:59", "2024-01-01 00:01", 1},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.zone);
        const auto first = DE::dateFromString(c.first, kWall);
        const auto second = DE::dateFromString(c.second, kWall);
        // Guards the dereferences below: a row that could not be read would otherwise use an empty
        // optional.
        ASSERT_TRUE(first && second);
        EXPECT_EQ(DE::daysBetweenDate(*first, *second), c.days) << c.zone << " " << c.first.toStdString();
    }
}

TEST(DateExtensions, ComponentsAndSettersFollowTheLocalCalendar) {
    ScopedTimeZone zone("America/New_York");
    EXPECT_EQ(DE::timezone(QDateTime::currentDateTimeUtc()).id(), QByteArray("America/New_York"));

    // 22:00 on Sunday 14 January locally is already Monday in UTC
    const QDateTime sundayNight = utc(2024, 1, 15, 3, 0);
    // Weekdays count from 1 for Sunday to 7 for Saturday, by the local date.
    EXPECT_EQ(DE::weekday(sundayNight), 1);
    EXPECT_EQ(DE::weekday(utc(2024, 1, 13, 17, 0)), 7);  // Saturday
    EXPECT_EQ(DE::weekday(utc(2024, 1, 15, 17, 0)), 2);  // Monday
    {
        // The inner zone holds for this block; the New York zone is back for the setters below.
        ScopedTimeZone utcZone("UTC");
        EXPECT_EQ(DE::weekday(sundayNight), 2);
    }

    // 10:20:30.750 EST
    const QDateTime morning = utc(2024, 1, 15, 15, 20, 30, 750);
    // The setter clears the fraction: the 750 ms are gone from the result, and 09:05:07 at -05:00
    // is 14:05:07Z.
    EXPECT_EQ(iso(DE::setHour(morning, 9, 5, 7)), iso(utc(2024, 1, 15, 14, 5, 7)));
    EXPECT_EQ(iso(DE::setMonth(morning, 2, 29, 2024)), iso(utc(2024, 2, 29, 15, 20, 30)));
    // Changing the date keeps the wall clock at 10:20:30, so the UTC hour moves from 15 to 14
    // under summer time.
    EXPECT_EQ(iso(DE::setMonth(morning, 7, 4, 2024)), iso(utc(2024, 7, 4, 14, 20, 30)));  // 10:20:30 EDT
    // Unlike parsing, the setter lets a month overflow: month 13 of 2023 becomes January 2024.
    EXPECT_EQ(iso(DE::setMonth(morning, 13, 1, 2023)), iso(utc(2024, 1, 1, 15, 20, 30)));

    // Equality goes by whole seconds after cutting the fraction. 100 and 600 ms of one second are
    // equal, while 0.900 and 1.100 s differ although they are just 200 ms apart.
    EXPECT_TRUE(DE::isDateEqualTo(utc(2024, 1, 15, 12, 0, 0, 100), utc(2024, 1, 15, 12, 0, 0, 600)));
    EXPECT_FALSE(DE::isDateEqualTo(utc(2024, 1, 15, 12, 0, 0, 900), utc(2024, 1, 15, 12, 0, 1, 100)));
    EXPECT_FALSE(DE::isDateEqualTo(utc(2024, 1, 15, 12, 0), QDateTime()));
}

TEST(DateExtensions, NowAndTheCurrentMomentTests) {
    ScopedTimeZone zone("Asia/Kolkata");
    const QDateTime current = QDateTime::currentDateTimeUtc();
    const qint64 shifted = current.msecsTo(DE::now());
    // now() is the current instant moved back by the local offset, so in Kolkata it lies 5.5 hours
    // (19,800,000 ms) in the past; two seconds are allowed for the time between the two readings.
    EXPECT_NEAR(shifted, -5.5 * 3600 * 1000, 2000);
    // toLocalTime adds the offset back and must land on the real instant.
    EXPECT_LE(qAbs(current.msecsTo(DE::toLocalTime(DE::now()))), 2000);

    // These are real instants, not shifted ones: if the tests compared them with now(), the date a
    // minute ago would still count as future in this zone.
    const QDateTime past = current.addSecs(-60);
    const QDateTime future = current.addSecs(3600);
    EXPECT_TRUE(DE::hasElapsed(past));
    EXPECT_TRUE(DE::hasDateElapsed(past));
    EXPECT_FALSE(DE::isFuture(past));
    EXPECT_TRUE(DE::isFuture(future));
    EXPECT_TRUE(DE::isFutureDate(future));
    EXPECT_FALSE(DE::hasElapsed(future));
    EXPECT_TRUE(DE::isToday(current));
    EXPECT_FALSE(DE::isToday(DE::addDays(current, 1)));
    // An invalid date is neither elapsed, nor future, nor today.
    EXPECT_FALSE(DE::hasElapsed(QDateTime()));
    EXPECT_FALSE(DE::isFuture(QDateTime()));
    EXPECT_FALSE(DE::isToday(QDateTime()));
}

TEST(DateExtensions, ToStringIsTheSharedDescriptionInUtc) {
    ScopedTimeZone zone("Asia/Kolkata");
    const QDateTime instant = utc(2024, 1, 15, 12, 0, 5, 500);
    // The text is in UTC despite the local zone, and the 500 ms are cut off, not rounded up.
    EXPECT_EQ(DE::toString(instant), "2024-01-15 12:00:05 +0000");
    EXPECT_EQ(DE::toString(instant), ValueDescription::describe(instant));
}

TEST(DateExtensions, MachineTextsIgnoreTheUsersLocaleAndCalendar) {
    ScopedTimeZone zone("UTC");
    // ICU's default locale belongs to the whole process, so it is kept here to be put back for
    // later tests.
    const icu::Locale previous = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    // If this default leaked into the formatting, the year would read 2567 (2024 + 543) and the
    // digits would be Thai.
    icu::Locale::setDefault(icu::Locale("th_TH@calendar=buddhist;numbers=thai"), status);
    ASSERT_TRUE(U_SUCCESS(status));

    const QDateTime instant = utc(2024, 1, 15, 13, 4, 5);
    // The half-day marker and the weekday name are words that depend on the locale, and the
    // 12-hour field needs the marker to be read back as 13.
    const QString pattern = "yyyy-MM-dd hh:mm:ss a EEE";
    const QString text = DE::formatDate(instant, pattern);
    const auto back = DE::dateFromString(text, pattern);

    // Restored before the expectations, after both conversions have run under the foreign default.
    icu::Locale::setDefault(previous, status);
    EXPECT_EQ(text, "2024-01-15 01:04:05 PM Mon");
    EXPECT_EQ(iso(back), iso(instant));
}

TEST(DateExtensions, ThreadsShareOnePatternText) {
    // A pattern made by QStringLiteral holds static data that is not NUL-terminated in place:
    // asking it for its UTF-16 buffer would make each thread replace the one shared buffer.
    ScopedTimeZone zone("UTC");
    const QDateTime instant = utc(2024, 1, 15, 13, 4, 5);
    for (int round = 0; round < 20; ++round) {
        // Made anew in each round, so no earlier call has already given it a buffer of its own.
        const QString pattern = QStringLiteral("yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'");
        // A starting gate: each thread counts itself in and spins until all eight are there, so
        // that the formatting calls overlap as much as possible.
        std::atomic<int> ready{0};
        // Sized before the threads start: each writes its own element and the vector never moves.
        std::vector<QString> texts(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < texts.size(); ++i) {
            // The index is captured by value because the loop goes on changing it while the thread
            // runs.
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < int(texts.size())) std::this_thread::yield();
                texts[i] = DE::formatDate(instant, pattern);
            });
        }
        // Joining before the texts are read orders the threads' writes before the checks.
        for (std::thread& thread : threads) thread.join();
        for (const QString& text : texts) EXPECT_EQ(text, "2024-01-15T13:04:05Z");
    }
}
