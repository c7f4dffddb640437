/*
 * Lists folders, adds up sizes and cuts a file down to its last bytes. The listings and the folder
 * size recurse through FileSystemCalls::forEachEntry and carry a DescentPath, which must hold the
 * top folder before the walk starts so that a folder loop ends. The walks treat links differently:
 * walkFolder and treeSize never enter a linked folder, while filesToDepth does.
 */
#include "foundation/FileManagerExtensions.h"
#include "foundation/UserDatabase.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <new>
#include <pwd.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "foundation/ExtendedFileAttributes.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "foundation/Utility.h"

using FileSystemCalls::itemStatus;
using FileSystemCalls::targetStatus;

namespace {

// The folders (device and inode) from the top of a walk down to the folder being listed. A folder
// found on it is an ancestor of itself: entering it again would never end.
class DescentPath {
public:
    // Device and inode are compared together, since an inode number is unique only within one file
    // system.
    bool contains(const struct stat& st) const {
        return std::find(folders_.begin(), folders_.end(), std::make_pair(st.st_dev, st.st_ino)) !=
               folders_.end();
    }
    void push(const struct stat& st) { folders_.emplace_back(st.st_dev, st.st_ino); }
    // Must follow each push once that folder is done, so that only ancestors are held and a folder
    // reached by two routes is walked both times.
    void pop() { folders_.pop_back(); }

private:
    std::vector<std::pair<dev_t, ino_t>> folders_;
};

// "~" and "~/..." name the calling user's home folder, "~name" and "~name/..." that user's.
QString expandTilde(const QString& path) {
    if (!path.startsWith(QLatin1Char('~'))) return path;
    const qsizetype slash = path.indexOf(QLatin1Char('/'));
    // For "~user/docs" the slash is at 5, so this takes 4 characters, "user", and the rest is
    // "/docs"; without a slash, -1 takes everything after the tilde.
    const QString user = path.mid(1, slash < 0 ? -1 : slash - 1);
    const QString rest = slash < 0 ? QString() : path.mid(slash);
    if (user.isEmpty()) return FolderPaths::homeFolder() + rest;

    QByteArray buffer;
    struct passwd entry {};
    if (!UserDatabase::userEntry(PathCodec::encode(user).constData(), entry, buffer) || !entry.pw_dir || !*entry.pw_dir) {
        // An unknown user, or one without a home folder, leaves the path as written, tilde
        // included.
        return path;
    }
    return FolderPaths::systemPath(PathCodec::decode(entry.pw_dir)) + rest;
}

bool leadsToFolder(const QString& path, const struct stat& item) {
    if (S_ISDIR(item.st_mode)) return true;
    if (!S_ISLNK(item.st_mode)) return false;
    // A dangling link has no target status and so does not count as a folder.
    const auto target = targetStatus(path);
    return target && S_ISDIR(target->st_mode);
}

// Hands every entry of the folder with its own status to `visit`, in pre-order when deep; only
// real folders are entered, never a folder reached through a link.
template <typename Visit>
void walkFolder(const QString& folder, bool deep, DescentPath& descent, const Visit& visit) {
    FileSystemCalls::forEachEntry(folder, [&](const QString& entry, const struct stat& st) {
        visit(entry, st);
        if (deep && S_ISDIR(st.st_mode) && !descent.contains(st)) {
            descent.push(st);
            walkFolder(entry, deep, descent, visit);
            descent.pop();
        }
    });
}

template <typename Keep>
QStringList listing(const QString& path, bool deep, const Keep& keep) {
    const QString folder = expandTilde(path);
    DescentPath descent;
    // The top is looked up through a link, because the walk lists the folder behind it and must
    // recognise that folder when it turns up again further down.
    if (const auto top = targetStatus(folder)) descent.push(*top);
    QStringList result;
    walkFolder(folder, deep, descent, [&](const QString& entry, const struct stat& st) {
        // The filter decides only what is listed, not what is entered: a folder it leaves out is
        // still walked when deep.
        if (keep(entry, st)) result.append(entry);
    });
    return result;
}

// Collects everything that is neither a folder nor a link. A negative maxDepth sets no limit;
// otherwise a folder is entered only while depth is below maxDepth. With maxDepth 1 and depth 0,
// the files of the top folder and of its direct subfolders are listed, and nothing deeper.
void filesToDepth(const QString& folder, qint64 maxDepth, qint64 depth, DescentPath& descent,
                  QStringList& result) {
    FileSystemCalls::forEachEntry(folder, [&](const QString& entry, const struct stat& item) {
        const bool link = S_ISLNK(item.st_mode);
        // A link is judged by its target, so the ancestor check below also stops a link that
        // points back up the tree. A link to a file, or a dangling one, falls through both
        // branches and is not listed.
        const auto target = link ? targetStatus(entry) : std::optional<struct stat>(item);
        if (target && S_ISDIR(target->st_mode)) {
            if ((maxDepth < 0 || depth < maxDepth) && !descent.contains(*target)) {
                descent.push(*target);
                filesToDepth(entry, maxDepth, depth + 1, descent, result);
                descent.pop();
            }
        } else if (!link) {
            result.append(entry);
        }
    });
}

quint64 ownSize(const struct stat& st) { return st.st_size > 0 ? static_cast<quint64>(st.st_size) : 0; }

// Adds up the sizes of all entries except the folders themselves. A link counts with its own size,
// not its target's, and a file with two hard links in the tree counts twice.
quint64 treeSize(const QString& folder, DescentPath& descent) {
    quint64 total = 0;
    FileSystemCalls::forEachEntry(folder, [&](const QString& entry, const struct stat& st) {
        if (!S_ISDIR(st.st_mode)) {
            total += ownSize(st);
        } else if (!descent.contains(st)) {
            descent.push(st);
            total += treeSize(entry, descent);
            descent.pop();
        }
    });
    return total;
}

bool writeAll(int fd, const char* data, qint64 length, qint64 offset) {
    // pwrite may write less than asked, so the loop goes on from where it stopped; it leaves the
    // descriptor's own position alone.
    while (length > 0) {
        const ssize_t written = ::pwrite(fd, data, static_cast<size_t>(length), offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        length -= written;
        offset += written;
    }
    return true;
}

// The largest piece of the tail held in memory at once.
constexpr qint64 kMoveChunk = 1 << 20;

}  // namespace

namespace FileManagerExtensions {

QStringList enumerateFilesAtPath(const QString& path, bool recursive) {
    // Only links are dropped: folders are listed along with files, so a caller that wants files
    // alone must test each entry.
    return listing(path, recursive,
                   [](const QString&, const struct stat& st) { return !S_ISLNK(st.st_mode); });
}

QStringList enumerateFilesAtPathRecursiveIncludeFolders(const QString& path, bool recursive,
                                                        bool includeFolders) {
    return listing(path, recursive, [includeFolders](const QString& entry, const struct stat& st) {
        // A link is listed only when folders are wanted and it leads to one; a link to a file is
        // left out either way.
        if (S_ISLNK(st.st_mode)) return includeFolders && leadsToFolder(entry, st);
        return includeFolders || !S_ISDIR(st.st_mode);
    });
}

QStringList enumerateFilesAtPathRecursionDepthDepth(const QString& path, int32_t maxDepth,
                                                    int32_t depth) {
    const QString folder = expandTilde(path);
    DescentPath descent;
    if (const auto top = targetStatus(folder)) descent.push(*top);
    QStringList result;
    filesToDepth(folder, maxDepth, depth, descent, result);
    return result;
}

QStringList enumerateFoldersAtPath(const QString& path, bool recursive) {
    // A linked folder is listed here, but the walk does not enter it.
    return listing(path, recursive, leadsToFolder);
}

std::optional<QDateTime> fileModifiedDate(const QString& path) {
    if (!Utility::fileExists(path)) return std::nullopt;
    const auto st = itemStatus(path);
    if (!st) return std::nullopt;
    // Nanoseconds are cut to whole milliseconds: 5 s and 1999999 ns give 5001.
    const qint64 ms = qint64(st->st_mtim.tv_sec) * 1000 + st->st_mtim.tv_nsec / 1000000;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

std::optional<quint64> fileSize(const QString& path) {
    if (!Utility::fileExists(path)) return std::nullopt;
    if (Utility::folderExists(path)) return folderSize(path);
    const auto st = itemStatus(path);
    if (!st) return std::nullopt;
    return ownSize(*st);
}

quint64 folderSize(const QString& path) {
    auto st = itemStatus(path);
    if (!st) return 0;
    // Only a link to a folder is replaced by its target; a link to a file, or a dangling one,
    // keeps its own status and so counts with its own size.
    if (S_ISLNK(st->st_mode)) {
        const auto target = targetStatus(path);
        if (target && S_ISDIR(target->st_mode)) st = target;
    }
    if (!S_ISDIR(st->st_mode)) return ownSize(*st);
    DescentPath descent;
    descent.push(*st);
    return treeSize(path, descent);
}

std::optional<QVariantMap> extendedAttributesOfItemAtPath(const QString& path) {
    if (!Utility::fileExists(path)) return std::nullopt;
    return ExtendedFileAttributes::getAllValuesOnFile(path);
}

// Keeps the last `size` bytes, moving them to the front of the same file. With 250 bytes and a
// size of 100, excess is 150: bytes 150 to 249 move to 0 to 99 and the file is cut to 100. A file
// that is not longer than `size` is left alone and gives false.
bool truncateFileToEnd(const QString& path, qint64 size) {
    if (size < 0) return false;
    // This test by path avoids opening a special file just to refuse it. The fstat below repeats
    // it on the file actually opened, and that size is the one used.
    const auto before = targetStatus(path);
    if (!before || !S_ISREG(before->st_mode) || before->st_size <= size) return false;

    const int fd = ::open(PathCodec::encode(path).constData(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= size) {
        ::close(fd);
        return false;
    }
    const qint64 excess = st.st_size - size;
    const qint64 chunk = kMoveChunk;
    // A failed allocation gives null instead of an exception, so the descriptor can still be
    // closed.
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[chunk]);
    if (!buffer) {
        ::close(fd);
        return false;
    }

    // The source always lies `excess` bytes after the destination, so moving front to back never
    // overwrites a byte that is still to be read. The move runs to the file's end as it is then,
    // not as it was: what a writer appends meanwhile (the daemon's log is written with O_APPEND
    // while it is cut) moves along behind the tail instead of being cut off.
    bool ok = true;
    qint64 moved = 0;
    while (ok) {
        const ssize_t got = ::pread(fd, buffer.get(), static_cast<size_t>(chunk), excess + moved);
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
        } else if (got == 0) {
            break;  // the end of the file
        } else {
            ok = writeAll(fd, buffer.get(), got, moved);
            // Advances only after the whole piece is written, so it is both the next destination
            // and, at the end, the new length.
            if (ok) moved += got;
        }
    }
    // The cut comes only after the whole tail has moved; when a read or write failed, the file
    // keeps its length.
    if (ok) ok = ::ftruncate(fd, moved) == 0;
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace FileManagerExtensions
