#include "foundation/FileMD5Hash.h"

#include <QCryptographicHash>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/DataExtensions.h"
#include "foundation/FileManagerExtensions.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "foundation/Utility.h"

namespace {

// Every file is read in pieces of this size, whatever chunk size the caller names: the hash does
// not depend on it, and smaller reads only cost system calls (4 KiB reads take a quarter longer
// than md5sum's), larger ones memory.
constexpr size_t kReadSize = 64 * 1024;

// The MD5 of a regular file; a final link is followed only when asked.
std::optional<QString> hashRegularFile(const QString& filePath, bool followLink) {
    // Opening a special file can act (a pipe's waiting writer goes on, a device starts working):
    // only what is a regular file is opened, and O_NONBLOCK keeps a pipe that took its place
    // meanwhile from waiting for a writer; the descriptor is checked again below.
    const auto status = followLink ? FileSystemCalls::targetStatus(filePath) : FileSystemCalls::itemStatus(filePath);
    if (!status || !S_ISREG(status->st_mode)) return std::nullopt;
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLink ? 0 : O_NOFOLLOW);
    const FileSystemCalls::Descriptor fd(::open(PathCodec::encode(filePath).constData(), flags));
    if (fd.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Md5);
    std::vector<char> buffer(kReadSize);
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
        if (got == 0) return QString::fromLatin1(hash.result().toHex());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        hash.addData(QByteArrayView(buffer.data(), got));
    }
}

}  // namespace

std::optional<QString> FileMD5HashCreateWithPath(const QString& filePath, size_t) { return hashRegularFile(filePath, true); }

std::optional<QString> FileMD5Hash::md5HashForItemAtPath(const QString& path) {
    if (!Utility::folderExists(path)) return hashRegularFile(path, true);
    // The listing leaves links out and never descends through one; opening each item without
    // following a final link keeps out a link that took a file's place meanwhile.
    QByteArray joined;
    for (const QString& item : FileManagerExtensions::enumerateFilesAtPath(path, true)) {
        if (const auto hash = hashRegularFile(item, false)) joined += hash->toLatin1();
    }
    return DataExtensions::MD5(joined);
}
