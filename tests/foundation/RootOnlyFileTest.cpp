/*
 * Builds real files, links, folders and a FIFO in a temporary folder and compares the status that
 * read gives for them, then checks that creating a file succeeds once and is refused the second
 * time. Modes and owners are set with system calls, so the checks meet the same state a real
 * reader would find. Part of the owner test needs root and is skipped for other users.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/PathCodec.h"
#include "foundation/RootOnlyFile.h"
#include "support/TestSupport.h"

using Status = RootOnlyFile::Status;

namespace {

bool chmodPath(const QString& path, mode_t mode) { return ::chmod(PathCodec::encode(path).constData(), mode) == 0; }

}  // namespace

TEST(RootOnlyFile, ReadChecksTable) {
    QTemporaryDir dir;
    const QString base = dir.path();
    ASSERT_TRUE(TestSupport::writeFile(base + "/good", "secret\n"));
    // Modes are set explicitly because the umask would otherwise decide them. 0644 lets others
    // read but not write, which read accepts.
    ASSERT_TRUE(chmodPath(base + "/good", 0644));
    ASSERT_TRUE(TestSupport::writeFile(base + "/group-writable", "x"));
    ASSERT_TRUE(chmodPath(base + "/group-writable", 0620));
    ASSERT_TRUE(TestSupport::writeFile(base + "/other-writable", "x"));
    ASSERT_TRUE(chmodPath(base + "/other-writable", 0602));
    // One byte more than the limit of 64 passed to read below.
    ASSERT_TRUE(TestSupport::writeFile(base + "/large", QByteArray(65, 'x')));
    // The target passes by itself, so NotRegular shows that the link is judged and not followed.
    ASSERT_TRUE(QFile::link(base + "/good", base + "/link"));
    ASSERT_TRUE(QDir().mkpath(base + "/folder"));
    ASSERT_EQ(::mkfifo(PathCodec::encode(base + "/fifo").constData(), 0600), 0);  // must not block

    const struct {
        QString name;
        Status status;
    } cases[] = {
        {"good", Status::Ok},
        {"missing", Status::Missing},
        {"link", Status::NotRegular},
        {"folder", Status::NotRegular},
        {"fifo", Status::NotRegular},
        {"group-writable", Status::WritableByOthers},
        {"other-writable", Status::WritableByOthers},
        {"large", Status::TooLarge},
    };
    for (const auto& c : cases) {
        const RootOnlyFile::Contents contents = RootOnlyFile::read(base + "/" + c.name, 64);
        EXPECT_EQ(contents.status, c.status) << c.name.toStdString();
        // A refused file must not hand out bytes along with its status.
        EXPECT_EQ(contents.bytes, c.status == Status::Ok ? QByteArray("secret\n") : QByteArray()) << c.name.toStdString();
    }
}

TEST(RootOnlyFile, OwnerMustBeRootOrTheEffectiveUser) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/foreign";
    ASSERT_TRUE(TestSupport::writeFile(path, "x"));
    EXPECT_EQ(RootOnlyFile::read(path, 64).status, Status::Ok);  // our own file
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    // Past the skip the effective user is root, so 54321 differs from both accepted owners.
    ASSERT_EQ(::chown(PathCodec::encode(path).constData(), 54321, 54321), 0);
    EXPECT_EQ(RootOnlyFile::read(path, 64).status, Status::WrongOwner);
}

TEST(RootOnlyFile, CreateExclusiveNeverReplaces) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/new/folder/key";
    ASSERT_TRUE(RootOnlyFile::createExclusive(path, "first"));
    struct stat info {};
    ASSERT_EQ(::stat(PathCodec::encode(path).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_FALSE(RootOnlyFile::createExclusive(path, "second"));
    EXPECT_EQ(TestSupport::readFile(path), "first");
    // A temporary file left by either attempt, hidden or not, would show up in this list.
    EXPECT_EQ(QDir(dir.path() + "/new/folder").entryList(QDir::Files | QDir::Hidden), QStringList{"key"});
}
