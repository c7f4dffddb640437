/*
 * Moves files and folders with FileQuarantine and checks where they arrive, what is left at the
 * source and which failures are recorded. The default destination is a folder inside the user's
 * trash, where a taken name gets a number; a caller may also name an existing folder. The lists of
 * quarantined and failed items do not exist until addFileToQuarantine() is first called, so tests
 * that inspect failures call it beforehand. The last two tests cover items with the immutable flag
 * and moves between file systems, and they skip themselves where the platform cannot provide these
 * conditions.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/Logger.h"
#include "foundation/PathCodec.h"
#include "foundation/Utility.h"
#include "inventory/FileQuarantine.h"
#include "support/ImmutableFlag.h"
#include "support/TestSupport.h"
#include "support/UserHomeFixture.h"

using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// Uses lstat so that a link counts as existing even when its target does not.
bool exists(const QString& path) {
    struct stat st {};
    return ::lstat(PathCodec::encode(path).constData(), &st) == 0;
}

// readlink returns a length and adds no terminator, so the buffer is cut to that length. A failure
// gives an empty text.
QByteArray linkText(const QString& path) {
    QByteArray text(4096, '\0');
    const ssize_t length = ::readlink(PathCodec::encode(path).constData(), text.data(), text.size());
    text.truncate(length < 0 ? 0 : length);
    return text;
}

bool makeSocket(const QString& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = PathCodec::encode(path);
    // The path must leave room in sun_path for a terminating zero, which comes from the zeroed
    // structure; longer paths are refused rather than cut.
    if (name.size() >= qsizetype(sizeof address.sun_path)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    std::copy(name.begin(), name.end(), address.sun_path);
    // bind creates the entry in the file system, and it remains there after the descriptor is
    // closed.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

dev_t deviceOf(const QString& path) {
    struct stat st {};
    // Zero stands for a failed stat, so two unreachable paths would compare as the same device and
    // make the caller skip.
    return ::stat(PathCodec::encode(path).constData(), &st) == 0 ? st.st_dev : 0;
}

}  // namespace

TEST(FileQuarantine, MovesIntoTheRemovalFolderUnderAFreeName) {
    // The number goes before the last dot: report.tar.gz becomes report.tar_2.gz. A name without
    // an extension gains a trailing dot, as in "notes_2.", and a leading dot does not start an
    // extension. Counting begins at 2 and continues past taken names, so with a.pkg and a_2.pkg
    // present the result is a_3.pkg.
    const struct {
        QString name;
        bool folder;
        QStringList present;  // already in the removal folder; "name -> target" is a link
        QString destination;
    } cases[] = {
        {"a.pkg", false, {"a.pkg", "a_2.pkg"}, "a_3.pkg"},
        {"dir", true, {}, "dir"},
        {"notes", false, {"notes"}, "notes_2."},
        {"report.tar.gz", false, {"report.tar.gz"}, "report.tar_2.gz"},
        {".profile", false, {".profile"}, ".profile_2."},
        {"b.txt", false, {"b.txt -> nowhere"}, "b_2.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        TestSupport::ScopedRoot root;
        const QString removal = FileQuarantine::quarantineFolderPath();
        EXPECT_EQ(FileQuarantine::quarantineCatalogFolderPath(), removal);
        EXPECT_TRUE(removal.endsWith("/.local/share/Trash/files/Quelvane Removals"));
        // Stops the test before it writes anything if the removal folder is not below the scoped
        // root.
        ASSERT_TRUE(removal.startsWith(root.path()));
        for (const QString& item : c.present) {
            const QStringList parts = item.split(" -> ");
            if (parts.size() == 2) {
                ASSERT_TRUE(QDir().mkpath(removal));
                // The link points nowhere, which checks that a dangling link still occupies its
                // name.
                ASSERT_TRUE(TestSupport::makeSymlink(parts[1], removal + "/" + parts[0]));
            } else {
                ASSERT_TRUE(writeFile(removal + "/" + item, "present"));
            }
        }
        const QString source = root.path() + "/src/" + c.name;
        ASSERT_TRUE(writeFile(c.folder ? source + "/inner" : source, "moved"));

        FileQuarantine quarantine;
        EXPECT_TRUE(quarantine.moveFileToQuarantine(source));
        EXPECT_FALSE(exists(source));
        EXPECT_EQ(readFile(removal + "/" + c.destination + (c.folder ? "/inner" : "")), "moved");
        // Items that were there first must be neither overwritten nor renamed, and a link must
        // keep its target text.
        for (const QString& item : c.present) {
            const QStringList parts = item.split(" -> ");
            if (parts.size() == 2) {
                EXPECT_EQ(linkText(removal + "/" + parts[0]), parts[1].toUtf8());
            } else {
                EXPECT_EQ(readFile(removal + "/" + item), "present");
            }
        }
    }
}

TEST(FileQuarantine, ListsRecordFailedMovesOnceTheyExist) {
    TestSupport::ScopedRoot root;
    const QString folder = root.path() + "/folder";
    const QString missing = root.path() + "/missing";
    ASSERT_TRUE(QDir().mkpath(folder));

    FileQuarantine quarantine;
    // Both kinds of failed move come before the lists exist, and neither creates them.
    EXPECT_FALSE(quarantine.moveFileToQuarantine(missing));
    EXPECT_FALSE(quarantine.moveFileToQuarantine(missing, folder));
    EXPECT_EQ(quarantine.quarantineFileArray(), std::nullopt);
    EXPECT_EQ(quarantine.errorQuarantineFileArray(), std::nullopt);

    // The first call creates both lists. A repeated value is accepted but stored once, and an
    // invalid variant is accepted without being stored.
    EXPECT_TRUE(quarantine.addFileToQuarantine(QString("x")));
    EXPECT_TRUE(quarantine.addFileToQuarantine(QString("x")));
    EXPECT_TRUE(quarantine.addFileToQuarantine(QVariant()));
    EXPECT_EQ(quarantine.quarantineFileArray(), QVariantList({QString("x")}));
    EXPECT_EQ(quarantine.errorQuarantineFileArray(), QStringList());

    // A missing item: not recorded by the plain move, recorded by the move into a folder.
    EXPECT_FALSE(quarantine.moveFileToQuarantine(missing));
    EXPECT_EQ(quarantine.errorQuarantineFileArray(), QStringList());
    EXPECT_FALSE(quarantine.moveFileToQuarantine(missing, folder));
    const QString kept = root.path() + "/kept";
    ASSERT_TRUE(writeFile(kept, "kept"));
    // The destination folder does not exist, so the move fails, the source stays in place and its
    // path joins the error list.
    EXPECT_FALSE(quarantine.moveFileToQuarantine(kept, root.path() + "/no-folder"));
    EXPECT_EQ(readFile(kept), "kept");
    EXPECT_EQ(quarantine.errorQuarantineFileArray(), QStringList({missing, kept}));

    // Every path is tried; one move is enough.
    const QString movable = root.path() + "/movable";
    ASSERT_TRUE(writeFile(movable, "m"));
    // The result is true because one of three paths moved. The other two are still attempted and
    // are recorded in the order given.
    EXPECT_TRUE(quarantine.moveFilesToQuarantine({missing + "1", movable, missing + "3"}, folder));
    EXPECT_EQ(readFile(folder + "/movable"), "m");
    EXPECT_EQ(quarantine.errorQuarantineFileArray(), QStringList({missing, kept, missing + "1", missing + "3"}));
    EXPECT_FALSE(quarantine.moveFilesToQuarantine({missing + "1", missing + "2"}));

    EXPECT_EQ(quarantine.storeURL(QUrl::fromLocalFile(kept)), std::nullopt);
    EXPECT_EQ(&FileQuarantine::instance(), &FileQuarantine::instance());
}

TEST(FileQuarantine, ImmutableItemsAreUnlockedFirst) {
    TestSupport::ScopedRoot root;
    const QString file = root.path() + "/src/locked";
    const QString folderFile = root.path() + "/locked-folder/file";
    ASSERT_TRUE(writeFile(file, "l"));
    ASSERT_TRUE(writeFile(folderFile, "f"));
    TestSupport::ImmutableGuard guard;
    // Setting the flag needs support from the file system and sufficient rights, so a refusal
    // skips the test instead of failing it.
    if (!guard.lock(file)) GTEST_SKIP() << "the immutable flag cannot be set here (file system or rights)";

    FileQuarantine quarantine;
    // Creates the lists; without this the failure provoked below would leave no entry to check.
    quarantine.addFileToQuarantine(QString("start"));
    EXPECT_TRUE(quarantine.moveFileToQuarantine(file));
    const QString moved = FileQuarantine::quarantineFolderPath() + "/locked";
    EXPECT_EQ(readFile(moved), "l");
    EXPECT_FALSE(Utility::isFileLocked(moved));

    // In a locked folder the file cannot leave: it stays, unlocked, and the failure is logged.
    ASSERT_TRUE(guard.lock(folderFile));
    ASSERT_TRUE(guard.lock(root.path() + "/locked-folder"));
    // The log is redirected for just this one move and put back before the checks, so a failed
    // expectation cannot leave later tests writing into this root.
    const std::optional<QString> previousLog = Logger::instance().logFilePath();
    Logger::instance().setLogFilePath(root.path() + "/quarantine.log");
    EXPECT_FALSE(quarantine.moveFileToQuarantine(folderFile));
    Logger::instance().setLogFilePath(previousLog);
    EXPECT_EQ(quarantine.errorQuarantineFileArray(), QStringList({folderFile}));
    EXPECT_EQ(readFile(folderFile), "f");
    EXPECT_FALSE(Utility::isFileLocked(folderFile));
    EXPECT_TRUE(readFile(root.path() + "/quarantine.log").contains(" : ErrorMovingFileToQuarantineLogFormatMsg\n"));
}

TEST(FileQuarantine, AcrossFileSystemsLinksArriveAsLinks) {
    TestSupport::ScopedRoot root;
    QTemporaryDir shm("/dev/shm/kelvora-quarantine-XXXXXX");
    // On a single device a plain rename would do, and the copying that this test is about would
    // not take place.
    if (!shm.isValid() || deviceOf(shm.path()) == deviceOf(root.path()))
        GTEST_SKIP() << "no second file system at /dev/shm";
    const QString tree = shm.path() + "/tree";
    const QString outside = shm.path() + "/outside";
    ASSERT_TRUE(writeFile(outside + "/keep", "keep"));
    ASSERT_TRUE(writeFile(tree + "/file", "x"));
    ASSERT_TRUE(writeFile(tree + "/sub/inner", "y"));
    // One link is absolute and leaves the tree, the other is relative and stays inside it. Both
    // must arrive with unchanged text, and removing the source must not follow the first one into
    // the outside folder.
    ASSERT_TRUE(TestSupport::makeSymlink(outside, tree + "/sub/out"));
    ASSERT_TRUE(TestSupport::makeSymlink("file", tree + "/rel"));

    FileQuarantine quarantine;
    quarantine.addFileToQuarantine(QString("start"));
    EXPECT_TRUE(quarantine.moveFileToQuarantine(tree));
    const QString moved = FileQuarantine::quarantineFolderPath() + "/tree";
    EXPECT_EQ(readFile(moved + "/file"), "x");
    EXPECT_EQ(readFile(moved + "/sub/inner"), "y");
    EXPECT_EQ(linkText(moved + "/sub/out"), PathCodec::encode(outside));
    EXPECT_EQ(linkText(moved + "/rel"), "file");
    EXPECT_FALSE(exists(tree));
    EXPECT_EQ(readFile(outside + "/keep"), "keep");
    // The System filter also lists broken links and special files, so leftovers of those kinds
    // would be noticed too.
    EXPECT_EQ(QDir(outside).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System), QStringList({"keep"}));

    // A copy that fails leaves nothing behind, and the source as it was.
    const QString uncopyable = shm.path() + "/uncopyable";
    ASSERT_TRUE(writeFile(uncopyable + "/a", "a"));
    // A socket has no content that could be copied, which makes the move fail although the file
    // "a" next to it could be copied.
    ASSERT_TRUE(makeSocket(uncopyable + "/socket"));
    EXPECT_FALSE(quarantine.moveFileToQuarantine(uncopyable));
    // The partial copy has to be gone and the source complete, and the failure is recorded because
    // the lists were created above.
    EXPECT_FALSE(exists(FileQuarantine::quarantineFolderPath() + "/uncopyable"));
    EXPECT_EQ(readFile(uncopyable + "/a"), "a");
    EXPECT_TRUE(exists(uncopyable + "/socket"));
    EXPECT_EQ(quarantine.errorQuarantineFileArray(), QStringList({uncopyable}));
}
