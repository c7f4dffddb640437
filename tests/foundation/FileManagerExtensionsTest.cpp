/*
 * Checks folder listings, sizes, dates, in-place truncation and extended attributes against real
 * trees on disk. Listings and sizes use ListingFixture or RawNameFixture, whose contents fix the
 * expected names and byte counts. The truncation tests write their own files, then compare both
 * the bytes left and the inode, since the file must stay the same one. Throughout, an item that is
 * absent has to be told from one that is merely empty.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileManagerExtensions.h"
#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "ListingFixture.h"
#include "support/TestSupport.h"

namespace FME = FileManagerExtensions;

namespace {

// Joins a listing into one line, so that a failed comparison prints both lists in readable form,
// and a difference in order fails as well as a missing name.
std::string show(const QStringList& list) { return list.join(", ").toStdString(); }

// Follows links, as stat does, and gives 0 when the path cannot be examined.
ino_t inodeOf(const QString& path) {
    struct stat st {};
    return ::stat(PathCodec::encode(path).constData(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// The initialiser of the table runs every listing, before the loop compares any of them. Expected
// names are relative to the fixture's top.
TEST(FileManagerExtensions, ListingsOfEveryKindOfEntry) {
    ListingFixture f;
    ASSERT_TRUE(f.ok());
    const struct {
        const char* name;
        QStringList listed;
        QStringList expected;
    } cases[] = {
        {"files, no descent", FME::enumerateFilesAtPath(f.top(), false),
         {".hidden", "fifo", "file.txt", "folder", "socket"}},
        {"files, deep", FME::enumerateFilesAtPath(f.top(), true),
         {".hidden", "fifo", "file.txt", "folder", "folder/deeper", "folder/deeper/deep.txt",
          "folder/inner.txt", "socket"}},
        {"no folders, no descent", FME::enumerateFilesAtPathRecursiveIncludeFolders(f.top(), false, false),
         {".hidden", "fifo", "file.txt", "socket"}},
        {"folders, no descent", FME::enumerateFilesAtPathRecursiveIncludeFolders(f.top(), false, true),
         {".hidden", "fifo", "file.txt", "folder", "link-folder", "socket"}},
        {"no folders, deep", FME::enumerateFilesAtPathRecursiveIncludeFolders(f.top(), true, false),
         {".hidden", "fifo", "file.txt", "folder/deeper/deep.txt", "folder/inner.txt", "socket"}},
        {"folders, deep", FME::enumerateFilesAtPathRecursiveIncludeFolders(f.top(), true, true),
         {".hidden", "fifo", "file.txt", "folder", "folder/deeper", "folder/deeper/deep.txt",
          "folder/inner.txt", "link-folder", "socket"}},
        {"depth 0", FME::enumerateFilesAtPathRecursionDepthDepth(f.top(), 0, 0),
         {".hidden", "fifo", "file.txt", "socket"}},
        {"depth 1, the linked folder entered too", FME::enumerateFilesAtPathRecursionDepthDepth(f.top(), 1, 0),
         {".hidden", "fifo", "file.txt", "folder/inner.txt", "link-folder/inner.txt", "socket"}},
        {"no depth limit", FME::enumerateFilesAtPathRecursionDepthDepth(f.top(), -1, 0),
         {".hidden", "fifo", "file.txt", "folder/deeper/deep.txt", "folder/inner.txt",
          "link-folder/deeper/deep.txt", "link-folder/inner.txt", "socket"}},
        {"current depth already at the limit", FME::enumerateFilesAtPathRecursionDepthDepth(f.top(), 2, 2),
         {".hidden", "fifo", "file.txt", "socket"}},
        {"folders", FME::enumerateFoldersAtPath(f.top(), false), {"folder", "link-folder"}},
        {"folders, deep", FME::enumerateFoldersAtPath(f.top(), true), {"folder", "folder/deeper", "link-folder"}},
        {"a trailing slash", FME::enumerateFoldersAtPath(f.top() + "/", false), {"folder", "link-folder"}},
        {"through a linked folder", FME::enumerateFilesAtPath(f.at("link-folder"), false),
         {"link-folder/deeper", "link-folder/inner.txt"}},
    };
    for (const auto& c : cases) {
        // The fixture puts its top folder before each expected name, because the listings return
        // full paths even when they were asked about a subfolder or given a trailing slash.
        EXPECT_EQ(show(c.listed), show(f.at(c.expected))) << c.name;
    }

    // A file, a missing path, a link to nothing and a null string all give an empty list, not an
    // error.
    for (const QString& notAFolder : {f.at("file.txt"), f.at("missing"), f.at("broken"), QString()}) {
        EXPECT_TRUE(FME::enumerateFilesAtPath(notAFolder, true).isEmpty()) << notAFolder.toStdString();
        EXPECT_TRUE(FME::enumerateFoldersAtPath(notAFolder, false).isEmpty()) << notAFolder.toStdString();
        EXPECT_TRUE(FME::enumerateFilesAtPathRecursionDepthDepth(notAFolder, -1, 0).isEmpty());
    }
}

TEST(FileManagerExtensions, LeadingTildeIsTheCallersHome) {
    TestSupport::ScopedRoot root;
    // ScopedRoot moves the home folder below a temporary root, so the test writes nothing into the
    // real one.
    const QString home = FolderPaths::homeFolder();
    ASSERT_TRUE(TestSupport::writeFile(home + "/Docs/a.txt", "a"));
    EXPECT_EQ(FME::enumerateFilesAtPath("~/Docs", false), QStringList{home + "/Docs/a.txt"});
    EXPECT_EQ(FME::enumerateFoldersAtPath("~", false), QStringList{home + "/Docs"});
}

TEST(FileManagerExtensions, DepthWalkEndsOnLinkCyclesAndListsSharedFoldersUnderEachPath) {
    QTemporaryDir dir;
    const QString top = dir.path() + "/top";
    ASSERT_TRUE(TestSupport::writeFile(top + "/a/b/f.txt", "f"));
    ASSERT_TRUE(TestSupport::writeFile(top + "/c/g.txt", "g"));
    // A relative target is resolved from the folder that holds the link: from top/a/b, "../.."
    // leads to top.
    ASSERT_TRUE(makeLink("../..", top + "/a/b/up"));   // back to top: a cycle
    ASSERT_TRUE(makeLink(".", top + "/c/self"));       // itself: a cycle
    ASSERT_TRUE(makeLink("../c", top + "/a/sibling")); // c again, no cycle

    // g.txt has to appear twice, under a/sibling and under c. A walk that skipped every folder it
    // had seen before would end on the cycles too, but would lose one of the two, so only folders
    // that lead back into the current path may be skipped.
    const QStringList expected = {top + "/a/b/f.txt", top + "/a/sibling/g.txt", top + "/c/g.txt"};
    EXPECT_EQ(show(FME::enumerateFilesAtPathRecursionDepthDepth(top, -1, 0)), show(expected));
    // Deep listings enter no linked folder at all.
    EXPECT_EQ(show(FME::enumerateFilesAtPathRecursiveIncludeFolders(top, true, false)),
              show({top + "/a/b/f.txt", top + "/c/g.txt"}));
}

TEST(FileManagerExtensions, SizesCountEntriesAndLinksOwnSizes) {
    ListingFixture f;
    ASSERT_TRUE(f.ok());
    // Files 5 + 3 + 2 + 1, links by the length of their targets ("file.txt", "folder",
    // "missing"), the pipe and socket 0; the folders' own sizes are not counted.
    const quint64 tree = 5 + 3 + 2 + 1 + 8 + 6 + 7;
    // The sum is 11 bytes of files and 21 bytes of links, 32 in all.
    EXPECT_EQ(FME::folderSize(f.top()), tree);
    EXPECT_EQ(FME::folderSize(f.at("folder")), 5u);
    // A link given as the starting path is followed, so this measures the folder behind it: 3
    // bytes of inner.txt and 2 of deep.txt. Links met inside the tree count only their own length.
    EXPECT_EQ(FME::folderSize(f.at("link-folder")), 5u);
    EXPECT_EQ(FME::folderSize(f.at("file.txt")), 5u);
    // folderSize has no way to report failure: a missing item is 0, just as an empty folder would
    // be. fileSize below tells the two apart with nullopt.
    EXPECT_EQ(FME::folderSize(f.at("missing")), 0u);

    EXPECT_EQ(FME::fileSize(f.top()), std::optional<quint64>(tree));
    EXPECT_EQ(FME::fileSize(f.at("file.txt")), std::optional<quint64>(5));
    // A link to a file gives the length of its target text, 8 for "file.txt", but a link to a
    // folder gives the folder's contents, 5, and not its own 6.
    EXPECT_EQ(FME::fileSize(f.at("link-file")), std::optional<quint64>(8));
    EXPECT_EQ(FME::fileSize(f.at("link-folder")), std::optional<quint64>(5));
    EXPECT_EQ(FME::fileSize(f.at("missing")), std::nullopt);
    // The dangling link has no size when asked for directly, although it adds 7 bytes to the sum
    // of the tree that holds it.
    EXPECT_EQ(FME::fileSize(f.at("broken")), std::nullopt);

    ASSERT_TRUE(QDir().mkpath(f.scratch("empty")));
    EXPECT_EQ(FME::fileSize(f.scratch("empty")), std::optional<quint64>(0));
}

TEST(FileManagerExtensions, NamesThatAreNotUtf8AreListedAndCounted) {
    RawNameFixture f;
    ASSERT_TRUE(f.ok());
    // Names sorted by their bytes: "good.txt" before 0xFF 0xFE.
    const QStringList both = {f.good(), f.raw()};
    EXPECT_EQ(FME::enumerateFilesAtPath(f.top(), false), both);
    EXPECT_EQ(FME::enumerateFilesAtPath(f.top(), true), both);
    EXPECT_EQ(FME::enumerateFilesAtPathRecursiveIncludeFolders(f.top(), true, true), both);
    EXPECT_EQ(FME::enumerateFilesAtPathRecursionDepthDepth(f.top(), -1, 0), both);
    // The path must turn back into exactly the bytes on disk, or later calls could not open the
    // file. value(1) gives an empty string if the listing is too short, so the check fails without
    // going out of range.
    EXPECT_EQ(PathCodec::encode(FME::enumerateFilesAtPath(f.top(), false).value(1)), PathCodec::encode(f.top()) + "/\xff\xfe");

    const quint64 total = RawNameFixture::goodBytes().size() + RawNameFixture::rawBytes().size();
    EXPECT_EQ(FME::folderSize(f.top()), total);
    EXPECT_EQ(FME::fileSize(f.top()), std::optional<quint64>(total));
    EXPECT_EQ(FME::fileSize(f.raw()), std::optional<quint64>(RawNameFixture::rawBytes().size()));
    EXPECT_TRUE(FME::fileModifiedDate(f.raw()).has_value());
    // An item without attributes gives an empty map, which differs from the nullopt of a missing
    // item.
    EXPECT_EQ(FME::extendedAttributesOfItemAtPath(f.raw()), std::optional<QVariantMap>(QVariantMap()));
}

TEST(FileManagerExtensions, ModifiedDateOfTheItem) {
    ListingFixture f;
    ASSERT_TRUE(f.ok());
    // utimensat takes the access time first and the modification time second. The two are far
    // apart, so reading the wrong one would show. 1700000000 s and 250000000 ns make 1700000000250
    // ms, which also proves that fractions of a second survive.
    const struct timespec times[2] = {{1000, 0}, {1700000000, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, PathCodec::encode(f.at("file.txt")).constData(), times, 0), 0);
    EXPECT_EQ(FME::fileModifiedDate(f.at("file.txt")),
              std::optional<QDateTime>(QDateTime::fromMSecsSinceEpoch(1700000000250, Qt::UTC)));
    EXPECT_EQ(FME::fileModifiedDate(f.at("missing")), std::nullopt);
    EXPECT_EQ(FME::fileModifiedDate(f.at("broken")), std::nullopt);
}

TEST(FileManagerExtensions, TruncateKeepsTheTailInTheSameFile) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/log";
    const QByteArray ten = "0123456789";
    // Only a length from 0 to one below the file's size cuts anything. At 10 of 10 bytes, beyond
    // that, or below zero, the call answers false and leaves the content alone.
    const struct {
        qint64 keep;
        bool result;
        QByteArray after;
    } cases[] = {
        {4, true, "6789"}, {9, true, "123456789"}, {0, true, ""},
        {10, false, ten},  {11, false, ten},        {-1, false, ten},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(TestSupport::writeFile(path, ten));
        // Writing the tail to a new file and renaming it over the old one would change the inode,
        // and a process that has the log open would go on writing to the old file.
        const ino_t inode = inodeOf(path);
        EXPECT_EQ(FME::truncateFileToEnd(path, c.keep), c.result) << c.keep;
        EXPECT_EQ(TestSupport::readFile(path), c.after) << c.keep;
        EXPECT_EQ(inodeOf(path), inode) << c.keep;
    }
    // Neither a missing file nor a folder can be truncated, and the missing one must not be
    // reported as done.
    EXPECT_FALSE(FME::truncateFileToEnd(dir.path() + "/missing", 1));
    EXPECT_FALSE(FME::truncateFileToEnd(dir.path(), 1));
}

TEST(FileManagerExtensions, TruncateMovesLargeTailsInChunks) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/log";
    // Several chunks, and a tail longer than the part cut off, so source and destination overlap.
    QByteArray content;
    // Running numbers make the content differ from place to place, so a chunk copied from or to
    // the wrong offset is noticed.
    for (int i = 0; content.size() < 3 * 1024 * 1024 + 123; ++i) content += QByteArray::number(i) + ',';
    ASSERT_TRUE(TestSupport::writeFile(path, content));
    // About 1 MiB is cut and 2 MiB are kept, so the tail's new place covers part of its old one.
    // The copy must run from front to back, or it would overwrite bytes it has yet to read.
    const qint64 keep = 2 * 1024 * 1024 + 7;
    ASSERT_TRUE(FME::truncateFileToEnd(path, keep));
    // A plain comparison inside EXPECT_TRUE keeps megabytes of content out of the message when it
    // fails.
    EXPECT_TRUE(TestSupport::readFile(path) == content.right(keep));
}

TEST(FileManagerExtensions, TruncateSparseFile) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/sparse";
    const qint64 apparent = 512LL * 1024 * 1024;
    const qint64 keep = 3 * 1024 * 1024;
    {
        // The inner block closes the file, and so flushes its buffer, before the truncation reads
        // it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.write("HEAD") == 4);
        // This lies 1000 bytes into the part that is kept, so the word must turn up at offset 1000
        // afterwards. HEAD lies in the part that is cut.
        ASSERT_TRUE(file.seek(apparent - keep + 1000));
        ASSERT_TRUE(file.write("MIDDLE") == 6);
        ASSERT_TRUE(file.resize(apparent - 4));
        ASSERT_TRUE(file.seek(apparent - 4));
        ASSERT_TRUE(file.write("TAIL") == 4);
    }
    const ino_t inode = inodeOf(path);
    ASSERT_TRUE(FME::truncateFileToEnd(path, keep));
    EXPECT_EQ(inodeOf(path), inode);

    // Holes in the tail must read as zeros at their new place. A copy that skipped them without
    // clearing the target would leave HEAD standing at the start of the file.
    QByteArray expected(keep, '\0');
    expected.replace(1000, 6, "MIDDLE");
    expected.replace(keep - 4, 4, "TAIL");
    EXPECT_TRUE(TestSupport::readFile(path) == expected);
}

TEST(FileManagerExtensions, ExtendedAttributesOfAnExistingItemOnly) {
    ListingFixture f;
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(FME::extendedAttributesOfItemAtPath(f.at("missing")), std::nullopt);
    EXPECT_EQ(FME::extendedAttributesOfItemAtPath(f.at("broken")), std::nullopt);
    EXPECT_EQ(FME::extendedAttributesOfItemAtPath(f.at("folder/inner.txt")), std::optional<QVariantMap>(QVariantMap{}));
}
