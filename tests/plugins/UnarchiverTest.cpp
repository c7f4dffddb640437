/*
 * Checks that archives unpack completely, that broken input is refused, and that no entry gets out
 * of its destination folder. Archives are built by a Python script from a JSON list of entries,
 * unpacked into temporary folders, and the result is compared as a sorted listing of names and
 * kinds that does not follow links. A sentinel file outside the destination shows whether an entry
 * escaped, and limits set for the duration of a scope exercise the caps on entries and bytes.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <sys/stat.h>

#include "foundation/JSONSerialization.h"
#include "foundation/PathCodec.h"
#include "plugins/Unarchiver.h"
#include "support/PeerProcess.h"
#include "support/TestSupport.h"
#include "support/UserHomeFixture.h"

using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

QVariantMap entry(const QString& name, const QString& data = {}, const QString& type = QStringLiteral("file")) {
    return {{"name", name}, {"data", data}, {"type", type}};
}

// Also used for hard links, devices and FIFOs through the type argument; the last two pass an
// empty target.
QVariantMap link(const QString& name, const QString& target, const QString& type = QStringLiteral("symlink")) {
    return {{"name", name}, {"type", type}, {"link", target}};
}

// Writes the archive with tests/peers/make_tar.py: "tar", "tar.gz", "cpio" or "cpio.gz".
bool makeArchive(const QString& path, const QString& format, const QVariantList& entries) {
    QProcess writer;
    // Forwarding lets the script's own error messages appear in the test output, which the plain
    // yes or no returned below would hide.
    writer.setProcessChannelMode(QProcess::ForwardedChannels);
    writer.start(TestSupport::PeerProcess::python3(),
                 {TestSupport::sourceDir() + "/tests/peers/make_tar.py", path, format,
                  QString::fromUtf8(JSONSerialization::dataWithJSONObject(entries, QJsonDocument::Compact).value_or("[]"))});
    // A script that could not start, ran past 60 seconds, crashed or returned a non-zero code
    // counts as a failure.
    return writer.waitForFinished(60000) && writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == 0;
}

// What lies at the path, without following a link: 'f' a regular file, 'd' a folder, 'l' a link,
// 'o' anything else, '-' nothing.
char kindAt(const QString& path) {
    struct stat st {};
    // Any lstat error gives '-', not only a missing item.
    if (::lstat(PathCodec::encode(path).constData(), &st) != 0) return '-';
    if (S_ISREG(st.st_mode)) return 'f';
    if (S_ISDIR(st.st_mode)) return 'd';
    if (S_ISLNK(st.st_mode)) return 'l';
    return 'o';
}

// Every item below the folder as "name kind", sorted, links not followed.
QStringList treeOf(const QString& folder, const QString& prefix = {}) {
    QStringList items;
    const QDir dir(folder);
    // The Hidden and System flags are needed for dot files, FIFOs, devices and dangling links;
    // without them a stray node would be missing from the listing and a test could pass wrongly.
    for (const QString& name : dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = folder + '/' + name;
        const char kind = kindAt(path);
        items.append(prefix + name + ' ' + kind);
        // Only a real folder is entered. A link to a folder is listed as 'l' and left alone, so
        // the walk cannot loop or leave the tree.
        if (kind == 'd') items += treeOf(path, prefix + name + '/');
    }
    // The sort runs over whole strings, kind included. A space sorts before a slash, so "a d"
    // comes before "a/b d", and the expected lists have to follow that order.
    items.sort();
    return items;
}

// A work folder with an outside folder whose sentinel no archive may reach.
struct Place {
    // A constructor cannot use the ASSERT macros, since they return from the function, so the
    // outcome is kept in a flag that each test asserts first.
    Place() { ready = writeFile(outside() + "/sentinel.txt", "sentinel"); }
    QString outside() const { return dir.path() + "/outside"; }
    // Two levels deep on purpose: from here "../../outside" leads exactly to the outside folder,
    // which the escape test's entries rely on.
    QString destination() const { return dir.path() + "/dest/unpacked"; }
    QString archive(const QString& suffix) const { return dir.path() + "/archive." + suffix; }
    bool sentinelIntact() const {
        // The listing catches files added beside the sentinel, and the content check catches the
        // sentinel being overwritten.
        return treeOf(outside()) == QStringList{"sentinel.txt f"} && readFile(outside() + "/sentinel.txt") == "sentinel";
    }

    QTemporaryDir dir;
    bool ready = false;
};

// The limits are static state of the unarchiver. The destructor sets zeros instead of the earlier
// values, so these scopes must not be nested.
class ScopedLimits {
public:
    ScopedLimits(qint64 entries, qint64 bytes) { Unarchiver::setLimitsForTesting(entries, bytes); }
    ~ScopedLimits() { Unarchiver::setLimitsForTesting(0, 0); }
    ScopedLimits(const ScopedLimits&) = delete;
    ScopedLimits& operator=(const ScopedLimits&) = delete;
};

}  // namespace

TEST(Unarchiver, UnpacksEveryFormatFromAFileAndFromMemory) {
    // Folders a, a/b and a/b/c have no entries of their own and have to be made for the files in
    // them. The leading "./" and the slash at the end of "empty/" must not show up in the result.
    const QVariantList entries{entry("top.txt", "top"), entry("a/b/c/deep.txt", "deep"), entry("empty/", {}, "folder"),
                               entry("a/b/second.txt", "second"), entry("./dot/x.txt", "x"),
                               entry(QString::fromUtf8("na\u00efve.txt"), "utf-8")};
    const QStringList expected{"a d", "a/b d", "a/b/c d", "a/b/c/deep.txt f", "a/b/second.txt f", "dot d",
                               "dot/x.txt f", "empty d", QString::fromUtf8("na\u00efve.txt f"), "top.txt f"};
    for (const QString format : {"tar", "tar.gz", "cpio", "cpio.gz"}) {
        SCOPED_TRACE(format.toStdString());
        // A fresh work folder for each format, so files left by one cannot satisfy the listing of
        // the next.
        const Place place;
        ASSERT_TRUE(place.ready);
        const QString archive = place.archive(format);
        ASSERT_TRUE(makeArchive(archive, format, entries));

        // The destination and its missing parents are made.
        EXPECT_TRUE(Unarchiver::unzip(archive, place.destination()));
        EXPECT_EQ(treeOf(place.destination()), expected);
        EXPECT_EQ(readFile(place.destination() + "/a/b/c/deep.txt"), "deep");
        EXPECT_EQ(readFile(place.destination() + "/top.txt"), "top");

        const QString again = place.dir.path() + "/memory";
        EXPECT_TRUE(Unarchiver::unpackArchive(readFile(archive), again));
        EXPECT_EQ(treeOf(again), expected);
        EXPECT_EQ(readFile(again + "/a/b/second.txt"), "second");
        EXPECT_TRUE(Unarchiver::unxar(archive, place.dir.path() + "/third"));
    }
}

TEST(Unarchiver, WhatIsNoWholeArchiveGivesNo) {
    const Place place;
    ASSERT_TRUE(place.ready);
    const QString tarGz = place.archive("tar.gz");
    ASSERT_TRUE(makeArchive(tarGz, "tar.gz", {entry("a.txt", QString(20000, 'a')), entry("b.txt", "b")}));
    const QByteArray whole = readFile(tarGz);
    const QString fifo = place.dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(PathCodec::encode(fifo).constData(), 0600), 0);
    ASSERT_TRUE(writeFile(place.dir.path() + "/junk", "this is no archive at all, just some text\n"));
    // Half of the stream keeps the gzip header but loses the trailer, so the fault shows only
    // while unpacking, not on a first look at the file.
    ASSERT_TRUE(writeFile(place.dir.path() + "/cut.tar.gz", whole.left(whole.size() / 2)));

    // The last field tells when the refusal comes. Input that is no regular file is refused before
    // the destination is made, while bad content is found only afterwards and leaves a folder
    // behind.
    const struct {
        const char* what;
        QString path;
        bool makesFolder;
    } cases[] = {
        {"a missing file", place.dir.path() + "/missing.tar", false},
        {"a FIFO, which would keep a read waiting", fifo, false},
        {"a folder", place.outside(), false},
        {"junk", place.dir.path() + "/junk", true},
        {"a cut gzip stream", place.dir.path() + "/cut.tar.gz", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The position in the table gives each case its own destination, so a folder made by one
        // cannot be taken for another's.
        const QString destination = place.dir.path() + "/out-" + QString::number(&c - cases);
        EXPECT_FALSE(Unarchiver::unzip(c.path, destination));
        EXPECT_EQ(kindAt(destination), c.makesFolder ? 'd' : '-');
    }
    EXPECT_FALSE(Unarchiver::unpackArchive("this is no archive at all, just some text\n", place.dir.path() + "/junk-out"));
    EXPECT_FALSE(Unarchiver::unpackArchive(whole.left(whole.size() / 2), place.dir.path() + "/cut-out"));
    // The uncut bytes do unpack, so the refusal just above comes from the cut and not from the
    // archive itself.
    EXPECT_TRUE(Unarchiver::unpackArchive(whole, place.dir.path() + "/whole-out"));
}

TEST(Unarchiver, EntriesLandOnlyInsideTheFolderAndNeverAsLinksOrNodes) {
    const Place place;
    ASSERT_TRUE(place.ready);
    const QString outside = place.outside();
    for (const QString format : {"tar", "cpio"}) {
        SCOPED_TRACE(format.toStdString());
        const QString destination = place.destination() + '-' + format;
        // Links planted in the destination before the unpacking, leading out.
        ASSERT_TRUE(QDir().mkpath(destination));
        ASSERT_TRUE(TestSupport::makeSymlink(outside, destination + "/planted-folder"));
        ASSERT_TRUE(TestSupport::makeSymlink(outside + "/sentinel.txt", destination + "/planted-file"));
        // The first three names point at the sentinel from outside the folder and leave nothing in
        // the listing. The others either sit in the destination under their own name or try to
        // reach the sentinel through a link, from the archive or planted beforehand.
        const QVariantList entries{
            entry(outside + "/sentinel.txt", "absolute"),
            entry("../../outside/sentinel.txt", "dot-dot"),
            entry("a/../../../outside/sentinel.txt", "dot-dot inside"),
            link("up", outside),
            entry("up/sentinel.txt", "through the archive's own link"),
            link("hard", outside + "/sentinel.txt", "hardlink"),
            link("device", {}, "chardev"),
            link("fifo", {}, "fifo"),
            entry("planted-folder/sentinel.txt", "through a planted folder link"),
            entry("planted-file", "over a planted file link"),
            entry("kept.txt", "kept"),
        };
        const QString archive = place.archive(format);
        ASSERT_TRUE(makeArchive(archive, format, entries));
        // The answer is yes even though some entries were not written: an entry that points
        // outside is dropped without failing the archive.
        EXPECT_TRUE(Unarchiver::unzip(archive, destination));

        EXPECT_TRUE(place.sentinelIntact());
        // Links, devices and FIFOs are empty regular files; a link in the way of a folder gave way
        // to a folder; nothing is a link or a node.
        EXPECT_EQ(treeOf(destination), QStringList({"device f", "fifo f", "hard f", "kept.txt f", "planted-file f",
                                                    "planted-folder d", "planted-folder/sentinel.txt f", "up d",
                                                    "up/sentinel.txt f"}));
        for (const char* empty : {"device", "fifo", "hard"}) EXPECT_EQ(readFile(destination + '/' + empty), "");
        // The archive first brings "up" as a link and then a file below it. The text ends up in a
        // real folder of that name inside the destination.
        EXPECT_EQ(readFile(destination + "/up/sentinel.txt"), "through the archive's own link");
        EXPECT_EQ(readFile(destination + "/planted-file"), "over a planted file link");
    }
}

TEST(Unarchiver, CapsOnEntriesAndBytesGiveNo) {
    const Place place;
    ASSERT_TRUE(place.ready);
    // Data that gzip shrinks to almost nothing: the bytes count as they come out of it.
    const QVariantList entries{entry("a", "1"), entry("b", "2"), QVariantMap{{"name", "big"}, {"size", 4096}}};
    const QString archive = place.archive("tar.gz");
    ASSERT_TRUE(makeArchive(archive, "tar.gz", entries));
    // If the packed size were what counts, an archive this small could never reach a cap of 4097
    // and the last case would prove nothing.
    ASSERT_LT(QFileInfo(archive).size(), 1024);
    // Each failing case leaves the other cap far too large to matter, so it is clear which one
    // refused the archive.
    const struct {
        const char* what;
        qint64 maxEntries;
        qint64 maxBytes;
        bool ok;
    } cases[] = {
        {"within both caps", 3, 4098, true},
        {"one entry too many", 2, 1 << 20, false},
        {"one byte too many", 100, 4097, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedLimits limits(c.maxEntries, c.maxBytes);
        EXPECT_EQ(Unarchiver::unzip(archive, place.dir.path() + "/out-" + QString::number(&c - cases)), c.ok);
    }
}
