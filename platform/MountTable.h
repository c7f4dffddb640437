// The mount table of the process (/proc/self/mountinfo).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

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
};
