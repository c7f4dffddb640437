// The mounted volumes, and the volume that holds a path. Nothing is kept; any thread may call.
#pragma once

#include <QString>
#include <QStringList>

#include "inventory/VolumeInfo.h"

class MountedVolumes {
public:
    // The mount points in the mount table's order, each once.
    static QStringList enumerate();
    // Prints "[INFO Mount: <n> (<source> on <mount point>)]" for each mount, counted from 0, to
    // standard output; "No mounts???" to standard error when there are none.
    static void mountedDrives();
    // The volume that holds the path; the empty record when the path's file-system figures
    // cannot be read.
    static VolumeInfo getVolumeInfo(const QString& path);
    // The file-system type of the volume that holds the path; "" when it cannot be read.
    static QString getVolumeFormatType(const QString& path);
};
