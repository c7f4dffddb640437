/*
 * Describes mounted file systems by joining two sources: statvfs for the sizes, and the mount
 * table for the type and mount point. The queries about a path call statvfs first and give an
 * empty result if it fails, so the table is consulted only for a path the system can resolve.
 */
#include "inventory/MountedVolumes.h"

#include <cstdio>
#include <sys/statvfs.h>

#include "foundation/PathCodec.h"
#include "inventory/MachineInfo.h"
#include "platform/MountTable.h"
#include "platform/SystemProbe.h"

namespace {

// The word struct is required, because the function statvfs hides the type of the same name.
std::optional<struct statvfs> fileSystemFigures(const QString& path) {
    struct statvfs figures {};
    if (path.isEmpty() || ::statvfs(PathCodec::encode(path).constData(), &figures) != 0) return std::nullopt;
    return figures;
}

QString formatTypeOf(const QString& path) {
    const std::optional<MountEntry> volume = MountTable::volumeHolding(*SystemProbe::current(), path);
    return volume ? volume->fileSystemType : QString();
}

}  // namespace

QStringList MountedVolumes::enumerate() { return MachineInfo::getMountedVolumes(); }

void MountedVolumes::mountedDrives() {
    const QList<MountEntry> mounts = MountTable::read(*SystemProbe::current());
    if (mounts.isEmpty()) {
        std::fputs("No mounts???\n", stderr);
        std::fflush(stderr);
        return;
    }
    for (qsizetype i = 0; i < mounts.size(); ++i) {
        std::printf("[INFO Mount: %i (%s on %s)]\n", int(i), PathCodec::display(mounts[i].source).toUtf8().constData(),
                    PathCodec::display(mounts[i].mountPoint).toUtf8().constData());
    }
    std::fflush(stdout);
}

VolumeInfo MountedVolumes::getVolumeInfo(const QString& path) {
    VolumeInfo info;
    const std::optional<struct statvfs> figures = fileSystemFigures(path);
    // Returning before any setter runs keeps the record wholly empty, never half filled.
    if (!figures) return info;
    info.setLabelName(MachineInfo::getVolumeName(path).value_or(QString()));
    info.setPath(path);
    info.setUrl(QUrl::fromLocalFile(path));
    info.setFormatType(formatTypeOf(path));
    // Linux counts blocks in fragments; f_bsize is only the preferred I/O size.
    const qint64 fragment = qint64(figures->f_frsize);
    // Both factors are widened before multiplying, so the product is computed in 64 bits. With
    // fragments of 4096 bytes, 1000 blocks and 250 free, total is 4096000, free 1024000 and used
    // 3072000.
    info.setTotalSpace(fragment * qint64(figures->f_blocks));
    // f_bfree includes blocks reserved for root, so an ordinary user may be able to write less
    // than this.
    info.setFreeSpace(fragment * qint64(figures->f_bfree));
    info.setUsedSpace(info.totalSpace() - info.freeSpace());
    return info;
}

QString MountedVolumes::getVolumeFormatType(const QString& path) {
    if (!fileSystemFigures(path)) return QString();
    return formatTypeOf(path);
}
