/*
 * Checks how loosely typed values are read as a boolean, a 32-bit or 64-bit integer and a real.
 * One table runs every value through all four readings, since they follow different rules for the
 * same input; a second one covers the finer points of real numbers in text. Out-of-range integers
 * stop at the nearest limit, and values without a number read as zero or false.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <cmath>
#include <limits>

#include "foundation/ValueReading.h"

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr qint32 int32Max = std::numeric_limits<qint32>::max();
constexpr qint32 int32Min = std::numeric_limits<qint32>::min();
constexpr qint64 int64Max = std::numeric_limits<qint64>::max();
constexpr qint64 int64Min = std::numeric_limits<qint64>::min();

}  // namespace

TEST(ValueReading, EveryKindOfValue) {
    // Integer readings of text take leading digits and stop at the first other character, so
    // "3.75e2x" is 3 as an integer but 375 as a real, and "1e999" is 1 but infinity. The boolean
    // of a text looks at the first character after spaces, sign and zeros: "0.5" is false,
    // although the real 0.25 is true. The text 20000000000000000000 would wrap to
    // 1553255926290448384, which looks plausible, so the limit has to be noticed while the digits
    // are added up. 2^64 would wrap to 0 in the same way.
    const struct {
        const char* name;
        QVariant value;
        bool boolean;
        qint32 int32;
        qint64 int64;
        double real;
    } cases[] = {
        {"text with letters after", QStringLiteral("12abc"), true, 12, 12, 12},
        {"spaces, sign, zeros", QStringLiteral(" -0003"), true, -3, -3, -3},
        {"tab and plus", QStringLiteral("\t+42"), true, 42, 42, 42},
        {"line break first", QStringLiteral("\n5"), false, 0, 0, 0},
        {"no", QStringLiteral("no"), false, 0, 0, 0},
        {"true", QStringLiteral("true"), true, 0, 0, 0},
        {"Yes", QStringLiteral("Yes"), true, 0, 0, 0},
        {"zeros then y", QStringLiteral("  +00y"), true, 0, 0, 0},
        {"zero point five", QStringLiteral("0.5"), false, 0, 0, 0.5},
        {"real text", QStringLiteral("3.75e2x"), true, 3, 3, 375},
        {"empty text", QStringLiteral(""), false, 0, 0, 0},
        {"hex is not read", QStringLiteral("0x1A"), false, 0, 0, 0},
        {"text beyond int32", QStringLiteral("99999999999"), true, int32Max, 99999999999LL, 99999999999.0},
        {"text beyond int64", QStringLiteral("-99999999999999999999"), true, int32Min, int64Min, -1e20},
        {"text at int64 min", QStringLiteral("-9223372036854775808"), true, int32Min, int64Min, -9223372036854775808.0},
        {"text one past int64 max", QStringLiteral("9223372036854775808"), true, int32Max, int64Max, 9223372036854775808.0},
        {"text whose digits would wrap", QStringLiteral("20000000000000000000"), true, int32Max, int64Max, 2e19},
        {"text of ten times 2^63", QStringLiteral("-92233720368547758080"), true, int32Min, int64Min, -92233720368547758080.0},
        {"text of 2^64", QStringLiteral("18446744073709551616"), true, int32Max, int64Max, 18446744073709551616.0},
        {"text beyond double", QStringLiteral("1e999"), true, 1, 1, inf},
        {"text below double", QStringLiteral("-1e-999"), true, -1, -1, 0},
        {"real", 3.7, true, 3, 3, 3.7},
        {"negative real", -3.7, true, -3, -3, -3.7},
        {"small real", 0.25, true, 0, 0, 0.25},
        {"NaN", notANumber, false, 0, 0, notANumber},
        {"infinity", inf, true, int32Max, int64Max, inf},
        {"minus infinity", -inf, true, int32Min, int64Min, -inf},
        {"real beyond int64", 1e300, true, int32Max, int64Max, 1e300},
        {"int64 beyond int32", QVariant(qint64(1) << 40), true, int32Max, qint64(1) << 40, 1099511627776.0},
        {"int64 below int32", QVariant(-(qint64(1) << 40)), true, int32Min, -(qint64(1) << 40), -1099511627776.0},
        {"uint64 beyond int64", QVariant(quint64(1) << 63), true, int32Max, int64Max, 9223372036854775808.0},
        {"int", QVariant(int(-7)), true, -7, -7, -7},
        {"true", QVariant(true), true, 1, 1, 1},
        {"false", QVariant(false), false, 0, 0, 0},
        {"list", QVariantList{1, 2}, false, 0, 0, 0},
        {"dictionary", QVariantMap{{"a", 1}}, false, 0, 0, 0},
        {"data", QByteArray("12"), false, 0, 0, 0},
        {"date", QDateTime::fromSecsSinceEpoch(5, Qt::UTC), false, 0, 0, 0},
        {"null", QVariant::fromValue(nullptr), false, 0, 0, 0},
        {"absent", QVariant(), false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ValueReading::boolValue(c.value), c.boolean) << c.name;
        EXPECT_EQ(ValueReading::intValue(c.value), c.int32) << c.name;
        EXPECT_EQ(ValueReading::integerValue(c.value), c.int64) << c.name;
        const double real = ValueReading::doubleValue(c.value);
        // NaN is unequal even to itself, so an equality check could never pass for that row.
        if (std::isnan(c.real)) {
            EXPECT_TRUE(std::isnan(real)) << c.name;
        } else {
            EXPECT_DOUBLE_EQ(real, c.real) << c.name;
        }
    }
}

TEST(ValueReading, RealTextsReadToTheNearestValue) {
    // Reading ends where the number stops making sense: an exponent without digits is dropped, so
    // "1e+" is 1, and a comma ends the number, so "1,5" is 1. The words "inf" and "nan" are no
    // numbers and give 0. A zero stays zero under a huge exponent, and 1e-320, below the normal
    // range of a double, is still kept.
    const struct {
        QString text;
        double real;
    } cases[] = {
        {".5", 0.5},     {"-.5", -0.5},   {"5.", 5},          {"1e", 1},        {"1e+", 1},
        {"2E-3", 0.002}, {"0.1", 0.1},    {"00012.50", 12.5}, {"-", 0},         {".", 0},
        {"inf", 0},      {"nan", 0},      {"1,5", 1},         {"0.000e5000", 0}, {"1e-320", 1e-320},
    };
    // The comparison is exact, without the small tolerance of the table test above, because the
    // nearest double is required.
    for (const auto& c : cases) EXPECT_EQ(ValueReading::doubleValueOfText(c.text), c.real) << c.text.toStdString();
    EXPECT_EQ(ValueReading::floatValueOfText(u"0.1"), 0.1f);
    // 1e39 fits a double but lies beyond the largest float, about 3.4e38, so the narrower reading
    // gives infinity with the sign kept.
    EXPECT_EQ(ValueReading::floatValueOfText(u"1e39"), std::numeric_limits<float>::infinity());
    EXPECT_EQ(ValueReading::floatValueOfText(u"-1e39"), -std::numeric_limits<float>::infinity());
}
