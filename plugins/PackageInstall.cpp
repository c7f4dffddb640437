/*
 * Unpacks a downloaded archive, picks the wanted item out of a folder and swaps it in for the
 * installed one. The functions share no state: what one returns is handed to the next by the
 * caller, and failures come back as false or nullopt with an optional text. Both replacements
 * finish a full copy under another name before any rename touches the destination. Flushing comes
 * before the switch for a bundle, and the parent folder is synced after it for both kinds.
 */
#include "plugins/PackageInstall.h"

#include <QUuid>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "foundation/UserFolderWalk.h"
#include "foundation/Utility.h"
#include "foundation/ZipArchive.h"
#include "plugins/DownloadManager.h"

namespace {

using FileSystemCalls::Descriptor;

// Bytes read from the new executable per write into its copy.
constexpr qint64 kCopyChunk = qint64(1) << 20;

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// Flushes every file written under the folder's file system to the disk.
bool syncFileSystemOf(const QString& folder) {
    // syncfs covers the whole file system holding the folder, so one call flushes each file and
    // subfolder of a copied bundle without walking it.
    const Descriptor fd(::open(PathCodec::encode(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && ::syncfs(fd.get()) == 0;
}

}  // namespace

// "/opt/x/tool/" becomes "/opt/x/.tool.<uuid>.new". For "/tool" the parent "/" is turned into
// empty text, which gives "/.tool.<uuid>.new" and not a doubled slash. Staying in the same folder
// matters because a rename cannot cross file systems.
QString PackageInstall::besidePath(const QString& path) {
    const QString trimmed = FileSystemCalls::withoutTrailingSlashes(path);
    const QString folder = FileSystemCalls::parentFolder(trimmed);
    const QString name = FileSystemCalls::lastPathComponent(trimmed);
    return (folder == QLatin1String("/") ? QString() : folder) + QStringLiteral("/.") + name + QLatin1Char('.') +
           QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".new");
}

std::optional<QString> PackageInstall::unpack(const QString& archivePath, QString* error) {
    // A fresh UUID per call keeps two unpacked archives from mixing their files.
    const QString folder =
        DownloadManager::updatesFolder() + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const ZipArchive::Result result = ZipArchive::unpack(archivePath, folder);
    if (result == ZipArchive::Result::Ok) return folder;
    if (error) *error = ZipArchive::resultText(result);
    return std::nullopt;
}

// The order of the names is the order of preference. A name that exists with the wrong type is
// passed over and the search goes on.
std::optional<QString> PackageInstall::findItem(const QString& folder, const QStringList& names, bool bundle) {
    for (const QString& name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        const std::optional<struct stat> status = FileSystemCalls::itemStatus(path);
        if (!status) continue;
        if (bundle ? S_ISDIR(status->st_mode) : S_ISREG(status->st_mode)) return path;
    }
    return std::nullopt;
}

bool PackageInstall::replaceFile(const QString& source, const QString& destination, QString* error) {
    const auto failed = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
    // hanging on a FIFO. The type is then checked on the open descriptor, so it belongs to the
    // very file that is read.
    const Descriptor in(::open(PathCodec::encode(source).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (in.get() < 0) return failed(systemError(errno));
    if (::fstat(in.get(), &status) != 0) return failed(systemError(errno));
    if (!S_ISREG(status.st_mode)) return failed(QStringLiteral("not a regular file"));
    FileSystemCalls::ReplacementFile copy(destination, 0755);
    if (!copy.isOpen()) return failed(copy.errorString());
    QByteArray chunk(kCopyChunk, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ::read(in.get(), chunk.data(), size_t(chunk.size()));
        // A signal may interrupt a read before any byte arrives; that is retried and not taken as
        // a failure.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(systemError(errno));
        if (got == 0) break;
        // fromRawData wraps the buffer without copying, so the bytes must be written before the
        // next read overwrites them.
        if (!copy.write(QByteArray::fromRawData(chunk.constData(), got))) return failed(copy.errorString());
    }
    if (!copy.commit()) return failed(copy.errorString());
    FileSystemCalls::syncFolder(FileSystemCalls::parentFolder(destination));
    return true;
}

bool PackageInstall::replaceBundle(const QString& source, const QString& destination, QString* error,
                                   const QString& keepAt) {
    const auto failed = [&](const QString& why) {
        if (error) *error = why;
        return false;
    };
    const QString folder = FileSystemCalls::parentFolder(destination);
    const QString copy = besidePath(destination);
    if (const std::optional<QString> copyError = Utility::copyDirectory(source, copy)) {
        UserFolderWalk::removeTree(copy);
        return failed(*copyError);
    }
    if (!syncFileSystemOf(folder)) {
        // Removing the tree makes system calls that can change errno, so the cause is saved first.
        const int saved = errno;
        UserFolderWalk::removeTree(copy);
        return failed(systemError(saved));
    }
    const QByteArray from = PathCodec::encode(copy);
    const QByteArray to = PathCodec::encode(destination);
    // RENAME_EXCHANGE needs both names to exist, hence the choice. With nothing installed,
    // RENAME_NOREPLACE makes the call fail if an item has appeared there since this look.
    const bool installed = FileSystemCalls::itemStatus(destination).has_value();
    const int moved = installed ? ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE)
                                : ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
    if (moved != 0) {
        const int saved = errno;
        UserFolderWalk::removeTree(copy);
        return failed(systemError(saved));
    }
    // After an exchange the copy's name holds the old bundle.
    if (installed && !keepAt.isEmpty() &&
        ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, PathCodec::encode(keepAt).constData(), RENAME_NOREPLACE) == 0) {
        FileSystemCalls::syncFolder(folder);
        return true;
    }
    // The exchange is synced before the old bundle is deleted, so that a crash during the deletion
    // does not bring back a half-removed bundle under the installed name.
    FileSystemCalls::syncFolder(folder);
    if (installed) UserFolderWalk::removeTree(copy);
    return true;
}
