/*
 * Checks how entries of a folder tree are read, listed, created, replaced and removed when the
 * tree also holds links, pipes and names that are not UTF-8. Each test builds its own tree in a
 * temporary folder, acts on it through UserFolderWalk and compares the outcome with what lstat or
 * a plain read reports. What readFile returns is handed back to replaceFile, so a read must come
 * before a replacement. Tests that need files of several owners are skipped unless run as root.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/PathCodec.h"
#include "foundation/UserFolderWalk.h"
#include "support/ImmutableFlag.h"
#include "support/TestSupport.h"
#include "support/UserHomeFixture.h"

using TestSupport::makeSymlink;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// Reads the entry itself, so a link gives its own mode and inode. When lstat fails the zeroed
// struct is returned, so a missing path shows mode 0 and inode 0 rather than stray values.
struct stat statusOf(const QString& path) {
    struct stat st {};
    ::lstat(PathCodec::encode(path).constData(), &st);
    return st;
}

// True for a dangling link too, since lstat looks at the link and not at its target.
bool exists(const QString& path) {
    struct stat st {};
    return ::lstat(PathCodec::encode(path).constData(), &st) == 0;
}

// Writes a file whose name may hold bytes that are not UTF-8.
bool writeNamed(const QString& path, const QByteArray& bytes) {
    const int fd = ::open(PathCodec::encode(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && ::write(fd, bytes.constData(), bytes.size()) == bytes.size();
    if (fd >= 0) ::close(fd);
    return ok;
}

}  // namespace

TEST(UserFolderWalk, ReadsOnlyFilesThatCount) {
    // A root of its own, which also removes the name that is not UTF-8.
    TestSupport::ScopedRoot dir;
    const QString base = dir.path();
    ASSERT_TRUE(writeFile(base + "/file", "12345678"));
    // Nine bytes, one more than the limit of 8 passed to readFile below; the eight bytes of "file"
    // are exactly at the limit and still count.
    ASSERT_TRUE(writeFile(base + "/large", "123456789"));
    ASSERT_TRUE(writeFile(base + "/linked", "12345678"));
    // The second name raises the link count of the one inode to 2, so both names are refused,
    // "linked" as well as "hardlink".
    ASSERT_EQ(::link(PathCodec::encode(base + "/linked").constData(), PathCodec::encode(base + "/hardlink").constData()), 0);
    ASSERT_TRUE(makeSymlink(base + "/file", base + "/symlink"));
    ASSERT_EQ(::mkfifo(PathCodec::encode(base + "/fifo").constData(), 0600), 0);  // must not block
    ASSERT_TRUE(QDir().mkpath(base + "/folder"));
    ASSERT_TRUE(writeFile(base + "/\xc3\xa9t\xc3\xa9", "12345678"));
    const QString rawName = PathCodec::decode("raw-\xff");
    ASSERT_TRUE(writeNamed(base + "/" + rawName, "12345678"));

    const UserFolderWalk walk(base, ::geteuid());
    ASSERT_TRUE(walk.isOpen());
    // A name must be a single entry of the folder: "folder/../file" is refused although it leads
    // to a file that counts under its plain name.
    const struct {
        QString name;
        bool counts;
    } cases[] = {
        {"file", true},       {"\xc3\xa9t\xc3\xa9", true}, {rawName, true},     {"large", false},
        {"hardlink", false},  {"linked", false},            {"symlink", false},  {"fifo", false},
        {"folder", false},    {"missing", false},           {"..", false},       {".", false},
        {"folder/../file", false}, {"", false},
    };
    for (const auto& c : cases) {
        const auto file = walk.readFile(c.name, 8);
        EXPECT_EQ(file.has_value(), c.counts) << PathCodec::display(c.name).toStdString();
        if (file) {
            EXPECT_EQ(file->bytes, "12345678");
        }
    }
    const auto file = walk.readFile("file", 8);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->inode, statusOf(base + "/file").st_ino);
    EXPECT_EQ(file->mode, statusOf(base + "/file").st_mode & 07777);
}

TEST(UserFolderWalk, FilesCountForTheOwnerAndRootOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
    QTemporaryDir dir;
    const QString home = dir.path() + "/home";
    ASSERT_TRUE(TestSupport::makeOwnedFolder(home, 1001));
    ASSERT_TRUE(TestSupport::writeOwnedFile(home + "/own", "x", 1001));
    ASSERT_TRUE(TestSupport::writeOwnedFile(home + "/root", "x", 0));
    ASSERT_TRUE(TestSupport::writeOwnedFile(home + "/other", "x", 1002));

    const UserFolderWalk walk(home);  // the home's owner
    EXPECT_EQ(walk.owner(), 1001u);
    EXPECT_TRUE(walk.readFile("own", 8));
    EXPECT_TRUE(walk.readFile("root", 8));
    EXPECT_FALSE(walk.readFile("other", 8));
    // An owner passed in takes the place of the folder's: for 1002 the file refused above now
    // counts, though the home still belongs to 1001.
    EXPECT_TRUE(UserFolderWalk(home, 1002).readFile("other", 8));
}

TEST(UserFolderWalk, FolderStepsFollowNoLink) {
    QTemporaryDir dir;
    const QString base = dir.path();
    ASSERT_TRUE(writeFile(base + "/a/b/file", "x"));
    ASSERT_TRUE(makeSymlink(base + "/a", base + "/link"));
    ASSERT_TRUE(makeSymlink("b", base + "/a/relative"));

    const UserFolderWalk walk(base, ::geteuid());
    EXPECT_TRUE(walk.folder("a/b").readFile("file", 8));
    EXPECT_TRUE(walk.folder("./a//b/").readFile("file", 8));
    // A link is refused as the last step, in the middle and when its target is relative; ".." is
    // refused even where the path would end at the existing a/b, and a file is no folder.
    const QString refused[] = {"link", "link/b", "a/relative", "a/../a/b", "a/b/file", "missing"};
    for (const QString& path : refused) EXPECT_FALSE(walk.folder(path).isOpen()) << path.toStdString();
    EXPECT_FALSE(UserFolderWalk(base + "/link", ::geteuid()).isOpen());
    EXPECT_FALSE(UserFolderWalk(base + "/link/", ::geteuid()).isOpen());  // a trailing "/" follows no link either
    EXPECT_TRUE(UserFolderWalk(base + "/a/", ::geteuid()).isOpen());

    // Made when asked, with mode 0700; never through a link.
    const UserFolderWalk made = walk.folder("new/deeper", true);
    ASSERT_TRUE(made.isOpen());
    EXPECT_TRUE(made.createFile("f", "x", 0600));
    EXPECT_EQ(statusOf(base + "/new/deeper").st_mode & 07777, 0700u);
    EXPECT_EQ(readFile(base + "/new/deeper/f"), "x");
    EXPECT_FALSE(walk.folder("link/made", true).isOpen());
    // Looks in the link's target: had the step through "link" been followed, the new folder would
    // have appeared here.
    EXPECT_FALSE(exists(base + "/a/made"));
}

TEST(UserFolderWalk, ListsAtMostAThousandNamesInByteOrder) {
    TestSupport::ScopedRoot dir;
    const QString base = dir.path();
    ASSERT_TRUE(writeFile(base + "/b", ""));
    ASSERT_TRUE(writeNamed(base + "/" + PathCodec::decode("\xff"), ""));
    ASSERT_TRUE(writeFile(base + "/\xc3\xa9", ""));
    ASSERT_TRUE(writeFile(base + "/A", ""));
    // Byte values give the order: A is 0x41, b is 0x62, the accented name begins with 0xc3, and
    // 0xff comes last.
    EXPECT_EQ(UserFolderWalk(base, ::geteuid()).entryNames(),
              QStringList({"A", "b", "\xc3\xa9", PathCodec::decode("\xff")}));

    // Padding to four digits (0000 to 1099) makes text order equal to number order; 1100 names are
    // enough to run past the limit.
    for (int i = 0; i < 1100; ++i) ASSERT_TRUE(writeFile(base + QStringLiteral("/many/%1").arg(i, 4, 10, QChar('0')), ""));
    const QStringList names = UserFolderWalk(base, ::geteuid()).folder("many").entryNames();
    EXPECT_EQ(names.size(), UserFolderWalk::kMaxEntries);
    QStringList sorted = names;
    sorted.sort();
    EXPECT_EQ(names, sorted);
}

TEST(UserFolderWalk, ReplaceKeepsOwnerGroupAndModeAndChecksTheName) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
    QTemporaryDir dir;
    const QString home = dir.path() + "/home";
    ASSERT_TRUE(TestSupport::writeOwnedFile(home + "/entry", "old", 1001, 0640));
    const UserFolderWalk walk(home);
    const auto file = walk.readFile("entry", 64);
    ASSERT_TRUE(file);

    EXPECT_TRUE(walk.replaceFile("entry", *file, "new"));
    const struct stat after = statusOf(home + "/entry");
    EXPECT_EQ(readFile(home + "/entry"), "new");
    EXPECT_EQ(after.st_uid, 1001u);
    EXPECT_EQ(after.st_gid, 1001u);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // A new inode shows that the bytes went into another file that took over the name, not into
    // the old one; owner, group and mode therefore had to be carried over.
    EXPECT_NE(after.st_ino, file->inode);
    EXPECT_EQ(walk.entryNames(), QStringList({"entry"}));  // nothing left beside it

    // The name was given to another file after the read: that file stays as it is.
    const auto stale = walk.readFile("entry", 64);
    ASSERT_TRUE(stale);
    // The rename puts a different inode under "entry", so the one remembered in stale no longer
    // matches.
    ASSERT_TRUE(TestSupport::writeOwnedFile(home + "/other", "other", 1001));
    ASSERT_EQ(::rename(PathCodec::encode(home + "/other").constData(), PathCodec::encode(home + "/entry").constData()), 0);
    EXPECT_FALSE(walk.replaceFile("entry", *stale, "lost"));
    EXPECT_EQ(readFile(home + "/entry"), "other");
    EXPECT_EQ(walk.entryNames(), QStringList({"entry"}));
}

TEST(UserFolderWalk, CreateNeverReplaces) {
    QTemporaryDir dir;
    const QString base = dir.path();
    ASSERT_TRUE(writeFile(base + "/taken", "kept"));
    ASSERT_TRUE(makeSymlink(base + "/nowhere", base + "/dangling"));
    const UserFolderWalk walk(base, ::geteuid());
    // This mask would cut 0644 down to 0600 at creation, so the exact mode expected below shows
    // that createFile does not leave it to the umask. The mask belongs to the whole process and is
    // put back at once.
    const mode_t previous = ::umask(077);
    EXPECT_TRUE(walk.createFile("new", "bytes", 0644));
    ::umask(previous);
    EXPECT_EQ(readFile(base + "/new"), "bytes");
    EXPECT_EQ(statusOf(base + "/new").st_mode & 07777, 0644u);
    EXPECT_FALSE(walk.createFile("taken", "lost", 0644));
    EXPECT_EQ(readFile(base + "/taken"), "kept");
    // An open that creates without O_EXCL would follow this link and make "nowhere"; the next
    // check shows that it did not appear.
    EXPECT_FALSE(walk.createFile("dangling", "lost", 0644));
    EXPECT_FALSE(exists(base + "/nowhere"));
    EXPECT_EQ(walk.entryNames(), QStringList({"dangling", "new", "taken"}));
}

TEST(UserFolderWalk, RemovalTakesLinksAwayAndLeavesTheirTargets) {
    QTemporaryDir dir;
    const QString base = dir.path();
    ASSERT_TRUE(writeFile(base + "/outside/keep", "keep"));
    ASSERT_TRUE(writeFile(base + "/tree/file", "x"));
    ASSERT_TRUE(writeFile(base + "/tree/sub/deeper/file", "x"));
    // More names than one listing returns (kMaxEntries), so removal must not stop after a single
    // capped listing.
    for (int i = 0; i < 1200; ++i) ASSERT_TRUE(writeFile(base + QStringLiteral("/tree/many/%1").arg(i), ""));
    ASSERT_TRUE(makeSymlink(base + "/outside", base + "/tree/sub/out"));
    ASSERT_TRUE(makeSymlink(base + "/outside/keep", base + "/tree/keep-link"));
    ASSERT_EQ(::mkfifo(PathCodec::encode(base + "/tree/fifo").constData(), 0600), 0);
    ASSERT_TRUE(makeSymlink(base + "/outside", base + "/top-link"));

    EXPECT_TRUE(UserFolderWalk::removeTree(base + "/tree/"));
    EXPECT_FALSE(exists(base + "/tree"));
    EXPECT_TRUE(UserFolderWalk::removeTree(base + "/top-link"));  // the link itself
    EXPECT_FALSE(exists(base + "/top-link"));
    EXPECT_EQ(readFile(base + "/outside/keep"), "keep");
    EXPECT_TRUE(UserFolderWalk::removeTree(base + "/missing"));

    // The root, an empty path and a path ending in ".." are refused, and "keep" must still be
    // there afterwards.
    for (const QString& path : {QString("/"), QString(""), base + "/.."}) EXPECT_FALSE(UserFolderWalk::removeTree(path));
    EXPECT_FALSE(UserFolderWalk(base, ::geteuid()).removeItem(".."));
    EXPECT_TRUE(exists(base + "/outside/keep"));
}

TEST(UserFolderWalk, RemovalReportsWhatStays) {
    QTemporaryDir dir;
    const QString locked = dir.path() + "/tree/locked";
    ASSERT_TRUE(writeFile(locked, "x"));
    ASSERT_TRUE(writeFile(dir.path() + "/tree/other", "x"));
    // Declared after dir and so destroyed before it: the guard's destructor runs while the
    // temporary folder still exists.
    TestSupport::ImmutableGuard guard;
    if (!guard.lock(locked)) GTEST_SKIP() << "the immutable flag cannot be set here";
    EXPECT_FALSE(UserFolderWalk::removeTree(dir.path() + "/tree"));
    EXPECT_TRUE(exists(locked));
    EXPECT_FALSE(exists(dir.path() + "/tree/other"));  // the rest goes
}
