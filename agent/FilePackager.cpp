#include "agent/FilePackager.h"

#include <QCollator>
#include <QJsonDocument>
#include <QLocale>
#include <QMap>
#include <QStringConverter>
#include <QStringDecoder>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <minizip/zip.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/DataAESCrypt.h"
#include "foundation/DateExtensions.h"
#include "foundation/FileEncryption.h"
#include "foundation/FileManagerExtensions.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/JSONSerialization.h"
#include "foundation/KeyedArchive.h"
#include "foundation/PathCodec.h"
#include "foundation/RC4Encrypt.h"
#include "foundation/Redaction.h"
#include "foundation/StrictUtf8.h"
#include "foundation/SystemLogger.h"
#include "foundation/UserFolderWalk.h"
#include "foundation/Utility.h"
#include "foundation/ValueDescription.h"

using FileSystemCalls::Descriptor;

namespace {

constexpr qint64 kChunkBytes = 64 * 1024;
// How many seconds past the build's time a package name is looked for.
constexpr int kMaxNameSeconds = 3600;

std::atomic<qint64> maxFileBytesForTesting{0};
std::atomic<qint64> maxScratchBytesForTesting{0};
std::atomic<bool> zipFailsForTesting{false};

SystemLogger& logger() { return SystemLogger::instance(); }

qint64 maxFileBytes() {
    const qint64 value = maxFileBytesForTesting.load();
    return value > 0 ? value : FilePackager::kMaxFileBytes;
}

qint64 maxScratchBytes() {
    const qint64 value = maxScratchBytesForTesting.load();
    return value > 0 ? value : FilePackager::kMaxScratchBytes;
}

// Builds share the scratch folder of their target folder.
std::mutex& buildMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

// Written straight to the system log, whatever the level: the line names the file that is left out.
void reportCopyFailure(const QString& path) {
    logger().logOutput(LogLevelError, LogFormat::format(QStringLiteral("Failed to copy file: %1"), PathCodec::display(path)));
}

QString joined(const QString& folder, const QString& name) {
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

// ---- Reading the files --------------------------------------------------------------------------

// The home folder, of those given, that holds the path; "" for none.
QString homeHolding(const QString& path, const QStringList& homes) {
    for (const QString& home : homes)
        if (path.startsWith(home + QLatin1Char('/'))) return home;
    return QString();
}

// Opens the file at the path for reading when it is a regular file; -1 otherwise. The last
// component is never followed when it is a link, and a FIFO or device is never opened. Below a
// home folder, every folder from the home folder down is opened without following a link, and the
// file counts only as its user's or root's with a single link.
int openSource(const QString& path, const QStringList& homes, struct stat& status) {
    const QString home = homeHolding(path, homes);
    if (!home.isEmpty()) {
        const QString relative = path.mid(home.size() + 1);
        const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
        UserFolderWalk folder(home);
        if (slash >= 0) folder = folder.folder(relative.left(slash));
        return folder.openFile(relative.mid(slash + 1), LLONG_MAX, &status);
    }
    const QByteArray bytes = PathCodec::encode(path);
    struct stat before {};
    if (::lstat(bytes.constData(), &before) != 0 || !S_ISREG(before.st_mode)) return -1;
    const int fd = ::open(bytes.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads the rest of the descriptor; nothing on a read error or when it holds more than `limit`
// bytes.
std::optional<QByteArray> readWhole(int fd, qint64 size, qint64 limit) {
    if (size > limit) return std::nullopt;
    QByteArray bytes;
    bytes.reserve(qsizetype(size));
    QByteArray chunk(kChunkBytes, Qt::Uninitialized);
    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return bytes;
        if (bytes.size() + got > limit) return std::nullopt;  // it grew while being read
        bytes.append(chunk.constData(), got);
    }
}

// ---- Decryption and conversion --------------------------------------------------------------------

// The text of the bytes in the encoding a byte-order mark names (the mark dropped), else UTF-8.
std::optional<QString> decodeDetected(const QByteArray& bytes) {
    QStringDecoder decoder(QStringConverter::encodingForData(bytes).value_or(QStringConverter::Utf8));
    QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// The bytes decrypted by the code; nothing when the decryption fails or gives nothing.
std::optional<QByteArray> decrypted(const QByteArray& bytes, qint64 code) {
    if (code != FilePackager::DecryptionRC4 && code != FilePackager::DecryptionAES && code != FilePackager::DecryptionText)
        return bytes;
    const std::optional<QString> key = RC4Encrypt::mainKey();
    if (!key) return std::nullopt;
    std::optional<QByteArray> plain;
    if (code == FilePackager::DecryptionRC4) {
        plain = RC4Encrypt::decryptDataWithKey(bytes, *key);
    } else if (code == FilePackager::DecryptionAES) {
        plain = DataAESCrypt::AES256DecryptWithKey(bytes, *key);
    } else if (const std::optional<QString> text = decodeDetected(bytes)) {
        // "" stands for a text that did not decrypt.
        const std::optional<QString> decryptedText = FileEncryption::decryptString(*text);
        if (decryptedText) plain = decryptedText->toUtf8();
    }
    if (!plain || plain->isEmpty()) return std::nullopt;
    return plain;
}

// The root of a keyed archive of any of the value classes; nothing when the bytes are none.
std::optional<QVariant> unarchived(const QByteArray& bytes) {
    // Every object the decoder counts is a reference of at least one byte in the archive.
    KeyedArchiveLimits limits;
    limits.maxBytes = std::max<qint64>(limits.maxBytes, bytes.size());
    limits.maxNodes = std::max<qint64>(limits.maxNodes, bytes.size());
    return KeyedArchive::unarchivedObject(bytes, KeyedArchive::valueClasses(), limits);
}

// A text whose JSON object or array has its token values masked; any other text as it is. A
// byte-order mark in front stays in front.
QString redactedText(const QString& text) {
    const QChar mark(0xFEFF);
    if (text.startsWith(mark)) return mark + Redaction::redactText(text.mid(1));
    return Redaction::redactText(text);
}

// The readable text of converted bytes: a keyed archive's text form (nothing when it has none),
// else the bytes' own UTF-8 text.
std::optional<QString> readableText(const QByteArray& bytes) {
    if (const std::optional<QVariant> object = unarchived(bytes)) return FilePackager::buildJSONString(*object);
    if (const std::optional<QString> text = StrictUtf8::decode(bytes)) return redactedText(*text);
    return std::nullopt;
}

// The settings file's lines with "xxxxxx" as the value of every key that names a credential;
// nothing when the bytes are not text.
std::optional<QByteArray> maskedSettingLines(const QByteArray& bytes) {
    const std::optional<QString> text = decodeDetected(bytes);
    if (!text) return std::nullopt;
    QStringList lines = text->split(QLatin1Char('\n'));
    for (QString& line : lines) {
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0 || !Redaction::isTokenKey(line.left(equals).trimmed())) continue;
        const bool carriageReturn = line.endsWith(QLatin1Char('\r'));
        line = line.left(equals + 1) + Redaction::kRedactedValue + (carriageReturn ? QStringLiteral("\r") : QString());
    }
    return lines.join(QLatin1Char('\n')).toUtf8();
}

// ---- The scratch folder -----------------------------------------------------------------------------

// The scratch folder of one build: made anew (mode 0700) in the target folder and removed with
// everything in it when the build ends, however it ends. It keeps the size of every file written
// so that the files stay within the caps.
class ScratchFolder {
public:
    ScratchFolder(int targetFd, const QString& path) : path_(path) {
        const QByteArray name = PathCodec::encode(FilePackager::kScratchFolderName);
        // A scratch folder left behind, or anything else at the name, goes first; nothing in it
        // is followed.
        UserFolderWalk::removeTree(path_);
        if (::mkdirat(targetFd, name.constData(), 0700) != 0) return;
        fd_ = ::openat(targetFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ >= 0 && ::fchmod(fd_, 0700) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~ScratchFolder() {
        if (fd_ >= 0) ::close(fd_);
        UserFolderWalk::removeTree(path_);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    // Every file written, by name (in the order of their bytes), with its size.
    const QMap<QByteArray, qint64>& files() const { return files_; }

    // Writes the bytes as the file of that name, replacing one written before.
    bool write(const QString& name, const QByteArray& bytes) {
        const std::optional<QByteArray> file = room(name, bytes.size());
        if (!file) return false;
        const Descriptor out(create(*file));
        return finish(*file, out.get() >= 0 && FileSystemCalls::writeAll(out.get(), bytes), bytes.size());
    }

    // Copies the source, `size` bytes by its status, in chunks, as the file of that name. False
    // when the copy fails or the source has grown past the caps meanwhile.
    bool copy(const QString& name, int source, qint64 size) {
        const std::optional<QByteArray> file = room(name, size);
        if (!file) return false;
        const qint64 limit = std::min(maxFileBytes(), maxScratchBytes() - (total_ - files_.value(*file, 0)));
        const Descriptor out(create(*file));
        if (out.get() < 0) return finish(*file, false, 0);
        QByteArray chunk(kChunkBytes, Qt::Uninitialized);
        qint64 copied = 0;
        for (;;) {
            const ssize_t got = ::read(source, chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 || copied + got > limit) return finish(*file, false, 0);
            if (got == 0) return finish(*file, true, copied);
            if (!FileSystemCalls::writeAll(out.get(), QByteArray::fromRawData(chunk.constData(), got)))
                return finish(*file, false, 0);
            copied += got;
        }
    }

private:
    // The file's name when a file of the size fits the caps beside the files already written
    // (one of the same name is replaced); nothing otherwise.
    std::optional<QByteArray> room(const QString& name, qint64 size) const {
        const QByteArray file = PathCodec::encode(name);
        if (fd_ < 0 || size > maxFileBytes() || total_ - files_.value(file, 0) + size > maxScratchBytes()) return std::nullopt;
        return file;
    }

    int create(const QByteArray& file) const {
        return ::openat(fd_, file.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    }

    // Books a written file, or removes what a failed write left.
    bool finish(const QByteArray& file, bool written, qint64 size) {
        total_ -= files_.value(file, 0);
        files_.remove(file);
        if (!written) {
            ::unlinkat(fd_, file.constData(), 0);
            return false;
        }
        files_.insert(file, size);
        total_ += size;
        return true;
    }

    QString path_;
    int fd_ = -1;
    QMap<QByteArray, qint64> files_;
    qint64 total_ = 0;
};

// ---- The zip ------------------------------------------------------------------------------------------

// minizip hands the "file name" given to zipOpen2_64 to this function: here it is the package's
// stream, which its own stdio functions then write.
voidpf ZCALLBACK openPackage(voidpf, const void* stream, int) { return const_cast<void*>(stream); }

// The entry's date: the file's modification time on the local clock, as zip files keep it.
zip_fileinfo entryInfo(const struct stat& status) {
    zip_fileinfo info{};
    struct tm local {};
    const time_t modified = status.st_mtime;
    if (::localtime_r(&modified, &local)) {
        info.tmz_date.tm_sec = uInt(local.tm_sec);
        info.tmz_date.tm_min = uInt(local.tm_min);
        info.tmz_date.tm_hour = uInt(local.tm_hour);
        info.tmz_date.tm_mday = uInt(local.tm_mday);
        info.tmz_date.tm_mon = uInt(local.tm_mon);
        info.tmz_date.tm_year = uInt(local.tm_year + 1900);
    }
    return info;
}

// Adds the scratch file as a top-level entry, deflated at the default level, streamed in chunks.
bool addEntry(zipFile zip, int scratchFd, const QByteArray& name) {
    const Descriptor in(::openat(scratchFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (in.get() < 0 || ::fstat(in.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    const zip_fileinfo info = entryInfo(status);
    // Names that are UTF-8 say so (general-purpose flag bit 11).
    const uLong flags = StrictUtf8::decode(name) ? (1u << 11) : 0;
    if (zipOpenNewFileInZip4_64(zip, name.constData(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
                                flags, 0) != ZIP_OK)
        return false;
    QByteArray chunk(kChunkBytes, Qt::Uninitialized);
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(in.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (zipWriteInFileInZip(zip, chunk.constData(), unsigned(got)) != ZIP_OK) {
            ok = false;
            break;
        }
    }
    return zipCloseFileInZip(zip) == ZIP_OK && ok;
}

// Writes every scratch file into the package, whose descriptor is new and empty.
bool zipScratchFiles(const ScratchFolder& scratch, int packageFd) {
    if (zipFailsForTesting.load()) return false;
    const int copy = ::fcntl(packageFd, F_DUPFD_CLOEXEC, 0);
    FILE* stream = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
    if (!stream) {
        if (copy >= 0) ::close(copy);
        return false;
    }
    zlib_filefunc64_def functions;
    fill_fopen64_filefunc(&functions);
    functions.zopen64_file = openPackage;
    zipFile zip = zipOpen2_64(stream, APPEND_STATUS_CREATE, nullptr, &functions);
    if (!zip) {
        ::fclose(stream);
        return false;
    }
    bool ok = true;
    for (auto it = scratch.files().cbegin(); ok && it != scratch.files().cend(); ++it) ok = addEntry(zip, scratch.fd(), it.key());
    // Closing the zip closes the stream, which writes out what it buffered.
    ok = zipClose(zip, nullptr) == ZIP_OK && ok;
    return ok && ::fsync(packageFd) == 0;
}

// The package's name for a moment: its UTC time as "yyyyMMddHHmmss".
QString packageName(const QDateTime& moment) {
    // A pattern ending in a literal Z is written in UTC; the Z itself is not part of the name.
    QString stamp = DateExtensions::formatDate(moment, QStringLiteral("yyyyMMddHHmmss'Z'"));
    stamp.chop(1);
    return FilePackager::kPackageNamePrefix + stamp + FilePackager::kPackageNameSuffix;
}

// Creates the package file (mode 0600) under the first name, from the moment on second by second,
// that nothing holds yet; -1 when none can be made.
int createPackage(int targetFd, const QDateTime& moment, QString& name) {
    for (int second = 0; second < kMaxNameSeconds; ++second) {
        name = packageName(moment.addSecs(second));
        const QByteArray bytes = PathCodec::encode(name);
        const int fd = ::openat(targetFd, bytes.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (::fchmod(fd, 0600) == 0) return fd;
            ::close(fd);
            ::unlinkat(targetFd, bytes.constData(), 0);
            return -1;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

FilePackager::FilePackager(std::shared_ptr<AgentClock> clock) : clock_(std::move(clock)) {}

bool FilePackager::addFilePath(const QString& path) { return addFilePath(path, DecryptionNone); }

bool FilePackager::addFilePath(const QString& path, qint64 decryptAlgorithm) {
    return addFilePath(path, decryptAlgorithm, DataConversionNone);
}

bool FilePackager::addFilePath(const QString& path, qint64 decryptAlgorithm, qint64 dataConversion) {
    return addEntry({path, decryptAlgorithm, dataConversion, false});
}

bool FilePackager::addSettingsFilePath(const QString& path) {
    return addEntry({path, DecryptionNone, DataConversionNone, true});
}

bool FilePackager::addEntry(const Entry& entry) {
    if (!Utility::fileExists(entry.filePath)) return false;
    filePaths_.append(entry);
    return true;
}

bool FilePackager::addFilesInPath(const QString& folder) {
    return addListing(folder, [](const QString& name) { return !name.endsWith(QLatin1String(".DS_Store")); });
}

bool FilePackager::addFilesInPath(const QString& folder, const std::optional<QString>& prefix,
                                  const std::optional<QString>& extension) {
    if (!prefix && !extension) return false;
    return addListing(folder, [&](const QString& name) {
        return (!prefix || name.startsWith(*prefix)) && (!extension || name.endsWith(*extension));
    });
}

bool FilePackager::addListing(const QString& folder, const std::function<bool(const QString& name)>& keep) {
    if (!Utility::folderExists(folder)) return false;
    bool added = false;
    for (const QString& path : FileManagerExtensions::enumerateFilesAtPath(folder, false)) {
        if (keep(FileSystemCalls::lastPathComponent(path)) && addFilePath(path)) added = true;
    }
    return added;
}

bool FilePackager::buildPackageFile() {
    const std::lock_guard lock(buildMutex());
    packageFilePath_.clear();
    logger().info(QStringLiteral("FilePackager: Packaging files..."));
    try {
        return build();
    } catch (const std::exception& exception) {
        logger().exception(QStringLiteral("FilePackager: buildPackageFile: %1"), exception.what());
        return false;
    }
}

bool FilePackager::build() {
    if (!Utility::folderExists(targetFolderPath_) || filePaths_.isEmpty()) return false;
    const Descriptor target(::open(PathCodec::encode(targetFolderPath_).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (target.get() < 0) return false;
    ScratchFolder scratch(target.get(), joined(targetFolderPath_, kScratchFolderName));
    if (!scratch.isOpen()) return false;

    const QStringList homes = FolderPaths::getUserFolderPaths();
    for (const Entry& entry : filePaths_) {
        if (!Utility::fileExists(entry.filePath)) continue;
        const QString name = FileSystemCalls::lastPathComponent(entry.filePath);
        const bool converts = entry.dataConversion == DataConversionText;
        if ((!converts && entry.dataConversion != DataConversionNone) || name.isEmpty() || name == QLatin1String(".") ||
            name == QLatin1String(".."))
            continue;
        struct stat status {};
        const Descriptor in(openSource(entry.filePath, homes, status));
        // Not a regular file (a folder, a link, a FIFO), or not readable: left out silently.
        if (in.get() < 0) continue;

        const bool decrypts = entry.decryption == DecryptionRC4 || entry.decryption == DecryptionAES ||
                              entry.decryption == DecryptionText;
        if (!decrypts && !converts && !entry.masksTokenValues) {
            if (!scratch.copy(name, in.get(), status.st_size)) reportCopyFailure(entry.filePath);
            continue;
        }
        const std::optional<QByteArray> bytes =
            readWhole(in.get(), status.st_size, std::min(maxFileBytes(), kMaxWholeReadBytes));
        if (!bytes) {
            reportCopyFailure(entry.filePath);
            continue;
        }
        if (entry.masksTokenValues) {
            const std::optional<QByteArray> masked = maskedSettingLines(*bytes);
            if (!masked || !scratch.write(name, *masked)) reportCopyFailure(entry.filePath);
            continue;
        }
        const std::optional<QByteArray> plain = decrypted(*bytes, entry.decryption);
        if (!plain) {
            reportCopyFailure(entry.filePath);
            continue;
        }
        if (!converts) {
            if (!scratch.write(name, *plain)) reportCopyFailure(entry.filePath);
            continue;
        }
        QString rawName = name;
        if (const std::optional<QString> text = readableText(*plain)) {
            if (scratch.write(name + QStringLiteral(".txt"), text->toUtf8())) continue;
            rawName = name + QStringLiteral(".txt");
        }
        // Decrypted bytes without a text form stay out: they would show what the file key hides.
        if (decrypts || !scratch.write(rawName, *plain)) reportCopyFailure(entry.filePath);
    }

    QString name;
    const int packageFd = createPackage(target.get(), clock_->now(), name);
    const Descriptor package(packageFd);
    if (packageFd < 0 || !zipScratchFiles(scratch, packageFd)) {
        if (packageFd >= 0) ::unlinkat(target.get(), PathCodec::encode(name).constData(), 0);
        logger().error(QStringLiteral("FilePackager: Failed to create a zip package with the diagnostic files."));
        return false;
    }
    packageFilePath_ = joined(targetFolderPath_, name);
    return true;
}

std::optional<QString> FilePackager::buildJSONString(const QVariant& object) {
    const bool isDictionary = object.typeId() == QMetaType::QVariantMap;
    if (!isDictionary && object.typeId() != QMetaType::QVariantList) return std::nullopt;
    const QVariant redacted = Redaction::redactValue(object);
    const std::optional<QByteArray> json = JSONSerialization::dataWithJSONObject(
        redacted, isDictionary ? QJsonDocument::Compact : QJsonDocument::Indented);
    if (json) return QString::fromUtf8(*json);
    if (!isDictionary) return std::nullopt;

    const QVariantMap dictionary = redacted.toMap();
    QStringList keys = dictionary.keys();
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(keys.begin(), keys.end(), [&](const QString& a, const QString& b) { return collator.compare(a, b) < 0; });
    QString lines;
    for (const QString& key : keys)
        lines += LogFormat::format(QStringLiteral("%1: %2\n"), key, ValueDescription::describe(dictionary.value(key)));
    return lines;
}

void FilePackager::setLimitsForTesting(qint64 maxFileBytes, qint64 maxScratchBytes) {
    maxFileBytesForTesting.store(maxFileBytes);
    maxScratchBytesForTesting.store(maxScratchBytes);
}

void FilePackager::setZipFailsForTesting(bool fails) { zipFailsForTesting.store(fails); }
