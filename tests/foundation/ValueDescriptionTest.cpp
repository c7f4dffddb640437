/*
 * Checks the text that describe() gives for each kind of value. A plain value has a form of its
 * own, while maps and lists become compact JSON whose members are converted on the way, so the
 * same value can look different alone and inside a container.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>
#include <QUrl>
#include <cmath>

#include "foundation/OrderedDictionary.h"
#include "foundation/ValueDescription.h"

TEST(ValueDescription, Describe) {
    const QDateTime date = QDateTime(QDate(2024, 2, 3), QTime(4, 5, 6, 789), Qt::UTC);
    // 01:00 at three hours behind UTC is 04:00 UTC, the time expected in the text.
    const QDateTime offsetDate = QDateTime(QDate(2024, 2, 3), QTime(1, 0), QTimeZone(-3 * 3600));
    // The keys go in as z, then a. Described alone, the dictionary keeps that order; inside a list
    // it becomes a JSON object with sorted keys.
    OrderedDictionary ordered;
    ordered.setObject(1, "z");
    ordered.setObject(2, "a");
    // Data shows only its length, so "secret" appears as 6 bytes and its content stays out of the
    // text. Dates drop the 789 milliseconds. NaN, which JSON has no number for, becomes the string
    // "nan" inside a map.
    const struct {
        const char* name;
        QVariant value;
        const char* text;
    } cases[] = {
        {"text", "a %1 text", "a %1 text"},
        {"integer", qint64(-42), "-42"},
        {"real", 0.1, "0.1"},
        {"float", 0.1f, "0.1"},
        {"NaN", std::nan(""), "nan"},
        {"boolean", true, "1"},
        {"date", date, "2024-02-03 04:05:06 +0000"},
        {"date with an offset", offsetDate, "2024-02-03 04:00:00 +0000"},
        {"data", QByteArray("secret"), "<6 bytes>"},
        {"url", QUrl("https://example.invalid/a?b=c"), "https://example.invalid/a?b=c"},
        {"null", QVariant::fromValue(nullptr), "(null)"},
        {"nothing", QVariant(), "(null)"},
        {"dictionary",
         QVariantMap{{"d", date}, {"b", QByteArray("secret")}, {"n", std::nan("")}, {"q", "\"x\""}, {"z", QVariant()}},
         R"({"b":"<6 bytes>","d":"2024-02-03T04:05:06Z","n":"nan","q":"\"x\"","z":null})"},
        {"list", QVariantList{1, true, QVariantList{QUrl("file:///x")}}, R"([1,true,["file:///x"]])"},
        {"text list", QStringList{"a", "b"}, R"(["a","b"])"},
        {"ordered dictionary", QVariant::fromValue(ordered), "{\n    z = 1;\n    a = 2;\n}\n"},
        {"ordered dictionary inside", QVariantList{QVariant::fromValue(ordered)}, R"([{"a":2,"z":1}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(ValueDescription::describe(c.value), c.text) << c.name;
}
