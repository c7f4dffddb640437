/*
 * Checks the JSON text and the removal of duplicates for lists of variants, using
 * JSONSerialization to read the text back.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include "foundation/ArrayExtensions.h"
#include "foundation/JSONSerialization.h"

TEST(ArrayExtensions, JsonStringIsPrettyAndParsesBack) {
    const QVariantList array{"a \"q\" \\", 1, 2.5, QVariantMap{{"k", QVariantList{true}}}, QVariant::fromValue(nullptr)};
    const QString pretty = ArrayExtensions::jsonString(array);
    EXPECT_TRUE(pretty.startsWith("[\n    "));
    EXPECT_EQ(JSONSerialization::JSONObjectWithData(pretty.toUtf8()), QVariant(array));
    // A value JSON cannot hold, even nested in a map, makes the whole result empty instead of
    // partial.
    EXPECT_EQ(ArrayExtensions::jsonString({QByteArray("x")}), "");
    EXPECT_EQ(ArrayExtensions::jsonString({QVariantMap{{"d", QDateTime::currentDateTimeUtc()}}}), "");
}

TEST(ArrayExtensions, UniqueItemsKeepsTheFirstOfEqualElements) {
    const struct {
        QVariantList array;
        QVariantList unique;
    } cases[] = {
        {{"x", "x", "x"}, {"x"}},
        {{"b", "a", "b", 1, qint64(1), 1.0, "a"}, {"b", "a", 1}},
        {{}, {}},
        {{QVariantMap{{"k", 1}}, QVariantMap{{"k", 1}}}, {QVariantMap{{"k", 1}}}},
    };
    // Equality crosses number types: 1, qint64(1) and 1.0 collapse into the first, and maps
    // compare by content.
    for (const auto& c : cases) EXPECT_EQ(ArrayExtensions::uniqueItems(c.array), c.unique);
    EXPECT_TRUE(ArrayExtensions::isEmpty({}));
    EXPECT_FALSE(ArrayExtensions::isEmpty({QVariant()}));
}
