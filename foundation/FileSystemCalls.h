// Thin wrappers over the POSIX file calls that the file helpers share: paths go in and out as
// QString (the file system's bytes through PathCodec, so that a name that is not UTF-8 keeps its
// bytes), failures are nullopt or false.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace FileSystemCalls {

// Closes a file descriptor when it goes out of scope; -1 holds none.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The status of the item itself (a link's own status).
std::optional<struct stat> itemStatus(const QString& path);
// The status of what the path leads to (links followed).
std::optional<struct stat> targetStatus(const QString& path);

// The names in a folder without "." and "..", sorted by their bytes, so that every machine lists
// a folder in the same order; nullopt when the folder cannot be read.
std::optional<QList<QByteArray>> sortedEntryNames(const QString& folder);

// Hands every entry of the folder, in name order, with its own status to visit(path, status);
// entries gone before their status was read are passed over. False when the folder cannot be read.
template <typename Visit>
bool forEachEntry(const QString& folder, const Visit& visit);

// Writes all the bytes at the descriptor's position (the end, for a descriptor opened with
// O_APPEND), resuming after interruptions and short writes; false at the first failure.
bool writeAll(int fd, const QByteArray& bytes);

// Opens a regular file for reading into `file` (which then owns the descriptor). O_NONBLOCK: a
// named pipe must not wait for a writer; the opened item's own status decides. Links are followed.
bool openRegularFile(const QString& path, QFile& file);

// The path without the "/" at its end ("/" itself stays), and its last component.
QString withoutTrailingSlashes(const QString& path);
QString lastPathComponent(const QString& path);
// The folder that holds the item: "/" for an item at the top, "." for a bare name.
QString parentFolder(const QString& path);

// Makes the renames and removals made in the folder durable (an fsync of the folder itself);
// nothing when it cannot be opened.
void syncFolder(const QString& folder);

// The folder's path joined with an entry's name: "/a/" and "/a" both give "/a/name", "/" gives
// "/name".
QString joinPath(const QString& folder, const QByteArray& name);

// The absolute path with every link resolved (realpath); nullopt when the item does not exist.
std::optional<QString> canonicalPath(const QString& path);

// Creates the folder and every missing parent with the given mode (the umask applies); true when
// a folder exists there afterwards.
bool makePath(const QString& path, mode_t mode = 0777);
// The same, each folder it makes given exactly the mode whatever the umask (folders that other
// users' programs read, under a daemon whose umask is 077).
bool makeFolders(const QString& folder, mode_t mode);

// The room of the file system that holds the item: the bytes the calling process may still write
// there (root writes into the blocks kept back for it too, others do not), and whether it is
// mounted read-only; nullopt when the file system cannot be asked.
struct Room {
    qint64 freeBytes = 0;
    bool readOnly = false;
};
std::optional<Room> roomOf(const QString& path);

// A new file written beside `path` and renamed over it by commit(), so that the path holds either
// the old file or the whole new one. The new file has the given mode; until commit() succeeds
// the old file stays, and a file that is not committed is removed.
class ReplacementFile {
public:
    ReplacementFile(const QString& path, mode_t mode);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    bool write(const QByteArray& bytes);
    // Flushes the new file to the disk and renames it over the path.
    bool commit();
    // The system's text for the first failure; "" when none.
    QString errorString() const { return error_; }

private:
    bool fail();

    QByteArray path_;
    QByteArray temporary_;
    int fd_ = -1;
    QString error_;
};

template <typename Visit>
bool forEachEntry(const QString& folder, const Visit& visit) {
    const auto names = sortedEntryNames(folder);
    if (!names) return false;
    for (const QByteArray& name : *names) {
        const QString entry = joinPath(folder, name);
        if (const auto st = itemStatus(entry)) visit(entry, *st);
    }
    return true;
}

}  // namespace FileSystemCalls
