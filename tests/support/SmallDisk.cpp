/*
 * Mounts a tmpfs of a chosen size for one test and fills or empties it through one filler file.
 * The constructor makes a private mount namespace and then the mount; when either fails, it keeps
 * the reason and leaves the folder name empty, which tells the destructor that there is nothing to
 * unmount. Filling and emptying make sense only after a successful mount.
 */
#include "support/SmallDisk.h"

#include <QDir>
#include <QFile>
#include <QByteArray>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace TestSupport {

SmallDisk::SmallDisk(const QString& folder, qint64 bytes) {
    // A new namespace inherits the propagation of its mounts, so without MS_PRIVATE on the whole
    // tree the tmpfs could show up outside this process.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_ = QStringLiteral("a mount namespace of the test's own cannot be made here (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    QDir().mkpath(folder);
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    if (::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0) {
        why_ = QStringLiteral("a small file system cannot be mounted here (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    folder_ = folder;
    filler_ = folder + QStringLiteral("/filler");
}

SmallDisk::~SmallDisk() {
    if (!folder_.isEmpty()) ::umount2(QFile::encodeName(folder_).constData(), MNT_DETACH);
}

qint64 SmallDisk::freeBytes() const {
    struct statvfs system {};
    if (::statvfs(QFile::encodeName(folder_).constData(), &system) != 0) return -1;
    return qint64(system.f_bfree * system.f_frsize);
}

bool SmallDisk::fill(qint64 room) {
    const int fd = ::open(QFile::encodeName(filler_).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    int error = 0;
    // Big chunks go first for speed, small ones close the gap. With room 8192 and 81920 free, one
    // 64 KiB write leaves 16384, two of 4096 leave 8192, and the one-byte pass writes nothing.
    for (const qsizetype size : {qsizetype(64 * 1024), qsizetype(4096), qsizetype(1)}) {
        const QByteArray chunk(size, 'f');
        while (room == 0 || freeBytes() - size >= room) {
            if (::write(fd, chunk.constData(), size_t(size)) != size) {
                error = errno;
                break;
            }
        }
    }
    ::close(fd);
    // For a full disk the one-byte pass decides: a short write in an earlier pass sets no errno,
    // but one byte either fits or fails.
    return room == 0 ? error == ENOSPC : freeBytes() <= room;
}

void SmallDisk::empty() { ::unlink(QFile::encodeName(filler_).constData()); }

}  // namespace TestSupport
