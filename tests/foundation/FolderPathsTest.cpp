/*
 * Checks how folder codes, the home folder, user folders and temporary names turn into paths.
 * ScopedRoot puts a temporary root in front of the system paths, so the tests can lay out their
 * own "home" folder and know each result in full. It must be alive before the first FolderPaths
 * call whose answer depends on the root.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <unistd.h>

#include "foundation/FolderPaths.h"
#include "support/TestSupport.h"

using TestSupport::ScopedRoot;

TEST(FolderPaths, CodeTableUnderTheRoot) {
    ScopedRoot root;
    const QString install = root.path() + "/Library/Application Support/Quelvane/Quelvane Kelvora";
    const QString home = FolderPaths::homeFolder();
    ASSERT_TRUE(home.startsWith(root.path() + "/")) << home.toStdString();

    // Codes next to known ones, such as 0x9601 and 0x9616, give an empty path and not that of a
    // neighbour. Two codes, 0x1000 and 0x8500, share one folder. The path for 0x8000 follows Qt's
    // temporary folder and has no root in front.
    const struct {
        int32_t code;
        QString expected;
    } cases[] = {
        {0x9600, install},
        {0x9610, install + "/Data"},
        {0x9611, install + "/PlugIns"},
        {0x9612, install + "/Logs"},
        {0x9613, install + "/Settings"},
        {0x9614, install + "/Quarantine"},
        {0x9615, install + "/Diagnostics"},
        {0x9660, install + "/Temp"},
        {0x2000, root.path() + "/Library"},
        {0x2001, home + "/Library"},
        {0x3000, home + "/Documents"},
        {0x1000, home + "/.local/share/Trash/files"},
        {0x8500, home + "/.local/share/Trash/files"},
        {0x9620, home + "/Library/Application Support/Quelvane/Quelvane User Agent/Logs"},
        {0x8000, QDir::cleanPath(QDir::tempPath())},
        {0, ""},
        {0x9601, ""},
        {0x9616, ""},
        {0x2002, ""},
        {-1, ""},
    };
    for (const auto& c : cases) {
        const QString path = FolderPaths::getSystemFolderPath(c.code);
        EXPECT_EQ(path.toStdString(), c.expected.toStdString()) << "code 0x" << std::hex << c.code;
        EXPECT_FALSE(path.endsWith('/')) << path.toStdString();
    }
}

TEST(FolderPaths, HomeFolderIsTheEffectiveUsersUnderTheRoot) {
    ScopedRoot root;
    // The user database's own answer for the effective user: the sixth field of its entry.
    QProcess getent;
    getent.start("getent", {"passwd", QString::number(geteuid())});
    ASSERT_TRUE(getent.waitForFinished(10000));
    const QStringList entry = QString::fromUtf8(getent.readAllStandardOutput()).trimmed().split(':');
    // An entry has seven fields parted by colons, so index 5 is the home folder. Checking the
    // count first keeps the index within range.
    ASSERT_EQ(entry.size(), 7) << entry.join(':').toStdString();
    ASSERT_TRUE(entry[5].startsWith('/'));
    EXPECT_EQ(FolderPaths::homeFolder(), root.path() + QDir::cleanPath(entry[5]));
}

TEST(FolderPaths, TempFileNameIsMillisecondsSince2001AndExtension) {
    const qint64 reference = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    // The clock is read before and after the call, so the name's number must lie between the two
    // however slowly the test runs.
    const qint64 before = QDateTime::currentMSecsSinceEpoch() - reference;
    const QString name = FolderPaths::getTempFileName("zip");
    const qint64 after = QDateTime::currentMSecsSinceEpoch() - reference;
    EXPECT_TRUE(QRegularExpression("^[0-9]+\\.zip$").match(name).hasMatch()) << name.toStdString();
    const qint64 ms = name.section('.', 0, 0).toLongLong();
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
    EXPECT_TRUE(FolderPaths::getTempFileName().endsWith(".dat"));
}

TEST(FolderPaths, UserFoldersSkipLinksAndLostFoundAndFollowNameOrder) {
    ScopedRoot root;
    const QString homes = root.path() + "/home";
    QDir().mkpath(homes + "/alice");
    QDir().mkpath(homes + "/al");
    QDir().mkpath(homes + "/lost+found");
    QDir().mkpath(homes + "/Zed");
    TestSupport::writeFile(homes + "/notes.txt", "x");
    QFile::link(homes + "/alice", homes + "/link-to-alice");

    // Names sort by character code, so "Zed" comes before "al", and "al" before the longer
    // "alice". A regular file such as notes.txt is listed too; only the link and lost+found are
    // left out.
    const QStringList expected = {homes + "/Zed", homes + "/al", homes + "/alice", homes + "/notes.txt"};
    EXPECT_EQ(FolderPaths::getUserFolderPaths(), expected);
    QStringList libraries;
    for (const QString& home : expected) libraries << home + "/Library";
    // The Library paths are built from the names alone; none of these folders exists here.
    EXPECT_EQ(FolderPaths::getUserLibraryFolderPaths(), libraries);

    // "al" begins "alice": a path inside alice is in a user folder for both, the later one wins.
    EXPECT_TRUE(FolderPaths::isInUserFolder(homes + "/alice/Documents/x"));
    EXPECT_EQ(FolderPaths::getUserFolderFromPath(homes + "/alice/Documents/x"), homes + "/alice");
    EXPECT_EQ(FolderPaths::getUserFolderFromPath(homes + "/al/x"), homes + "/al");
    // The link is not among the user folders, and it is not resolved to alice, so a path through
    // it belongs to no user.
    EXPECT_FALSE(FolderPaths::isInUserFolder(homes + "/link-to-alice/x"));
    EXPECT_EQ(FolderPaths::getUserFolderFromPath("/etc/passwd"), "");
}

TEST(FolderPaths, NoHomeFolderWhenUsersFolderIsMissing) {
    ScopedRoot root;
    // A fresh root has no "home" folder, which gives an empty list and not an error.
    EXPECT_TRUE(FolderPaths::getUserFolderPaths().isEmpty());
    EXPECT_FALSE(FolderPaths::isInUserFolder(root.path() + "/home/x"));
}

TEST(FolderPaths, SystemPathJoinsUnderTheRoot) {
    ScopedRoot root;
    EXPECT_EQ(FolderPaths::systemPath("/var/log/x.log"), root.path() + "/var/log/x.log");
    EXPECT_EQ(FolderPaths::rootFolder(), root.path());
}
