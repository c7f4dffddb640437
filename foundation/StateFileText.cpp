// The state files that hold one line of encrypted text, and the removal of a state file.
#include <QByteArray>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileEncryption.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "foundation/StateFile.h"

namespace {

// Reads errno, so it has to be called before another call can change it.
QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

bool failWith(QString* reason, const QString& text) {
    if (reason) *reason = text;
    return false;
}

// Writes the bytes to a new file beside the path (mode 0600), flushes it and renames it over the
// path: the path holds the old file or the whole new one.
bool replaceFile(const QString& path, const QByteArray& bytes, QString* reason) {
    // The temporary lies in the folder of the path because rename works only within one file
    // system. mkostemp replaces the X letters in this buffer, which then holds the real name.
    QByteArray temporary = PathCodec::encode(path) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return failWith(reason, systemError());
    const FileSystemCalls::Descriptor descriptor(fd);
    // The flush comes before the rename; otherwise a crash could leave the path naming a file
    // whose bytes never reached the disk.
    const bool written = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && FileSystemCalls::writeAll(fd, bytes) && ::fsync(fd) == 0 &&
                         ::rename(temporary.constData(), PathCodec::encode(path).constData()) == 0;
    if (written) return true;
    // The text is taken before unlink, which may overwrite errno. After a successful rename the
    // temporary name is gone, so only this branch has to remove it.
    const QString error = systemError();
    ::unlink(temporary.constData());
    return failWith(reason, error);
}

}  // namespace

StateFile::Contents StateFile::readText(const QString& path) {
    Contents contents;
    const QByteArray name = PathCodec::encode(path);
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the check for a regular file
    // then refuses it.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) {
            contents.status = Status::Missing;
        } else {
            contents.reason = QStringLiteral("cannot be read: %1").arg(systemError());
        }
        return contents;
    }
    const FileSystemCalls::Descriptor descriptor(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        contents.reason = QStringLiteral("cannot be read: not a regular file");
        return contents;
    }
    QByteArray bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count == 0) break;
        if (count < 0) {
            // A signal arrived before any byte was read, so the same read is repeated and nothing
            // is lost.
            if (errno == EINTR) continue;
            contents.reason = QStringLiteral("cannot be read: %1").arg(systemError());
            return contents;
        }
        bytes.append(buffer, count);
    }
    // Tested before decryption so that the log line names the real cause.
    if (bytes.isEmpty()) {
        contents.reason = QStringLiteral("is empty");
        return contents;
    }
    const std::optional<QString> text = FileEncryption::decryptString(QString::fromUtf8(bytes));
    // An empty result is refused as well, so Ok comes only with a text that is not empty.
    if (!text || text->isEmpty()) {
        contents.reason = QStringLiteral("cannot be decrypted");
        return contents;
    }
    contents.status = Status::Ok;
    contents.root = *text;
    return contents;
}

bool StateFile::writeText(const QString& path, const QString& text, QString* reason) {
    const std::optional<QString> line = FileEncryption::encryptString(text);
    // readText would refuse an empty line, so none is written and the previous file stays.
    if (!line || line->isEmpty()) return failWith(reason, QStringLiteral("cannot be encrypted"));
    return replaceFile(path, line->toUtf8(), reason);
}

bool StateFile::remove(const QString& path) {
    // Nothing at the path counts as success, so a second call also returns true. errno is looked
    // at only after unlink has failed, when it is known to be current.
    return ::unlink(PathCodec::encode(path).constData()) == 0 || errno == ENOENT;
}
