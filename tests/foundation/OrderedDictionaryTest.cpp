/*
 * Checks that an OrderedDictionary lists its keys in the order they were given, through inserts,
 * moves, removals, copies and a round trip in a QVariant. The last test pins the exact text of its
 * description, spaces and line ends included.
 */
#include <gtest/gtest.h>

#include "foundation/OrderedDictionary.h"
#include "foundation/ValueDescription.h"

namespace {

// Adds the entries in list order, which becomes the key order. setObject takes the value first,
// then the key.
OrderedDictionary make(std::initializer_list<std::pair<QString, QVariant>> entries) {
    OrderedDictionary dictionary;
    for (const auto& [key, value] : entries) dictionary.setObject(value, key);
    return dictionary;
}

}  // namespace

TEST(OrderedDictionary, KeysKeepTheirOrder) {
    OrderedDictionary dictionary = make({{"c", 1}, {"a", 2}, {"b", 3}});
    dictionary.setObject(20, "a");  // an existing key keeps its place
    EXPECT_EQ(dictionary.keyEnumerator(), QStringList({"c", "a", "b"}));
    EXPECT_EQ(dictionary.reverseKeyEnumerator(), QStringList({"b", "a", "c"}));
    EXPECT_EQ(dictionary.objectForKey("a"), 20);
    EXPECT_FALSE(dictionary.objectForKey("z").isValid());

    dictionary.insertObject(30, "b", 0);  // an existing key moves
    EXPECT_EQ(dictionary.keyEnumerator(), QStringList({"b", "c", "a"}));
    dictionary.insertObject(4, "d", 99);  // past the end appends
    dictionary.insertObject(5, "e", -4);  // before the start goes first
    dictionary.insertObject(6, "f", 2);
    // From b c a, "d" goes to the end, "e" to the front, and "f" to index 2 of e b c a d.
    EXPECT_EQ(dictionary.keyEnumerator(), QStringList({"e", "b", "f", "c", "a", "d"}));
    EXPECT_EQ(dictionary.count(), 6);

    dictionary.removeObjectForKey("c");
    dictionary.removeObjectForKey("missing");
    EXPECT_EQ(dictionary.keyEnumerator(), QStringList({"e", "b", "f", "a", "d"}));
    EXPECT_EQ(dictionary.keyAtIndex(0), "e");
    EXPECT_EQ(dictionary.keyAtIndex(4), "d");
    // Five keys are left, so 4 is the last valid index. Reading outside the range gives no key,
    // whereas insertObject above clamps the index.
    EXPECT_EQ(dictionary.keyAtIndex(5), std::nullopt);
    EXPECT_EQ(dictionary.keyAtIndex(-1), std::nullopt);
}

TEST(OrderedDictionary, CopiesKeepTheOrderAndStandApart) {
    const OrderedDictionary original = make({{"z", 1}, {"m", 2}, {"a", 3}});
    OrderedDictionary copied = original.copy();
    EXPECT_EQ(copied.keyEnumerator(), QStringList({"z", "m", "a"}));
    copied.setObject(4, "b");
    copied.removeObjectForKey("z");
    EXPECT_EQ(original.keyEnumerator(), QStringList({"z", "m", "a"}));
    EXPECT_EQ(OrderedDictionary(copied).keyEnumerator(), QStringList({"m", "a", "b"}));
    // Held in a value, it keeps its order too.
    const QVariant held = QVariant::fromValue(original);
    EXPECT_EQ(held.value<OrderedDictionary>().keyEnumerator(), QStringList({"z", "m", "a"}));
}

TEST(OrderedDictionary, Description) {
    OrderedDictionary inner = make({{"x", "y"}});
    const OrderedDictionary dictionary =
        make({{"b", 1}, {"a", "text"}, {"inner", QVariant::fromValue(inner)}, {"list", QVariantList{1, "two"}}});
    // The nested dictionary is written as if at level 0 and ends with its own newline, so its
    // lines are not indented further and the ";" stands alone. Text is bare as a direct value but
    // quoted inside a list.
    EXPECT_EQ(dictionary.descriptionWithLocale(QLocale::c(), 0),
              "{\n"
              "    b = 1;\n"
              "    a = text;\n"
              "    inner = {\n"
              "    x = y;\n"
              "}\n"
              ";\n"
              "    list = [1,\"two\"];\n"
              "}\n");
    // Each level adds four spaces: at level 2 the braces stand at 8 and the entries at 12.
    EXPECT_EQ(inner.descriptionWithLocale(QLocale::c(), 2), "        {\n            x = y;\n        }\n");
    EXPECT_EQ(ValueDescription::describe(QVariant::fromValue(inner)), "{\n    x = y;\n}\n");
    // The number passed here adds no entries: the dictionary is still empty and prints only its
    // braces.
    EXPECT_EQ(OrderedDictionary(4).descriptionWithLocale(QLocale::c(), 0), "{\n}\n");
}
