/*
 * Unpacks a zip archive into a folder it has just made and refuses the whole archive at the first
 * problem. unpack wraps the archive's descriptor in a Stream, which minizip reads through the
 * callbacks here, and gives an Unpacker the descriptor of the new folder. run walks the entries in
 * the archive's order; each one is judged by name and type before its parent folder is opened and
 * its data inflated. Links are made along the way but resolved only after the last entry. When a
 * run ends in anything but Ok, unpack removes the folder.
 */
#include "foundation/ZipArchive.h"

#include <QByteArray>
#include <QList>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "foundation/UserFolderWalk.h"

using FileSystemCalls::Descriptor;
using Result = ZipArchive::Result;

namespace {

// Zero or less means no override. unpack reads each value once before its run, so a change made
// during a run has no effect on it.
std::atomic<qint64> maxEntriesForTesting{0};
std::atomic<qint64> maxBytesForTesting{0};

// The most that is inflated at one time, and so the most by which a run can pass the byte cap
// before it stops.
constexpr int kChunkSize = 64 * 1024;
// The hosts whose archives carry a Unix mode in the upper half of the external attributes.
constexpr uLong kHostUnix = 3;
constexpr uLong kHostDarwin = 19;
constexpr uLong kDosFolderAttribute = 0x10;
// How many links one resolution may pass through before it counts as a loop.
constexpr int kMaxLinkHops = 40;

// ---- The archive file as minizip reads it: one descriptor, read at a position of our own ------

struct Stream {
    // Borrowed from unpack, which keeps the descriptor open until minizip is done with the stream.
    int fd = -1;
    ZPOS64_T size = 0;
    ZPOS64_T position = 0;
    // Once set it stays set, so minizip can still learn of a failed read through errorStream
    // later.
    bool failed = false;
};

// minizip hands the "file name" given to unzOpen2_64 to this function: here it is the stream.
voidpf ZCALLBACK openStream(voidpf, const void* stream, int) { return const_cast<void*>(stream); }

// Reads on until the buffer is full, the file ends or a read fails, since one pread may give less
// than was asked for. A count below size tells minizip that the data stopped early. pread leaves
// the descriptor's own offset alone; only the stream's position moves.
uLong ZCALLBACK readStream(voidpf, voidpf opaque, void* buffer, uLong size) {
    auto* stream = static_cast<Stream*>(opaque);
    uLong done = 0;
    while (done < size) {
        const ssize_t count = ::pread(stream->fd, static_cast<char*>(buffer) + done, size - done, off_t(stream->position));
        if (count < 0) {
            // A signal cut the call short before any byte arrived, which is no damage, so the same
            // read is tried again.
            if (errno == EINTR) continue;
            stream->failed = true;
            break;
        }
        if (count == 0) break;
        done += uLong(count);
        stream->position += ZPOS64_T(count);
    }
    return done;
}

// The archive is only read; zero bytes written would count as a failure if minizip ever tried.
uLong ZCALLBACK writeStream(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK tellStream(voidpf, voidpf opaque) { return static_cast<Stream*>(opaque)->position; }

// The offset is unsigned, so a seek goes forward from its base: from the end with offset 0 it
// lands on the file's size. A position past the end is accepted, and the next read there returns 0
// bytes.
long ZCALLBACK seekStream(voidpf, voidpf opaque, ZPOS64_T offset, int origin) {
    auto* stream = static_cast<Stream*>(opaque);
    ZPOS64_T base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = stream->position; break;
    case ZLIB_FILEFUNC_SEEK_END: base = stream->size; break;
    default: return -1;
    }
    // Compared by subtraction because the sum itself could wrap. The position must also fit the
    // signed off_t that readStream passes to pread.
    if (offset > ZPOS64_T(LLONG_MAX) - base) return -1;
    stream->position = base + offset;
    return 0;
}

// Nothing to free: the stream is a local of unpack, and the descriptor is closed there.
int ZCALLBACK closeStream(voidpf, voidpf) { return 0; }

int ZCALLBACK errorStream(voidpf, voidpf opaque) { return static_cast<Stream*>(opaque)->failed ? 1 : 0; }

// ---- Names -------------------------------------------------------------------------------------

// The components of an entry's name; "" and "." components are passed over. Nothing for a name
// that is empty, absolute, climbs with "..", holds a NUL or is too deep.
std::optional<QList<QByteArray>> nameComponents(const QByteArray& name) {
    // A NUL must be refused here because the system calls take C strings and would cut the name at
    // it, acting on another name than the one that was checked.
    if (name.isEmpty() || name.startsWith('/') || name.contains('\0')) return std::nullopt;
    QList<QByteArray> components;
    for (const QByteArray& part : name.split('/')) {
        if (part.isEmpty() || part == ".") continue;
        // Refused even where the name would stay inside: "a/../b" is turned down, while "a/./b//c"
        // gives a, b and c.
        if (part == "..") return std::nullopt;
        components.append(part);
    }
    if (components.isEmpty() || components.size() > ZipArchive::kMaxDepth) return std::nullopt;
    return components;
}

// The first count components as a path relative to the root folder; a count of 0 gives an empty
// path.
QByteArray joined(const QList<QByteArray>& components, qsizetype count) {
    QByteArray path;
    for (qsizetype i = 0; i < count; ++i) {
        if (i > 0) path += '/';
        path += components[i];
    }
    return path;
}

// ---- The unpacking -----------------------------------------------------------------------------

enum class Kind { File, Folder, Link };

// Serves for one run, since the byte total and the list of links only grow. It borrows the zip
// handle and the root descriptor, which must both outlive it, and owns the cached folder
// descriptor.
class Unpacker {
public:
    Unpacker(unzFile zip, int rootFd, qint64 maxEntries, qint64 maxBytes)
        : zip_(zip), rootFd_(rootFd), maxEntries_(maxEntries), maxBytes_(maxBytes) {}
    ~Unpacker() {
        if (cachedFd_ >= 0) ::close(cachedFd_);
    }
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    Result run() {
        unz_global_info64 global{};
        if (unzGetGlobalInfo64(zip_, &global) != UNZ_OK) return Result::Corrupt;
        // The declared count turns an oversized archive away before anything is written. The loop
        // keeps its own count, so the cap does not rest on that number alone: with a cap of
        // 100,000, entry 100,001 is refused.
        if (global.number_entry > ZPOS64_T(maxEntries_)) return Result::TooManyEntries;
        qint64 entries = 0;
        int status = unzGoToFirstFile(zip_);
        while (status == UNZ_OK) {
            if (++entries > maxEntries_) return Result::TooManyEntries;
            const Result result = unpackEntry();
            if (result != Result::Ok) return result;
            status = unzGoToNextFile(zip_);
        }
        // A walk that stops for any reason other than the end of the list has met a broken
        // directory, and the entries unpacked so far are not the whole archive.
        if (status != UNZ_END_OF_LIST_OF_FILE) return Result::Corrupt;
        // Links are judged once the whole tree stands, since a link may name entries that come
        // after it, or other links.
        for (const QList<QByteArray>& link : links_)
            if (!resolvesInside(link)) return Result::LinkLeadsOut;
        return Result::Ok;
    }

private:
    // Handles the entry minizip currently stands on. A folder entry is done once its folders
    // exist; files and links go on to the size check, the parent folder and the data.
    Result unpackEntry() {
        unz_file_info64 info{};
        if (unzGetCurrentFileInfo64(zip_, &info, nameBuffer_.data(), uLong(nameBuffer_.size()), nullptr, 0, nullptr, 0) != UNZ_OK)
            return Result::Corrupt;
        // Built from the declared length instead of up to the first NUL, so that a NUL inside the
        // name survives for nameComponents to refuse.
        const QByteArray name(nameBuffer_.constData(), qsizetype(std::min<uLong>(info.size_filename, uLong(nameBuffer_.size() - 1))));

        // The upper byte names the host that made the entry: 0x031E >> 8 is 3, Unix. Only then is
        // the upper half of the attributes a mode, as in 0x81ED0000 >> 16 = 0x81ED, octal 0100755,
        // a regular file with permissions 0755.
        const uLong host = info.version >> 8;
        const bool unixMode = host == kHostUnix || host == kHostDarwin;
        const mode_t mode = unixMode ? mode_t(info.external_fa >> 16) : 0;
        const mode_t type = mode & S_IFMT;
        // Type 0 passes because it means that no type was recorded; the trailing slash and the DOS
        // attribute then decide.
        if (type != 0 && type != S_IFREG && type != S_IFDIR && type != S_IFLNK) return Result::SpecialFile;
        const bool slash = name.endsWith('/');
        // Must come before the kind is chosen, where the slash is tested first and would turn the
        // link into a folder.
        if (type == S_IFLNK && slash) return Result::UnsafeName;
        const Kind kind = slash || type == S_IFDIR || (!unixMode && (info.external_fa & kDosFolderAttribute)) ? Kind::Folder
                          : type == S_IFLNK                                                            ? Kind::Link
                                                                                                       : Kind::File;

        const std::optional<QList<QByteArray>> components = nameComponents(name);
        if (!components) return Result::UnsafeName;
        if (kind == Kind::Folder) {
            int fd = -1;
            // A folder that exists already is accepted, so an archive may list it twice or after
            // its contents. The descriptor is not needed once the folders stand and is closed at
            // once.
            const Result result = openFolders(*components, components->size(), &fd);
            if (fd >= 0 && fd != cachedFd_) ::close(fd);
            return result;
        }

        // Bit 0 of the flags marks encrypted data; method 0 is data stored without compression.
        if (info.flag & 1) return Result::Unsupported;
        if (info.compression_method != 0 && info.compression_method != Z_DEFLATED) return Result::Unsupported;
        // An early refusal by the declared size, before any data is read. With a cap of
        // 2,147,483,648 and 2,000,000,000 bytes already inflated, 147,483,648 are left, so an
        // entry declaring 150,000,000 stops here. The min keeps a huge declared size from turning
        // negative in the signed type.
        if (qint64(std::min<ZPOS64_T>(info.uncompressed_size, ZPOS64_T(LLONG_MAX))) > maxBytes_ - inflated_)
            return Result::TooLarge;

        // Belongs to the cache, so it must not be closed here.
        int parent = -1;
        const Result opened = openParent(*components, &parent);
        if (opened != Result::Ok) return opened;
        const QByteArray& leaf = components->last();

        // A later entry of the same name replaces a file or a link, never a folder.
        struct stat existing {};
        if (::fstatat(parent, leaf.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(existing.st_mode)) return Result::NameClash;
            // The old name has to go first, as both symlinkat and the exclusive open below fail on
            // a name that exists. For a link this removes the link itself and not what it points
            // to.
            if (::unlinkat(parent, leaf.constData(), 0) != 0) return Result::WriteFailed;
        }

        if (kind == Kind::Link) {
            // A link's target is stored as the entry's data. The length is checked before reading,
            // so that no more than a path's worth is gathered in memory.
            if (info.uncompressed_size >= PATH_MAX) return Result::Corrupt;
            QByteArray target;
            const Result read = readData(info, [&target](const char* data, int size) {
                target.append(data, size);
                return true;
            });
            if (read != Result::Ok) return read;
            if (target.isEmpty() || target.contains('\0')) return Result::Corrupt;
            // An absolute target is refused before the link is made; a relative one has to wait
            // for resolvesInside.
            if (target.startsWith('/')) return Result::LinkLeadsOut;
            if (::symlinkat(target.constData(), parent, leaf.constData()) != 0) return Result::WriteFailed;
            links_.append(*components);
            return Result::Ok;
        }

        // O_EXCL makes the open fail unless it creates the file itself, so data never goes into
        // something that was already there. The file stays private (0600) until it is complete.
        const Descriptor file(::openat(parent, leaf.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0) return Result::WriteFailed;
        const Result read = readData(info, [&file](const char* data, int size) {
            // The bytes are wrapped without a copy, which holds only because the read buffer is
            // not refilled before this call returns.
            return FileSystemCalls::writeAll(file.get(), QByteArray::fromRawData(data, size));
        });
        if (read != Result::Ok) return read;
        // One execute bit of the three is enough: 0700 & 0111 is 0100, so the file becomes 0755,
        // while 0666 becomes 0644. Without a Unix mode the value is 0 and the file gets 0644.
        // fchmod is used because the umask does not touch it.
        const mode_t permissions = (mode & 0111) ? 0755 : 0644;
        if (::fchmod(file.get(), permissions) != 0) return Result::WriteFailed;
        return Result::Ok;
    }

    // Inflates the current entry into the sink, counting every byte against the cap; the size
    // and the CRC must match what the archive declares.
    template <typename Sink>
    Result readData(const unz_file_info64& info, const Sink& sink) {
        // From here each path must reach the close below, so the loop leaves with break and not
        // with return.
        if (unzOpenCurrentFile(zip_) != UNZ_OK) return Result::Corrupt;
        QByteArray& buffer = dataBuffer_;
        ZPOS64_T entryBytes = 0;
        Result result = Result::Ok;
        for (;;) {
            const int count = unzReadCurrentFile(zip_, buffer.data(), unsigned(buffer.size()));
            if (count < 0) {
                result = count == UNZ_CRCERROR ? Result::BadChecksum : Result::Corrupt;
                break;
            }
            if (count == 0) break;
            // Counted before the sink sees the chunk, so the chunk that passes the cap is never
            // written. The real bytes are what counts here, as the data may inflate to more than
            // was declared.
            inflated_ += count;
            entryBytes += ZPOS64_T(count);
            if (inflated_ > maxBytes_) {
                result = Result::TooLarge;
                break;
            }
            if (!sink(buffer.constData(), count)) {
                result = Result::WriteFailed;
                break;
            }
        }
        // The CRC is checked only when the whole declared size was read.
        if (result == Result::Ok && entryBytes != info.uncompressed_size) result = Result::Corrupt;
        // minizip reports a wrong CRC at the close. An earlier failure keeps its own result, since
        // closing a half-read entry says nothing new.
        const int closed = unzCloseCurrentFile(zip_);
        if (result == Result::Ok && closed == UNZ_CRCERROR) result = Result::BadChecksum;
        if (result == Result::Ok && closed != UNZ_OK) result = Result::Corrupt;
        return result;
    }

    // The folder that holds the entry, from the cache when the last entry had the same one.
    Result openParent(const QList<QByteArray>& components, int* fd) {
        // All components but the last. A file at the top level gives a count of 0 and an empty
        // key, which stands for the root folder.
        const qsizetype count = components.size() - 1;
        const QByteArray key = joined(components, count);
        // The descriptor has to be tested too: the key starts out empty and would match a
        // top-level entry before anything is cached.
        if (cachedFd_ >= 0 && key == cachedKey_) {
            *fd = cachedFd_;
            return Result::Ok;
        }
        int opened = -1;
        const Result result = openFolders(components, count, &opened);
        if (result != Result::Ok) return result;
        // The old folder is given up only after the new one has opened, so a failure leaves the
        // cache as it was.
        if (cachedFd_ >= 0) ::close(cachedFd_);
        cachedFd_ = opened;
        cachedKey_ = key;
        *fd = opened;
        return Result::Ok;
    }

    // Opens the folder of the first `count` components one step at a time, making the missing
    // ones (0755). A component that is a link or no folder refuses the entry. Folders are never
    // removed or replaced once made, so a descriptor stays good for the whole unpacking.
    Result openFolders(const QList<QByteArray>& components, qsizetype count, int* fd) {
        // A duplicate, because the loop closes each folder as it moves on and must not close the
        // root descriptor. With a count of 0 the duplicate itself is the result, and the caller
        // owns it.
        int current = ::fcntl(rootFd_, F_DUPFD_CLOEXEC, 0);
        if (current < 0) return Result::WriteFailed;
        for (qsizetype i = 0; i < count; ++i) {
            const char* part = components[i].constData();
            int next = ::openat(current, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 && errno == ENOENT) {
                if (::mkdirat(current, part, 0755) != 0) {
                    ::close(current);
                    return Result::WriteFailed;
                }
                // Opened again with the same flags, so that what now stands under the name is
                // again checked to be a real folder. The umask may have cut the mode given to
                // mkdirat (077 turns 0755 into 0700), hence the fchmod.
                next = ::openat(current, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (next >= 0 && ::fchmod(next, 0755) != 0) {
                    ::close(next);
                    next = -1;
                }
                if (next < 0) {
                    ::close(current);
                    return Result::WriteFailed;
                }
            } else if (next < 0) {
                // Kept aside because the calls that follow may change errno.
                const int error = errno;
                struct stat st {};
                // Looked up separately, since the error of the failed open does not reliably tell
                // a link from a plain file.
                const bool isLink = ::fstatat(current, part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
                ::close(current);
                if (isLink) return Result::EntryUnderLink;
                return error == ENOTDIR ? Result::NameClash : Result::WriteFailed;
            }
            ::close(current);
            current = next;
        }
        *fd = current;
        return Result::Ok;
    }

    // Follows the link the way the system would, one component at a time inside the tree, and
    // says whether every step stays inside it. A missing component is taken as it is written.
    bool resolvesInside(const QList<QByteArray>& link) const {
        // The stack holds the path reached so far from the root, pending the names still to walk.
        // For a link a/b/l to "../../x", follow drops l and leaves a, b; the two ".." empty the
        // stack and x is then added, still inside. One more ".." would find the stack empty and
        // refuse the link.
        QList<QByteArray> stack = link;
        QList<QByteArray> pending;
        int hops = 0;
        // Replaces the link on top of the stack by the parts of its target. They go in front of
        // the pending names, because what followed the link is meant relative to where the link
        // leads.
        auto follow = [&]() {
            // Links that point at each other never end, so the 41st hop refuses them, as it does a
            // very long chain.
            if (++hops > kMaxLinkHops) return false;
            QByteArray target(PATH_MAX, Qt::Uninitialized);
            const ssize_t size = ::readlinkat(rootFd_, joined(stack, stack.size()).constData(), target.data(), target.size());
            // A result that fills the buffer may have been cut short, so it is refused instead of
            // judged by half a target.
            if (size <= 0 || size >= target.size()) return false;
            target.truncate(size);
            if (target.startsWith('/')) return false;
            stack.removeLast();
            pending = target.split('/') + pending;
            return true;
        };
        if (!follow()) return false;
        while (!pending.isEmpty()) {
            const QByteArray part = pending.takeFirst();
            if (part.isEmpty() || part == ".") continue;
            if (part == "..") {
                if (stack.isEmpty()) return false;
                stack.removeLast();
                continue;
            }
            stack.append(part);
            struct stat st {};
            // The names below the top were checked when they were added, so only the last one can
            // still be a link, and the lookup does not follow it.
            if (::fstatat(rootFd_, joined(stack, stack.size()).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // The missing name stays on the stack, so a later ".." takes it off again like any
                // other.
                if (errno == ENOENT || errno == ENOTDIR) continue;
                return false;
            }
            if (S_ISLNK(st.st_mode) && !follow()) return false;
        }
        return true;
    }

    unzFile zip_;
    int rootFd_;
    qint64 maxEntries_;
    qint64 maxBytes_;
    // The total over all entries of the run, link targets included; the cap is for the archive and
    // not for one entry.
    qint64 inflated_ = 0;
    QList<QList<QByteArray>> links_;
    // Owned, and closed by the destructor or when another folder takes its place; -1 until the
    // first file or link.
    int cachedFd_ = -1;
    QByteArray cachedKey_;
    // A name is at most 65535 bytes long.
    QByteArray nameBuffer_ = QByteArray(0xFFFF + 1, Qt::Uninitialized);
    // Shared by all entries, so a chunk is valid only until the next read.
    QByteArray dataBuffer_ = QByteArray(kChunkSize, Qt::Uninitialized);
};

}  // namespace

Result ZipArchive::unpack(const QString& archivePath, const QString& folderPath) {
    if (archivePath.isEmpty() || folderPath.isEmpty()) return Result::Unreadable;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the check for a regular
    // file then refuses it. That check asks the descriptor, so it is about the very file that is
    // read.
    const Descriptor archive(::open(PathCodec::encode(archivePath).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (archive.get() < 0 || ::fstat(archive.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Result::Unreadable;
    Stream stream;
    stream.fd = archive.get();
    stream.size = ZPOS64_T(st.st_size);
    zlib_filefunc64_def functions{openStream, readStream, writeStream, tellStream, seekStream, closeStream, errorStream, nullptr};
    // The address of the stream travels in place of a file name, so the stream must outlive the
    // handle. A file that is no zip ends here, before anything is made on the disk.
    unzFile zip = unzOpen2_64(&stream, &functions);
    if (!zip) return Result::Unreadable;

    const QByteArray folder = PathCodec::encode(folderPath);
    // mkdir fails on a name that exists. The removal at the end relies on this: it can only hit a
    // folder made by this call.
    if (::mkdir(folder.constData(), 0700) != 0) {
        unzClose(zip);
        return Result::CannotCreate;
    }
    // Stands when the new folder cannot be opened or given its mode.
    Result result = Result::CannotCreate;
    {
        // The inner block closes the root and the unpacker's cached folder before the tree may be
        // removed.
        const Descriptor root(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (root.get() >= 0 && ::fchmod(root.get(), 0700) == 0) {
            const qint64 maxEntries = maxEntriesForTesting.load();
            const qint64 maxBytes = maxBytesForTesting.load();
            Unpacker unpacker(zip, root.get(), maxEntries > 0 ? maxEntries : kMaxEntries, maxBytes > 0 ? maxBytes : kMaxInflatedBytes);
            result = unpacker.run();
        }
    }
    unzClose(zip);
    if (result != Result::Ok) UserFolderWalk::removeTree(folderPath);
    return result;
}

// Each named result returns from the switch; a value outside the enum ends in a null text.
QString ZipArchive::resultText(Result result) {
    switch (result) {
    case Result::Ok: return QStringLiteral("unpacked");
    case Result::Unreadable: return QStringLiteral("not a readable zip file");
    case Result::CannotCreate: return QStringLiteral("the folder cannot be made");
    case Result::UnsafeName: return QStringLiteral("an entry has an unsafe name");
    case Result::EntryUnderLink: return QStringLiteral("an entry lies under a link");
    case Result::NameClash: return QStringLiteral("an entry's name is taken by another kind of entry");
    case Result::LinkLeadsOut: return QStringLiteral("a link leads out of the folder");
    case Result::SpecialFile: return QStringLiteral("an entry is a device, FIFO or socket");
    case Result::Unsupported: return QStringLiteral("an entry is encrypted or of an unknown method");
    case Result::BadChecksum: return QStringLiteral("an entry's CRC does not match");
    case Result::Corrupt: return QStringLiteral("the archive is damaged");
    case Result::TooManyEntries: return QStringLiteral("too many entries");
    case Result::TooLarge: return QStringLiteral("too much inflated data");
    case Result::WriteFailed: return QStringLiteral("a write failed");
    }
    return QString();
}

// The two caps are stored one after the other, so set them before an unpacking starts, or it may
// see only one of them changed.
void ZipArchive::setLimitsForTesting(qint64 maxEntries, qint64 maxInflatedBytes) {
    maxEntriesForTesting.store(maxEntries);
    maxBytesForTesting.store(maxInflatedBytes);
}
