/*
 * Checks the file, folder, link and text functions of Utility, mostly against entries that the
 * tests make on disk, with lstat and readlink as an independent measure. Helpers at the top read
 * an entry's own status and set or clear the immutable flag, and a guard clears it again when a
 * test ends. Two tests let a thread swap an item while a function works on it; that thread must be
 * stopped and joined before the test ends, since destroying a running std::thread ends the
 * program. Tests that need root or the immutable flag are skipped where these are not available.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>
#include <QThread>
#include <QDeadlineTimer>
#include <atomic>
#include <functional>
#include <thread>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/DataExtensions.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "foundation/Utility.h"
#include "ListingFixture.h"
#include "support/TestSupport.h"

namespace {

QByteArray encoded(const QString& path) { return PathCodec::encode(path); }

QByteArray linkText(const QString& path) {
    // readlink adds no closing zero byte and returns the length, so the text is cut to that
    // length. On failure it becomes empty, as for a path that is not a link.
    QByteArray text(4096, '\0');
    const ssize_t length = ::readlink(encoded(path).constData(), text.data(), text.size());
    text.truncate(length < 0 ? 0 : length);
    return text;
}

// Looks at a link itself. A path that cannot be read gives an all-zero struct, whose mode matches
// none of the file type checks.
struct stat statusOf(const QString& path) {
    struct stat st {};
    ::lstat(encoded(path).constData(), &st);
    return st;
}

// Sets or clears the immutable flag directly; false when the file system or the process's rights
// do not allow it.
bool setImmutable(const QString& path, bool on) {
    // O_NONBLOCK keeps the open from waiting on a named pipe. Without O_NOFOLLOW a link is
    // followed, so the flag lands on its target.
    const int fd = ::open(encoded(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // The flags are read first and one bit is changed, because the set call replaces the whole
        // word and would otherwise drop the item's other flags.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Clears the flag of every path it was given when the test ends, passed or failed, so that the
// temporary folders can be removed.
class ImmutableGuard {
public:
    ~ImmutableGuard() {
        for (const QString& path : paths_) setImmutable(path, false);
    }
    // The path is noted before the attempt, so it is cleared later even if the call reports
    // failure. Locking a path twice is harmless: clearing a flag that is not set changes nothing.
    bool lock(const QString& path) {
        paths_ << path;
        return setImmutable(path, true);
    }

private:
    QStringList paths_;
};

}  // namespace

TEST(Utility, FileTestsOfEveryKindOfEntry) {
    ListingFixture f;
    ASSERT_TRUE(f.ok());
    // A file here is whatever exists and is no folder, so the pipe and the socket count. Existence
    // and folder tests follow links, while the link test also answers true for a path that runs
    // through one (link-folder/inner.txt). The broken link fails them all, the link test included.
    // Sizes are of the entry itself: 8 for link-file, as many as the characters of "file.txt",
    // against 5 bytes in that file.
    const struct {
        const char* entry;
        bool exists, folder, file, link, fifo, socket;
        qint64 size;
    } cases[] = {
        // entry                  exists folder file  link   fifo   socket size
        {"file.txt",              true,  false, true,  false, false, false, 5},
        {"folder",                true,  true,  false, false, false, false, -1},
        {"folder/",               true,  true,  false, false, false, false, -1},
        {"link-file",             true,  false, true,  true,  false, false, 8},
        {"link-folder",           true,  true,  false, true,  false, false, 6},
        {"link-folder/inner.txt", true,  false, true,  true,  false, false, 3},
        {"folder/../link-file",   true,  false, true,  true,  false, false, 8},
        {"broken",                false, false, false, false, false, false, 0},
        {".hidden",               true,  false, true,  false, false, false, 1},
        {"fifo",                  true,  false, true,  false, true,  false, 0},
        {"socket",                true,  false, true,  false, false, true,  0},
        {"missing",               false, false, false, false, false, false, 0},
    };
    for (const auto& c : cases) {
        const QString path = f.at(c.entry);
        EXPECT_EQ(Utility::fileExists(path), c.exists) << c.entry;
        EXPECT_EQ(Utility::fileURLExists(QUrl::fromLocalFile(path)), c.exists) << c.entry;
        EXPECT_EQ(Utility::folderExists(path), c.folder) << c.entry;
        EXPECT_EQ(Utility::isFile(path), c.file) << c.entry;
        EXPECT_EQ(Utility::isSymbolicLink(path), c.link) << c.entry;
        EXPECT_EQ(Utility::isFIFOFile(path), c.fifo) << c.entry;
        EXPECT_EQ(Utility::isSocketFile(path), c.socket) << c.entry;
        EXPECT_FALSE(Utility::isFileAlias(path)) << c.entry;
        if (c.size >= 0) {
            EXPECT_EQ(Utility::fileSize(path), c.size) << c.entry;
        }
    }
    for (bool (*test)(const QString&) : {Utility::fileExists, Utility::folderExists, Utility::isFile,
                                         Utility::isSymbolicLink, Utility::isFIFOFile, Utility::isSocketFile}) {
        EXPECT_FALSE(test(QString()));
    }
    EXPECT_FALSE(Utility::fileURLExists(QUrl()));
}

TEST(Utility, FileURLWithEscapedCharacters) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/a b%.txt";
    ASSERT_TRUE(TestSupport::writeFile(path, "x"));
    // The full encoding turns "a b%.txt" into "a%20b%25.txt", so the file is found when the URL is
    // decoded exactly once.
    EXPECT_TRUE(Utility::fileURLExists(QUrl(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded))));
    EXPECT_FALSE(Utility::fileURLExists(QUrl::fromLocalFile(dir.path() + "/a b.txt")));
}

TEST(Utility, FolderIsEmptyLeavesLinksOut) {
    QTemporaryDir dir;
    const QString links = dir.path() + "/links";
    ASSERT_TRUE(QDir().mkpath(links));
    ASSERT_TRUE(TestSupport::writeFile(dir.path() + "/full/.hidden", "h"));
    ASSERT_TRUE(makeLink(dir.path() + "/full", links + "/to-folder"));
    ASSERT_TRUE(makeLink("nowhere", links + "/broken"));
    // Links held in the folder do not count, hidden files do. The path itself may be a link to a
    // folder and is followed. A missing path and a plain file both read as empty, so true does not
    // mean that a folder is there.
    const struct {
        QString path;
        bool empty;
    } cases[] = {
        {dir.path() + "/missing", true},
        {links, true},
        {dir.path() + "/full", false},
        {dir.path() + "/full/.hidden", true},
        {links + "/to-folder", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Utility::folderIsEmpty(c.path), c.empty) << c.path.toStdString();
}

TEST(Utility, TextTests) {
    const struct {
        const char* text;
        bool invalid, url;
    } cases[] = {
        {"/Users/a/file.txt", false, false}, {"a\\b", true, false},  {"what?", true, false},
        {"100%", true, false},               {"*.log", true, false}, {"a|b", true, false},
        {"say \"hi\"", true, false},         {"<x>", true, false},   {"http://host/", false, true},
        {"https://host/", false, true},      {"www.example.org", false, true},
        {"ftp://host/", false, false},       {"example.org", false, false},
        {"HTTP://host/", false, false},      {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utility::filePathContainsInvalidCharacters(c.text), c.invalid) << c.text;
        EXPECT_EQ(Utility::isURL(c.text), c.url) << c.text;
    }
}

TEST(Utility, ValidJSONFile) {
    ListingFixture f;
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(TestSupport::writeFile(f.scratch("good.json"), R"({"a": [1, 2]})"));
    ASSERT_TRUE(TestSupport::writeFile(f.scratch("bad.json"), R"({"a": )"));
    EXPECT_TRUE(Utility::isValidJSONFile(f.scratch("good.json")));
    EXPECT_FALSE(Utility::isValidJSONFile(f.scratch("bad.json")));
    EXPECT_FALSE(Utility::isValidJSONFile(f.at("missing")));
    EXPECT_FALSE(Utility::isValidJSONFile(f.at("folder")));
    EXPECT_FALSE(Utility::isValidJSONFile(f.at("fifo")));  // returns at once: no reader blocks
}

TEST(Utility, PermissionsOfTheItemItself) {
    ListingFixture f;
    ASSERT_TRUE(f.ok());
    const QString file = f.at("file.txt");
    EXPECT_TRUE(Utility::setFilePermissions(file, 0640));
    // Mode 0640 is 0x1a0, so the value read is 0x81a0. Folders carry the 0x8000 bit too, which
    // leaves 0 free to mean a missing item.
    EXPECT_EQ(Utility::filePermissions(file), 0x8000u + 0640);
    EXPECT_EQ(statusOf(file).st_mode & 07777, 0640u);
    // The value read back is taken as it is: the added type bit changes nothing.
    EXPECT_TRUE(Utility::setFilePermissions(file, 0x8000 + 0604));
    EXPECT_EQ(statusOf(file).st_mode & 07777, 0604u);
    EXPECT_EQ(Utility::filePermissions(f.at("folder")) & 0x8000, 0x8000u);
    EXPECT_EQ(Utility::filePermissions(f.at("missing")), 0u);

    // A link is not followed: its target keeps its mode.
    EXPECT_FALSE(Utility::setFilePermissions(f.at("link-file"), 0777));
    EXPECT_EQ(statusOf(file).st_mode & 07777, 0604u);
    EXPECT_FALSE(Utility::setFilePermissions(f.at("missing"), 0600));
}

TEST(Utility, SetFilePermissionsNeverFollowsALinkPutInTheItemsPlace) {
    // Another user swaps the item between a file and a link to a file of root's, as fast as they
    // can, while the daemon sets the item's mode: the linked file must keep its own.
    QTemporaryDir dir;
    const QString victim = dir.path() + "/victim";
    const QString path = dir.path() + "/item";
    ASSERT_TRUE(TestSupport::writeFile(victim, "root's"));
    ASSERT_EQ(::chmod(encoded(victim).constData(), 0600), 0);
    std::atomic<bool> stop{false};
    // Each new item is made under a temporary name and renamed over path, since rename replaces in
    // one step: once the first is in place, path is at every moment either a link to victim or a
    // plain file. The unlink clears a link left from a failed rename, which would make symlink
    // fail.
    std::thread swapper([&] {
        const QByteArray link = encoded(dir.path() + "/link.tmp");
        const QByteArray file = encoded(dir.path() + "/file.tmp");
        while (!stop) {
            ::unlink(link.constData());
            if (::symlink(encoded(victim).constData(), link.constData()) == 0)
                ::rename(link.constData(), encoded(path).constData());
            const int fd = ::open(file.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
            ::rename(file.constData(), encoded(path).constData());
        }
    });
    QDeadlineTimer deadline(500);
    // Stops at the first change of the victim's mode, or after half a second without one. Results
    // of the calls are ignored, because a refusal is right whenever the link is in place.
    while (!deadline.hasExpired() && (statusOf(victim).st_mode & 07777) == 0600) {
        Utility::setFilePermissions(path, 0666);
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(statusOf(victim).st_mode & 07777, 0600u);
}

TEST(Utility, ImmutableFlagRoundTrip) {
    QTemporaryDir dir;
    const QString parent = dir.path() + "/parent";
    const QString file = parent + "/file";
    ASSERT_TRUE(TestSupport::writeFile(file, "x"));
    // Declared after dir, so its destructor clears the flags before the temporary folder is
    // removed; an immutable file could not be deleted.
    ImmutableGuard guard;
    if (!guard.lock(file))
        GTEST_SKIP() << "the immutable flag cannot be set here (file system or rights): " << strerror(errno);

    EXPECT_TRUE(Utility::isFileLocked(file));
    EXPECT_FALSE(Utility::isFileLocked(parent));
    EXPECT_FALSE(Utility::isFileLocked(dir.path() + "/missing"));
    Utility::unlockFile(file);
    EXPECT_FALSE(Utility::isFileLocked(file));
    Utility::unlockFile(file);  // not locked: nothing to do
    EXPECT_FALSE(Utility::isFileLocked(file));

    // A link is judged by itself, never by its target.
    ASSERT_TRUE(guard.lock(file));
    ASSERT_TRUE(makeLink(file, dir.path() + "/link"));
    EXPECT_FALSE(Utility::isFileLocked(dir.path() + "/link"));

    // The item's flag is cleared when its folder carries none.
    EXPECT_TRUE(Utility::setFileMutability(file));
    EXPECT_FALSE(Utility::isFileLocked(file));
    EXPECT_TRUE(Utility::setFileMutability(file));  // already clear

    // A locked folder is cleared in place of the item, and keeps its owner.
    ASSERT_TRUE(guard.lock(file));
    ASSERT_TRUE(guard.lock(parent));
    const struct stat before = statusOf(parent);
    // Both items carry the flag here, and one call clears the folder's while the file stays
    // locked; a second call would then find the folder clear and turn to the file, as above.
    EXPECT_TRUE(Utility::setFileMutability(file));
    EXPECT_FALSE(Utility::isFileLocked(parent));
    EXPECT_TRUE(Utility::isFileLocked(file));
    EXPECT_EQ(statusOf(parent).st_uid, before.st_uid);
    EXPECT_EQ(statusOf(parent).st_gid, before.st_gid);

    EXPECT_FALSE(Utility::setFileMutability(dir.path() + "/missing"));
}

TEST(Utility, SetFileMutabilityLeavesTheFoldersOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    QTemporaryDir dir;
    const QString parent = dir.path() + "/home";
    ASSERT_TRUE(TestSupport::writeFile(parent + "/file", "x"));
    // The call runs as root, so a change of owner would succeed and show up as something other
    // than 4321.
    ASSERT_EQ(::chown(encoded(parent).constData(), 4321, 4321), 0);
    EXPECT_TRUE(Utility::setFileMutability(parent + "/file"));
    EXPECT_EQ(statusOf(parent).st_uid, 4321u);
    EXPECT_EQ(statusOf(parent).st_gid, 4321u);
}

TEST(Utility, FilesToUnlockAreTheVisibleNonFolders) {
    ListingFixture f;
    ASSERT_TRUE(f.ok());
    // The order matters in the comparison: names sorted by byte. "folder" and ".hidden" are left
    // out, while link-folder is in because the link itself, not its target, is judged.
    QList<QUrl> expected;
    for (const char* name : {"broken", "fifo", "file.txt", "link-file", "link-folder", "socket"})
        expected << QUrl::fromLocalFile(f.at(name));
    EXPECT_EQ(Utility::getFilesFoldersToUnlock(f.top()), expected);
    EXPECT_TRUE(Utility::getFilesFoldersToUnlock(f.at("missing")).isEmpty());
}

TEST(Utility, EnsureFolderPathExists) {
    QTemporaryDir dir;
    const QString nested = dir.path() + "/a/b/c";
    Utility::ensureFolderPathExists(nested);
    EXPECT_TRUE(Utility::folderExists(nested));
    Utility::ensureFolderPathExists(nested);
    EXPECT_TRUE(Utility::folderExists(nested));
    // A plain file stands where a folder would be needed, so the path cannot be made; the call
    // returns no error and the file must survive.
    ASSERT_TRUE(TestSupport::writeFile(dir.path() + "/file", "x"));
    Utility::ensureFolderPathExists(dir.path() + "/file/sub");  // fails quietly
    EXPECT_TRUE(Utility::isFile(dir.path() + "/file"));
    Utility::ensureFolderPathExists(QString());
}

TEST(Utility, CopyDirectoryKeepsLinksAndModes) {
    QTemporaryDir dir;
    const QString source = dir.path() + "/source";
    ASSERT_TRUE(TestSupport::writeFile(source + "/file", "content"));
    ASSERT_TRUE(TestSupport::writeFile(source + "/sub/inner", "inner"));
    ASSERT_EQ(::chmod(encoded(source + "/file").constData(), 0640), 0);
    ASSERT_EQ(::chmod(encoded(source + "/sub").constData(), 0750), 0);
    ASSERT_TRUE(makeLink("file", source + "/link"));
    // Points at a folder outside the source: the copy must hold the link, not the folder's
    // contents.
    ASSERT_TRUE(makeLink(dir.path() + "/outside", source + "/folder-link"));
    ASSERT_TRUE(TestSupport::writeFile(dir.path() + "/outside/secret", "not copied"));
    ASSERT_TRUE(makeLink("nowhere", source + "/broken"));
    ASSERT_EQ(::mkfifo(encoded(source + "/fifo").constData(), 0600), 0);

    const QString copy = dir.path() + "/copy";
    EXPECT_EQ(Utility::copyDirectory(source, copy), std::nullopt);
    EXPECT_EQ(TestSupport::readFile(copy + "/file"), "content");
    EXPECT_EQ(TestSupport::readFile(copy + "/sub/inner"), "inner");
    EXPECT_EQ(statusOf(copy + "/file").st_mode & 07777, 0640u);
    EXPECT_EQ(statusOf(copy + "/sub").st_mode & 07777, 0750u);
    EXPECT_EQ(statusOf(copy + "/file").st_mtim.tv_sec, statusOf(source + "/file").st_mtim.tv_sec);
    // Compares the link texts, so the relative "file" and the absolute path to "outside" must both
    // arrive unchanged, and a link to nowhere is copied like the rest.
    for (const char* link : {"link", "folder-link", "broken"}) {
        EXPECT_TRUE(S_ISLNK(statusOf(copy + "/" + link).st_mode)) << link;
        EXPECT_EQ(linkText(copy + "/" + link), linkText(source + "/" + link)) << link;
    }
    EXPECT_TRUE(S_ISFIFO(statusOf(copy + "/fifo").st_mode));

    // A single file, and the errors.
    EXPECT_EQ(Utility::copyDirectory(source + "/file", dir.path() + "/single"), std::nullopt);
    EXPECT_EQ(TestSupport::readFile(dir.path() + "/single"), "content");
    EXPECT_NE(Utility::copyDirectory(source, copy), std::nullopt);                  // exists
    EXPECT_NE(Utility::copyDirectory(dir.path() + "/missing", dir.path() + "/x"), std::nullopt);
    // A target inside the source would be copied into itself again and again, so it must be
    // refused, and the next check shows that nothing was left there.
    EXPECT_NE(Utility::copyDirectory(source, source + "/sub/into-itself"), std::nullopt);
    EXPECT_FALSE(Utility::fileExists(source + "/sub/into-itself"));
    EXPECT_NE(Utility::copyDirectory(source, dir.path() + "/no/parent"), std::nullopt);
}

TEST(Utility, NamesThatAreNotUtf8AreSeen) {
    RawNameFixture f;
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(Utility::fileExists(f.raw()));
    EXPECT_TRUE(Utility::isFile(f.raw()));
    EXPECT_EQ(Utility::fileSize(f.raw()), RawNameFixture::rawBytes().size());
    // Bytes that are not UTF-8 come back as Latin-1, one character for each byte, so no content is
    // lost.
    EXPECT_EQ(Utility::getFilePathContents(f.raw()), QString::fromLatin1(RawNameFixture::rawBytes()));
    EXPECT_EQ(Utility::computeFilePathMD5(f.raw()), DataExtensions::MD5(RawNameFixture::rawBytes()));

    // Searches find the file; a folder holding only it is not empty.
    EXPECT_EQ(Utility::egrep("needles", f.top(), true), QStringList{f.raw()});
    EXPECT_EQ(Utility::egrepFilePathRecursionDepthDepth("needle", f.top(), -1, 0), QStringList({f.good(), f.raw()}));
    const QString alone = f.scratch("alone");
    ASSERT_TRUE(TestSupport::writeFile(alone + "/" + PathCodec::decode("\xff"), "x"));
    EXPECT_FALSE(Utility::folderIsEmpty(alone));

    // The copy holds the same bytes under the same name.
    const QString copy = f.scratch("copy");
    EXPECT_EQ(Utility::copyDirectory(f.top(), copy), std::nullopt);
    EXPECT_EQ(FileSystemCalls::sortedEntryNames(copy), std::optional<QList<QByteArray>>({"good.txt", "\xff\xfe"}));
    EXPECT_EQ(TestSupport::readFile(copy + "/" + PathCodec::decode("\xff\xfe")), RawNameFixture::rawBytes());

    // The unlock list goes on past it, and each URL leads back to its file.
    const QList<QUrl> urls = Utility::getFilesFoldersToUnlock(f.top());
    ASSERT_EQ(urls.size(), 2);
    EXPECT_EQ(urls[0].toLocalFile(), f.good());
    EXPECT_EQ(urls[1].toLocalFile(), f.raw());
}

TEST(Utility, ReadersNeverWaitOnAPipePutInAFilesPlace) {
    // Another user swaps a file between a regular file and a named pipe while it is read: each
    // read must end at once (the pipe refused), never wait for a writer that does not come.
    const struct {
        const char* name;
        // round makes the name of a new copy target, since copyDirectory refuses one that exists.
        std::function<void(const QString& file, int round)> read;
    } cases[] = {
        {"copyDirectory",
         [](const QString& file, int round) { Utility::copyDirectory(file, file + QString("-copy-%1").arg(round)); }},
        {"isValidJSONFile", [](const QString& file, int) { Utility::isValidJSONFile(file); }},
    };
    for (const auto& c : cases) {
        QTemporaryDir dir;
        const QString source = dir.path() + "/source";
        const QByteArray pipe = encoded(dir.path() + "/pipe");
        ASSERT_TRUE(TestSupport::writeFile(source, "{}"));
        ASSERT_EQ(::mkfifo(pipe.constData(), 0600), 0);
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            const QByteArray link = encoded(dir.path() + "/pipe.tmp");
            const QByteArray file = encoded(dir.path() + "/file.tmp");
            while (!stop) {
                // Puts a second hard link to the one pipe in the file's place, not a new pipe, so
                // that opening "pipe" later reaches a reader stuck on source.
                if (::link(pipe.constData(), link.constData()) == 0) ::rename(link.constData(), encoded(source).constData());
                const int fd = ::open(file.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
                if (fd >= 0) ::close(fd);
                ::rename(file.constData(), encoded(source).constData());
            }
        });
        std::atomic<bool> done{false};
        std::thread reader([&] {
            for (int round = 0; round < 2000; ++round) c.read(source, round);
            done = true;
        });
        // Noted before the release below, so a reader that had to be freed still counts as stuck.
        const bool ended = TestSupport::waitUntil([&] { return done.load(); }, 5000);
        stop = true;
        swapper.join();
        // A read stuck on the pipe is let go by a writer, so that the test can end.
        while (!done) {
            // O_NONBLOCK makes the open fail at once when no one is reading, instead of hanging
            // the test. Once a reader waits, the open lets it through and the close gives it end
            // of file. The loop goes on until done, as source may still be the pipe and later
            // rounds can stick again.
            const int fd = ::open(pipe.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            QThread::msleep(1);
        }
        reader.join();
        EXPECT_TRUE(ended) << c.name;
    }
}

TEST(Utility, CopyOfASetIdFileKeepsItsOwnerOrLosesTheBit) {
    if (geteuid() != 0) GTEST_SKIP() << "files of another owner need root";
    QTemporaryDir dir;
    const QString source = dir.path() + "/tool";
    ASSERT_TRUE(TestSupport::writeFile(source, "#!/bin/sh\n"));
    // Owner first, mode second: Linux clears the set-user-ID bit when the owner of such a file
    // changes.
    ASSERT_EQ(::chown(encoded(source).constData(), 4321, 4321), 0);
    ASSERT_EQ(::chmod(encoded(source).constData(), 04755), 0);
    ASSERT_EQ(Utility::copyDirectory(source, dir.path() + "/copy"), std::nullopt);
    const struct stat copy = statusOf(dir.path() + "/copy");
    // As root the copy can be given to 4321, so the owner and the bit 04000 are expected together;
    // the bit under another owner would let the program run as the wrong user.
    EXPECT_EQ(copy.st_uid, 4321u);
    EXPECT_EQ(copy.st_mode & 07777, 04755u);
}

TEST(Utility, NextFolderLevelPath) {
    // Expected is the folder one level below folder on the way to path. Where that level is path
    // itself, folder is returned instead: "/a/b/c" in "/a/b" gives "/a/b". A trailing slash makes
    // no difference, and a path equal to the folder or outside it gives no value.
    const struct {
        const char* path;
        const char* folder;
        std::optional<QString> expected;
    } cases[] = {
        {"/a/b/c/d", "/a/b", "/a/b/c"},
        {"/a/b/c/d", "/a/b/", "/a/b/c"},
        {"/a/b/c", "/a/b", "/a/b"},
        {"/x/y/z", "/", "/x"},
        {"/x", "/", "/"},
        {"a/b/c", "a", "a/b"},
        {"/x/y", "/a", std::nullopt},
        {"/a/bc/d", "/a/b", std::nullopt},  // a sibling sharing the name's beginning
        {"/a/b", "/a/b", std::nullopt},
        {"a/b", "a/b", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utility::getNextFolderLevelPath(c.path, c.folder), c.expected) << c.path << " in " << c.folder;
    }
}

TEST(Utility, FindAppBundleFromPath) {
    QTemporaryDir dir;
    const QString outer = dir.path() + "/Outer.app";
    const QString inner = outer + "/Contents/Helpers/Inner.app";
    ASSERT_TRUE(TestSupport::writeFile(inner + "/Contents/MacOS/tool", "x"));
    ASSERT_TRUE(TestSupport::writeFile(outer + "/Contents/Resources/data.app", "a file, not a bundle"));
    ASSERT_TRUE(TestSupport::writeFile(dir.path() + "/plain/file", "x"));
    // The nearest enclosing folder named .app wins, so tool belongs to Inner.app. data.app is a
    // plain file, so the search goes on up to Outer.app. The end of the path need not exist, as
    // Missing/file shows; the relative, root and null paths give no value.
    const struct {
        QString path;
        std::optional<QString> expected;
    } cases[] = {
        {inner + "/Contents/MacOS/tool", inner},
        {inner + "/", inner},
        {outer + "/Contents/Resources/data.app", outer},
        {outer + "/Contents/Missing/file", outer},
        {dir.path() + "/plain/file", std::nullopt},
        {"relative/path", std::nullopt},
        {"/", std::nullopt},
        {QString(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utility::findAppBundleFromPath(c.path), c.expected) << c.path.toStdString();
    }
}
