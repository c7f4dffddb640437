// Utility: files and folders.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/FileManagerExtensions.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "foundation/Utility.h"

using FileSystemCalls::Descriptor;
using FileSystemCalls::itemStatus;
using FileSystemCalls::targetStatus;

namespace {

QByteArray encoded(const QString& path) { return PathCodec::encode(path); }

bool targetIs(const QString& path, mode_t type) {
    const auto st = targetStatus(path);
    return st && (st->st_mode & S_IFMT) == type;
}

// The parent of a path, taken lexically: "/a/b/" and "/a/b" give "/a", "/a" gives "/", "/" stays
// "/", "a" gives "".
QString parentPath(const QString& path) {
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return QString();
    if (slash == 0) return QStringLiteral("/");
    QString parent = trimmed.left(slash);
    while (parent.size() > 1 && parent.endsWith(QLatin1Char('/'))) parent.chop(1);
    return parent;
}

// The error's text for a caller's log: a name that is not UTF-8 shows U+FFFD.
QString errorText(const QString& path, int error) {
    return QStringLiteral("%1: %2").arg(PathCodec::display(path), QString::fromLocal8Bit(std::strerror(error)));
}

// ---- the immutable flag -----------------------------------------------------------------------

// A descriptor on a regular file or a folder itself, never through a final link, for the flag
// calls; -1 for any other item (a device is never opened).
int openForFlags(const QString& path) {
    const auto st = itemStatus(path);
    if (!st || !(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) return -1;
    return ::open(encoded(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

bool flagsUnsupported(int error) { return error == ENOTTY || error == EOPNOTSUPP || error == EINVAL; }

bool clearImmutableFlag(const QString& path) {
    const int fd = openForFlags(path);
    if (fd < 0) return false;
    int flags = 0;
    bool ok;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        ok = flagsUnsupported(errno);  // a file system without flags has none to clear
    } else if (!(flags & FS_IMMUTABLE_FL)) {
        ok = true;
    } else {
        flags &= ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// ---- copies -------------------------------------------------------------------------------------

// Gives the copy the source's owner when allowed (as root), then its mode and times. A copy that
// cannot take the source's owner loses the set-id bits, so that a copy made by root never becomes
// a set-id program of root's.
void keepAttributes(int fd, const struct stat& source) {
    mode_t mode = source.st_mode & 07777;
    if (::fchown(fd, source.st_uid, source.st_gid) != 0) mode &= ~mode_t(S_ISUID | S_ISGID);
    (void)::fchmod(fd, mode);
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    (void)::futimens(fd, times);
}

std::optional<QString> copyFile(const QString& source, const QString& destination) {
    // O_NONBLOCK: a named pipe put in the file's place since it was looked at must not hold the
    // copy waiting for a writer; it is refused below.
    Descriptor in(::open(encoded(source).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (in.get() < 0) return errorText(source, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return errorText(source, errno);
    if (!S_ISREG(st.st_mode)) return errorText(source, ENOTSUP);
    Descriptor out(::open(encoded(destination).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (out.get() < 0) return errorText(destination, errno);

    constexpr size_t kChunk = 256 * 1024;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer.get(), kChunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errorText(source, errno);
        }
        if (got == 0) break;
        const char* data = buffer.get();
        ssize_t left = got;
        while (left > 0) {
            const ssize_t written = ::write(out.get(), data, static_cast<size_t>(left));
            if (written < 0) {
                if (errno == EINTR) continue;
                return errorText(destination, errno);
            }
            data += written;
            left -= written;
        }
    }
    keepAttributes(out.get(), st);
    return std::nullopt;
}

std::optional<QString> copyLink(const QString& source, const QString& destination, const struct stat& st) {
    QByteArray target(st.st_size > 0 ? st.st_size + 1 : PATH_MAX, Qt::Uninitialized);
    const ssize_t length = ::readlink(encoded(source).constData(), target.data(), target.size());
    if (length < 0) return errorText(source, errno);
    target.truncate(length);
    const QByteArray to = encoded(destination);
    if (::symlink(target.constData(), to.constData()) != 0) return errorText(destination, errno);
    (void)::lchown(to.constData(), st.st_uid, st.st_gid);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD, to.constData(), times, AT_SYMLINK_NOFOLLOW);
    return std::nullopt;
}

std::optional<QString> copyItem(const QString& source, const QString& destination) {
    const auto st = itemStatus(source);
    if (!st) return errorText(source, errno);
    if (S_ISREG(st->st_mode)) return copyFile(source, destination);
    if (S_ISLNK(st->st_mode)) return copyLink(source, destination, *st);
    if (S_ISFIFO(st->st_mode)) {
        if (::mkfifo(encoded(destination).constData(), 0600) != 0) return errorText(destination, errno);
        Descriptor fd(::open(encoded(destination).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() >= 0) keepAttributes(fd.get(), *st);
        return std::nullopt;
    }
    if (!S_ISDIR(st->st_mode)) return errorText(source, ENOTSUP);  // a socket or a device

    const auto names = FileSystemCalls::sortedEntryNames(source);
    if (!names) return errorText(source, errno);
    if (::mkdir(encoded(destination).constData(), 0700) != 0) return errorText(destination, errno);
    for (const QByteArray& name : *names) {
        const auto error =
            copyItem(FileSystemCalls::joinPath(source, name), FileSystemCalls::joinPath(destination, name));
        if (error) return error;
    }
    Descriptor fd(::open(encoded(destination).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) keepAttributes(fd.get(), *st);
    return std::nullopt;
}

// The resolved path of a place that need not exist yet: its parent resolved, its name kept.
QString resolvedPlace(const QString& path) {
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const std::optional<QString> resolvedParent = FileSystemCalls::canonicalPath(QFileInfo(absolute).path());
    if (!resolvedParent) return absolute;
    return QDir::cleanPath(*resolvedParent + QLatin1Char('/') + QFileInfo(absolute).fileName());
}

}  // namespace

// ---- tests --------------------------------------------------------------------------------------

bool Utility::fileExists(const QString& path) { return targetStatus(path).has_value(); }

bool Utility::fileURLExists(const QUrl& url) {
    if (url.isEmpty()) return false;
    if (url.isLocalFile()) return fileExists(url.toLocalFile());
    return fileExists(url.toString(QUrl::FullyEncoded));
}

bool Utility::folderExists(const QString& path) { return targetIs(path, S_IFDIR); }

bool Utility::isFile(const QString& path) {
    const auto st = targetStatus(path);
    return st && !S_ISDIR(st->st_mode);
}

bool Utility::folderIsEmpty(const QString& path) {
    return !folderExists(path) || FileManagerExtensions::enumerateFilesAtPath(path, false).isEmpty();
}

bool Utility::isSymbolicLink(const QString& path) {
    if (!fileExists(path)) return false;
    const auto st = itemStatus(path);
    if (st && S_ISLNK(st->st_mode)) return true;
    const std::optional<QString> resolved = FileSystemCalls::canonicalPath(path);
    return resolved && *resolved != QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

bool Utility::isFIFOFile(const QString& path) { return targetIs(path, S_IFIFO); }

bool Utility::isSocketFile(const QString& path) { return targetIs(path, S_IFSOCK); }

bool Utility::isFileAlias(const QString&) { return false; }

bool Utility::filePathContainsInvalidCharacters(const QString& text) {
    static const QString invalid = QStringLiteral("\\?%*|\"<>");
    for (const QChar c : text) {
        if (invalid.contains(c)) return true;
    }
    return false;
}

bool Utility::isURL(const QString& text) {
    return text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://")) ||
           text.startsWith(QLatin1String("www."));
}

bool Utility::isValidJSONFile(const QString& path) {
    // A named pipe would block the reader: only regular files are opened, without waiting, so
    // that a pipe put in the file's place meanwhile is refused too.
    QFile file;
    if (!targetIs(path, S_IFREG) || !FileSystemCalls::openRegularFile(path, file)) return false;
    QJsonParseError error{};
    QJsonDocument::fromJson(file.readAll(), &error);
    return error.error == QJsonParseError::NoError;
}

// ---- attributes ---------------------------------------------------------------------------------

qint64 Utility::fileSize(const QString& path) {
    if (!fileExists(path)) return 0;
    const auto st = itemStatus(path);
    return st ? qint64(st->st_size) : 0;
}

quint32 Utility::filePermissions(const QString& path) {
    const auto st = itemStatus(path);
    if (!st) return 0;
    return quint32(st->st_mode & 07777) + 0x8000;
}

bool Utility::setFilePermissions(const QString& path, quint32 permissions) {
    if (path.isEmpty()) return false;
    const mode_t mode = permissions & 07777;
    const QByteArray name = encoded(path);
    if (::fchmodat(AT_FDCWD, name.constData(), mode, AT_SYMLINK_NOFOLLOW) == 0) return true;
    // The C library answers EOPNOTSUPP for a link, and for any item when /proc is missing. The
    // mode is then changed through a descriptor of the item itself, opened without following a
    // link: a path-based chmod would follow a link that another user put in the item's place
    // after it was looked at.
    if (errno != EOPNOTSUPP) return false;
    const auto st = itemStatus(path);
    if (!st || !(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) return false;  // nothing special is opened
    const Descriptor fd(::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    return fd.get() >= 0 && ::fchmod(fd.get(), mode) == 0;
}

bool Utility::isFileLocked(const QString& path) {
    const int fd = openForFlags(path);
    if (fd < 0) return false;
    int flags = 0;
    const bool locked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL);
    ::close(fd);
    return locked;
}

void Utility::unlockFile(const QString& path) {
    if (isFileLocked(path)) (void)clearImmutableFlag(path);
}

bool Utility::setFileMutability(const QString& path) {
    if (path.isEmpty()) return false;
    const QString parent = parentPath(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    if (isFileLocked(parent)) return clearImmutableFlag(parent);
    return clearImmutableFlag(path);
}

// The URLs hold a name that is not UTF-8 as it is: toLocalFile() gives the same path back.
QList<QUrl> Utility::getFilesFoldersToUnlock(const QString& folderPath) {
    QList<QUrl> urls;
    const auto names = FileSystemCalls::sortedEntryNames(folderPath);
    if (!names) return urls;
    for (const QByteArray& name : *names) {
        if (name.startsWith('.')) continue;
        const QString entry = FileSystemCalls::joinPath(folderPath, name);
        const auto st = itemStatus(entry);
        if (!st) break;
        if (!S_ISDIR(st->st_mode)) urls.append(QUrl::fromLocalFile(entry));
    }
    return urls;
}

// ---- folders ------------------------------------------------------------------------------------

void Utility::ensureFolderPathExists(const QString& path) {
    if (!path.isEmpty()) FileSystemCalls::makePath(path);
}

std::optional<QString> Utility::copyDirectory(const QString& source, const QString& destination) {
    if (source.isEmpty()) return errorText(source, ENOENT);
    if (destination.isEmpty()) return errorText(destination, ENOENT);
    if (itemStatus(destination)) return errorText(destination, EEXIST);
    const auto st = itemStatus(source);
    if (!st) return errorText(source, errno);
    if (S_ISDIR(st->st_mode)) {
        // A folder copied into itself would grow without end.
        const QString from = FileSystemCalls::canonicalPath(source).value_or(source);
        const QString to = resolvedPlace(destination);
        if (to == from || to.startsWith(from + QLatin1Char('/'))) return errorText(destination, EINVAL);
    }
    return copyItem(source, destination);
}

std::optional<QString> Utility::getNextFolderLevelPath(const QString& path, const QString& folder) {
    if (!path.startsWith(folder)) return std::nullopt;
    QString base = folder;
    if (base.size() > 1 && base.endsWith(QLatin1Char('/'))) base.chop(1);
    QString current = parentPath(path);
    if (current == base) return base;
    for (;;) {
        const QString up = parentPath(current);
        if (up == base) return current;
        if (up == current) return std::nullopt;  // the top, never meeting the folder
        current = up;
    }
}

std::optional<QString> Utility::findAppBundleFromPath(const QString& path) {
    QString current = path;
    while (current.size() > 1 && current.endsWith(QLatin1Char('/'))) current.chop(1);
    while (!current.isEmpty()) {
        if (current.endsWith(QLatin1String(".app")) && folderExists(current)) return current;
        const QString up = parentPath(current);
        if (up == current) break;
        current = up;
    }
    return std::nullopt;
}
