// The mount table of the process (/proc/self/mountinfo).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

class SystemProbe;

struct MountEntry {
    QString mountPoint;  // where it is mounted
    QString fileSystemType;
    QString source;      // the mounted-from name (a device, a server share, or a word like "proc")
};

class MountTable {
public:
    // The entries of a mountinfo text in its order; malformed lines are left out and the octal
    // escapes of names ("\040" for a blank) are decoded.
    static QList<MountEntry> parse(const QByteArray& text);
    // The process's table through the probe; empty when it cannot be read.
    static QList<MountEntry> read(const SystemProbe& probe);
    // The mount that holds a canonical path: the innermost mount point that is the path or one
    // of its parent folders; of several mounts over one point the later, which hides the others.
    static std::optional<MountEntry> volumeHolding(const QList<MountEntry>& entries, const QString& canonicalPath);
    // The mount in the process's table that holds the path, with links resolved; nil when the
    // path does not exist or no mount holds it.
    static std::optional<MountEntry> volumeHolding(const SystemProbe& probe, const QString& path);
};
