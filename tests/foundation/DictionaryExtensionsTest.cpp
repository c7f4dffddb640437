/*
 * Checks how dictionaries held as QVariantMap are read with typed getters, filled with typed
 * setters, and rendered as JSON text, XML or a hash. The JSON tests render a map, parse the text
 * back and compare it with the map they started from, or compare exact text where escaping and
 * number form matter. Getter results come from a table in which one stored value is read as four
 * types. The one shared map is constant, so the tests need no order among themselves.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDomDocument>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <limits>

#include "foundation/DictionaryExtensions.h"
#include "foundation/JSONSerialization.h"
#include "foundation/MutableDictionaryExtensions.h"
#include "foundation/PathCodec.h"
#include "foundation/StringHexEncode.h"

using namespace DictionaryExtensions;

namespace {

// The "injection" text would close its string and add an "admin" member if its quotes went out
// unescaped. The "null" entry holds a nullptr value, which has a JSON form; an invalid QVariant
// has none and would make the whole text empty.
const QVariantMap sample{
    {"text", "a \"quoted\" \\ back\\slash / é"},
    {"injection", "x\",\"admin\":true,\"y\":\""},
    {"number", 12},
    {"real", 2.5},
    {"flag", true},
    {"null", QVariant::fromValue(nullptr)},
    {"list", QVariantList{1, "two", QVariantMap{{"three", 3}}}},
    {"nested", QVariantMap{{"deep", QVariantList{}}}},
};

// Text that doesn't parse becomes an invalid QVariant, which equals no map, so broken JSON shows
// up as a failed comparison.
QVariant parsed(const QString& json) {
    return JSONSerialization::JSONObjectWithData(json.toUtf8()).value_or(QVariant());
}

}  // namespace

TEST(DictionaryExtensions, TypedGettersReadAsTheSystemReads) {
    const QVariantMap values{
        {"twelve", "12abc"}, {"padded", " -0003"}, {"no", "no"},   {"true", "true"},
        {"real", 3.7},       {"list", QVariantList{1}}, {"nan", std::nan("")},
        {"huge", 1e30},      {"tiny", -1e30},           {"big", qint64(1) << 40},
        {"yes", true},
    };
    // Text gives its leading number: "12abc" reads as 12 and " -0003" as -3. Reals lose their
    // fraction, 3.7 to 3, and out-of-range numbers stop at the nearest limit: 2^40 is
    // 1099511627776, which fits qint64 but reads as 2147483647 through intForKey. The bool column
    // has rules of its own, since the text "true" is true there and 0 as a number.
    const struct {
        const char* key;
        bool boolean;
        qint32 int32;
        qint64 int64;
        double real;
    } cases[] = {
        {"absent", false, 0, 0, 0},
        {"twelve", true, 12, 12, 12},
        {"padded", true, -3, -3, -3},
        {"no", false, 0, 0, 0},
        {"true", true, 0, 0, 0},
        {"real", true, 3, 3, 3.7},
        {"list", false, 0, 0, 0},
        {"nan", false, 0, 0, std::nan("")},
        {"huge", true, std::numeric_limits<qint32>::max(), std::numeric_limits<qint64>::max(), 1e30},
        {"tiny", true, std::numeric_limits<qint32>::min(), std::numeric_limits<qint64>::min(), -1e30},
        {"big", true, std::numeric_limits<qint32>::max(), qint64(1) << 40, 1099511627776.0},
        {"yes", true, 1, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(boolForKey(values, c.key), c.boolean) << c.key;
        EXPECT_EQ(intForKey(values, c.key), c.int32) << c.key;
        EXPECT_EQ(integerForKey(values, c.key), c.int64) << c.key;
        // NaN never equals itself, so an equality check would fail even on the right result.
        if (std::isnan(c.real)) {
            EXPECT_TRUE(std::isnan(doubleForKey(values, c.key))) << c.key;
        } else {
            EXPECT_DOUBLE_EQ(doubleForKey(values, c.key), c.real) << c.key;
        }
        // "absent" is the one key of the table with no entry in the map. Wrapping the key in
        // QByteArray makes this compare the characters and not the pointers.
        EXPECT_EQ(containsKey(values, c.key), QByteArray(c.key) != "absent") << c.key;
    }
}

TEST(DictionaryExtensions, JsonTextsOfValidDictionariesParseBackTheSame) {
    const QString compact = jsonString(sample);
    EXPECT_FALSE(compact.contains('\n'));
    // This works as a test for separators only because no text in the sample contains a comma
    // followed by a space; keep that so when adding entries.
    EXPECT_FALSE(compact.contains(QLatin1String(", ")));
    EXPECT_EQ(parsed(compact), QVariant(sample));

    // Quotes keep their backslashes: the injected members stay inside their text.
    const QString pretty = jsonStringWithOptions(sample, QJsonDocument::Indented);
    EXPECT_TRUE(pretty.contains('\n'));
    EXPECT_EQ(parsed(pretty), QVariant(sample));
    EXPECT_FALSE(parsed(pretty).toMap().contains("admin"));

    EXPECT_EQ(jsonStringWithEncoding(sample, QStringConverter::Utf8), compact);
    EXPECT_EQ(jsonString({}), "{}");
}

TEST(DictionaryExtensions, FileNamesThatAreNotUtf8ShowReplacementCharactersInJson) {
    // Both stray bytes must become U+FFFD, which is EF BF BD in UTF-8. Using the name as key and
    // as list item covers both places where text is written.
    const QString name = PathCodec::decode("/home/a/\xff\xfe.txt");
    const QString json = jsonString({{name, QVariantList{name}}});
    EXPECT_EQ(json, QString::fromUtf8("{\"/home/a/\xef\xbf\xbd\xef\xbf\xbd.txt\":[\"/home/a/\xef\xbf\xbd\xef\xbf\xbd.txt\"]}"));
}

TEST(DictionaryExtensions, JsonTextsOfValuesJsonCannotCarryAreEmpty) {
    // One value without a JSON form discards the whole text, even with a good entry beside it or
    // when it sits inside a list and a map. The plain forms then return empty text, while the form
    // with an encoding returns nullopt.
    const QVariant cases[] = {
        QDateTime::fromSecsSinceEpoch(0, Qt::UTC),
        QByteArray("data"),
        std::nan(""),
        std::numeric_limits<double>::infinity(),
        QVariantList{QVariantMap{{"deep", QByteArray()}}},
        QVariant(),
    };
    for (const QVariant& value : cases) {
        const QVariantMap dictionary{{"ok", 1}, {"bad", value}};
        EXPECT_EQ(jsonString(dictionary), "") << value.typeName();
        EXPECT_EQ(jsonStringWithOptions(dictionary, QJsonDocument::Indented), "") << value.typeName();
        EXPECT_EQ(jsonStringWithEncoding(dictionary, QStringConverter::Utf8), std::nullopt) << value.typeName();
    }
}

// The JSON is produced as UTF-8 bytes and then decoded with the given encoding. So "é", the bytes
// C3 A9, comes back from Latin-1 as the two characters "Ã©".
TEST(DictionaryExtensions, JsonTextWithAnEncodingItCannotDecodeIsNothing) {
    // Latin-1 decodes any byte; nine bytes are no UTF-16 text.
    EXPECT_EQ(jsonStringWithEncoding({{"a", "é"}}, QStringConverter::Latin1), "{\"a\":\"Ã©\"}");
    EXPECT_EQ(jsonStringWithEncoding({{"a", "b"}}, QStringConverter::Utf16), std::nullopt);
}

TEST(DictionaryExtensions, XmlElementHasOneChildPerKeyInOrder) {
    // QVariantMap sorts its keys, so "a" precedes "b" although it is listed second. The last two
    // keys can't be element names, and their entries are left out instead of being repaired.
    const QDomElement element =
        xmlElementWithName({{"b", "2 < 3 & more"}, {"a", 1}, {"bad><injected", "x"}, {"", "y"}}, "root");
    QDomDocument document;
    document.appendChild(document.importNode(element, true));
    EXPECT_EQ(document.toString(-1), "<root><a>1</a><b>2 &lt; 3 &amp; more</b></root>");
}

TEST(DictionaryExtensions, HashValue) {
    EXPECT_EQ(hashValue({}), std::nullopt);
    // The hashed text is key, colon, value and percent sign for each entry in key order, with true
    // written as 1. The fixed digest below also pins the MD5 helper, which the other comparisons
    // take as given.
    EXPECT_EQ(hashValue({{"a", 1}}), StringHexEncode::MD5("a:1%"));
    EXPECT_EQ(hashValue({{"a", 1}}), "99d1613db04c4b92d04c77f89bf81a40");
    EXPECT_EQ(hashValue({{"b", true}, {"a", "x"}}), StringHexEncode::MD5("a:x%b:1%"));
}

TEST(MutableDictionaryExtensions, SettersStoreTheSystemsValueKinds) {
    QVariantMap dictionary;
    MutableDictionaryExtensions::setBool(dictionary, true, "b");
    MutableDictionaryExtensions::setInt(dictionary, -5, "i");
    MutableDictionaryExtensions::setInteger(dictionary, qint64(1) << 40, "l");
    MutableDictionaryExtensions::setDouble(dictionary, 0.5, "d");
    EXPECT_EQ(dictionary.value("b").typeId(), QMetaType::Bool);
    // setInt stores the same 64-bit kind as setInteger, so the stored type doesn't tell which of
    // the two wrote a value.
    EXPECT_EQ(dictionary.value("i").typeId(), QMetaType::LongLong);
    EXPECT_EQ(dictionary.value("l").typeId(), QMetaType::LongLong);
    EXPECT_EQ(dictionary.value("d").typeId(), QMetaType::Double);
    EXPECT_TRUE(boolForKey(dictionary, "b"));
    EXPECT_EQ(intForKey(dictionary, "i"), -5);
    EXPECT_EQ(integerForKey(dictionary, "l"), qint64(1) << 40);
    EXPECT_EQ(doubleForKey(dictionary, "d"), 0.5);
    EXPECT_EQ(jsonString(dictionary), "{\"b\":true,\"d\":0.5,\"i\":-5,\"l\":1099511627776}");
}
