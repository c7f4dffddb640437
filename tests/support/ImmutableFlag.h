// Setting the immutable flag in tests, and clearing it again when a test ends, passed or failed,
// so that its temporary folders can be removed.
#pragma once

#include <QString>
#include <QStringList>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "foundation/PathCodec.h"

namespace TestSupport {

// False when the file system or the process's rights do not allow it.
inline bool setImmutable(const QString& path, bool on) {
    const int fd = ::open(PathCodec::encode(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

class ImmutableGuard {
public:
    ImmutableGuard() = default;
    ImmutableGuard(const ImmutableGuard&) = delete;
    ImmutableGuard& operator=(const ImmutableGuard&) = delete;
    ~ImmutableGuard() {
        for (const QString& path : paths_) setImmutable(path, false);
    }
    bool lock(const QString& path) {
        paths_ << path;
        return setImmutable(path, true);
    }

private:
    QStringList paths_;
};

}  // namespace TestSupport
