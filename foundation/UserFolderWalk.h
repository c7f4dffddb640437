// Root's way through folders that another user controls (home folders, a tree being moved or
// removed). A user can put a link, a FIFO or a hard link to a file of root's in any place of such a
// folder at any moment, so no path below the starting folder is ever handed to the system whole:
// every step is taken from the descriptor of the folder above it, and no link is followed.
// - Folders are opened with openat(O_NOFOLLOW | O_DIRECTORY).
// - A file counts only when it is a regular file with one link, owned by the walk's owner or by
//   root, and no longer than the caller's cap; anything else is unreadable.
// - A listing looks at most at kMaxEntries entries of a folder.
// - A file is rewritten by a new file in the same folder, renamed over the old one once the name is
//   seen to still hold the file that was read; it is never written in place.
// - A tree is removed bottom-up with unlinkat; a link is removed, never followed.
// A walk holds the descriptor of one folder; it is not shared between threads.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

class UserFolderWalk {
public:
    static constexpr int kMaxEntries = 1000;

    // A file as readFile found it: its bytes, and what a rewrite checks and keeps.
    struct File {
        QByteArray bytes;
        dev_t device = 0;
        ino_t inode = 0;
        uid_t owner = 0;
        gid_t group = 0;
        mode_t mode = 0;  // the permission bits
    };

    // Opens the folder at the path; its last component must not be a link (the folders above it
    // are the caller's choice). Files count when owned by `owner` or root.
    UserFolderWalk(const QString& folder, uid_t owner);
    // The same with the folder's own owner as the owner (a home folder and its user).
    explicit UserFolderWalk(const QString& folder);
    ~UserFolderWalk();
    UserFolderWalk(UserFolderWalk&& other) noexcept;
    UserFolderWalk& operator=(UserFolderWalk&& other) noexcept;
    UserFolderWalk(const UserFolderWalk&) = delete;
    UserFolderWalk& operator=(const UserFolderWalk&) = delete;

    // False when the folder could not be opened; every operation of such a walk fails.
    bool isOpen() const { return fd_ >= 0; }
    uid_t owner() const { return owner_; }

    // The folder at a relative path below this one ("a/b"), one component at a time; a closed
    // walk when a component is missing, is no folder or is a link, or the path holds "..". With
    // `create`, missing folders are made with mode 0700. The owner is kept.
    UserFolderWalk folder(const QString& relativePath, bool create = false) const;

    // The names of the folder's entries without "." and "..", sorted by their bytes; at most
    // kMaxEntries entries are looked at. Empty when the folder cannot be read.
    QStringList entryNames() const;

    // The file's bytes when it counts (see above) and is at most maxBytes long; nullopt when it is
    // missing or does not count. A FIFO or a device is never opened.
    std::optional<File> readFile(const QString& name, qint64 maxBytes) const;

    // The same file opened for reading, for callers that stream it: a descriptor the caller
    // closes, with the file's status in `status`; -1 when it is missing, does not count or is
    // longer than maxBytes.
    int openFile(const QString& name, qint64 maxBytes, struct stat* status = nullptr) const;

    // Puts the bytes in place of a file that readFile gave: a new file beside it takes the old
    // one's owner, group and mode and is renamed over the name, provided the name still holds the
    // file that was read. False, with the old file untouched, otherwise.
    bool replaceFile(const QString& name, const File& original, const QByteArray& bytes) const;

    // Creates the file whole (written beside it, then renamed into place) with the permission
    // bits; false, changing nothing, when anything is at the name.
    bool createFile(const QString& name, const QByteArray& bytes, mode_t mode) const;

    // Whether anything is at the name; a link counts as itself, whatever it leads to.
    bool hasItem(const QString& name) const;

    // Removes the entry, a folder with everything below it, deepest first. True when nothing is
    // left at the name.
    bool removeItem(const QString& name) const;

    // removeItem for the item at a path: the folder that holds it is opened as the path names
    // it, the item and everything below it without following a link. False for a path without a
    // last component ("/", "", "x/..").
    static bool removeTree(const QString& path);

private:
    UserFolderWalk(int fd, uid_t owner) : fd_(fd), owner_(owner) {}

    int fd_ = -1;
    uid_t owner_ = 0;
};
