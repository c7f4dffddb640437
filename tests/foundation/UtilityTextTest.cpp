/*
 * Checks how Utility reads files as text, searches them singly or through a folder tree, hashes
 * them and decides whether they are well-formed XML. Most tests write small files into a temporary
 * place and compare each result with a table row. The listing fixture adds a pipe, a socket and
 * links, which the searches have to pass over without blocking.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "ListingFixture.h"
#include "foundation/FileLookupCache.h"
#include "foundation/PathCodec.h"
#include "foundation/Utility.h"
#include "support/TestSupport.h"

namespace {

// Builds the bytes by hand, one 16-bit unit at a time, so the byte order does not depend on the
// machine and an unpaired surrogate goes through unchanged. For "Z" (0x005A) the little-endian
// order is 5A 00 and the big-endian order 00 5A. The explicit length 2 makes the mark exactly two
// bytes.
QByteArray utf16(const QString& text, bool littleEndian, bool mark) {
    QByteArray bytes = mark ? QByteArray(littleEndian ? "\xff\xfe" : "\xfe\xff", 2) : QByteArray();
    for (const QChar c : text) {
        const char high = char(c.unicode() >> 8), low = char(c.unicode() & 0xff);
        bytes.append(littleEndian ? low : high).append(littleEndian ? high : low);
    }
    return bytes;
}

}  // namespace

TEST(Utility, TextSearchInFilesOfEveryEncodingAndKind) {
    ListingFixture fixture;  // has a named pipe and a socket too
    ASSERT_TRUE(fixture.ok());
    // Search and contents can differ for the same file: UTF-16 without a mark is recognised by the
    // search, but its contents come back as ISO-8859-1 with the zero bytes in place. The unpaired
    // surrogate makes the bytes invalid as UTF-16, so the search sees a zero byte between "a" and
    // "b" and does not find "ab". A pattern that does not compile finds nothing, even in a file
    // with the very same text.
    const struct {
        const char* name;
        QByteArray bytes;
        QString pattern;
        bool contains;
        std::optional<QString> contents;
    } cases[] = {
        {"UTF-8, any case", "Größe: 12 MB\n", "GRÖSSE|größe", true, "Größe: 12 MB\n"},
        {"regular expression", "error code 0x1f", "code 0x[0-9a-f]+$", true, "error code 0x1f"},
        {"no match", "hello", "world", false, "hello"},
        {"pattern that does not compile", "a(b", "a(b", false, "a(b"},
        {"UTF-16 little-endian with a mark", utf16("Zürich", true, true), "zürich", true, "Zürich"},
        {"UTF-16 big-endian without a mark", utf16("Zürich", false, false), "ZÜRICH", true,
         QString::fromLatin1(utf16("Zürich", false, false))},
        {"UTF-16 with an unpaired surrogate", utf16(QString(QChar(0xd800)) + "ab", false, false), "ab", false,
         QString::fromLatin1(utf16(QString(QChar(0xd800)) + "ab", false, false))},
        // Neither UTF-8 nor UTF-16: read as ISO-8859-1, where every byte is a character.
        {"ISO-8859-1", "Gr\xf6\xdf" "e: 12 MB\n", "GRÖSSE|größe", true, "Größe: 12 MB\n"},
        {"empty file", "", ".*", true, ""},
    };
    for (const auto& c : cases) {
        const QString path = fixture.scratch(c.name);
        ASSERT_TRUE(TestSupport::writeFile(path, c.bytes));
        EXPECT_EQ(Utility::fileContainsText(path, c.pattern), c.contains) << c.name;
        EXPECT_EQ(Utility::getFilePathContents(path), c.contents) << c.name;
    }

    // Items that are no regular file are never read (a pipe would hold the reader).
    for (const char* item : {"fifo", "socket", "folder", "missing"}) {
        EXPECT_FALSE(Utility::fileContainsText(fixture.at(item), ".*")) << item;
        EXPECT_EQ(Utility::computeFilePathMD5(fixture.at(item)), "") << item;
        EXPECT_FALSE(Utility::isValidXMLFile(fixture.at(item))) << item;
    }
    EXPECT_EQ(Utility::getFilePathContents(fixture.at("missing")), "");
    // Unlike the missing file, which gives an empty text, an existing item that cannot be read as
    // a file gives no value.
    EXPECT_EQ(Utility::getFilePathContents(fixture.at("fifo")), std::nullopt);
}

TEST(Utility, EgrepOverAFolderTree) {
    ListingFixture fixture;
    ASSERT_TRUE(fixture.ok());
    ASSERT_TRUE(TestSupport::writeFile(fixture.at("folder/deeper/deepest/far.txt"), "hex"));
    // The cache is shared by the whole process, so it is emptied to keep lookups made before
    // far.txt was written out of the walk.
    FileLookupCache::instance().reset();
    const QString pattern = "^h|x";  // file.txt, .hidden, deep.txt, far.txt; never a link or the pipe

    EXPECT_EQ(Utility::egrep(pattern, fixture.top(), false),
              fixture.at({".hidden", "file.txt", "folder/deeper/deep.txt", "folder/deeper/deepest/far.txt"}));
    EXPECT_EQ(Utility::egrep(pattern, fixture.at("file.txt"), true), QStringList{fixture.at("file.txt")});
    EXPECT_EQ(Utility::egrep(pattern, fixture.at("folder/inner.txt"), true), QStringList());

    // Depths 0 and 1 find the same files, as folder/inner.txt does not match the pattern. A limit
    // of 2 reaches folder/deeper but not the folder below it, and -1 sets no limit.
    const struct {
        qint32 maxDepth;
        QStringList found;
    } depths[] = {
        {0, {".hidden", "file.txt"}},
        {1, {".hidden", "file.txt"}},
        {2, {".hidden", "file.txt", "folder/deeper/deep.txt"}},
        {-1, {".hidden", "file.txt", "folder/deeper/deep.txt", "folder/deeper/deepest/far.txt"}},
    };
    for (const auto& d : depths) {
        EXPECT_EQ(Utility::egrepFilePathRecursionDepthDepth(pattern, fixture.top(), d.maxDepth, 0), fixture.at(d.found))
            << d.maxDepth;
    }
    // A start path that is itself a file is searched directly and returned as the only result.
    EXPECT_EQ(Utility::egrepFilePathRecursionDepthDepth(pattern, fixture.at("file.txt"), -1, 0), QStringList{fixture.at("file.txt")});
}

TEST(Utility, FileMD5AndArraySearches) {
    QTemporaryDir dir;
    // The sizes cover no data, a few bytes and 3 MiB, enough to need several reads if the file is
    // hashed in pieces. They also serve as file names, so they must differ from each other.
    const struct {
        QByteArray bytes;
        QString md5;
    } files[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {QByteArray(3 * 1024 * 1024, 'a'), "6a11a8872b36343799a15617bea78cef"},
    };
    for (const auto& f : files) {
        const QString path = dir.filePath(QString::number(f.bytes.size()));
        ASSERT_TRUE(TestSupport::writeFile(path, f.bytes));
        EXPECT_EQ(Utility::computeFilePathMD5(path), f.md5) << f.bytes.size();
    }

    // Only text elements can match: "5" does not find the number 5, and the empty text does not
    // find the null element. The exact search respects case, so "alpha" misses "Alpha" there but
    // is found by the other one.
    const QVariantList array = {"Alpha", qint64(5), "beta", QVariant()};
    const struct {
        QString text;
        bool exact, anyCase;
    } searches[] = {{"Alpha", true, true}, {"alpha", false, true}, {"BETA", false, true}, {"5", false, false}, {"", false, false}};
    for (const auto& s : searches) {
        EXPECT_EQ(Utility::findNSStringInArray(array, s.text), s.exact) << s.text.toStdString();
        EXPECT_EQ(Utility::searchArrayWithString(array, s.text), s.anyCase) << s.text.toStdString();
    }
}

TEST(Utility, XmlIsWellFormedWithARootAndLoadsNothingOutside) {
    QTemporaryDir dir;
    // An outside entity whose content would break the document: the document stays valid only
    // when the entity is not loaded.
    const QString outside = dir.filePath("outside.xml");
    ASSERT_TRUE(TestSupport::writeFile(outside, "<broken"));
    // Each level refers ten times to the one before, so lol5 stands for 10 * 10 * 10 * 10 * 10 =
    // 100000 copies of lol. The document is well formed in its syntax and is refused only for the
    // size of its expansion.
    const QByteArray laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lollollollollollollollollollol\">"
        "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
        "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
        "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
        "]><lolz>&lol5;</lolz>";
    const struct {
        const char* name;
        QByteArray data;
        bool valid;
    } cases[] = {
        {"root element", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>", true},
        {"CDATA and an internal entity", "<!DOCTYPE a [<!ENTITY e \"x\">]><a><![CDATA[<b>]]>&e;</a>", true},
        {"outside DTD, not fetched", "<!DOCTYPE a SYSTEM \"file:///nonexistent.dtd\"><a/>", true},
        {"outside entity, not loaded",
         "<!DOCTYPE a [<!ENTITY ext SYSTEM \"file://" + PathCodec::encode(outside) + "\">]><a>&ext;</a>", true},
        {"entity expansion beyond the bound", laughs, false},
        {"declaration only", "<?xml version=\"1.0\"?>", false},
        {"empty", "", false},
        {"unclosed element", "<a><b></a>", false},
        {"two roots", "<a/><b/>", false},
        {"undeclared entity", "<a>&nope;</a>", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utility::isValidXMLData(c.data), c.valid) << c.name;
        // The row's index, taken from its address in the table, gives each case a file of its own.
        const QString path = dir.filePath(QString("case-%1.xml").arg(&c - cases));
        ASSERT_TRUE(TestSupport::writeFile(path, c.data));
        // Data and file must give the same verdict, so both ways in are held to one table.
        EXPECT_EQ(Utility::isValidXMLFile(path), c.valid) << c.name;
    }
}
