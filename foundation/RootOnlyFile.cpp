/*
 * Reads small files under ownership and mode checks, and creates them without replacing anything.
 * read opens first and then checks the open descriptor, so the type, owner and mode it judges
 * belong to the very file whose bytes it returns. createExclusive completes a temporary file
 * beside the target before the target name appears.
 */
#include "foundation/RootOnlyFile.h"

#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"

namespace {

using FileSystemCalls::Descriptor;
using FileSystemCalls::writeAll;

}  // namespace

RootOnlyFile::Contents RootOnlyFile::read(const QString& path, qint64 maxBytes) {
    Contents result;
    const QByteArray native = PathCodec::encode(path);
    Descriptor fd(::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) {
            result.status = Status::Missing;
        } else if (errno == ELOOP) {
            // O_NOFOLLOW makes open fail with ELOOP when the last component is a symbolic link.
            result.status = Status::NotRegular;
        } else {
            result.status = Status::Unreadable;
        }
        return result;
    }
    struct stat info {};
    // The status is still the default Unreadable here, as it is when a read fails below.
    if (::fstat(fd.get(), &info) != 0) return result;
    if (!S_ISREG(info.st_mode)) {
        result.status = Status::NotRegular;
        return result;
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        result.status = Status::WrongOwner;
        return result;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        result.status = Status::WritableByOthers;
        return result;
    }
    if (info.st_size > maxBytes) {
        result.status = Status::TooLarge;
        return result;
    }
    QByteArray bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return result;
        }
        if (got == 0) break;
        bytes.append(buffer, got);
        // The file may grow after fstat, so the total is checked again after each block. Exactly
        // maxBytes is accepted, and the bytes reach the result only with Ok, so a failure carries
        // no partial content.
        if (bytes.size() > maxBytes) {
            result.status = Status::TooLarge;
            return result;
        }
    }
    result.status = Status::Ok;
    result.bytes = bytes;
    return result;
}

bool RootOnlyFile::createExclusive(const QString& path, const QByteArray& bytes) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!FileSystemCalls::makePath(folder)) return false;
    QByteArray temporary = PathCodec::encode(path) + ".XXXXXX";
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return false;
    // Mode, content and flush come before the link, and && stops at the first failure, so the
    // final name is given only to a complete file.
    bool ok = ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    // link fails when the path exists, where rename would replace it; of two processes creating
    // the file at once, one succeeds. The temporary name is removed either way, and after a
    // success the file lives on under its final name.
    ok = ok && ::link(temporary.constData(), PathCodec::encode(path).constData()) == 0;
    ::unlink(temporary.constData());
    return ok;
}

QString RootOnlyFile::statusText(Status status) {
    switch (status) {
    case Status::Ok: return QStringLiteral("ok");
    case Status::Missing: return QStringLiteral("missing");
    case Status::NotRegular: return QStringLiteral("not a regular file");
    case Status::WrongOwner: return QStringLiteral("not owned by root");
    case Status::WritableByOthers: return QStringLiteral("writable by group or others");
    case Status::TooLarge: return QStringLiteral("too large");
    case Status::Unreadable: return QStringLiteral("unreadable");
    }
    return QString();
}
