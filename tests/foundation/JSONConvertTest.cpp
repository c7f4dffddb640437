/*
 * Checks the conversion of booleans, numbers and containers to text and back. Scalars are decoded
 * leniently, with a fallback or a clamped value for bad text. Containers are strict: whatever
 * cannot be written or read as JSON of the right kind gives nullopt.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <cmath>
#include <limits>

#include "foundation/JSONConvert.h"

TEST(JSONConvert, DecodeBool) {
    // Numbers count as true once a digit from 1 to 9 follows the optional space, sign and zeros: "
    // -007" is true, "00" is false. Words go by their first letter in either case, so "t" is
    // enough, and unknown text is false.
    const struct {
        const char* text;
        bool value;
    } cases[] = {
        {"NO", false}, {"No", false}, {"FALSE", false}, {"Yes", true},  {"YES", true}, {"true", true},
        {"2", true},   {"1", true},   {"0", false},     {"", false},    {" -007", true}, {"00", false},
        {"nonsense", false}, {"t", true}, {"x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(JSONConvert::decodeBool(c.text), c.value) << c.text;
    EXPECT_EQ(JSONConvert::encodeBool(true), "1");
    EXPECT_EQ(JSONConvert::encodeBool(false), "0");
}

TEST(JSONConvert, IntegersRoundTripAndClamp) {
    for (qint32 value : {0, -1, 42, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()})
        EXPECT_EQ(JSONConvert::decodeInt(JSONConvert::encodeInt(value)), value);
    for (qint64 value : {qint64(0), qint64(-1) << 50, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()})
        EXPECT_EQ(JSONConvert::decodeLong(JSONConvert::encodeLong(value)), value);
    EXPECT_EQ(JSONConvert::encodeInt(-12), "-12");
    EXPECT_EQ(JSONConvert::decodeInt("12abc"), 12);
    // 4294967296 is 2^32, whose low 32 bits are all zero. Cutting it down would give 0, so the
    // largest value proves that it is clamped.
    EXPECT_EQ(JSONConvert::decodeInt("4294967296"), std::numeric_limits<qint32>::max());
    EXPECT_EQ(JSONConvert::decodeInt("x"), 0);
    EXPECT_EQ(JSONConvert::decodeLong("-99999999999999999999"), std::numeric_limits<qint64>::min());
}

TEST(JSONConvert, RealsAreShortestTextsThatReadBackTheSame) {
    // Seventeen digits would always read back the same but would turn 0.1 into
    // 0.10000000000000001. The largest double does need all 17.
    const struct {
        double value;
        const char* text;
    } doubles[] = {
        {0.1, "0.1"}, {3, "3"}, {-2.5, "-2.5"}, {1e20, "1e+20"}, {1.0 / 3, "0.3333333333333333"},
        {123456789012.0, "123456789012"}, {5e-324, "5e-324"}, {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    };
    for (const auto& c : doubles) {
        EXPECT_EQ(JSONConvert::encodeDouble(c.value), c.text);
        EXPECT_EQ(JSONConvert::decodeDouble(c.text), c.value) << c.text;
    }
    // Floats need their own shortest form: widened to double first, 0.1f would print as
    // 0.10000000149011612. "1e-45" is enough for the smallest float, as no other float is nearer.
    const struct {
        float value;
        const char* text;
    } floats[] = {
        {0.1f, "0.1"}, {1.0f / 3, "0.33333334"}, {16777216.0f, "16777216"}, {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
    };
    for (const auto& c : floats) {
        EXPECT_EQ(JSONConvert::encodeFloat(c.value), c.text);
        EXPECT_EQ(JSONConvert::decodeFloat(c.text), c.value) << c.text;
    }
    EXPECT_EQ(JSONConvert::encodeDouble(std::nan("")), "nan");
    EXPECT_EQ(JSONConvert::encodeDouble(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(JSONConvert, Containers) {
    const QVariantList list{1, "a\"b", QVariantMap{{"k", false}}};
    const std::optional<QString> listText = JSONConvert::encodeArray(list);
    ASSERT_TRUE(listText);
    EXPECT_EQ(*listText, "[1,\"a\\\"b\",{\"k\":false}]");
    EXPECT_EQ(JSONConvert::decodeArray(listText), list);

    const QVariantMap map{{"x", list}};
    EXPECT_EQ(JSONConvert::decodeDictionary(JSONConvert::encodeDictionary(map)), map);

    // JSON has neither dates nor NaN, so one such value refuses the whole container.
    EXPECT_EQ(JSONConvert::encodeArray({QDateTime::currentDateTimeUtc()}), std::nullopt);
    EXPECT_EQ(JSONConvert::encodeDictionary({{"n", std::nan("")}}), std::nullopt);

    // "{}" is valid JSON but no array, and is refused like broken text.
    const std::optional<QString> failures[] = {std::nullopt, QString(""), QString("[1,"), QString("{}")};
    for (const auto& text : failures) EXPECT_EQ(JSONConvert::decodeArray(text), std::nullopt) << text.value_or("nil").toStdString();
    EXPECT_EQ(JSONConvert::decodeDictionary(QString("[]")), std::nullopt);
    EXPECT_EQ(JSONConvert::decodeDictionary(QString("{}")), QVariantMap());
}
