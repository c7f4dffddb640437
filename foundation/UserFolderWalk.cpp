#include "foundation/UserFolderWalk.h"

#include <QRandomGenerator>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"

using FileSystemCalls::Descriptor;

namespace {

// Deeper trees are not removed: each level holds a descriptor and a frame of the recursion.
constexpr int kMaxRemovalDepth = 1024;

// One entry of a folder: a name that is neither empty, "." nor "..", and holds no "/".
std::optional<QByteArray> entryName(const QString& name) {
    const QByteArray bytes = PathCodec::encode(name);
    if (bytes.isEmpty() || bytes == "." || bytes == ".." || bytes.contains('/') || bytes.contains('\0'))
        return std::nullopt;
    return bytes;
}

// A trailing "/" would make the system follow a link in the last component.
int openFolder(const QString& path) {
    if (path.isEmpty()) return -1;
    return ::open(PathCodec::encode(FileSystemCalls::withoutTrailingSlashes(path)).constData(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int openFolderAt(int fd, const QByteArray& name) {
    return ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Up to `limit` entry names of the folder, in the order the system gives them; nullopt when the
// folder cannot be read.
std::optional<QList<QByteArray>> readNames(int fd, int limit) {
    const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return std::nullopt;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return std::nullopt;
    }
    QList<QByteArray> names;
    int seen = 0;
    while (seen < limit) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry) break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        ++seen;
        names.append(QByteArray(name));
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    return names;
}

bool removeEntry(int fd, const QByteArray& name, int depth);

// Removes everything inside the folder, in batches, so that a huge folder never has to be listed
// whole. A batch in which nothing could be removed ends the work.
bool removeContents(int fd, int depth) {
    for (;;) {
        const auto names = readNames(fd, UserFolderWalk::kMaxEntries);
        if (!names) return false;
        if (names->isEmpty()) return true;
        bool removedAny = false;
        bool failedAny = false;
        for (const QByteArray& name : *names) {
            if (removeEntry(fd, name, depth)) {
                removedAny = true;
            } else {
                failedAny = true;
            }
        }
        if (failedAny && !removedAny) return false;
    }
}

bool removeEntry(int fd, const QByteArray& name, int depth) {
    // The entry may change between the calls; each call judges what is there at that moment,
    // and a folder is only ever entered through its own descriptor.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st {};
        if (::fstatat(fd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(fd, name.constData(), 0) == 0 || errno == ENOENT) return true;
            if (errno != EISDIR) return false;
            continue;
        }
        if (depth >= kMaxRemovalDepth) return false;
        const Descriptor child(openFolderAt(fd, name));
        if (child.get() < 0) {
            if (errno == ENOENT) return true;
            if (errno == ELOOP || errno == ENOTDIR) continue;  // no longer a folder
            return false;
        }
        if (!removeContents(child.get(), depth + 1)) return false;
        if (::unlinkat(fd, name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
        if (errno != ENOTDIR && errno != ENOTEMPTY) return false;
    }
    return false;
}

// A new file in the folder with the bytes and the permission bits, under a name of its own;
// given an owner, it takes that owner and group first. The name, or nullopt with nothing left.
std::optional<QByteArray> writeBeside(int fd, const QByteArray& bytes, mode_t mode, const UserFolderWalk::File* owner) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const QByteArray name = ".kelvora-" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
        const Descriptor out(::openat(fd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0) {
            if (errno == EEXIST) continue;
            return std::nullopt;
        }
        // The owner before the mode: a change of owner clears the set-id bits.
        const bool ok = FileSystemCalls::writeAll(out.get(), bytes) &&
                        (!owner || ::fchown(out.get(), owner->owner, owner->group) == 0) &&
                        ::fchmod(out.get(), mode & 07777) == 0 && ::fsync(out.get()) == 0;
        if (ok) return name;
        ::unlinkat(fd, name.constData(), 0);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

UserFolderWalk::UserFolderWalk(const QString& folder, uid_t owner) : fd_(openFolder(folder)), owner_(owner) {}

UserFolderWalk::UserFolderWalk(const QString& folder) : fd_(openFolder(folder)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
        owner_ = st.st_uid;
    } else if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

UserFolderWalk::~UserFolderWalk() {
    if (fd_ >= 0) ::close(fd_);
}

UserFolderWalk::UserFolderWalk(UserFolderWalk&& other) noexcept : fd_(other.fd_), owner_(other.owner_) { other.fd_ = -1; }

UserFolderWalk& UserFolderWalk::operator=(UserFolderWalk&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        owner_ = other.owner_;
        other.fd_ = -1;
    }
    return *this;
}

UserFolderWalk UserFolderWalk::folder(const QString& relativePath, bool create) const {
    if (fd_ < 0) return UserFolderWalk(-1, owner_);
    int current = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    for (const QString& component : relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (current < 0) break;
        if (component == QLatin1String(".")) continue;
        const auto name = entryName(component);
        int next = -1;
        if (name) {
            next = openFolderAt(current, *name);
            if (next < 0 && errno == ENOENT && create &&
                (::mkdirat(current, name->constData(), 0700) == 0 || errno == EEXIST))
                next = openFolderAt(current, *name);
        }
        ::close(current);
        current = next;
    }
    return UserFolderWalk(current, owner_);
}

QStringList UserFolderWalk::entryNames() const {
    QStringList result;
    if (fd_ < 0) return result;
    auto names = readNames(fd_, kMaxEntries);
    if (!names) return result;
    std::sort(names->begin(), names->end());
    for (const QByteArray& name : *names) result.append(PathCodec::decode(name));
    return result;
}

int UserFolderWalk::openFile(const QString& name, qint64 maxBytes, struct stat* status) const {
    const auto entry = entryName(name);
    if (fd_ < 0 || !entry) return -1;
    // Looked at before it is opened, so that a FIFO or a device is never opened at all.
    struct stat before {};
    if (::fstatat(fd_, entry->constData(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode)) return -1;
    const int fd = ::openat(fd_, entry->constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_uid != owner_ && st.st_uid != 0) ||
        st.st_size > maxBytes) {
        ::close(fd);
        return -1;
    }
    if (status) *status = st;
    return fd;
}

std::optional<UserFolderWalk::File> UserFolderWalk::readFile(const QString& name, qint64 maxBytes) const {
    struct stat st {};
    const Descriptor in(openFile(name, maxBytes, &st));
    if (in.get() < 0) return std::nullopt;

    File file;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        file.bytes.append(buffer, got);
        if (file.bytes.size() > maxBytes) return std::nullopt;  // it grew while being read
    }
    file.device = st.st_dev;
    file.inode = st.st_ino;
    file.owner = st.st_uid;
    file.group = st.st_gid;
    file.mode = st.st_mode & 07777;
    return file;
}

bool UserFolderWalk::replaceFile(const QString& name, const File& original, const QByteArray& bytes) const {
    const auto entry = entryName(name);
    if (fd_ < 0 || !entry) return false;
    const auto temporary = writeBeside(fd_, bytes, original.mode, &original);
    if (!temporary) return false;
    struct stat st {};
    const bool same = ::fstatat(fd_, entry->constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      st.st_dev == original.device && st.st_ino == original.inode;
    if (same && ::renameat(fd_, temporary->constData(), fd_, entry->constData()) == 0) return true;
    ::unlinkat(fd_, temporary->constData(), 0);
    return false;
}

bool UserFolderWalk::createFile(const QString& name, const QByteArray& bytes, mode_t mode) const {
    const auto entry = entryName(name);
    if (fd_ < 0 || !entry) return false;
    const auto temporary = writeBeside(fd_, bytes, mode, nullptr);
    if (!temporary) return false;
    if (::renameat2(fd_, temporary->constData(), fd_, entry->constData(), RENAME_NOREPLACE) == 0) return true;
    ::unlinkat(fd_, temporary->constData(), 0);
    return false;
}

bool UserFolderWalk::hasItem(const QString& name) const {
    const auto entry = entryName(name);
    struct stat st {};
    return fd_ >= 0 && entry && ::fstatat(fd_, entry->constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool UserFolderWalk::removeItem(const QString& name) const {
    const auto entry = entryName(name);
    return fd_ >= 0 && entry && removeEntry(fd_, *entry, 0);
}

bool UserFolderWalk::removeTree(const QString& path) {
    const QString trimmed = FileSystemCalls::withoutTrailingSlashes(path);
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    const QString name = trimmed.mid(slash + 1);
    if (!entryName(name)) return false;
    QString parent = slash < 0 ? QStringLiteral(".") : trimmed.left(slash);
    if (parent.isEmpty()) parent = QStringLiteral("/");
    // The folders above the item are the caller's; only the item and what lies below it are
    // walked without following links.
    const int fd = ::open(PathCodec::encode(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    return UserFolderWalk(fd, 0).removeItem(name);
}
