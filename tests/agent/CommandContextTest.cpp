/*
 * Exercises CommandContext by its three ways of construction: with defaults, from another context
 * and from a dictionary. Most checks read the result back through dictionary(), where an absent
 * text shows as a missing key and an empty one as "". The dates and duration stay outside that
 * form, so they are checked through their getters, and the last test covers how startEvent and
 * endEvent set them.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>

#include "agent/shared/CommandContext.h"
#include "support/TestSupport.h"

namespace {

// Each of these keys holds a text; "error_code" is the one numeric key and is kept out. A fresh
// context has no data, so the first test swaps "data" for "error_code" and still expects nine
// keys.
const QStringList kTextKeys = {"timeStamp", "eventName", "eventDetails", "uuid", "schedule_id",
                               "schedule_etag", "command", "error_message", "data"};

// A context with every field set to a value of its own.
void fill(CommandContext& context) {
    context.setTimeStamp(QString("2024-01-02T03:04:05Z"));
    context.setJobId(QString("job"));
    context.setScheduleId(QString("sched"));
    context.setScheduleETAG(QString("etag"));
    context.setCommand(QString("command.threat.scan"));
    context.setErrorCode(-7);
    context.setErrorMessage(QString("failed"));
    context.setData(QString("{\"path\":\"/x\"}"));
    context.setEventName(QString("event.command.success"));
    context.setEventDetails(QString("{\"reasons\":1}"));
    context.setDateStart(QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC));
    // 3500 ms less the start at 1000 ms is 2500 ms, which agrees with the duration of 2.5 seconds
    // set below.
    context.setDateEnd(QDateTime::fromMSecsSinceEpoch(3500, Qt::UTC));
    context.setDuration(2.5);
}

}  // namespace

TEST(CommandContext, InitGivesNineKeysEmptyTextsAndATimeStampOfNow) {
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const CommandContext context;
    const QVariantMap dictionary = context.dictionary();

    QStringList expectedKeys = kTextKeys;
    expectedKeys.removeAll("data");
    expectedKeys << "error_code";
    // QMap returns its keys in ascending order, so the expected list must be sorted before the two
    // are compared.
    expectedKeys.sort();
    EXPECT_EQ(dictionary.keys(), expectedKeys);
    for (const QString& key : expectedKeys) {
        if (key == "timeStamp" || key == "error_code") continue;
        EXPECT_EQ(dictionary.value(key), QVariant(QString(""))) << key.toStdString();
    }
    EXPECT_EQ(dictionary.value("error_code"), QVariant(qint64(0)));
    EXPECT_EQ(context.data(), std::nullopt);
    EXPECT_EQ(context.jobId(), QString(""));
    EXPECT_EQ(context.dateStart(), std::nullopt);
    EXPECT_EQ(context.duration(), 0.0);

    const QString stamp = dictionary.value("timeStamp").toString();
    ASSERT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$").match(stamp).hasMatch()) << stamp.toStdString();
    const QDateTime stamped = QDateTime::fromString(stamp, Qt::ISODate);
    // The stamp carries whole seconds: one made at 05.700 reads back as 05.000. The lower bound is
    // therefore cut to its second too, 04.700 becoming 04.000.
    EXPECT_GE(stamped, before.addMSecs(-before.time().msec()));
    EXPECT_LE(stamped, QDateTime::currentDateTimeUtc());

    const QJsonDocument json = QJsonDocument::fromJson(context.json().toUtf8());
    ASSERT_TRUE(json.isObject()) << context.json().toStdString();
    EXPECT_EQ(json.object().toVariantMap().keys(), expectedKeys);
    EXPECT_FALSE(context.json().contains('\n'));
}

TEST(CommandContext, CopiesAllThirteenFieldsOrNoneFromNoContext) {
    CommandContext original;
    fill(original);
    const CommandContext copy(&original);
    // Changed after the copy is made, so the job id check below fails if the copy still reads from
    // its source.
    original.setJobId(QString("changed later"));
    EXPECT_EQ(copy.timeStamp(), QString("2024-01-02T03:04:05Z"));
    EXPECT_EQ(copy.jobId(), QString("job"));
    EXPECT_EQ(copy.scheduleId(), QString("sched"));
    EXPECT_EQ(copy.scheduleETAG(), QString("etag"));
    EXPECT_EQ(copy.command(), QString("command.threat.scan"));
    EXPECT_EQ(copy.errorCode(), -7);
    EXPECT_EQ(copy.errorMessage(), QString("failed"));
    EXPECT_EQ(copy.data(), QString("{\"path\":\"/x\"}"));
    EXPECT_EQ(copy.eventName(), QString("event.command.success"));
    EXPECT_EQ(copy.eventDetails(), QString("{\"reasons\":1}"));
    EXPECT_EQ(copy.dateStart(), QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC));
    EXPECT_EQ(copy.dateEnd(), QDateTime::fromMSecsSinceEpoch(3500, Qt::UTC));
    EXPECT_EQ(copy.duration(), 2.5);

    // The cast makes the null a context pointer, which selects the copying constructor. Unlike the
    // default constructor, it then leaves every text absent instead of "", so only the error code
    // reaches the dictionary.
    const CommandContext none(static_cast<const CommandContext*>(nullptr));
    EXPECT_EQ(none.dictionary(), (QVariantMap{{"error_code", qint64(0)}}));
    EXPECT_EQ(none.timeStamp(), std::nullopt);
    EXPECT_EQ(none.errorMessage(), std::nullopt);
    EXPECT_EQ(none.dateStart(), std::nullopt);
    EXPECT_EQ(none.dateEnd(), std::nullopt);
    EXPECT_EQ(none.duration(), 0.0);
}

TEST(CommandContext, DictionaryFormRoundTrips) {
    CommandContext filled;
    fill(filled);
    CommandContext made;
    // The filled context has all ten keys, while the default one lacks "data" and holds empty
    // texts. Together they show that the round trip keeps set, empty and absent texts distinct.
    for (const CommandContext* context : {&filled, &made}) {
        const QVariantMap first = context->dictionary();
        const CommandContext back(first);
        EXPECT_EQ(back.dictionary(), first);
        // The dates and the duration are not part of the form.
        EXPECT_EQ(back.dateStart(), std::nullopt);
        EXPECT_EQ(back.dateEnd(), std::nullopt);
        EXPECT_EQ(back.duration(), 0.0);
    }
    // The job id travels under the key "uuid", not under a name like its setter's.
    EXPECT_EQ(filled.dictionary().value("uuid"), QVariant(QString("job")));
    EXPECT_EQ(filled.dictionary().value("error_code"), QVariant(qint64(-7)));
    EXPECT_EQ(filled.dictionary().size(), 10);

    // A missing key leaves its text absent, not "".
    const CommandContext empty{QVariantMap{}};
    // The error code has no absent state: a missing key reads as 0 and is written out again.
    EXPECT_EQ(empty.dictionary(), (QVariantMap{{"error_code", qint64(0)}}));
    EXPECT_EQ(empty.jobId(), std::nullopt);
    EXPECT_EQ(empty.timeStamp(), std::nullopt);
}

TEST(CommandContext, ReadsTheDictionaryByType) {
    // Texts and numbers become text, and true becomes "1". Containers, dates, bytes, null and
    // invalid values count as absent, just as if the key were missing.
    const struct {
        const char* name;
        QVariant value;
        std::optional<QString> text;
    } texts[] = {
        {"text", QString("abc"), QString("abc")},
        {"empty text", QString(""), QString("")},
        {"integer", qint64(12), QString("12")},
        {"int", int(-3), QString("-3")},
        {"real", 2.5, QString("2.5")},
        {"boolean", true, QString("1")},
        {"map", QVariantMap{{"a", 1}}, std::nullopt},
        {"list", QVariantList{"a"}, std::nullopt},
        {"null", QVariant::fromValue(nullptr), std::nullopt},
        {"date", QDateTime::fromMSecsSinceEpoch(0, Qt::UTC), std::nullopt},
        {"data", QByteArray("abc"), std::nullopt},
        {"invalid", QVariant(), std::nullopt},
    };
    for (const auto& c : texts) {
        for (const QString& key : kTextKeys) {
            const CommandContext context{QVariantMap{{key, c.value}}};
            const QVariantMap dictionary = context.dictionary();
            EXPECT_EQ(dictionary.contains(key), c.text.has_value()) << c.name << " under " << key.toStdString();
            if (c.text) {
                EXPECT_EQ(dictionary.value(key), QVariant(*c.text)) << c.name << " under " << key.toStdString();
            }
        }
    }
    // The loop above would still pass if "uuid" were read into and written from the wrong field;
    // the getter proves it lands in the job id.
    EXPECT_EQ(CommandContext(QVariantMap{{"uuid", qint64(42)}}).jobId(), QString("42"));

    // Text gives its leading number, so "12abc" yields 12 and " -0003" yields -3, while a real
    // loses its fraction. A value beyond the range is held at the limit: cutting 2^40 to its low
    // 32 bits would give 0 instead.
    const struct {
        const char* name;
        QVariant value;
        int32_t code;
    } codes[] = {
        {"integer", qint64(-5), -5},
        {"text with a tail", QString("12abc"), 12},
        {"text with spaces and zeros", QString(" -0003"), -3},
        {"real", 3.7, 3},
        {"boolean", true, 1},
        {"word", QString("no"), 0},
        {"list", QVariantList{qint64(4)}, 0},
        {"null", QVariant::fromValue(nullptr), 0},
        {"beyond the range", qint64(1) << 40, INT32_MAX},
    };
    for (const auto& c : codes) {
        EXPECT_EQ(CommandContext(QVariantMap{{"error_code", c.value}}).errorCode(), c.code) << c.name;
    }
}

TEST(CommandContext, StartAndEndEvents) {
    CommandContext unstarted;
    // A non-zero duration beforehand shows that endEvent without a start resets it to 0 rather
    // than leaving it alone.
    unstarted.setDuration(9);
    unstarted.endEvent();
    EXPECT_EQ(unstarted.duration(), 0.0);
    EXPECT_EQ(unstarted.dateEnd(), std::nullopt);

    CommandContext kept;
    const QDateTime earlier = QDateTime::fromMSecsSinceEpoch(5000, Qt::UTC);
    // With no start set, endEvent must also leave an end date that is already there untouched.
    kept.setDateEnd(earlier);
    kept.endEvent();
    EXPECT_EQ(kept.dateEnd(), earlier);

    CommandContext timed;
    timed.startEvent();
    QThread::msleep(30);
    timed.endEvent();
    // This has to be an ASSERT, because the dates are dereferenced below.
    ASSERT_TRUE(timed.dateStart() && timed.dateEnd());
    EXPECT_GE(timed.duration(), 0.03);
    // The wide limit allows for a slow machine, yet still catches a duration given in
    // milliseconds, since a 30 ms sleep would then read as at least 30.
    EXPECT_LT(timed.duration(), 30.0);
    EXPECT_DOUBLE_EQ(timed.duration(), timed.dateStart()->msecsTo(*timed.dateEnd()) / 1000.0);
    EXPECT_EQ(timed.dateStart()->timeSpec(), Qt::UTC);
}
