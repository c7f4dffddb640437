#include "foundation/FileMD5Hash.h"

#include <QCryptographicHash>
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kDefaultChunkSize = 4096;

bool isFolder(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::optional<QString> FileMD5HashCreateWithPath(const QString& filePath, size_t chunkSizeForReadingData) {
    if (filePath.isEmpty()) return std::nullopt;
    const size_t chunkSize = chunkSizeForReadingData > 0 ? chunkSizeForReadingData : kDefaultChunkSize;
    // O_NONBLOCK: opening a FIFO must not wait for a writer; only regular files are read.
    const int fd = ::open(QFile::encodeName(filePath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    std::optional<QString> result;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        QCryptographicHash hash(QCryptographicHash::Md5);
        std::vector<char> buffer(chunkSize);
        for (;;) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (got == 0) {
                result = QString::fromLatin1(hash.result().toHex());
                break;
            }
            hash.addData(QByteArrayView(buffer.data(), got));
        }
    }
    ::close(fd);
    return result;
}

std::optional<QString> FileMD5Hash::md5HashForItemAtPath(const QString& path) {
    if (!isFolder(path)) return FileMD5HashCreateWithPath(path, kDefaultChunkSize);
    return std::nullopt;
}
