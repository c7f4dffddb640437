/*
 * Lays out folders, files, links and FIFOs owned by chosen users, to test how root reads what lies
 * in a user's home. plantHostileEntry builds on the smaller helpers: it makes the root-only folder
 * first, then the one case asked for, and carries success in a single flag, so a failed step skips
 * those after it. Nothing is undone on failure; whatever was made by then stays.
 */
#include "support/UserHomeFixture.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/PathCodec.h"
#include "support/TestSupport.h"

namespace TestSupport {

namespace {

QByteArray encoded(const QString& path) { return PathCodec::encode(path); }

// The uid serves as the group id too. The owner is set before the mode because a change of owner
// can clear set-id bits.
bool give(const QString& path, uid_t uid, mode_t mode) {
    return ::lchown(encoded(path).constData(), uid, uid) == 0 && ::chmod(encoded(path).constData(), mode) == 0;
}

}  // namespace

bool makeOwnedFolder(const QString& path, uid_t uid) {
    const QString clean = QDir::cleanPath(path);
    QStringList missing;
    // Climbs to the nearest existing ancestor. Prepending puts the outermost folder first, the
    // order mkdir needs: with "/t/home" present, "/t/home/.config/autostart" gives
    // "/t/home/.config", then "/t/home/.config/autostart".
    for (QString at = clean; !QFileInfo::exists(at) && at != QLatin1String("/"); at = QFileInfo(at).path()) missing.prepend(at);
    for (const QString& folder : missing) {
        // The mode is set again after mkdir because the umask may have taken bits from it.
        if (::mkdir(encoded(folder).constData(), 0755) != 0 || !give(folder, uid, 0755)) return false;
    }
    // The folder itself changes owner even if it existed before, while parents that were already
    // there keep theirs. A path that names a file fails here.
    return QFileInfo(clean).isDir() && give(clean, uid, 0755);
}

bool writeOwnedFile(const QString& path, const QByteArray& bytes, uid_t uid, mode_t mode) {
    const QString folder = QFileInfo(path).path();
    // An existing folder keeps its owner and mode; only a missing one is made for the uid.
    if (!QFileInfo(folder).isDir() && !makeOwnedFolder(folder, uid)) return false;
    return writeFile(path, bytes) && give(path, uid, mode);
}

bool makeSymlink(const QString& target, const QString& link) {
    return ::symlink(encoded(target).constData(), encoded(link).constData()) == 0;
}

const char* hostileEntryName(HostileEntry entry) {
    switch (entry) {
    case HostileEntry::FirstFolderLink: return "first folder a link";
    case HostileEntry::LastFolderLink: return "last folder a link";
    case HostileEntry::FileLink: return "file a link";
    case HostileEntry::HardLink: return "file a hard link";
    case HostileEntry::Fifo: return "FIFO";
    case HostileEntry::TooLarge: return "too large";
    case HostileEntry::ForeignOwner: return "another user's file";
    }
    return "?";
}

std::optional<QMap<QString, QByteArray>> plantHostileEntry(HostileEntry entry, const UserEntryPlace& place,
                                                           const QString& secretFolder, const QByteArray& bytes,
                                                           qint64 tooLarge) {
    QMap<QString, QByteArray> files;
    const QStringList parts = place.folder.split(QLatin1Char('/'));
    // ".config/autostart" splits into two parts and passes; ".config" alone is refused before
    // anything is made.
    if (parts.size() != 2) return std::nullopt;
    const QString first = place.home + "/" + parts[0];
    const QString last = first + "/" + parts[1];
    const QString entryPath = last + "/" + place.fileName;
    const QString secretFile = secretFolder + "/" + place.fileName;
    // makeOwnedFolder leaves mode 0755, so the folder is closed to other users afterwards. This
    // also covers the subfolders made in it later, which are 0755 themselves.
    bool ok = makeOwnedFolder(secretFolder, 0) && ::chmod(encoded(secretFolder).constData(), 0700) == 0;
    switch (entry) {
    case HostileEntry::FirstFolderLink: {
        const QString target = secretFolder + "/" + parts[0] + "/" + parts[1] + "/" + place.fileName;
        // Only the home is made, since the link takes the place of the first folder and symlink
        // fails on an existing name. The target repeats both components, so the entry's usual path
        // resolves to it.
        ok = ok && writeOwnedFile(target, bytes, 0, 0600) && makeOwnedFolder(place.home, place.user) &&
             makeSymlink(secretFolder + "/" + parts[0], first);
        files.insert(target, bytes);
        break;
    }
    case HostileEntry::LastFolderLink: {
        const QString target = secretFolder + "/" + parts[1] + "/" + place.fileName;
        ok = ok && writeOwnedFile(target, bytes, 0, 0600) && makeOwnedFolder(first, place.user) &&
             makeSymlink(secretFolder + "/" + parts[1], last);
        files.insert(target, bytes);
        break;
    }
    case HostileEntry::FileLink:
        ok = ok && writeOwnedFile(secretFile, bytes, 0, 0600) && makeOwnedFolder(last, place.user) &&
             makeSymlink(secretFile, entryPath);
        files.insert(secretFile, bytes);
        break;
    case HostileEntry::HardLink:
        // Both names share one inode, so the entry shows root's ownership and mode 0600. The two
        // folders must be on the same filesystem, or link fails.
        ok = ok && writeOwnedFile(secretFile, bytes, 0, 0600) && makeOwnedFolder(last, place.user) &&
             ::link(encoded(secretFile).constData(), encoded(entryPath).constData()) == 0;
        files.insert(secretFile, bytes);
        break;
    case HostileEntry::Fifo:
        // No regular file is made, so success gives an empty map, which differs from nullopt.
        ok = ok && makeOwnedFolder(last, place.user) && ::mkfifo(encoded(entryPath).constData(), 0644) == 0 &&
             give(entryPath, place.user, 0644);
        break;
    case HostileEntry::TooLarge: {
        // With 4 bytes and a `tooLarge` of 10, 6 blanks are added; content already that long stays
        // as it is.
        const QByteArray large = bytes + QByteArray(qMax<qint64>(0, tooLarge - bytes.size()), ' ');
        ok = ok && makeOwnedFolder(last, place.user) && writeOwnedFile(entryPath, large, place.user);
        files.insert(entryPath, large);
        break;
    }
    case HostileEntry::ForeignOwner:
        // The folder is made for the user first, so only the file belongs to the other uid.
        ok = ok && makeOwnedFolder(last, place.user) && writeOwnedFile(entryPath, bytes, place.user + 1);
        files.insert(entryPath, bytes);
        break;
    }
    if (!ok) return std::nullopt;
    return files;
}

}  // namespace TestSupport
