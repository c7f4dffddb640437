/*
 * Turns the kernel's mount list into entries and picks the one that holds a path. The probe
 * overload of volumeHolding resolves the path's links, reads the table and hands both to the other
 * overload, which only compares strings. No state is kept, so each such lookup reads the table
 * again.
 */
#include "platform/MountTable.h"

#include <cstdlib>

#include "foundation/PathCodec.h"
#include "platform/SystemProbe.h"

namespace {

// Names keep bytes that are not UTF-8 (PathCodec). The kernel writes blank, tab, newline and backslash in names as a backslash and three octal digits.
QString decodeName(const QByteArray& field) {
    QByteArray bytes;
    bytes.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        // The digits are octal, so "\040" becomes 32, a blank. A backslash without three octal
        // digits after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const QByteArray digits = field.mid(i + 1, 3);
            bool ok = digits.size() == 3;
            for (char d : digits) ok = ok && d >= '0' && d <= '7';
            if (ok) {
                bytes.append(static_cast<char>(digits.toInt(nullptr, 8)));
                i += 3;
                continue;
            }
        }
        bytes.append(field[i]);
    }
    return PathCodec::decode(bytes);
}

bool isUnderMountPoint(const QString& path, const QString& mountPoint) {
    // Adding a slash to "/" would give "//", which no canonical path starts with.
    if (mountPoint == QLatin1String("/")) return true;
    // The added slash keeps "/home2" out of a mount at "/home".
    return path == mountPoint || path.startsWith(mountPoint + QLatin1Char('/'));
}

}  // namespace

QList<MountEntry> MountTable::parse(const QByteArray& text) {
    QList<MountEntry> entries;
    for (const QByteArray& line : text.split('\n')) {
        // Splitting comes before decoding, so a blank inside a name, still written "\040", does
        // not cut its field in two.
        const QList<QByteArray> fields = line.simplified().split(' ');
        // id, parent, major:minor, root, mount point, options, optional fields..., "-", type, source, ...
        const qsizetype separator = fields.indexOf(QByteArray("-"), 6);
        // The search starts at field 6, so a "-" among the six fixed fields is not taken for the
        // separator.
        if (fields.size() < 7 || separator < 0 || separator + 2 >= fields.size()) continue;
        MountEntry entry;
        entry.mountPoint = decodeName(fields[4]);
        entry.fileSystemType = decodeName(fields[separator + 1]);
        entry.source = decodeName(fields[separator + 2]);
        if (!entry.mountPoint.startsWith(QLatin1Char('/'))) continue;
        entries.append(entry);
    }
    return entries;
}

QList<MountEntry> MountTable::read(const SystemProbe& probe) {
    const std::optional<QByteArray> text = probe.readFile(QStringLiteral("/proc/self/mountinfo"), 64 << 20);
    return text ? parse(*text) : QList<MountEntry>();
}

std::optional<MountEntry> MountTable::volumeHolding(const QList<MountEntry>& entries, const QString& canonicalPath) {
    std::optional<MountEntry> volume;
    for (const MountEntry& entry : entries) {
        // Every match is a parent of the same path or the path itself, so the longer one lies
        // deeper.
        if (isUnderMountPoint(canonicalPath, entry.mountPoint) &&
            (!volume || entry.mountPoint.size() >= volume->mountPoint.size()))
            volume = entry;
    }
    return volume;
}

std::optional<MountEntry> MountTable::volumeHolding(const SystemProbe& probe, const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    char* resolved = ::realpath(PathCodec::encode(path).constData(), nullptr);
    if (!resolved) return std::nullopt;
    const QString canonical = PathCodec::decode(QByteArray(resolved));
    std::free(resolved);
    return volumeHolding(read(probe), canonical);
}
