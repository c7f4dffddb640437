/*
 * Turns the failure returns of the POSIX calls into nullopt or false, encoding each path to the
 * file system's bytes just before the call and decoding the names that come back. The queries keep
 * nothing between calls. The one piece of lasting state is a ReplacementFile, which runs in a
 * fixed order: the constructor opens a temporary file, write() fills it, commit() moves it into
 * place and the destructor clears up whatever was left. Its first failure closes the descriptor,
 * and from then on write() and commit() return false.
 */
#include "foundation/FileSystemCalls.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <sys/statvfs.h>
#include <unistd.h>

#include "foundation/PathCodec.h"

namespace FileSystemCalls {

// write() may take fewer bytes than offered, so the pointer and the count move by what was really
// written: of 10 bytes with 4 taken, the next call offers the last 6. EINTR means that nothing was
// written yet, so the same bytes are offered again. After a false, some of the bytes may already
// be in the file.
bool writeAll(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

// A broken link still has a status here, since lstat does not look at its target; targetStatus
// gives nullopt for it.
std::optional<struct stat> itemStatus(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    struct stat st {};
    if (::lstat(PathCodec::encode(path).constData(), &st) != 0) return std::nullopt;
    return st;
}

std::optional<struct stat> targetStatus(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    struct stat st {};
    if (::stat(PathCodec::encode(path).constData(), &st) != 0) return std::nullopt;
    return st;
}

std::optional<QList<QByteArray>> sortedEntryNames(const QString& folder) {
    if (folder.isEmpty()) return std::nullopt;
    DIR* dir = ::opendir(PathCodec::encode(folder).constData());
    if (!dir) return std::nullopt;
    QList<QByteArray> names;
    for (;;) {
        // readdir returns null both at the end of the folder and on an error, and only errno tells
        // them apart, so it is cleared before each call.
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry) break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        names.append(QByteArray(name));
    }
    // Read before closedir, which may set errno itself. A listing that broke off halfway is
    // dropped as a whole rather than returned as if it were complete.
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    std::sort(names.begin(), names.end());
    return names;
}

bool openRegularFile(const QString& path, QFile& file) {
    const int fd = ::open(PathCodec::encode(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    // The check is made on the open descriptor, so a rename in between cannot swap the item. Until
    // file.open succeeds the descriptor belongs to this function, which therefore closes it on
    // each failure.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

QString withoutTrailingSlashes(const QString& path) {
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    return trimmed;
}

// "/a/b/" is trimmed to "/a/b" and gives "b". A bare name has no slash, so lastIndexOf gives -1
// and mid(0) keeps it whole; "/" gives an empty text.
QString lastPathComponent(const QString& path) {
    const QString trimmed = withoutTrailingSlashes(path);
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

QString parentFolder(const QString& path) {
    const QString trimmed = withoutTrailingSlashes(path);
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : trimmed.left(slash);
}

void syncFolder(const QString& folder) {
    const Descriptor fd(::open(PathCodec::encode(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

// An empty folder is joined like "/" and also gives "/name".
QString joinPath(const QString& folder, const QByteArray& name) {
    qsizetype end = folder.size();
    while (end > 0 && folder.at(end - 1) == QLatin1Char('/')) --end;
    return folder.left(end) + QLatin1Char('/') + PathCodec::decode(name);
}

std::optional<QString> canonicalPath(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    // With a null buffer realpath allocates the result, which must be released with free once the
    // text has been decoded from it.
    char* resolved = ::realpath(PathCodec::encode(path).constData(), nullptr);
    if (!resolved) return std::nullopt;
    const QString text = PathCodec::decode(QByteArray(resolved));
    std::free(resolved);
    return text;
}

// For "/a/b/c" the loop makes "/a" and "/a/b" and the last mkdir makes "/a/b/c"; the search starts
// at 1 to skip the leading slash. A parent that cannot be made only ends the loop, and the last
// mkdir then decides the result.
bool makePath(const QString& path, mode_t mode) {
    if (path.isEmpty()) return false;
    const QByteArray bytes = PathCodec::encode(path);
    // Each parent in turn, from the top; one that exists already is passed over.
    for (qsizetype end = bytes.indexOf('/', 1); end > 0; end = bytes.indexOf('/', end + 1)) {
        const QByteArray parent = bytes.left(end);
        if (::mkdir(parent.constData(), mode) != 0 && errno != EEXIST) break;
    }
    if (::mkdir(bytes.constData(), mode) != 0 && errno != EEXIST) return false;
    // EEXIST is also reported for a plain file, so the status must confirm a folder; a link to one
    // counts.
    struct stat st {};
    return ::stat(bytes.constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makeFolders(const QString& folder, mode_t mode) {
    if (folder.isEmpty()) return false;
    // A relative path is built up from ".", so "a/b" makes "./a" and then "./a/b".
    QString path = folder.startsWith(QLatin1Char('/')) ? QString() : QStringLiteral(".");
    for (const QString& part : folder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        path += QLatin1Char('/') + part;
        const QByteArray bytes = PathCodec::encode(path);
        if (::mkdir(bytes.constData(), mode) == 0) {
            // mkdir takes the umask's bits out of the mode and chmod puts them back. Folders that
            // were there already keep their mode.
            if (::chmod(bytes.constData(), mode) != 0) return false;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    return ::stat(PathCodec::encode(folder).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

ReplacementFile::ReplacementFile(const QString& path, mode_t mode) : path_(PathCodec::encode(path)) {
    temporary_ = path_ + ".XXXXXX";
    // mkostemp replaces the X's in temporary_ itself, so the member then holds the real name.
    // Lying beside the target keeps the file on the same file system, which rename needs.
    fd_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
    if (fd_ < 0) {
        // No file was made, so the destructor must find no name to remove.
        temporary_.clear();
        fail();
    } else if (::fchmod(fd_, mode) != 0) {
        fail();
    }
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.isEmpty()) ::unlink(temporary_.constData());
}

// The text is taken before close can change errno, and a later failure does not replace it.
// temporary_ keeps its name so that the destructor still removes the file.
bool ReplacementFile::fail() {
    if (error_.isEmpty()) error_ = QString::fromLocal8Bit(std::strerror(errno));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
}

bool ReplacementFile::write(const QByteArray& bytes) {
    if (fd_ < 0) return false;
    return writeAll(fd_, bytes) || fail();
}

bool ReplacementFile::commit() {
    if (fd_ < 0) return false;
    // The bytes must reach the disk before the rename, or a crash could leave the path naming an
    // incomplete file.
    if (::fsync(fd_) != 0) return fail();
    const int fd = fd_;
    // Given up before close, so that neither fail() nor the destructor closes the same number a
    // second time.
    fd_ = -1;
    if (::close(fd) != 0 || ::rename(temporary_.constData(), path_.constData()) != 0) return fail();
    // The file now bears its final name; clearing this keeps the destructor from unlinking the old
    // one.
    temporary_.clear();
    return true;
}

std::optional<Room> roomOf(const QString& path) {
    struct statvfs system {};
    if (::statvfs(PathCodec::encode(path).constData(), &system) != 0) return std::nullopt;
    const unsigned long long blocks = ::geteuid() == 0 ? system.f_bfree : system.f_bavail;
    // At least 1, because the next step divides by it.
    const unsigned long blockSize = std::max<unsigned long>(1, system.f_frsize);
    Room room;
    // The block count is capped before the multiplication so that the product fits a qint64. With
    // blocks of 4096 bytes the cap is 2251799813685247 blocks, which gives 9223372036854771712
    // bytes.
    room.freeBytes = qint64(std::min<unsigned long long>(blocks, std::numeric_limits<qint64>::max() / blockSize) * blockSize);
    room.readOnly = (system.f_flag & ST_RDONLY) != 0;
    return room;
}

}  // namespace FileSystemCalls
