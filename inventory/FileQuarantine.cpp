#include "inventory/FileQuarantine.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/Logger.h"
#include "foundation/PathCodec.h"
#include "foundation/UserFolderWalk.h"
#include "foundation/Utility.h"

namespace {

const QString kRemovalFolderName = QStringLiteral("Quelvane Removals");
const QString kMoveErrorKey = QStringLiteral("ErrorMovingFileToQuarantineLogFormatMsg");

// Anything at the path, a broken link too.
bool itemExists(const QString& path) {
    struct stat st {};
    return !path.isEmpty() && ::lstat(PathCodec::encode(path).constData(), &st) == 0;
}

// Renames on one file system and never replaces what is at the destination. Across file systems
// the item is copied (links as links) and the source then removed without following a link, so
// that a folder swapped for a link meanwhile never leads outside; a copy that fails is removed.
// When the source cannot be removed whole, the copy is kept: it may be the only whole one left.
bool moveItem(const QString& source, const QString& destination) {
    const QByteArray from = PathCodec::encode(source);
    const QByteArray to = PathCodec::encode(destination);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EXDEV) return false;
    if (Utility::copyDirectory(source, destination)) {
        UserFolderWalk::removeTree(destination);
        return false;
    }
    return UserFolderWalk::removeTree(source);
}

// Steps shared by both moves: a free name in the folder, the immutable flag cleared, the move.
bool moveInto(const QString& path, const QString& folder) {
    const QString source = FileSystemCalls::withoutTrailingSlashes(path);
    QString destination = FileSystemCalls::withoutTrailingSlashes(folder) + QLatin1Char('/') + FileSystemCalls::lastPathComponent(source);
    if (itemExists(destination)) destination = FileQuarantine::generateUniqueFilename(destination);
    if (Utility::isFileLocked(source)) Utility::unlockFile(source);
    return moveItem(source, destination);
}

}  // namespace

FileQuarantine& FileQuarantine::instance() {
    static auto* shared = new FileQuarantine;
    return *shared;
}

bool FileQuarantine::addFileToQuarantine(const QVariant& object) {
    std::lock_guard lock(mutex_);
    if (!quarantineFileArray_ || !errorQuarantineFileArray_) {
        quarantineFileArray_ = QVariantList();
        errorQuarantineFileArray_ = QStringList();
    }
    if (object.isValid() && !quarantineFileArray_->contains(object)) quarantineFileArray_->append(object);
    return true;
}

std::optional<QVariantList> FileQuarantine::quarantineFileArray() const {
    std::lock_guard lock(mutex_);
    return quarantineFileArray_;
}

std::optional<QStringList> FileQuarantine::errorQuarantineFileArray() const {
    std::lock_guard lock(mutex_);
    return errorQuarantineFileArray_;
}

void FileQuarantine::recordFailure(const QString& path) {
    std::lock_guard lock(mutex_);
    if (errorQuarantineFileArray_) errorQuarantineFileArray_->append(path);
}

bool FileQuarantine::moveFilesToQuarantine(const QStringList& paths) {
    bool moved = false;
    for (const QString& path : paths) moved = moveFileToQuarantine(path) || moved;
    return moved;
}

bool FileQuarantine::moveFilesToQuarantine(const QStringList& paths, const QString& quarantineFolder) {
    bool moved = false;
    for (const QString& path : paths) moved = moveFileToQuarantine(path, quarantineFolder) || moved;
    return moved;
}

bool FileQuarantine::moveFileToQuarantine(const QString& path, const QString& quarantineFolder) {
    if (!Utility::fileExists(path) || !Utility::folderExists(quarantineFolder) || !moveInto(path, quarantineFolder)) {
        recordFailure(path);
        return false;
    }
    return true;
}

bool FileQuarantine::moveFileToQuarantine(const QString& path) {
    if (!Utility::fileExists(path)) return false;
    const QString folder = quarantineFolderPath();
    verifyQuarantinePath();
    if (moveInto(path, folder)) return true;
    recordFailure(path);
    Logger::classWriteLogFormat(Utility::localizedString(kMoveErrorKey), PathCodec::display(path));
    return false;
}

std::optional<QUrl> FileQuarantine::storeURL(const QUrl&) { return std::nullopt; }

QString FileQuarantine::generateUniqueFilename(const QString& path) {
    if (!itemExists(path)) return path;
    const QString trimmed = FileSystemCalls::withoutTrailingSlashes(path);
    const QString name = FileSystemCalls::lastPathComponent(trimmed);
    // The extension follows the last "." of the name; a name's leading "." starts none.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const bool hasExtension = dot > 0;
    const QString extension = hasExtension ? name.mid(dot + 1) : QString();
    const QString stem = trimmed.left(trimmed.size() - name.size()) + (hasExtension ? name.left(dot) : name);
    for (qint64 counter = 2;; ++counter) {
        const QString candidate = stem + QLatin1Char('_') + QString::number(counter) + QLatin1Char('.') + extension;
        if (!itemExists(candidate)) return candidate;
    }
}

QString FileQuarantine::quarantineFolderPath() {
    return FolderPaths::getSystemFolderPath(SystemFolderTypeTrash) + QLatin1Char('/') + kRemovalFolderName;
}

QString FileQuarantine::quarantineCatalogFolderPath() { return quarantineFolderPath(); }

void FileQuarantine::verifyQuarantinePath() {
    const QString folder = quarantineFolderPath();
    if (!Utility::folderExists(folder)) Utility::ensureFolderPathExists(folder);
}
