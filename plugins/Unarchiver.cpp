#include "plugins/Unarchiver.h"

#include <archive.h>
#include <archive_entry.h>

#include <QList>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"

using FileSystemCalls::Descriptor;

namespace {

std::atomic<qint64> maxEntriesForTesting{0};
std::atomic<qint64> maxBytesForTesting{0};

constexpr size_t kChunkSize = 64 * 1024;
// Deeper names are passed over: a tree must stay within what a removal can walk.
constexpr qsizetype kMaxDepth = 256;

// A reader of every format the library offers but mtree, whose entries name files on this
// machine that the reader would open and copy; gzip decompression on.
archive* newReader() {
    archive* reader = archive_read_new();
    if (!reader) return nullptr;
    archive_read_support_filter_gzip(reader);
    using Support = int (*)(archive*);
    for (Support support : {archive_read_support_format_tar, archive_read_support_format_gnutar,
                            archive_read_support_format_cpio, archive_read_support_format_ar,
                            archive_read_support_format_xar, archive_read_support_format_zip,
                            archive_read_support_format_7zip, archive_read_support_format_cab,
                            archive_read_support_format_iso9660, archive_read_support_format_lha,
                            archive_read_support_format_rar, archive_read_support_format_rar5,
                            archive_read_support_format_warc, archive_read_support_format_empty})
        support(reader);
    return reader;
}

// The components of an entry's name, "" and "." passed over; nothing for a name that is
// absolute, has a ".." component or is too deep.
std::optional<QList<QByteArray>> nameComponents(const QByteArray& name) {
    if (name.startsWith('/')) return std::nullopt;
    QList<QByteArray> components;
    for (const QByteArray& part : name.split('/')) {
        if (part.isEmpty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        components.append(part);
    }
    if (components.size() > kMaxDepth) return std::nullopt;
    return components;
}

class Unpacker {
public:
    Unpacker(archive* reader, int rootFd, qint64 maxEntries, qint64 maxBytes)
        : reader_(reader), rootFd_(rootFd), maxEntries_(maxEntries), maxBytes_(maxBytes) {}
    ~Unpacker() {
        if (cachedFd_ >= 0) ::close(cachedFd_);
    }
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    bool run() {
        qint64 entries = 0;
        for (;;) {
            archive_entry* entry = nullptr;
            const int status = archive_read_next_header(reader_, &entry);
            if (status == ARCHIVE_EOF) return true;
            if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return false;
            if (++entries > maxEntries_) return false;
            const char* name = archive_entry_pathname(entry);
            if (!name || !*name) return false;
            if (!unpackEntry(entry, QByteArray(name))) return false;
        }
    }

private:
    // False ends the unpacking with NO: a read or write failure, or a cap passed.
    bool unpackEntry(archive_entry* entry, const QByteArray& name) {
        const std::optional<QList<QByteArray>> components = nameComponents(name);
        if (!components || components->isEmpty()) return drain();
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            const int fd = openFolders(*components, components->size());
            if (fd >= 0) ::close(fd);
            return drain();
        }
        const int parent = openParent(*components);
        if (parent < 0) return drain();
        const QByteArray& leaf = components->last();
        // What is at the name goes, unless it is a folder: a file is never written through a link.
        struct stat existing {};
        if (::fstatat(parent, leaf.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(existing.st_mode))
            ::unlinkat(parent, leaf.constData(), 0);
        const Descriptor file(::openat(parent, leaf.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file.get() < 0) return drain();
        // A link, device or FIFO entry has no data: its file stays empty.
        return copyData([&file](const char* data, size_t size) {
            return FileSystemCalls::writeAll(file.get(), QByteArray::fromRawData(data, qsizetype(size)));
        });
    }

    // Reads the entry's data into the sink, every byte counted against the cap.
    template <typename Sink>
    bool copyData(const Sink& sink) {
        for (;;) {
            const la_ssize_t count = archive_read_data(reader_, buffer_.data(), kChunkSize);
            if (count < 0) return false;
            if (count == 0) return true;
            bytes_ += count;
            if (bytes_ > maxBytes_ || !sink(buffer_.constData(), size_t(count))) return false;
        }
    }

    // An entry that is passed over is still read, so that its data counts against the cap too.
    bool drain() {
        return copyData([](const char*, size_t) { return true; });
    }

    int openParent(const QList<QByteArray>& components) {
        const qsizetype count = components.size() - 1;
        const QByteArray key = QByteArrayList(components.mid(0, count)).join('/');
        if (cachedFd_ >= 0 && key == cachedKey_) return cachedFd_;
        const int fd = openFolders(components, count);
        if (fd < 0) return -1;
        if (cachedFd_ >= 0) ::close(cachedFd_);
        cachedFd_ = fd;
        cachedKey_ = key;
        return fd;
    }

    // Opens the folder of the first `count` components one step at a time from the destination,
    // making missing ones; a file or a link in the way is removed and a folder made in its place.
    // Folders are never removed once made, so the cached descriptor stays good.
    int openFolders(const QList<QByteArray>& components, qsizetype count) const {
        int current = ::fcntl(rootFd_, F_DUPFD_CLOEXEC, 0);
        for (qsizetype i = 0; i < count && current >= 0; ++i) {
            const char* part = components[i].constData();
            int next = -1;
            for (int attempt = 0; attempt < 3 && next < 0; ++attempt) {
                next = ::openat(current, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (next >= 0) break;
                if (errno == ENOTDIR || errno == ELOOP) {
                    if (::unlinkat(current, part, 0) != 0 && errno != ENOENT) break;
                } else if (errno != ENOENT) {
                    break;
                }
                if (::mkdirat(current, part, 0755) != 0 && errno != EEXIST) break;
            }
            ::close(current);
            current = next;
        }
        return current;
    }

    archive* reader_;
    int rootFd_;
    qint64 maxEntries_;
    qint64 maxBytes_;
    qint64 bytes_ = 0;
    int cachedFd_ = -1;
    QByteArray cachedKey_;
    QByteArray buffer_ = QByteArray(qsizetype(kChunkSize), Qt::Uninitialized);
};

// Unpacks what the opened reader gives into the folder and closes the reader.
bool unpack(archive* reader, const QString& folder) {
    const qint64 maxEntries = maxEntriesForTesting.load();
    const qint64 maxBytes = maxBytesForTesting.load();
    const Descriptor root(::open(PathCodec::encode(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool ok = root.get() >= 0;
    if (ok) {
        Unpacker unpacker(reader, root.get(), maxEntries > 0 ? maxEntries : Unarchiver::kMaxEntries,
                          maxBytes > 0 ? maxBytes : Unarchiver::kMaxBytes);
        ok = unpacker.run();
    }
    const bool closed = archive_read_close(reader) == ARCHIVE_OK;
    archive_read_free(reader);
    return ok && closed;
}

bool unpackFile(const QString& archivePath, const QString& folder) {
    if (archivePath.isEmpty() || folder.isEmpty()) return false;
    // Looked at as opened: a FIFO at the path would keep the read waiting.
    const Descriptor file(::open(PathCodec::encode(archivePath).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    FileSystemCalls::makeFolders(folder, 0755);
    archive* reader = newReader();
    if (!reader) return false;
    if (archive_read_open_fd(reader, file.get(), kChunkSize) != ARCHIVE_OK) {
        archive_read_free(reader);
        return false;
    }
    return unpack(reader, folder);
}

}  // namespace

bool Unarchiver::unzip(const QString& archivePath, const QString& folder) { return unpackFile(archivePath, folder); }

bool Unarchiver::unxar(const QString& archivePath, const QString& folder) { return unpackFile(archivePath, folder); }

bool Unarchiver::unpackArchive(const QByteArray& data, const QString& folder) {
    if (folder.isEmpty()) return false;
    FileSystemCalls::makeFolders(folder, 0755);
    archive* reader = newReader();
    if (!reader) return false;
    if (archive_read_open_memory(reader, data.constData(), size_t(data.size())) != ARCHIVE_OK) {
        archive_read_free(reader);
        return false;
    }
    return unpack(reader, folder);
}

void Unarchiver::setLimitsForTesting(qint64 maxEntries, qint64 maxBytes) {
    maxEntriesForTesting.store(maxEntries);
    maxBytesForTesting.store(maxBytes);
}
