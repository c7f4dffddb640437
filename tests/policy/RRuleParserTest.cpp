/*
 * Checks how a rule text is read into an RRule: which parts count, which values are kept, clamped
 * or dropped, and which error lines come out. A table feeds one text per row to
 * RRuleParser::parseRRule under a log capture, then compares the numbers, the dates as UTC text
 * and the full list of messages. The BY-lists have a test of their own, and the last test runs the
 * stored fuzz seeds through RRuleParserCheck, so a property broken there also fails in the
 * ordinary test run.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "fuzz/RRuleParserCheck.h"
#include "policy/RRuleParser.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

// The match is on the exact text, so a line with another level or source stays whole in messages()
// and cannot pass for a parser message.
const QString kPrefix = QStringLiteral("ERROR   ScheduledTask: parseRRule: ");

// The result is in UTC because describe() compares text: 09:00 at +01:00 has to print as 08:00
// with a Z, the form in which the rule's dates come out.
QDateTime at(const char* iso) { return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toUTC(); }

// The parser's messages, without their level and prefix; other lines whole.
QStringList messages(const TestSupport::LogCapture& log) {
    QStringList texts;
    for (const QString& line : log.lines()) texts.append(line.startsWith(kPrefix) ? line.mid(kPrefix.size()) : line);
    return texts;
}

// An absent date gets a text of its own, so it differs from an invalid QDateTime, which prints as
// an empty string.
std::string describe(const std::optional<QDateTime>& date) {
    return date ? date->toString(Qt::ISODateWithMs).toStdString() : std::string("(none)");
}

struct FieldCase {
    const char* text;
    // Counts the parts between semicolons, good or bad: FREQ=DAILY; gives 2 because of the empty
    // part after the semicolon.
    qint64 numRules;
    // -1 marks a FREQ value that was not recognised; a rule without FREQ has 0, the same number
    // DAILY gives.
    qint64 frequency;
    qint64 interval;
    // 0 both when COUNT is absent and when it is written as 0; a negative number is kept.
    qint64 count;
    const char* start;  // nullptr: no start
    const char* end;    // nullptr: no end
    QStringList lines;
};

}  // namespace

// Unreadable text is different: "X" still gives a rule with default values, as the table below
// shows.
TEST(RRuleParser, AbsentOrEmptyTextGivesNoRule) {
    EXPECT_FALSE(RRuleParser::parseRRule(std::nullopt));
    EXPECT_FALSE(RRuleParser::parseRRule(QString("")));
}

// Fields and error lines. Whatever is dropped that changes when a task runs is logged; COUNT and
// the BY-lists are kept as read without a line.
TEST(RRuleParser, FieldsAndErrorLines) {
    // A DTSTART without a zone suffix is read as local time, so the rows need a fixed zone: 09:00
    // is at +01:00 in January and at +02:00 in July.
    TestSupport::ScopedTimeZone zone("Europe/Berlin");
    // Order matters in several rows. A later FREQ wins over an earlier one; COUNT after UNTIL
    // removes the end, while UNTIL after COUNT keeps both; a bad UNTIL leaves the earlier end in
    // place, but a bad DTSTART clears the earlier start. An empty part in the middle or a BYDAY
    // item that is too short stops the reading, so an INTERVAL=2 behind it is lost and the
    // interval stays 1. An unknown keyword is just skipped. Numbers beyond 32 bits are clamped to
    // 2147483647.
    const FieldCase cases[] = {
        {"X", 1, 0, 1, 0, nullptr, nullptr, {"Invalid RRULE part: X"}},
        {"freq=weekly;interval=2", 2, 3, 2, 0, nullptr, nullptr, {}},
        {"FREQ=MINUTELY", 1, 1, 1, 0, nullptr, nullptr, {}},
        {"FREQ=HOURLY", 1, 2, 1, 0, nullptr, nullptr, {}},
        {"FREQ=MONTHLY", 1, 4, 1, 0, nullptr, nullptr, {}},
        {"FREQ=YEARLY;FREQ=DAILY", 2, 0, 1, 0, nullptr, nullptr, {}},
        {"FREQ=DAILY;", 2, 0, 1, 0, nullptr, nullptr, {}},
        {"FREQ=HOURLY;;INTERVAL=2", 3, 2, 1, 0, nullptr, nullptr, {"Invalid RRULE part: "}},
        {"RRULE:FREQ=HOURLY", 1, 0, 1, 0, nullptr, nullptr, {"invalid RRULE part keyword: RRULE:FREQ"}},
        {" FREQ=HOURLY", 1, 0, 1, 0, nullptr, nullptr, {"invalid RRULE part keyword:  FREQ"}},
        {"FREQ=FORTNIGHTLY", 1, -1, 1, 0, nullptr, nullptr, {"Invalid FREQ setting: FORTNIGHTLY"}},
        {"FREQ=DAILY;INTERVAL=0", 2, 0, 1, 0, nullptr, nullptr,
         {"Invalid INTERVAL setting - must be >= 1: 0", "invalid RRULE part keyword: INTERVAL"}},
        {"INTERVAL=3;INTERVAL=-1", 2, 0, 3, 0, nullptr, nullptr,
         {"Invalid INTERVAL setting - must be >= 1: -1", "invalid RRULE part keyword: INTERVAL"}},
        {"INTERVAL=X", 1, 0, 1, 0, nullptr, nullptr,
         {"Invalid INTERVAL setting - must be >= 1: X", "invalid RRULE part keyword: INTERVAL"}},
        {"INTERVAL=99999999999", 1, 0, 2147483647, 0, nullptr, nullptr, {}},
        {"INTERVAL=2X", 1, 0, 2, 0, nullptr, nullptr, {}},
        {"INTERVAL=3=4", 1, 0, 3, 0, nullptr, nullptr, {}},
        {"UNTIL=20241231T235959Z;COUNT=5", 2, 0, 1, 5, nullptr, nullptr, {}},
        {"COUNT=5;UNTIL=20241231T235959Z", 2, 0, 1, 5, nullptr, "2024-12-31T23:59:59Z", {}},
        {"UNTIL=20240101T000000Z;UNTIL=20241231", 2, 0, 1, 0, nullptr, "2024-01-01T00:00:00Z",
         {"Invalid UNTIL setting: 20241231"}},
        {"FREQ=DAILY;UNTIL=20241231T235959", 2, 0, 1, 0, nullptr, nullptr, {"Invalid UNTIL setting: 20241231T235959"}},
        {"DTSTART=20240108T090000", 1, 0, 1, 0, "2024-01-08T09:00:00+01:00", nullptr, {}},
        {"DTSTART=20240708T090000", 1, 0, 1, 0, "2024-07-08T09:00:00+02:00", nullptr, {}},
        // A zone suffix names the instant.
        {"DTSTART=20240108T090000Z", 1, 0, 1, 0, "2024-01-08T09:00:00Z", nullptr, {}},
        {"DTSTART=20240708T090000Z", 1, 0, 1, 0, "2024-07-08T09:00:00Z", nullptr, {}},
        {"DTSTART=20240108T090000X", 1, 0, 1, 0, nullptr, nullptr, {"Invalid DTSTART setting: 20240108T090000X"}},
        {"DTSTART=20240108T090000;DTSTART=20240108", 2, 0, 1, 0, nullptr, nullptr, {"Invalid DTSTART setting: 20240108"}},
        {"DTSTART=20240108T090000;UNTIL=20240101T000000Z", 2, 0, 1, 0, "2024-01-08T09:00:00+01:00", "2024-01-01T00:00:00Z",
         {"UNTIL is before DTSTART: DTSTART=20240108T090000;UNTIL=20240101T000000Z"}},
        {"BYDAY=M;INTERVAL=2", 2, 0, 1, 0, nullptr, nullptr, {"Invalid BYDAY setting: M"}},
        {"BYDAY=MO,X;UNTIL=20241231T235959Z", 2, 0, 1, 0, nullptr, nullptr, {"Invalid BYDAY setting: MO,X"}},
        {"COUNT=0", 1, 0, 1, 0, nullptr, nullptr, {}},
        {"COUNT=-3", 1, 0, 1, -3, nullptr, nullptr, {}},
        {"COUNT=99999999999", 1, 0, 1, 2147483647, nullptr, nullptr, {}},
        {"FREQ=MONTHLY;BYSETPOS=0,400;BYMONTH=13;BYDAY=60MO", 4, 4, 1, 0, nullptr, nullptr, {}},
        {"WKST=SU;BYHOUR=9;FREQ=HOURLY", 3, 2, 1, 0, nullptr, nullptr,
         {"invalid RRULE part keyword: WKST", "invalid RRULE part keyword: BYHOUR"}},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.text);
        // A new capture for each row keeps the lines of earlier rows out of the comparison below.
        TestSupport::LogCapture log;
        const std::optional<RRule> rule = RRuleParser::parseRRule(QString::fromLatin1(c.text));
        ASSERT_TRUE(rule);
        EXPECT_EQ(rule->numRules(), c.numRules);
        EXPECT_EQ(rule->frequency(), c.frequency);
        EXPECT_EQ(rule->interval(), c.interval);
        EXPECT_EQ(rule->count(), c.count);
        EXPECT_EQ(describe(rule->startDate()), describe(c.start ? std::optional(at(c.start)) : std::nullopt));
        EXPECT_EQ(describe(rule->endDate()), describe(c.end ? std::optional(at(c.end)) : std::nullopt));
        // The lists must match in full and in order, so an extra line fails just as a missing one
        // does.
        EXPECT_EQ(messages(log), c.lines);
    }
}

TEST(RRuleParser, ListsAreKeptAsRead) {
    using Days = QList<RecurrenceDayOfWeek>;
    // Without BY-parts the lists are absent, which is not the same as present and empty.
    const std::optional<RRule> plain = RRuleParser::parseRRule(QString("FREQ=DAILY"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->daysOfTheWeek());
    EXPECT_FALSE(plain->daysOfTheMonth());
    EXPECT_FALSE(plain->monthsOfTheYear());
    EXPECT_FALSE(plain->daysOfTheYear());
    EXPECT_FALSE(plain->weeksOfTheYear());
    EXPECT_FALSE(plain->setPositions());

    const std::optional<RRule> rule = RRuleParser::parseRRule(
        QString("BYDAY=TU;BYDAY=mo,1FR,-1SU,XX,60MO;BYMONTHDAY=1,-1,X;BYMONTH=13;BYYEARDAY=-366;BYWEEKNO=52;BYSETPOS=0,400"));
    ASSERT_TRUE(rule);
    // Each entry holds the weekday, counted from Sunday as 1, and the number before it, 0 if none
    // is written. The second BYDAY replaces the first, so TU is gone. Lower case is accepted, XX
    // is long enough but names no day and becomes {0, 0}, and 60MO is kept without a range check.
    EXPECT_EQ(rule->daysOfTheWeek(), (Days{{2, 0}, {6, 1}, {1, -1}, {0, 0}, {2, 60}}));
    // X is not a number and is read as 0 instead of being left out.
    EXPECT_EQ(rule->daysOfTheMonth(), (QList<qint32>{1, -1, 0}));
    EXPECT_EQ(rule->monthsOfTheYear(), (QList<qint32>{13}));
    EXPECT_EQ(rule->daysOfTheYear(), (QList<qint32>{-366}));
    EXPECT_EQ(rule->weeksOfTheYear(), (QList<qint32>{52}));
    EXPECT_EQ(rule->setPositions(), (QList<qint32>{0, 400}));

    // An item too short for a weekday ends the reading; the entries before it stay.
    TestSupport::LogCapture log;
    const std::optional<RRule> cut = RRuleParser::parseRRule(QString("BYDAY=MO,X;INTERVAL=2"));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->daysOfTheWeek(), (Days{{2, 0}}));
    // This would be 2 if the reading had gone on past the bad BYDAY item.
    EXPECT_EQ(cut->interval(), 1);
}

// The properties the fuzz target checks, over every seed input.
TEST(RRuleParser, SeedInputsKeepTheFuzzTargetsProperties) {
    TestSupport::LogCapture log;  // the seeds hold bad rules on purpose
    const QDir seeds(TestSupport::sourceDir() + QStringLiteral("/tests/fuzz/corpus/rrule_parser"));
    const QStringList names = seeds.entryList(QDir::Files);
    // entryList() gives an empty list for a missing folder, and the loop below would then pass
    // without checking a single seed.
    ASSERT_GE(names.size(), 20);
    for (const QString& name : names) {
        QFile file(seeds.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray input = file.readAll();
        // The loop goes on after a failure, so the message carries the seed's name and content to
        // tell several failing seeds apart.
        EXPECT_EQ(RRuleParserCheck::failureOfInput(input), QString()) << name.toStdString() << ": " << input.toStdString();
    }
}
