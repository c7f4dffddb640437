/*
 * Checks what MountedVolumes reports for a path, first against the mounts of the running machine
 * and then against a written mount table. The live tests compare a record with statvfs readings or
 * with the record of an enclosing folder. The fixture test installs a FakeSystemProbe through
 * ScopedProbe, and its mountinfo text then decides which file system a path belongs to. The probe
 * in force is shared state, so the table is written before the scope that installs it.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <sys/statvfs.h>

#include "foundation/PathCodec.h"
#include "inventory/MountedVolumes.h"
#include "platform/MountTable.h"
#include "support/FakeSystemProbe.h"
#include "support/TestSupport.h"

using TestSupport::FakeSystemProbe;
using TestSupport::ScopedProbe;

namespace {

// Gives nullopt when statvfs refuses the path, so a caller may dereference the result only for a
// path known to answer.
std::optional<struct statvfs> figuresOf(const QString& path) {
    struct statvfs figures {};
    if (statvfs(PathCodec::encode(path).constData(), &figures) != 0) return std::nullopt;
    return figures;
}

}  // namespace

TEST(MountedVolumes, TmpfsSizesAreFragmentProducts) {
    // /dev/shm when it is a tmpfs, else the first tmpfs of the table.
    QString point;
    for (const MountEntry& entry : MountTable::read(*SystemProbe::current())) {
        // Dropping mount points that statvfs cannot read here is what allows the unchecked
        // dereferences of figuresOf(point) below.
        if (entry.fileSystemType != "tmpfs" || !figuresOf(entry.mountPoint)) continue;
        // With tmpfs mounts on /run, /dev/shm and /tmp in that order, point becomes /run, then
        // /dev/shm, and /tmp no longer replaces it.
        if (point.isEmpty() || entry.mountPoint == "/dev/shm") point = entry.mountPoint;
    }
    if (point.isEmpty()) GTEST_SKIP() << "no tmpfs is mounted here";

    const struct statvfs before = *figuresOf(point);
    const VolumeInfo info = MountedVolumes::getVolumeInfo(point);
    const struct statvfs after = *figuresOf(point);
    EXPECT_EQ(info.formatType(), "tmpfs");
    EXPECT_EQ(MountedVolumes::getVolumeFormatType(point), "tmpfs");
    EXPECT_EQ(info.labelName(), "");
    EXPECT_EQ(info.path(), point);
    // statvfs counts f_blocks in units of f_frsize, not f_bsize: 1000 blocks with fragments of
    // 4096 bytes make 4096000 bytes.
    EXPECT_EQ(info.totalSpace(), qint64(before.f_frsize * before.f_blocks));
    // Others may write to it meanwhile: the free space lies between the two readings.
    const qint64 freeBefore = qint64(before.f_frsize * before.f_bfree);
    const qint64 freeAfter = qint64(after.f_frsize * after.f_bfree);
    // Space may be freed as well as taken between the readings, so either one can be the lower
    // bound.
    EXPECT_GE(info.freeSpace(), std::min(freeBefore, freeAfter));
    EXPECT_LE(info.freeSpace(), std::max(freeBefore, freeAfter));
    EXPECT_EQ(info.usedSpace(), info.totalSpace() - info.freeSpace());
}

TEST(MountedVolumes, FileDeepInsideKeepsItsOwnPathAndUrl) {
    QTemporaryDir dir;
    ASSERT_TRUE(TestSupport::writeFile(dir.path() + "/a/b/c/file.txt", "x"));
    // The link points at a/b, so link/./c/file.txt reaches the same file through a symbolic link
    // and a "." step.
    ASSERT_TRUE(QFile::link(dir.path() + "/a/b", dir.path() + "/link"));
    const VolumeInfo folder = MountedVolumes::getVolumeInfo(dir.path());
    // Without this check, two empty records would agree with each other and the comparisons below
    // would prove nothing.
    ASSERT_NE(folder.formatType(), "");
    for (const QString& path : {dir.path() + "/a/b/c/file.txt", dir.path() + "/link/./c/file.txt"}) {
        const VolumeInfo info = MountedVolumes::getVolumeInfo(path);
        // The path comes back as it was passed in, neither resolved through the link nor replaced
        // by the mount point.
        EXPECT_EQ(info.path(), path);
        EXPECT_EQ(info.url(), QUrl::fromLocalFile(path));
        EXPECT_EQ(info.formatType(), folder.formatType()) << path.toStdString();
        // Only the total is compared with the folder's, since free space can change between the
        // two calls.
        EXPECT_EQ(info.totalSpace(), folder.totalSpace()) << path.toStdString();
        const QVariantMap dictionary = info.dictionary();
        EXPECT_EQ(dictionary.value("path"), QVariant(path));
        EXPECT_EQ(dictionary.value("url"), QVariant(QUrl::fromLocalFile(path)));
        EXPECT_EQ(dictionary.size(), 7);
    }
}

TEST(MountedVolumes, MissingPathGivesTheEmptyRecord) {
    // Map equality covers the keys too, so "path" and "url" must be absent here, not merely empty;
    // with them a found volume has seven entries.
    const QVariantMap expected{{"labelName", QString()},
                               {"formatType", QString()},
                               {"totalSpace", qint64(0)},
                               {"freeSpace", qint64(0)},
                               {"usedSpace", qint64(0)}};
    for (const QString& path : {QString("/no/such/path"), QString()}) {
        EXPECT_EQ(MountedVolumes::getVolumeInfo(path).dictionary(), expected) << path.toStdString();
        EXPECT_EQ(MountedVolumes::getVolumeFormatType(path), "") << path.toStdString();
    }
}

TEST(MountedVolumes, FixtureMountTable) {
    QTemporaryDir dir;
    // The temporary folder may itself lie behind a symbolic link; the resolved form keeps the
    // table's mount points equal to the real location of the folders.
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    ASSERT_TRUE(QDir().mkpath(root + "/My Dir/deep"));
    ASSERT_TRUE(QDir().mkpath(root + "/My Dirx"));
    auto probe = std::make_shared<FakeSystemProbe>();
    // A blank is written "\040"; the second mount over "My Dir" hides the first.
    probe->writeFile("/proc/self/mountinfo",
                     ("27 1 254:0 / / rw - ext4 /dev/vda rw\n"
                      "40 27 0:40 / " + root.toUtf8() + "/My\\040Dir rw shared:3 - xfs /dev/vdb rw\n"
                      "41 27 0:41 / " + root.toUtf8() + "/My\\040Dir rw - btrfs /dev/vdc rw\n"));
    // From here the mount table comes from the fixture, while the folders made above exist on the
    // real disk.
    const ScopedProbe scope(probe);

    // The third path climbs from deep to root and enters "My Dir" again, so it has to end at the
    // btrfs mount like the plain spelling.
    const struct {
        QString path;
        const char* type;
    } cases[] = {
        {root + "/My Dir/deep", "btrfs"},
        {root + "/My Dir", "btrfs"},
        {root + "/My Dir/deep/../../My Dir", "btrfs"},
        {root + "/My Dirx", "ext4"},  // only its name starts like the mount point
        {root, "ext4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MountedVolumes::getVolumeFormatType(c.path), c.type) << c.path.toStdString();
        EXPECT_EQ(MountedVolumes::getVolumeInfo(c.path).formatType(), c.type) << c.path.toStdString();
    }
    // Three table rows give two entries: the mount point used twice is listed once, with its blank
    // decoded.
    EXPECT_EQ(MountedVolumes::enumerate(), QStringList({"/", root + "/My Dir"}));

    testing::internal::CaptureStdout();
    MountedVolumes::mountedDrives();
    // Unlike enumerate(), this listing keeps one line per table row, numbered from 0, so the
    // hidden /dev/vdb mount appears as well.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[INFO Mount: 0 (/dev/vda on /)]\n"
              "[INFO Mount: 1 (/dev/vdb on " + root.toStdString() + "/My Dir)]\n"
              "[INFO Mount: 2 (/dev/vdc on " + root.toStdString() + "/My Dir)]\n");

    // This probe holds no mountinfo at all; the message then goes to stderr and stdout stays
    // empty.
    const ScopedProbe empty(std::make_shared<FakeSystemProbe>());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    MountedVolumes::mountedDrives();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No mounts???\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
