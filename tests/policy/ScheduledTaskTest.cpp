/*
 * Checks when a ScheduledTask runs, how it reads rules and dictionaries, and that a rule change is
 * seen whole by another thread. Most tests build a task from a rule text or a dictionary, ask for
 * its next occurrence or for the occurrences in a range, and compare them with instants written in
 * ISO form. Rules with a local DTSTART depend on the process time zone, as do the texts compared,
 * so a ScopedTimeZone has to be in place before such a task is built. The due test runs on a
 * ManualClock: dueWalk() stores the next occurrence, asks whether the task is due and then stores
 * the run time, in that order.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "foundation/DateExtensions.h"
#include "foundation/ManualClock.h"
#include "policy/ScheduledTask.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

// The offset in the text fixes the instant, which keeps repeated hours apart: 01:30-04:00 on
// 2024-11-03 is 05:30 UTC, while 01:30-05:00 is 06:30 UTC.
QDateTime at(const char* iso) { return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toUTC(); }

// Dates as local time with the offset, "2024-11-03T01:30:00-04:00".
QString local(const std::optional<QDateTime>& date) {
    // The offset is part of the text, so the two 01:30 of an autumn night do not compare equal,
    // and "(none)" cannot be mistaken for a date.
    return date ? DateExtensions::formatLocalDateTimeString(*date) : QStringLiteral("(none)");
}

// Lists are compared as texts so that a failure prints readable local times.
QStringList locals(const QList<QDateTime>& dates) {
    QStringList texts;
    for (const QDateTime& date : dates) texts.append(local(date));
    return texts;
}

// Expected dates go through the same local() as the results, so only the instant counts and not
// the offset it was written with. The zone must therefore be set before this is called.
QStringList expectedLocals(std::initializer_list<const char*> isoDates) {
    QStringList texts;
    for (const char* iso : isoDates) texts.append(local(at(iso)));
    return texts;
}

// Queries that are handed their dates need no clock from the caller. Tests that use
// nextOccurrence(), isTimeToExecute() or dateNow() pass a ManualClock, since those depend on the
// current time.
std::shared_ptr<ScheduledTask> taskFor(const char* rule, std::shared_ptr<AgentClock> clock = nullptr) {
    return ScheduledTask::initWithRRuleString(QString::fromLatin1(rule), std::move(clock));
}

// The scheduler's loop, one pass a minute on the manual clock (17 s into each minute): the next
// occurrence from the current minute, the due test, and the hand-over time when due.
QStringList dueWalk(const std::shared_ptr<ScheduledTask>& task, ManualClock& clock, const QDateTime& from, const QDateTime& to) {
    QStringList runs;
    // The steps are 60 elapsed seconds, not wall-clock minutes, so a repeated hour is walked twice
    // and a skipped one not at all. The end is excluded, as in getOccurrencesBetween(), which lets
    // both be held against one expected list.
    for (QDateTime minute = from; minute < to; minute = minute.addSecs(60)) {
        // At 08:00:17 an occurrence at 08:00:00 is already 17 s old. It is still found only if
        // nextOccurrence() counts from the start of the minute, and that is what this offset
        // tests.
        clock.setNow(minute.addSecs(17));
        // This has to come before the due test, which compares the clock with the stored
        // occurrence and does not work one out itself.
        task->setDateNextOccurrence(task->nextOccurrence());
        if (task->isTimeToExecute()) {
            // The planned occurrence is recorded, not the clock's time, which would be 17 s off
            // the expected lists.
            runs.append(local(task->dateNextOccurrence()));
            // The mark from one run must not hold back a later one, even an hour on at the same
            // wall time when the clocks have gone back.
            task->setLastExecuteTime(clock.now());
        }
    }
    return runs;
}

struct NextCase {
    const char* rule;
    // Inclusive: an occurrence exactly at this date is the answer.
    const char* from;
    const char* expected;  // nullptr: no next occurrence
};

// Sets no time zone of its own; the caller's must be in place, because both the rule's DTSTART and
// the compared texts are local. The trace names the rule and the date, which would otherwise be
// missing from a failure in a table loop.
void expectNext(const NextCase& c) {
    SCOPED_TRACE(std::string(c.rule) + " from " + c.from);
    const auto task = taskFor(c.rule);
    EXPECT_EQ(local(task->nextOccurrenceFromDate(at(c.from))), c.expected ? local(at(c.expected)) : QStringLiteral("(none)"));
}

}  // namespace

TEST(ScheduledTask, MadeTasksStartWithTheirDefaults) {
    // Anchored at both ends and limited to capitals, so a UUID in braces or in lower case does not
    // match.
    const QRegularExpression upperUuid(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    const auto task = ScheduledTask::init();
    // Fatal on purpose: the next line dereferences the optional.
    ASSERT_TRUE(task->taskID());
    EXPECT_TRUE(upperUuid.match(*task->taskID()).hasMatch()) << task->taskID()->toStdString();
    EXPECT_NE(task->taskID(), ScheduledTask::init()->taskID());
    EXPECT_EQ(task->frequency(), ScheduleFrequencyDaily);
    EXPECT_EQ(task->interval(), 1);
    EXPECT_EQ(task->count(), 0);
    EXPECT_FALSE(task->pluginTask());
    // One chain covers all the optional texts; a single one that is set makes it true and fails
    // the check.
    EXPECT_FALSE(task->name() || task->command() || task->data() || task->etag() || task->rrule());
    EXPECT_FALSE(task->startDate() || task->endDate() || task->dateNextOccurrence() || task->lastExecuteTime());

    // An empty rule text gives no rule: the numbers stay 0.
    const auto empty = ScheduledTask::initWithRRuleString(QString(""));
    // value_or() turns a missing ID into a text that cannot match, so the check fails instead of
    // reading an empty optional.
    EXPECT_TRUE(upperUuid.match(empty->taskID().value_or("")).hasMatch());
    EXPECT_EQ(empty->rrule(), QString(""));
    EXPECT_EQ(empty->frequency(), 0);
    // The interval tells this task from one made by init(), which has 1; the frequency cannot, as
    // 0 is also the number for daily.
    EXPECT_EQ(empty->interval(), 0);

    // A rule replaces the rule fields and leaves the RRULE text alone.
    const auto parsed = taskFor("FREQ=HOURLY;INTERVAL=3;COUNT=4;BYDAY=MO");
    // A text that gives no rule returns false and leaves the earlier fields alone, hence the
    // frequency is still hourly on the next line.
    EXPECT_FALSE(parsed->parseRRule(QString("")));
    EXPECT_EQ(parsed->frequency(), ScheduleFrequencyHourly);
    EXPECT_TRUE(parsed->parseRRule(QString("FREQ=WEEKLY;DTSTART=20240108T090000")));
    EXPECT_EQ(parsed->rrule(), QString("FREQ=HOURLY;INTERVAL=3;COUNT=4;BYDAY=MO"));
    EXPECT_EQ(parsed->frequency(), ScheduleFrequencyWeekly);
    EXPECT_EQ(parsed->interval(), 1);
    // The new rule has no COUNT and no BYDAY, so the earlier 4 and the Monday list must go. Fields
    // are replaced as a set, not merged.
    EXPECT_EQ(parsed->count(), 0);
    EXPECT_EQ(parsed->numRules(), 2);
    EXPECT_TRUE(parsed->startDate());
    EXPECT_FALSE(parsed->daysOfTheWeek());
}

TEST(ScheduledTask, KindsAndValidity) {
    struct Case {
        const char* rule;
        const char* kinds;  // m h d w b M y: minutely, hourly, daily, weekly, bi-weekly, monthly, yearly
        bool valid;
    };
    // In these rows a valid task has a start and an hourly, daily or weekly frequency. Minutely
    // and monthly tasks are not valid even with a start, although nextOccurrenceFromDate() does
    // give them occurrences. An interval of 2 makes a weekly task bi-weekly as well, hence "wb"; 3
    // leaves it plain weekly. A monthly rule with interval 2 is of no kind at all, while a daily
    // one keeps its kind at interval 5.
    const Case cases[] = {
        {"FREQ=MINUTELY;DTSTART=20240108T090000", "m", false},
        {"FREQ=HOURLY;DTSTART=20240108T090000", "h", true},
        {"FREQ=HOURLY", "h", false},
        {"FREQ=DAILY;INTERVAL=5;DTSTART=20240108T090000", "d", true},
        {"FREQ=WEEKLY;INTERVAL=2;DTSTART=20240108T090000", "wb", true},
        {"FREQ=WEEKLY;INTERVAL=3;DTSTART=20240108T090000", "w", true},
        {"FREQ=MONTHLY;DTSTART=20240108T090000", "M", false},
        {"FREQ=MONTHLY;INTERVAL=2", "", false},
        {"FREQ=YEARLY;DTSTART=20240108T090000", "y", false},
        {"FREQ=X;DTSTART=20240108T090000", "", false},
    };
    // FREQ=X writes an error line, which the capture takes up.
    TestSupport::LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        const auto task = taskFor(c.rule);
        // The letters are added in a fixed order, and the table's strings have to follow it: "wb",
        // not "bw".
        QString kinds;
        if (task->isMinutely()) kinds += u'm';
        if (task->isHourly()) kinds += u'h';
        if (task->isDaily()) kinds += u'd';
        if (task->isWeekly()) kinds += u'w';
        if (task->isBiWeekly()) kinds += u'b';
        if (task->isMonthly()) kinds += u'M';
        if (task->isYearly()) kinds += u'y';
        EXPECT_EQ(kinds, QString::fromLatin1(c.kinds));
        EXPECT_EQ(task->isValid(), c.valid);
    }
}

// Europe/Berlin, winter time UTC+1, summer time UTC+2 (31 March to 27 October 2024).
TEST(ScheduledTask, NextOccurrenceFromADate) {
    // The steps follow the wall clock, not elapsed time. Every two hours from 09:00 in January
    // means the odd hours, so on 2 April at 10:10 the next is 11:00+02:00. Counting elapsed hours
    // from 09:00+01:00 would land on 12:00+02:00.
    TestSupport::ScopedTimeZone zone("Europe/Berlin");
    // Monthly rows keep the day of the start and skip months without it: from the 31st, February
    // and April have no occurrence. UNTIL is an instant in UTC: 20240131T235959Z is 00:59:59 on 1
    // February in Berlin, so 31 January at 09:00 still runs and 1 February at 09:00 does not. With
    // a date before the start, the start itself is the answer.
    const NextCase cases[] = {
        {"FREQ=MINUTELY;INTERVAL=15;DTSTART=20240108T080700", "2024-01-10T10:00:00+01:00", "2024-01-10T10:07:00+01:00"},
        {"FREQ=MINUTELY;INTERVAL=15;DTSTART=20240108T080700", "2024-01-10T10:07:00+01:00", "2024-01-10T10:07:00+01:00"},
        {"FREQ=HOURLY;DTSTART=20240110T083000", "2024-04-02T10:45:00+02:00", "2024-04-02T11:30:00+02:00"},
        {"FREQ=HOURLY;INTERVAL=2;DTSTART=20240110T090000", "2024-01-12T10:10:00+01:00", "2024-01-12T11:00:00+01:00"},
        {"FREQ=HOURLY;INTERVAL=2;DTSTART=20240110T090000", "2024-04-02T10:10:00+02:00", "2024-04-02T11:00:00+02:00"},
        {"FREQ=DAILY;DTSTART=20240110T080000", "2024-01-12T09:00:00+01:00", "2024-01-13T08:00:00+01:00"},
        {"FREQ=DAILY;DTSTART=20240110T080000", "2024-04-02T10:00:00+02:00", "2024-04-03T08:00:00+02:00"},
        {"FREQ=DAILY;DTSTART=20240110T080000", "2024-04-02T08:00:00+02:00", "2024-04-02T08:00:00+02:00"},
        // Never an occurrence before the date: the one of that day has passed.
        {"FREQ=DAILY;DTSTART=20240110T080000", "2024-04-02T08:30:00+02:00", "2024-04-03T08:00:00+02:00"},
        {"FREQ=DAILY;DTSTART=20240610T080000", "2024-11-05T08:00:00+01:00", "2024-11-05T08:00:00+01:00"},
        {"FREQ=DAILY;DTSTART=20240610T080000", "2024-11-05T07:30:00+01:00", "2024-11-05T08:00:00+01:00"},
        {"FREQ=DAILY;INTERVAL=3;DTSTART=20240110T080000", "2024-01-12T09:00:00+01:00", "2024-01-13T08:00:00+01:00"},
        {"FREQ=DAILY;DTSTART=20240110T080030", "2024-01-12T09:00:00+01:00", "2024-01-13T08:00:30+01:00"},
        {"FREQ=WEEKLY;INTERVAL=2;DTSTART=20240108T090000", "2024-01-17T12:00:00+01:00", "2024-01-22T09:00:00+01:00"},
        {"FREQ=WEEKLY;DTSTART=20240108T090000", "2024-04-03T12:00:00+02:00", "2024-04-08T09:00:00+02:00"},
        {"FREQ=MONTHLY;DTSTART=20240115T093000", "2024-03-20T10:00:00+01:00", "2024-04-15T09:30:00+02:00"},
        {"FREQ=MONTHLY;DTSTART=20240115T093000", "2024-03-15T08:00:00+01:00", "2024-03-15T09:30:00+01:00"},
        {"FREQ=MONTHLY;DTSTART=20240115T093000", "2024-12-20T10:00:00+01:00", "2025-01-15T09:30:00+01:00"},
        {"FREQ=MONTHLY;DTSTART=20240115T093000", "2023-11-01T10:00:00+01:00", "2024-01-15T09:30:00+01:00"},
        // A start on a day some months lack: those months are skipped.
        {"FREQ=MONTHLY;DTSTART=20240131T093000", "2024-02-01T00:00:00+01:00", "2024-03-31T09:30:00+02:00"},
        {"FREQ=MONTHLY;DTSTART=20240131T093000", "2024-04-01T00:00:00+02:00", "2024-05-31T09:30:00+02:00"},
        {"FREQ=MONTHLY;DTSTART=20230129T093000", "2023-02-01T00:00:00+01:00", "2023-03-29T09:30:00+02:00"},
        {"FREQ=MONTHLY;DTSTART=20230129T093000", "2024-02-01T00:00:00+01:00", "2024-02-29T09:30:00+01:00"},
        // Never before a date within the minute of an occurrence, nor past the start.
        {"FREQ=MONTHLY;DTSTART=20240115T093000", "2024-03-15T09:30:00+01:00", "2024-03-15T09:30:00+01:00"},
        {"FREQ=MONTHLY;DTSTART=20240115T093000", "2024-03-15T09:30:40+01:00", "2024-04-15T09:30:00+02:00"},
        {"FREQ=MONTHLY;DTSTART=20240115T093030", "2024-01-15T09:30:30+01:00", "2024-01-15T09:30:30+01:00"},
        {"FREQ=MONTHLY;DTSTART=20240115T093030", "2024-02-15T09:30:20+01:00", "2024-03-15T09:30:00+01:00"},
        {"FREQ=MINUTELY;INTERVAL=15;DTSTART=20240108T080730", "2024-01-08T08:07:30+01:00", "2024-01-08T08:07:30+01:00"},
        {"FREQ=MINUTELY;INTERVAL=15;DTSTART=20240108T080730", "2024-01-08T08:22:00+01:00", "2024-01-08T08:22:00+01:00"},
        {"FREQ=MINUTELY;INTERVAL=15;DTSTART=20240108T080730", "2024-01-08T08:22:10+01:00", "2024-01-08T08:37:00+01:00"},
        {"FREQ=DAILY;DTSTART=20240110T080030", "2024-01-12T08:00:40+01:00", "2024-01-13T08:00:30+01:00"},
        // A start written in UTC is that instant; the task keeps its local time of day.
        {"FREQ=DAILY;DTSTART=20240110T080000Z", "2024-01-10T08:00:00+01:00", "2024-01-10T09:00:00+01:00"},
        {"FREQ=DAILY;DTSTART=20240110T080000Z", "2024-07-12T08:30:00+02:00", "2024-07-12T09:00:00+02:00"},
        {"FREQ=DAILY;DTSTART=20240501T093000", "2024-03-20T10:00:00+01:00", "2024-05-01T09:30:00+02:00"},
        {"FREQ=DAILY;DTSTART=20240101T090000;UNTIL=20240131T235959Z", "2024-01-20T10:00:00+01:00", "2024-01-21T09:00:00+01:00"},
        {"FREQ=DAILY;DTSTART=20240101T090000;UNTIL=20240131T235959Z", "2024-01-31T09:00:00+01:00", "2024-01-31T09:00:00+01:00"},
        {"FREQ=DAILY;DTSTART=20240101T090000;UNTIL=20240131T235959Z", "2024-02-01T00:00:00+01:00", nullptr},
        // Rules that never run.
        {"FREQ=MONTHLY;INTERVAL=2;DTSTART=20240115T093000", "2024-03-20T10:00:00+01:00", nullptr},
        {"FREQ=YEARLY;DTSTART=20240115T093000", "2024-01-01T00:00:00+01:00", nullptr},
        {"FREQ=X;DTSTART=20240115T093000", "2024-01-01T00:00:00+01:00", nullptr},
        {"FREQ=DAILY", "2024-01-01T00:00:00+01:00", nullptr},
        {"FREQ=DAILY;DTSTART=20240115T093000;UNTIL=20240101T000000Z", "2024-01-01T00:00:00+01:00", nullptr},
    };
    // The rows with FREQ=X and with UNTIL before DTSTART write error lines.
    TestSupport::LogCapture log;
    // Seconds in the start are treated by frequency. Daily tasks keep them, so 08:00:30 comes back
    // each day. Minutely and monthly tasks keep them for the start only: after 08:07:30 the next
    // quarter is 08:22:00, and a monthly start at 09:30:30 gives 09:30:00 later on, so a date of
    // 09:30:20 on 15 February has already missed that month.
    for (const NextCase& c : cases) expectNext(c);
}

TEST(ScheduledTask, OccurrencesBetweenTwoDates) {
    TestSupport::ScopedTimeZone zone("Europe/Berlin");
    // The range opens at 22:00, after that day's 08:07, and closes on the 12th at 07:00, before
    // the next one, so only the 11th is left.
    const auto daily = taskFor("FREQ=DAILY;DTSTART=20240110T080700");
    EXPECT_EQ(locals(daily->getOccurrencesBetween(at("2024-01-10T22:00:00+01:00"), at("2024-01-12T07:00:00+01:00"))),
              expectedLocals({"2024-01-11T08:07:00+01:00"}));
    const auto hourly = taskFor("FREQ=HOURLY;DTSTART=20240110T080000");
    EXPECT_EQ(locals(hourly->getOccurrencesBetween(at("2024-01-12T10:20:00+01:00"), at("2024-01-12T12:05:00+01:00"))),
              expectedLocals({"2024-01-12T11:00:00+01:00", "2024-01-12T12:00:00+01:00"}));
    // The end is excluded.
    EXPECT_EQ(locals(hourly->getOccurrencesBetween(at("2024-01-12T10:20:00+01:00"), at("2024-01-12T12:00:00+01:00"))),
              expectedLocals({"2024-01-12T11:00:00+01:00"}));
    // Without either end there is no range, and the result is an empty list, not an open-ended
    // one.
    EXPECT_TRUE(hourly->getOccurrencesBetween(std::nullopt, at("2024-01-12T12:00:00+01:00")).isEmpty());
    EXPECT_TRUE(hourly->getOccurrencesBetween(at("2024-01-12T10:20:00+01:00"), std::nullopt).isEmpty());
}

// The recurrence examples of iCalendar, America/New_York, from 2 September 1997 09:00 (summer time).
TEST(ScheduledTask, CalendarExamplesKeepTheirTimeOfDay) {
    // The clocks go back on 26 October 1997, so the longer series below cross from -04:00 to
    // -05:00 and would drift to 08:00 if days were counted as 24 hours.
    TestSupport::ScopedTimeZone zone("America/New_York");
    TestSupport::LogCapture log;  // WKST is not read
    // The range begins at the task's own start, which is included, so the first entry is the start
    // itself. The second date is excluded.
    const auto between = [](const char* rule, const char* until) {
        const auto task = taskFor(rule);
        return task->getOccurrencesBetween(task->startDate(), at(until));
    };
    // True for an empty list too, so each use needs the size check next to it.
    const auto allAtNine = [](const QList<QDateTime>& dates) {
        return std::all_of(dates.begin(), dates.end(), [](const QDateTime& d) {
            return DateExtensions::hour(d) == 9 && DateExtensions::minute(d) == 0;
        });
    };

    // UNTIL is 19:00 on 23 December in New York, so that day's 09:00 is the last one: 29 days in
    // September, 31 in October, 30 in November and 23 in December make 113.
    const QList<QDateTime> daily = between("FREQ=DAILY;UNTIL=19971224T000000Z;DTSTART=19970902T090000", "1998-06-01T00:00:00Z");
    EXPECT_EQ(daily.size(), 113);
    EXPECT_TRUE(allAtNine(daily));
    // value() gives an invalid date for an index past the end, so a short list fails the
    // comparison instead of stopping the program.
    EXPECT_EQ(local(daily.value(112)), local(at("1997-12-23T09:00:00-05:00")));

    // 2 September to 31 January is 152 days, and every second one makes 76. 24 October is day 52
    // after the start, an even number, so it belongs to the series.
    const QList<QDateTime> everyOther = between("FREQ=DAILY;INTERVAL=2;DTSTART=19970902T090000", "1998-02-01T00:00:00-05:00");
    EXPECT_EQ(everyOther.size(), 76);
    EXPECT_TRUE(allAtNine(everyOther));
    EXPECT_TRUE(everyOther.contains(at("1997-10-24T09:00:00-04:00")));

    EXPECT_EQ(locals(between("FREQ=DAILY;INTERVAL=10;DTSTART=19970902T090000", "1997-10-13T00:00:00-04:00")),
              expectedLocals({"1997-09-02T09:00:00-04:00", "1997-09-12T09:00:00-04:00", "1997-09-22T09:00:00-04:00",
                              "1997-10-02T09:00:00-04:00", "1997-10-12T09:00:00-04:00"}));

    // The tenth Tuesday is 63 days after 2 September, 4 November, just inside the range.
    const QList<QDateTime> weekly = between("FREQ=WEEKLY;DTSTART=19970902T090000", "1997-11-05T00:00:00-05:00");
    EXPECT_EQ(weekly.size(), 10);
    EXPECT_TRUE(allAtNine(weekly));
    EXPECT_EQ(local(weekly.value(9)), local(at("1997-11-04T09:00:00-05:00")));
    // 16 weeks after 2 September is 23 December, the last Tuesday before UNTIL, which makes 17
    // with the start.
    EXPECT_EQ(between("FREQ=WEEKLY;UNTIL=19971224T000000Z;DTSTART=19970902T090000", "1998-06-01T00:00:00Z").size(), 17);

    // The two weeks are counted from the start date, so dropping WKST leaves the series as
    // expected here. The offset changes between 14 and 28 October while the time stays 09:00.
    EXPECT_EQ(locals(between("FREQ=WEEKLY;INTERVAL=2;WKST=SU;DTSTART=19970902T090000", "1997-12-24T00:00:00-05:00")),
              expectedLocals({"1997-09-02T09:00:00-04:00", "1997-09-16T09:00:00-04:00", "1997-09-30T09:00:00-04:00",
                              "1997-10-14T09:00:00-04:00", "1997-10-28T09:00:00-05:00", "1997-11-11T09:00:00-05:00",
                              "1997-11-25T09:00:00-05:00", "1997-12-09T09:00:00-05:00", "1997-12-23T09:00:00-05:00"}));

    // UNTIL is 13:00 in New York, so 09:00 and 12:00 run and 15:00 does not, though the range
    // itself goes on until 20:00.
    EXPECT_EQ(locals(between("FREQ=HOURLY;INTERVAL=3;UNTIL=19970902T170000Z;DTSTART=19970902T090000", "1997-09-03T00:00:00Z")),
              expectedLocals({"1997-09-02T09:00:00-04:00", "1997-09-02T12:00:00-04:00"}));
    EXPECT_EQ(locals(between("FREQ=MINUTELY;INTERVAL=15;DTSTART=19970902T090000", "1997-09-02T10:16:00-04:00")),
              expectedLocals({"1997-09-02T09:00:00-04:00", "1997-09-02T09:15:00-04:00", "1997-09-02T09:30:00-04:00",
                              "1997-09-02T09:45:00-04:00", "1997-09-02T10:00:00-04:00", "1997-09-02T10:15:00-04:00"}));
    // An interval above 60 minutes must carry over into the hours: 09:00, 10:30, 12:00, 13:30.
    EXPECT_EQ(locals(between("FREQ=MINUTELY;INTERVAL=90;DTSTART=19970902T090000", "1997-09-02T13:31:00-04:00")),
              expectedLocals({"1997-09-02T09:00:00-04:00", "1997-09-02T10:30:00-04:00", "1997-09-02T12:00:00-04:00",
                              "1997-09-02T13:30:00-04:00"}));
}

// Across the daylight-saving changes of 2024 a task keeps its wall time: a skipped time runs once at
// the instant that shows it moved forward by the gap, a repeated one once at its earlier instant,
// except hourly tasks of interval 1, which run at both. The scheduler's minute-by-minute loop runs
// exactly the occurrences the range query gives.
TEST(ScheduledTask, DaylightSavingChangesRunEachWallTimeOnce) {
    struct Case {
        const char* zone;
        const char* rule;
        const char* from;
        const char* to;
        // An initializer_list only refers to its strings' backing array, which lives as long as
        // the table here. A copy of a Case must not outlive the table.
        std::initializer_list<const char*> runs;
    };
    // In New York 02:30 on 10 March does not exist and becomes 03:30-04:00. Lord Howe shifts by
    // half an hour only, so 02:15 on 6 October becomes 02:45, not 03:15. An hourly task at half
    // past has its moved 02:30 and its own 03:30 at one instant and runs once there, while with
    // interval 2 the 03:30 run is followed by 04:30, back on the even hours. A start inside the
    // gap keeps its written time: 03:30 on 31 March, then 02:30 from the next day on.
    const Case cases[] = {
        {"America/New_York", "FREQ=DAILY;DTSTART=20240701T080000", "2024-11-02T00:00:00-04:00", "2024-11-04T00:00:00-05:00",
         {"2024-11-02T08:00:00-04:00", "2024-11-03T08:00:00-05:00"}},
        {"America/New_York", "FREQ=DAILY;DTSTART=20240101T023000", "2024-03-09T12:00:00-05:00", "2024-03-11T00:00:00-04:00",
         {"2024-03-10T03:30:00-04:00"}},
        {"America/New_York", "FREQ=DAILY;DTSTART=20240701T013000", "2024-11-03T00:00:00-04:00", "2024-11-03T12:00:00-05:00",
         {"2024-11-03T01:30:00-04:00"}},
        {"America/New_York", "FREQ=HOURLY;DTSTART=20240701T003000", "2024-11-03T00:00:00-04:00", "2024-11-03T03:00:00-05:00",
         {"2024-11-03T00:30:00-04:00", "2024-11-03T01:30:00-04:00", "2024-11-03T01:30:00-05:00", "2024-11-03T02:30:00-05:00"}},
        {"America/New_York", "FREQ=HOURLY;DTSTART=20240101T003000", "2024-03-10T01:00:00-05:00", "2024-03-10T04:00:00-04:00",
         {"2024-03-10T01:30:00-05:00", "2024-03-10T03:30:00-04:00"}},
        {"America/New_York", "FREQ=HOURLY;INTERVAL=2;DTSTART=20240101T003000", "2024-03-10T00:00:00-05:00",
         "2024-03-10T05:00:00-04:00", {"2024-03-10T00:30:00-05:00", "2024-03-10T03:30:00-04:00", "2024-03-10T04:30:00-04:00"}},
        {"Australia/Lord_Howe", "FREQ=DAILY;DTSTART=20240101T080000", "2024-10-05T00:00:00+10:30", "2024-10-07T00:00:00+11:00",
         {"2024-10-05T08:00:00+10:30", "2024-10-06T08:00:00+11:00"}},
        {"Australia/Lord_Howe", "FREQ=DAILY;DTSTART=20240101T080000", "2024-04-06T00:00:00+11:00", "2024-04-08T00:00:00+10:30",
         {"2024-04-06T08:00:00+11:00", "2024-04-07T08:00:00+10:30"}},
        {"Australia/Lord_Howe", "FREQ=DAILY;DTSTART=20240701T021500", "2024-10-06T00:00:00+10:30", "2024-10-06T12:00:00+11:00",
         {"2024-10-06T02:45:00+11:00"}},
        {"Australia/Lord_Howe", "FREQ=WEEKLY;DTSTART=20240107T080000", "2024-09-28T00:00:00+10:30", "2024-10-14T00:00:00+11:00",
         {"2024-09-29T08:00:00+10:30", "2024-10-06T08:00:00+11:00", "2024-10-13T08:00:00+11:00"}},
        {"Australia/Lord_Howe", "FREQ=HOURLY;DTSTART=20240701T000000", "2024-10-06T00:30:00+10:30", "2024-10-06T03:30:00+11:00",
         {"2024-10-06T01:00:00+10:30", "2024-10-06T02:30:00+11:00", "2024-10-06T03:00:00+11:00"}},
        {"Australia/Lord_Howe", "FREQ=HOURLY;DTSTART=20240101T004500", "2024-04-07T01:00:00+11:00", "2024-04-07T03:00:00+10:30",
         {"2024-04-07T01:45:00+11:00", "2024-04-07T01:45:00+10:30", "2024-04-07T02:45:00+10:30"}},
        // A start in the skipped hour runs at the moved-forward time once, then at the time written.
        {"Europe/Berlin", "FREQ=DAILY;DTSTART=20240331T023000", "2024-03-31T00:00:00+01:00", "2024-04-03T00:00:00+02:00",
         {"2024-03-31T03:30:00+02:00", "2024-04-01T02:30:00+02:00", "2024-04-02T02:30:00+02:00"}},
        {"Europe/Berlin", "FREQ=WEEKLY;DTSTART=20240331T023000", "2024-03-31T00:00:00+01:00", "2024-04-15T00:00:00+02:00",
         {"2024-03-31T03:30:00+02:00", "2024-04-07T02:30:00+02:00", "2024-04-14T02:30:00+02:00"}},
        {"Europe/Berlin", "FREQ=MONTHLY;DTSTART=20240331T023000", "2024-03-31T00:00:00+01:00", "2024-08-01T00:00:00+02:00",
         {"2024-03-31T03:30:00+02:00", "2024-05-31T02:30:00+02:00", "2024-07-31T02:30:00+02:00"}},
        {"Europe/Berlin", "FREQ=HOURLY;INTERVAL=2;DTSTART=20240331T023000", "2024-03-31T00:00:00+01:00",
         "2024-03-31T09:00:00+02:00",
         {"2024-03-31T03:30:00+02:00", "2024-03-31T04:30:00+02:00", "2024-03-31T06:30:00+02:00", "2024-03-31T08:30:00+02:00"}},
        {"America/New_York", "FREQ=DAILY;DTSTART=20240310T021500", "2024-03-10T00:00:00-05:00", "2024-03-12T12:00:00-04:00",
         {"2024-03-10T03:15:00-04:00", "2024-03-11T02:15:00-04:00", "2024-03-12T02:15:00-04:00"}},
        {"America/New_York", "FREQ=WEEKLY;INTERVAL=2;DTSTART=20240310T021500", "2024-03-10T00:00:00-05:00",
         "2024-04-08T00:00:00-04:00", {"2024-03-10T03:15:00-04:00", "2024-03-24T02:15:00-04:00", "2024-04-07T02:15:00-04:00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.rule + " from " + c.from);
        // Has to be set before the task is made and the expected texts are built; each row brings
        // its own zone.
        TestSupport::ScopedTimeZone zone(c.zone);
        // Has no set time yet; dueWalk() sets it before it first asks the task anything.
        auto clock = std::make_shared<ManualClock>();
        const auto task = taskFor(c.rule, clock);
        const QStringList expected = expectedLocals(c.runs);
        // The two checks reach the same list by different ways: one asks for the whole range at
        // once, the other asks afresh every minute. After the daily run at 01:30-04:00, for
        // example, the walk must not find 01:30-05:00 as a further occurrence an hour later.
        EXPECT_EQ(locals(task->getOccurrencesBetween(at(c.from), at(c.to))), expected);
        EXPECT_EQ(dueWalk(task, *clock, at(c.from), at(c.to)), expected);
    }
}

// A task is due throughout the minute of its next occurrence, once: the hand-over time marks it.
TEST(ScheduledTask, DueOnceInTheMinuteOfTheNextOccurrence) {
    // The offsets in the table are those of New York, which the last two rows need for the night
    // the clocks go back.
    TestSupport::ScopedTimeZone zone("America/New_York");
    struct Case {
        const char* next;  // nullptr: no next occurrence
        const char* now;
        const char* lastRun;  // nullptr: none yet
        bool due;
    };
    // Both times are taken down to their minute before they are compared: an occurrence at
    // 08:00:30 is due from 08:00:00 up to 08:00:59.900, but not at 07:59:59 or 08:01:00. A last
    // run at 08:00:40 in that same minute blocks it, one on the day before does not. In the row
    // with 01:30-05:00 the last run was at 05:30 UTC and the occurrence is at 06:30 UTC, so
    // comparing hour and minute alone would wrongly block it.
    const Case cases[] = {
        {"2024-01-13T08:00:30-05:00", "2024-01-13T08:00:00-05:00", nullptr, true},
        {"2024-01-13T08:00:30-05:00", "2024-01-13T08:00:59.900-05:00", nullptr, true},
        {"2024-01-13T08:00:30-05:00", "2024-01-13T07:59:59-05:00", nullptr, false},
        {"2024-01-13T08:00:30-05:00", "2024-01-13T08:01:00-05:00", nullptr, false},
        {"2024-01-13T08:00:30-05:00", "2024-01-13T08:00:50-05:00", "2024-01-13T08:00:40-05:00", false},
        {"2024-01-13T08:00:30-05:00", "2024-01-13T08:00:50-05:00", "2024-01-12T08:00:40-05:00", true},
        {nullptr, "2024-01-13T08:00:50-05:00", nullptr, false},
        // The same wall time an hour later, after the clocks went back, is another minute.
        {"2024-11-03T01:30:00-05:00", "2024-11-03T01:30:10-05:00", "2024-11-03T01:30:10-04:00", true},
        {"2024-11-03T01:30:00-05:00", "2024-11-03T01:30:10-04:00", nullptr, false},
    };
    for (const Case& c : cases) {
        // A null pointer must not be streamed into the text, hence the word for the row without an
        // occurrence.
        SCOPED_TRACE(std::string(c.now) + " next " + (c.next ? c.next : "none"));
        auto clock = std::make_shared<ManualClock>(at(c.now));
        const auto task = ScheduledTask::init(clock);
        // The occurrence is set directly, so the due test is checked apart from any rule; the task
        // has none.
        task->setDateNextOccurrence(c.next ? std::optional(at(c.next)) : std::nullopt);
        task->setLastExecuteTime(c.lastRun ? std::optional(at(c.lastRun)) : std::nullopt);
        EXPECT_EQ(task->isTimeToExecute(), c.due);
    }
    auto clock = std::make_shared<ManualClock>(at("2024-01-13T08:00:42.250-05:00"));
    // dateNow() is the current minute: 42.250 seconds are cut off, not rounded up to 08:01.
    EXPECT_EQ(ScheduledTask::init(clock)->dateNow(), at("2024-01-13T08:00:00-05:00"));
}

TEST(ScheduledTask, DictionaryFormReadsBack) {
    // The numbers expected below rest on this zone: 08:00 in Berlin is 07:00 UTC, which is
    // 1704870000.
    TestSupport::ScopedTimeZone zone("Europe/Berlin");
    // COUNT has to stand before UNTIL; the other way round the end would be dropped and endDate
    // would not match.
    const auto task = taskFor("FREQ=HOURLY;INTERVAL=3;COUNT=7;DTSTART=20240110T080000;UNTIL=20240131T235959Z");
    task->setName(QString("Nightly scan"));
    task->setCommand(QString("command.threat.scan"));
    task->setData(QString("{\"path\":\"/\"}"));
    task->setEtag(QString("e-1"));
    task->setPluginTask(true);
    // The next occurrence and the last run are set here to show that the dictionary leaves them
    // out; the expected map has no key for either.
    task->setDateNextOccurrence(at("2024-01-11T08:00:00Z"));
    task->setLastExecuteTime(at("2024-01-11T08:00:10Z"));
    const QVariantMap dictionary = task->dictionary();
    const QVariantMap expected{
        {"name", "Nightly scan"},
        {"command", "command.threat.scan"},
        {"data", "{\"path\":\"/\"}"},
        {"etag", "e-1"},
        {"taskID", *task->taskID()},
        {"rrule", "FREQ=HOURLY;INTERVAL=3;COUNT=7;DTSTART=20240110T080000;UNTIL=20240131T235959Z"},
        {"pluginTask", true},
        {"startDate", 1704870000.0},
        {"endDate", 1706745599.0},
        {"frequency", qint64(2)},
        {"interval", qint64(3)},
        {"count", qint64(7)},
    };
    EXPECT_EQ(dictionary, expected);
    const auto reread = ScheduledTask::initWithDictionary(dictionary);
    // The rule text is in the dictionary, so reading it back parses the rule again, and the result
    // has to agree with the numbers stored beside it, ID included.
    EXPECT_EQ(reread->dictionary(), dictionary);
    EXPECT_EQ(reread->startDate(), task->startDate());
    // Run state does not survive the dictionary form, so whoever reloads a task has to work out
    // its next occurrence again.
    EXPECT_FALSE(reread->dateNextOccurrence() || reread->lastExecuteTime());

    // Absent texts have no key and absent dates write 0.
    const QVariantMap bare = ScheduledTask::initWithRRuleString(std::nullopt)->dictionary();
    // A QVariantMap returns its keys sorted, so this list has to stay in alphabetical order.
    EXPECT_EQ(QStringList(bare.keys()), (QStringList{"count", "endDate", "frequency", "interval", "pluginTask", "startDate", "taskID"}));
    EXPECT_EQ(bare.value("startDate"), QVariant(0.0));
}

TEST(ScheduledTask, DictionaryValuesAreReadAsTheSystemReadsThem) {
    // Without a rule the stored numbers and dates hold; a stored start of 0 is 1970, a stored end
    // of 0 no end.
    const auto stored = ScheduledTask::initWithDictionary({
        {"name", 12},
        {"command", QVariantList{}},
        {"rrule", ""},
        {"pluginTask", "yes"},
        {"startDate", 0},
        {"endDate", 0},
        {"frequency", "2abc"},
        {"interval", 3.7},
        {"count", true},
    });
    // A number is turned into text, but a list is not and leaves the command absent.
    EXPECT_EQ(stored->name(), QString("12"));
    EXPECT_FALSE(stored->command());
    // A missing ID stays missing when a dictionary is read; unlike init(), no new one is made.
    EXPECT_FALSE(stored->taskID());
    EXPECT_TRUE(stored->pluginTask());
    EXPECT_EQ(stored->startDate(), at("1970-01-01T00:00:00Z"));
    EXPECT_FALSE(stored->endDate());
    // Numbers are read leniently: "2abc" gives its leading digits, 3.7 loses its fraction and true
    // becomes 1.
    EXPECT_EQ(stored->frequency(), 2);
    EXPECT_EQ(stored->interval(), 3);
    EXPECT_EQ(stored->count(), 1);

    // A rule replaces them.
    TestSupport::ScopedTimeZone zone("UTC");
    const auto ruled = ScheduledTask::initWithDictionary({
        {"rrule", "FREQ=WEEKLY;DTSTART=20240108T090000"},
        {"startDate", 5.0},
        {"endDate", 6.0},
        {"frequency", 1},
        {"interval", 9},
    });
    // Every stored value loses to the rule, even where the rule is silent: the interval is the
    // rule's default 1 and not 9, and the stored end of 6 seconds is gone because there is no
    // UNTIL.
    EXPECT_EQ(ruled->frequency(), ScheduleFrequencyWeekly);
    EXPECT_EQ(ruled->interval(), 1);
    EXPECT_EQ(ruled->startDate(), at("2024-01-08T09:00:00Z"));
    EXPECT_FALSE(ruled->endDate());

    // A number that gives no date a task can hold is no date.
    for (const QVariant& seconds : {QVariant(std::nan("")), QVariant(1e300), QVariant(-1e300), QVariant(1e15)}) {
        // 1e15 seconds is 1e18 milliseconds, which still fits into 64 bits, so guarding against
        // overflow alone would let that value through. NaN needs its own care, since every ordered
        // comparison with it is false.
        EXPECT_FALSE(ScheduledTask::initWithDictionary({{"startDate", seconds}})->startDate()) << seconds.toDouble();
    }
}

// A task without a rule, as a plugin hands it in, keeps its dates through its own dictionary form:
// no end stays no end, so it keeps running.
TEST(ScheduledTask, ATaskWithoutARuleSurvivesItsOwnDictionaryForm) {
    // The stored start, 1704100000, is 2024-01-01 09:06:40 UTC; in this zone that is also the time
    // of day the task keeps.
    TestSupport::ScopedTimeZone zone("UTC");
    struct Case {
        const char* what;
        QVariant endDate;  // invalid: no key
        const char* end;   // nullptr: no end
    };
    const Case cases[] = {
        {"no end key", QVariant(), nullptr},
        {"an end of 0", 0.0, nullptr},
        {"an end", 1735689599.0, "2024-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QVariantMap json{{"name", "plugin daily"}, {"startDate", 1704100000.0}, {"frequency", 0}, {"interval", 1}};
        // An invalid QVariant means that the key is left out altogether, which is another case
        // than a key holding 0.
        if (c.endDate.isValid()) json.insert("endDate", c.endDate);
        std::shared_ptr<ScheduledTask> task = ScheduledTask::initWithDictionary(json);
        // The first round turns a missing end into a written 0, and the later ones have to read
        // that 0 as no end again. Taken as 1970 it would end the task before its start, and the
        // check for an occurrence below would fail.
        for (int round = 0; round < 3; ++round) task = ScheduledTask::initWithDictionary(task->dictionary());
        EXPECT_EQ(task->endDate(), c.end ? std::optional(at(c.end)) : std::nullopt);
        // The seconds of the start are kept as well: a daily task from 09:06:40 runs at 09:06:40.
        EXPECT_EQ(task->nextOccurrenceFromDate(at("2024-06-01T00:00:00Z")), at("2024-06-01T09:06:40Z"));
    }
}

// The largest intervals end far away or beyond every date, at once.
TEST(ScheduledTask, LargestIntervalsAnswerAtOnce) {
    TestSupport::ScopedTimeZone zone("America/New_York");
    const QDateTime start = at("2024-01-01T00:00:00-05:00");
    const QDateTime latest = at("9999-12-31T00:00:00Z");
    // 2147483647 minutes are about 4083 years, which ends near the year 6107 and so before the
    // latest date. The same number of hours is some 245,000 years, and days or weeks are longer
    // still, so only the minutely task has a second occurrence.
    for (const char* frequency : {"DAILY", "WEEKLY", "HOURLY", "MINUTELY"}) {
        SCOPED_TRACE(frequency);
        const auto task = ScheduledTask::initWithRRuleString(
            QStringLiteral("FREQ=%1;INTERVAL=2147483647;DTSTART=20240101T000000").arg(QLatin1String(frequency)));
        EXPECT_EQ(task->interval(), 2147483647);
        const bool minutely = QLatin1String(frequency) == QLatin1String("MINUTELY");
        // One minute after the start the start itself has passed, so the answer must be a full
        // interval away or none.
        const std::optional<QDateTime> next = task->nextOccurrenceFromDate(start.addSecs(60));
        // The LL matters: 2147483647 times 60 does not fit into a 32-bit int.
        EXPECT_EQ(local(next), minutely ? local(start.addSecs(2147483647LL * 60)) : QStringLiteral("(none)"));
        EXPECT_EQ(task->getOccurrencesBetween(start, latest).size(), minutely ? 2 : 1);
    }
    // Stored numbers beyond every interval a rule can give.
    for (qint64 frequency : {0, 1, 2, 3}) {
        // Without a rule the stored interval is used as it is. Multiplied by 60 seconds or more,
        // the largest qint64 would overflow, so the task has to rule out such a step before it
        // computes one.
        const auto task = ScheduledTask::initWithDictionary({{"startDate", start.toSecsSinceEpoch()},
                                                              {"frequency", frequency},
                                                              {"interval", std::numeric_limits<qint64>::max()}});
        // The start counts as an occurrence whatever the interval is; beyond it there is nothing
        // to find.
        EXPECT_EQ(task->nextOccurrenceFromDate(start), start) << frequency;
        EXPECT_FALSE(task->nextOccurrenceFromDate(start.addSecs(60))) << frequency;
    }
}

TEST(ScheduledTask, DaylightSavingsOffsetAndDescription) {
    // Lord Howe has +11:00 in January and +10:30 in July, so an implementation that assumes a full
    // hour of summer time fails here.
    TestSupport::ScopedTimeZone zone("Australia/Lord_Howe");
    const auto summerStart = taskFor("FREQ=DAILY;DTSTART=20240110T080000");
    EXPECT_EQ(summerStart->daylightSavingsTimeOffset(at("2024-02-01T00:00:00Z")), 0);
    // The start's offset minus the date's: 39600 - 37800 = 1800. With a winter start and a summer
    // date the sign turns round, as below.
    EXPECT_EQ(summerStart->daylightSavingsTimeOffset(at("2024-07-01T00:00:00Z")), 1800);
    const auto winterStart = taskFor("FREQ=DAILY;DTSTART=20240710T080000");
    EXPECT_EQ(winterStart->daylightSavingsTimeOffset(at("2024-02-01T00:00:00Z")), -1800);
    // A task without a start has nothing to compare with and gives 0.
    EXPECT_EQ(ScheduledTask::init()->daylightSavingsTimeOffset(at("2024-02-01T00:00:00Z")), 0);

    // The start is printed in UTC: 08:00 at +11:00 is 21:00 on the day before.
    EXPECT_EQ(summerStart->toString(), QString("daily..2024-01-09 21:00:00 +0000..0..(null)..1"));
    EXPECT_EQ(ScheduledTask::frequencyName(5), QString("yearly"));
    // -1 is the number an unrecognised FREQ leaves behind, so it has to be accepted here and give
    // no name.
    EXPECT_EQ(ScheduledTask::frequencyName(-1), QString(""));
}

// A reader on another thread sees the rule fields of one rule or the other, never a mixture.
TEST(ScheduledTask, RuleChangesAreSeenWhole) {
    TestSupport::ScopedTimeZone zone("UTC");
    const QString daily = QStringLiteral("FREQ=DAILY;DTSTART=20240110T080000");
    const QString hourly = QStringLiteral("FREQ=HOURLY;DTSTART=20240110T083000");
    const auto task = ScheduledTask::initWithRRuleString(daily);
    // The date is picked so that a mixture shows. At 09:10 the daily rule gives the next day at
    // 08:00 and the hourly one 09:30. The hourly frequency with the daily start would give 10:00,
    // and the daily frequency with the hourly start the next day at 08:30, neither of which is
    // accepted.
    const QDateTime from = at("2024-01-12T09:10:00Z");
    const QDateTime afterDaily = at("2024-01-13T08:00:00Z");
    const QDateTime afterHourly = at("2024-01-12T09:30:00Z");
    // Shared by both threads, so it must be atomic; with a plain bool the loop's read would be a
    // data race.
    std::atomic<bool> stop{false};
    // The lambda refers to locals of this test, so the thread has to be joined before they go out
    // of scope.
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) task->parseRRule(i % 2 ? hourly : daily);
    });
    int mixed = 0;
    // Mismatches are only counted here. A fatal assertion inside the loop would leave the test
    // with the thread still running, and destroying a joinable std::thread ends the program.
    for (int i = 0; i < 2000; ++i) {
        const std::optional<QDateTime> next = task->nextOccurrenceFromDate(from);
        // A result without a date differs from both dates and so counts as mixed too.
        if (next != afterDaily && next != afterHourly) ++mixed;
    }
    // Has to be set before join(), or the writer would never leave its loop and the test would
    // hang.
    stop = true;
    writer.join();
    EXPECT_EQ(mixed, 0);
}
