// Users' folders for tests of root reading them: files and folders given to a user, and the ways
// a user can try to lead root to a file of root's or make it wait. Giving items to another user
// needs root; the tests that use this skip otherwise.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <optional>
#include <sys/types.h>

namespace TestSupport {

// Makes the folder and its missing parents, each made one and the folder itself given to the uid.
bool makeOwnedFolder(const QString& path, uid_t uid);
// Writes the file (its folder made as by makeOwnedFolder) and gives it to the uid and mode.
bool writeOwnedFile(const QString& path, const QByteArray& bytes, uid_t uid, mode_t mode = 0644);
bool makeSymlink(const QString& target, const QString& link);

// Where a user's entry file lies: "<home>/<folder>/<fileName>", the folder two components deep
// (".config/autostart").
struct UserEntryPlace {
    QString home;
    QString folder;
    QString fileName;
    uid_t user = 0;
};

enum class HostileEntry {
    FirstFolderLink,  // the folder's first component links to a root-only folder holding the rest
    LastFolderLink,   // the folder's last component links to a root-only folder
    FileLink,         // the entry links to a root-only file
    HardLink,         // the entry is a hard link to a root-only file
    Fifo,             // the entry is a FIFO: a reader that opens it may wait forever
    TooLarge,         // the entry is the user's own, `tooLarge` bytes long
    ForeignOwner,     // the entry belongs to another user (uid user + 1)
};
const char* hostileEntryName(HostileEntry entry);
inline constexpr HostileEntry kHostileEntries[] = {
    HostileEntry::FirstFolderLink, HostileEntry::LastFolderLink, HostileEntry::FileLink, HostileEntry::HardLink,
    HostileEntry::Fifo,            HostileEntry::TooLarge,       HostileEntry::ForeignOwner,
};

// Plants the case at the place, with `bytes` as the content that root must not read (padded with
// blanks up to `tooLarge` for TooLarge); root-only items go into `secretFolder`. Gives every
// regular file that the case made, with its bytes, to check that nothing changed; nullopt when the
// case could not be planted.
std::optional<QMap<QString, QByteArray>> plantHostileEntry(HostileEntry entry, const UserEntryPlace& place,
                                                           const QString& secretFolder, const QByteArray& bytes,
                                                           qint64 tooLarge);

}  // namespace TestSupport
