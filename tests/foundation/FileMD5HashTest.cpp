#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <cstdint>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/DataExtensions.h"
#include "foundation/FileMD5Hash.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "support/TestSupport.h"
#include "ListingFixture.h"

namespace {

// The reference: md5sum's answer, nullopt when it fails.
std::optional<QString> md5sum(const QString& path) {
    QProcess process;
    process.start("md5sum", {path});
    process.waitForFinished(10000);
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
    return QString::fromLatin1(process.readAllStandardOutput().left(32));
}

}  // namespace

TEST(FileMD5Hash, FilesAgreeWithMd5sum) {
    QTemporaryDir dir;
    const QString empty = dir.path() + "/empty";
    const QString abc = dir.path() + "/abc";
    const QString large = dir.path() + "/large";
    ASSERT_TRUE(TestSupport::writeFile(empty, ""));
    ASSERT_TRUE(TestSupport::writeFile(abc, "abc"));
    ASSERT_TRUE(TestSupport::writeFile(large, QByteArray(10000, 'z')));
    ASSERT_TRUE(QFile::link(abc, dir.path() + "/link-to-abc"));

    EXPECT_EQ(FileMD5Hash::md5HashForItemAtPath(empty), std::optional<QString>("d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_EQ(FileMD5Hash::md5HashForItemAtPath(abc), std::optional<QString>("900150983cd24fb0d6963f7d28e17f72"));
    for (const QString& path : {empty, abc, large, dir.path() + "/link-to-abc", dir.path() + "/missing"}) {
        EXPECT_EQ(FileMD5Hash::md5HashForItemAtPath(path), md5sum(path)) << path.toStdString();
    }
    // Chunk sizes that do and do not divide the file; 0 means 4096; one too large to allocate.
    for (const size_t chunk : {size_t(0), size_t(1), size_t(7), size_t(4096), size_t(65536), SIZE_MAX}) {
        EXPECT_EQ(FileMD5HashCreateWithPath(large, chunk), md5sum(large)) << chunk;
    }
    EXPECT_EQ(FileMD5HashCreateWithPath("", 0), std::nullopt);
}

TEST(FileMD5Hash, SpecialFilesAreNeverRead) {
    QTemporaryDir dir;
    const QString fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(PathCodec::encode(fifo).constData(), 0600), 0);
    EXPECT_EQ(FileMD5HashCreateWithPath(fifo, 0), std::nullopt);  // returns at once, no writer needed
    EXPECT_EQ(FileMD5HashCreateWithPath("/dev/zero", 0), std::nullopt);
}

TEST(FileMD5Hash, SpecialFilesAreNeverOpened) {
    // Opening a special file can act (a writer waiting on a pipe goes on, some devices start
    // working when opened): neither the file form nor the folder walk opens one. The kernel
    // reports every open of the pipe to an inotify watch on it.
    QTemporaryDir dir;
    const QString fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(PathCodec::encode(fifo).constData(), 0600), 0);
    ASSERT_TRUE(TestSupport::writeFile(dir.path() + "/file", "abc"));
    const FileSystemCalls::Descriptor events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(events.get(), 0);
    ASSERT_GE(::inotify_add_watch(events.get(), PathCodec::encode(fifo).constData(), IN_OPEN), 0);

    EXPECT_EQ(FileMD5HashCreateWithPath(fifo, 0), std::nullopt);
    EXPECT_EQ(FileMD5Hash::md5HashForItemAtPath(dir.path()), DataExtensions::MD5(DataExtensions::MD5("abc").toLatin1()));
    char buffer[4096];
    EXPECT_EQ(::read(events.get(), buffer, sizeof buffer), -1) << "the pipe was opened";
}

TEST(FileMD5Hash, FolderJoinsItsRegularFilesInListingOrder) {
    ListingFixture fixture;
    ASSERT_TRUE(fixture.ok());
    // Pre-order, names in byte order: .hidden, file.txt, folder/deeper/deep.txt, folder/inner.txt;
    // the links, the FIFO, the socket and the folders themselves add nothing.
    const QString joined = DataExtensions::MD5("h") + DataExtensions::MD5("hello") + DataExtensions::MD5("xy") +
                           DataExtensions::MD5("abc");
    const std::optional<QString> expected = DataExtensions::MD5(joined.toLatin1());
    EXPECT_EQ(FileMD5Hash::md5HashForItemAtPath(fixture.top()), expected);
    EXPECT_EQ(FileMD5Hash::md5HashForItemAtPath(fixture.top() + "/"), expected);
    // A folder reached through a link hashes as the folder itself.
    EXPECT_EQ(FileMD5Hash::md5HashForItemAtPath(fixture.at("link-folder")),
              FileMD5Hash::md5HashForItemAtPath(fixture.at("folder")));

    // Nothing hashable: the MD5 of the empty text.
    const QString bare = fixture.scratch("bare");
    ASSERT_TRUE(QDir().mkpath(bare + "/empty-subfolder"));
    ASSERT_TRUE(makeLink(fixture.at("file.txt"), bare + "/link"));
    EXPECT_EQ(FileMD5Hash::md5HashForItemAtPath(bare), std::optional<QString>("d41d8cd98f00b204e9800998ecf8427e"));
}

TEST(FileMD5Hash, NamesThatAreNotUtf8AreHashed) {
    RawNameFixture f;
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(FileMD5Hash::md5HashForItemAtPath(f.raw()), DataExtensions::MD5(RawNameFixture::rawBytes()));
    const QString joined = DataExtensions::MD5(RawNameFixture::goodBytes()) + DataExtensions::MD5(RawNameFixture::rawBytes());
    EXPECT_EQ(FileMD5Hash::md5HashForItemAtPath(f.top()), DataExtensions::MD5(joined.toLatin1()));
}

TEST(DataExtensions, MD5AndRandomData) {
    EXPECT_EQ(DataExtensions::MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(DataExtensions::MD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // Every byte counts, a zero byte and those after it included (md5sum's answer).
    EXPECT_EQ(DataExtensions::MD5(QByteArray("a\0b", 3)), "70350f6027bce3713f6b76473084309b");

    EXPECT_TRUE(DataExtensions::randomData(-1).isEmpty());
    EXPECT_TRUE(DataExtensions::randomData(0).isEmpty());
    const QByteArray first = DataExtensions::randomData(4096);
    EXPECT_EQ(first.size(), 4096);
    EXPECT_NE(first, DataExtensions::randomData(4096));
    // Every byte value turns up in 4096 uniform draws but for a vanishing chance (256 * e^-16).
    QSet<char> seen(first.begin(), first.end());
    EXPECT_EQ(seen.size(), 256);
}
