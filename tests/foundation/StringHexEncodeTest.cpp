/*
 * Checks a set of text helpers: MD5 in hex, cutting and cleaning text, conversion to and from hex,
 * size formatting, JSON parsing and appending to a file. Most tests are tables of input and
 * expected result, with weight on negative counts, positions past the end and malformed input.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <sys/stat.h>

#include "foundation/StringHexEncode.h"
#include "support/TestSupport.h"

using namespace StringHexEncode;

TEST(StringHexEncode, MD5IsLowercaseHexOfTheUtf8BytesUpToTheFirstNul) {
    // The explicit length 5 keeps the NUL inside the last text; its hash is that of ab alone. The
    // accented letter is hashed as its two UTF-8 bytes.
    const struct {
        QString text;
        const char* md5;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"héllo", "be50e8478cf24ff3595bc7307fb91b50"},
        {QString::fromUtf8("ab\0cd", 5), "187ef4436122d1cc2f40dc2b92f0eba0"},
    };
    for (const auto& c : cases) EXPECT_EQ(MD5(c.text), c.md5) << c.text.toStdString();
}

TEST(StringHexEncode, CutsStayInsideTheText) {
    const QString text = "abcdef";
    EXPECT_EQ(left(text, 2), "ab");
    EXPECT_EQ(left(text, 10), "abcdef");
    // QString::left returns the whole text for a negative count; this function returns none of it.
    EXPECT_EQ(left(text, -1), "");
    EXPECT_EQ(right(text, 2), "ef");
    EXPECT_EQ(right(text, 10), "abcdef");
    EXPECT_EQ(right(text, -1), "");
    EXPECT_EQ(mid(text, 2), "cdef");
    EXPECT_EQ(mid(text, 6), "");
    EXPECT_EQ(mid(text, 60), "");
    // A negative start is moved to 0.
    EXPECT_EQ(mid(text, -3), "abcdef");
    EXPECT_EQ(mid(text, 2, 2), "cd");
    EXPECT_EQ(mid(text, 4, 10), "ef");
    // QString::mid takes a length of -1 as up to the end, while here it gives an empty text.
    EXPECT_EQ(mid(text, 2, -1), "");
    EXPECT_EQ(reverse("ab\u00e9"), "\u00e9ba");
    // Dash and dot are kept besides letters and digits; the underscore is not.
    EXPECT_EQ(cleanStringOfNonAlphanumeric("a!@#$%^&*()_+|b-c.d"), "ab-c.d");
    EXPECT_EQ(cleanStringOfNonAlphanumeric(QString()), "");
    EXPECT_TRUE(isEmpty(""));
    EXPECT_FALSE(isEmpty(" "));
}

TEST(StringHexEncode, HexForms) {
    const struct {
        QString hex;
        std::optional<QString> text;
    } fromHex[] = {
        {"414243", "ABC"},
        {"41424", "AB"},        // a final odd character is left out
        {"4", ""},
        {"", ""},
        {"6a6B", "jk"},
        {"g1", QString(QChar(0))},  // strtol stops at the first non-digit
        {" 9", "\t"},               // and takes a leading blank
        {"+9", "\t"},
        {"80", std::nullopt},       // beyond ASCII
        {"-1", std::nullopt},
    };
    for (const auto& c : fromHex) EXPECT_EQ(stringFromHex(c.hex), c.text) << c.hex.toStdString();

    EXPECT_EQ(stringToHex("AB"), "4142");
    // Codes are written without padding: 9, 20ac and ff join to 920acff. stringFromHex cannot turn
    // such a result back, as it reads fixed pairs.
    EXPECT_EQ(stringToHex(QString("\t") + QChar(0x20AC) + QChar(0xFF)), "920acff");
    EXPECT_EQ(stringToHex(""), "");
}

TEST(StringHexEncode, FormatSize) {
    // The next unit starts above 1024, not at it: 1024 stays in bytes, and 1025 / 1024 rounds to
    // 1.00 KB. 2048 TB is not carried further. A text is read as a number, and a list counts as 0.
    const struct {
        QVariant size;
        const char* text;
    } cases[] = {
        {0, "0.00 bytes"},
        {1024, "1024.00 bytes"},
        {1025, "1.00 KB"},
        {1536, "1.50 KB"},
        {"1536", "1.50 KB"},
        {qint64(5) << 30, "5.00 GB"},
        {1024.0 * 1024 * 1024 * 1024 * 2048, "2048.00 TB"},
        {QVariantList{}, "0.00 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatSize(c.size), c.text) << c.text;
}

TEST(StringHexEncode, JsonDictionaryParsesObjectsAndArraysOnly) {
    EXPECT_EQ(jsonDictionary("{\"a\":[1,true,null]}"),
              QVariant(QVariantMap{{"a", QVariantList{1, true, QVariant::fromValue(nullptr)}}}));
    EXPECT_EQ(jsonDictionary("[\"x\"]"), QVariant(QVariantList{"x"}));
    // 12 and a quoted text are valid JSON but neither object nor array, so they fail like broken
    // input.
    for (const char* bad : {"", "12", "\"x\"", "{", "{\"a\":1} x", "nope"}) EXPECT_EQ(jsonDictionary(bad), std::nullopt) << bad;
}

TEST(StringHexEncode, AppendToFileCreatesAndAppends) {
    TestSupport::ScopedRoot root;
    const QString path = root.path() + "/append.txt";
    EXPECT_TRUE(appendToFile("one", path, QStringConverter::Utf8));
    EXPECT_TRUE(appendToFile(" twö", path, QStringConverter::Latin1));
    EXPECT_EQ(TestSupport::readFile(path), QByteArray("one tw\xf6"));
    // No Latin-1 form: nothing is written.
    EXPECT_FALSE(appendToFile("\u20ac", path, QStringConverter::Latin1));
    // Three bytes from the first call and four from the second, as Latin-1 needs one byte for the
    // accented letter.
    EXPECT_EQ(TestSupport::readFile(path).size(), 7);
    EXPECT_TRUE(appendToFile(QString(QChar(0xFEFF)) + "z", path, QStringConverter::Utf8));
    // The mark U+FEFF comes from the text itself; the function adds none of its own.
    EXPECT_EQ(TestSupport::readFile(path), QByteArray("one tw\xf6\xef\xbb\xbfz"));
    EXPECT_FALSE(appendToFile("x", root.path() + "/missing/folder/file", QStringConverter::Utf8));
}
