/*
 * Stores variant values as keyed archives on disk and loads them again, encrypted or in the clear.
 * The public read and write forms differ only in the flag they pass to readFile and writeFile.
 * Writing archives and, if asked, encrypts in memory before it touches the disk, so a failure in
 * those steps leaves the existing file as it was; reading takes the steps in reverse and stops at
 * the first that fails.
 */
#include "foundation/StateFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileEncryption.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/KeyedArchive.h"
#include "foundation/PathCodec.h"

namespace {

// Returns false so that a failing step can set the reason and leave in one statement; a caller
// that wants no reason passes null.
bool failWith(QString* reason, const QString& text) {
    if (reason) *reason = text;
    return false;
}

}  // namespace

QString StateFile::dataFilePath(const QString& fileName) {
    const QString folder = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentData);
    const auto status = FileSystemCalls::targetStatus(folder);
    if (!status || !S_ISDIR(status->st_mode)) {
        // Two calls, because the mode 0700 is meant for the Data folder itself and not for its
        // parents.
        FileSystemCalls::makePath(QFileInfo(folder).path());
        FileSystemCalls::makePath(folder, 0700);
    }
    return folder + QLatin1Char('/') + fileName;
}

// Call this when no state file is being written: a temporary still in use has the same form of
// name and would be removed too. "settings.dat.a1B2c3" matches, "settings.dat" does not.
int StateFile::removeInterruptedTemporaries() {
    // The replacement's temporary: the file's name, a dot and six letters or digits.
    static const QRegularExpression temporaryName(QStringLiteral("\\.(dat|txt)\\.[A-Za-z0-9]{6}$"));
    const QString folder = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentData);
    int removed = 0;
    FileSystemCalls::forEachEntry(folder, [&](const QString& entry, const struct stat& status) {
        if (!S_ISREG(status.st_mode) || !temporaryName.match(entry).hasMatch()) return;
        if (::unlink(PathCodec::encode(entry).constData()) == 0) ++removed;
    });
    return removed;
}

StateFile::Contents StateFile::read(const QString& path, const QSet<QString>& allowedClasses) {
    return readFile(path, allowedClasses, true);
}

StateFile::Contents StateFile::readPlain(const QString& path, const QSet<QString>& allowedClasses) {
    return readFile(path, allowedClasses, false);
}

bool StateFile::write(const QString& path, const QVariant& root, QString* reason) {
    return writeFile(path, root, true, reason);
}

bool StateFile::writePlain(const QString& path, const QVariant& root, QString* reason) {
    return writeFile(path, root, false, reason);
}

StateFile::Contents StateFile::readFile(const QString& path, const QSet<QString>& allowedClasses, bool encrypted) {
    Contents contents;
    // Missing is kept apart from Failed and sets no reason, so a caller can tell a file that was
    // never written from one that is damaged.
    if (!FileSystemCalls::targetStatus(path)) {
        contents.status = Status::Missing;
        return contents;
    }
    QFile file;
    if (!FileSystemCalls::openRegularFile(path, file)) {
        contents.reason = QStringLiteral("cannot be read: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return contents;
    }
    const QByteArray bytes = file.readAll();
    // readAll returns what it got even after an error, so only this check tells a failed read from
    // a short file.
    if (file.error() != QFileDevice::NoError) {
        contents.reason = QStringLiteral("cannot be read: %1").arg(file.errorString());
        return contents;
    }
    // The plain form is wrapped in an optional as well, so both forms share the steps below.
    const std::optional<QByteArray> archive = encrypted ? FileEncryption::decryptData(bytes) : std::optional(bytes);
    if (!archive) {
        contents.reason = QStringLiteral("cannot be decrypted");
        return contents;
    }
    // Every object the decoder counts is a reference of at least one byte in the archive.
    KeyedArchiveLimits limits;
    // max only raises the limits: a small archive keeps the defaults, a larger one gets its own
    // size for both. The size is that of the decrypted archive, not of the file.
    limits.maxBytes = std::max<qint64>(limits.maxBytes, archive->size());
    limits.maxNodes = std::max<qint64>(limits.maxNodes, archive->size());
    QString reason;
    std::optional<QVariant> root = KeyedArchive::unarchivedObject(*archive, allowedClasses, limits, &reason);
    if (!root) {
        contents.reason = QStringLiteral("cannot be decoded: %1").arg(reason);
        return contents;
    }
    contents.status = Status::Ok;
    contents.root = std::move(*root);
    return contents;
}

bool StateFile::writeFile(const QString& path, const QVariant& root, bool encrypt, QString* reason) {
    QString archiveReason;
    const QByteArray archive = KeyedArchive::archivedData(root, &archiveReason);
    // An empty archive is the sign of failure; archivedData gives the cause in archiveReason.
    if (archive.isEmpty()) return failWith(reason, QStringLiteral("cannot be archived: %1").arg(archiveReason));
    const std::optional<QByteArray> encrypted = encrypt ? FileEncryption::encryptData(archive) : std::optional(archive);
    if (!encrypted) return failWith(reason, QStringLiteral("cannot be encrypted"));

    FileSystemCalls::ReplacementFile file(path, S_IRUSR | S_IWUSR);
    // commit runs only after a complete write, and the error text of either step comes from the
    // same object.
    if (!file.write(*encrypted) || !file.commit()) return failWith(reason, file.errorString());
    return true;
}
