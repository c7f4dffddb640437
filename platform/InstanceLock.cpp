#include "platform/InstanceLock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/PathCodec.h"

namespace {

// The process id the holder wrote; 0 when there is none (yet).
pid_t writtenProcessId(int fd) {
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    if (got <= 0) return 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return value > 0 && end != text ? pid_t(value) : 0;
}

}  // namespace

InstanceLock::InstanceLock(QString path) : path_(std::move(path)) {}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

InstanceLock::Outcome InstanceLock::acquire() {
    if (fd_ >= 0) return Outcome::Held;
    const int fd = ::open(PathCodec::encode(path_).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return Outcome::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error_ = QStringLiteral("not a regular file");
        ::close(fd);
        return Outcome::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int failure = errno;
        if (failure == EWOULDBLOCK) {
            // The holder writes its id right after it took the lock: a moment's wait for it.
            for (int attempt = 0; attempt < 50 && (holder_ = writtenProcessId(fd)) == 0; ++attempt) ::usleep(20000);
            ::close(fd);
            return Outcome::HeldByAnother;
        }
        error_ = QString::fromLocal8Bit(std::strerror(failure));
        ::close(fd);
        return Outcome::Failed;
    }
    const QByteArray id = QByteArray::number(qint64(::getpid())) + '\n';
    // The id is for a second daemon's line only: the lock holds without it.
    [[maybe_unused]] const bool written =
        ::ftruncate(fd, 0) == 0 && ::pwrite(fd, id.constData(), size_t(id.size()), 0) == id.size();
    fd_ = fd;
    return Outcome::Held;
}
