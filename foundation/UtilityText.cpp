// Utility: text search, hashes and document checks.
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QXmlStreamReader>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileLookupCache.h"
#include "foundation/FileMD5Hash.h"
#include "foundation/FileManagerExtensions.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/StrictUtf8.h"
#include "foundation/Utility.h"

namespace {

using FileSystemCalls::openRegularFile;

std::optional<QByteArray> readRegularFile(const QString& path) {
    QFile file;
    if (!openRegularFile(path, file)) return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
}

std::optional<QString> decode(const QByteArray& bytes, QStringConverter::Encoding encoding) {
    QStringDecoder decoder(encoding);
    QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// UTF-16 whose byte-order mark, if any, gives the order (big-endian without one); an odd length or
// an unpaired surrogate does not decode.
std::optional<QString> decodeUtf16(const QByteArray& bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    const bool littleEndian = bytes.startsWith("\xff\xfe");
    const std::optional<QString> text =
        decode(bytes, littleEndian ? QStringConverter::Utf16LE : QStringConverter::Utf16BE);
    if (!text) return std::nullopt;
    for (qsizetype i = 0; i < text->size(); ++i) {
        const QChar c = text->at(i);
        if (c.isHighSurrogate() && i + 1 < text->size() && text->at(i + 1).isLowSurrogate()) {
            ++i;
        } else if (c.isSurrogate()) {
            return std::nullopt;
        }
    }
    return text;
}

// The encoding a byte-order mark names, else UTF-8; nullopt when the bytes are not in it.
std::optional<QString> decodeDetected(const QByteArray& bytes) {
    return decode(bytes, QStringConverter::encodingForData(bytes).value_or(QStringConverter::Utf8));
}

// As decodeDetected, falling back to the legacy form ISO-8859-1, in which every byte decodes.
QString decodeDetectedOrLatin1(const QByteArray& bytes) {
    if (std::optional<QString> text = decodeDetected(bytes)) return *text;
    return QString::fromLatin1(bytes);
}

// Well-formed with a root element. The reader never loads an external entity or DTD (a reference
// to one stays unresolved), and it refuses an entity that expands beyond its limit.
bool isWellFormedDocument(QXmlStreamReader& reader) {
    reader.setEntityExpansionLimit(4096);
    bool hasRoot = false;
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement) hasRoot = true;
    }
    return !reader.hasError() && hasRoot;
}

}  // namespace

std::optional<QString> Utility::getFilePathContents(const QString& path) {
    if (!fileExists(path)) return QString();
    const std::optional<QByteArray> bytes = readRegularFile(path);
    if (!bytes) return std::nullopt;
    return decodeDetectedOrLatin1(*bytes);
}

QString Utility::textOfFileBytes(const QByteArray& bytes) { return decodeDetectedOrLatin1(bytes); }

bool Utility::fileContainsText(const QString& path, const QString& pattern) {
    QString text;
    {
        std::optional<QByteArray> bytes = readRegularFile(path);
        if (!bytes) return false;
        // UTF-8 covers ASCII; then UTF-16, a byte-order mark of another form, and ISO-8859-1.
        std::optional<QString> decoded = StrictUtf8::decode(*bytes);
        if (!decoded) decoded = decodeUtf16(*bytes);
        text = decoded ? *decoded : decodeDetectedOrLatin1(*bytes);
    }
    const QRegularExpression expression(pattern, QRegularExpression::CaseInsensitiveOption);
    return expression.isValid() && expression.match(text).hasMatch();
}

QStringList Utility::egrep(const QString& pattern, const QString& filePath, bool) {
    QStringList found;
    if (!folderExists(filePath)) {
        if (fileContainsText(filePath, pattern)) found.append(filePath);
        return found;
    }
    FileLookupCache& cache = FileLookupCache::instance();
    for (const QString& entry : FileManagerExtensions::enumerateFilesAtPath(filePath, true)) {
        if (cache.shouldScanFile(entry) && !folderExists(entry) && fileContainsText(entry, pattern))
            found.append(entry);
    }
    return found;
}

QStringList Utility::egrepFilePathRecursionDepthDepth(const QString& pattern, const QString& filePath,
                                                       qint32 recursionDepth, qint32 depth) {
    QStringList found;
    if (!folderExists(filePath)) {
        if (fileContainsText(filePath, pattern)) found.append(filePath);
        return found;
    }
    const bool enterFolders = recursionDepth < 0 || depth < recursionDepth;
    FileLookupCache& cache = FileLookupCache::instance();
    for (const QString& entry :
         FileManagerExtensions::enumerateFilesAtPathRecursiveIncludeFolders(filePath, false, enterFolders)) {
        if (!cache.shouldScanFile(entry)) continue;
        const auto st = FileSystemCalls::itemStatus(entry);
        if (!st) continue;
        if (S_ISDIR(st->st_mode)) {
            // Only real folders are entered: a link back up the tree would never end.
            found.append(egrepFilePathRecursionDepthDepth(pattern, entry, recursionDepth, depth + 1));
        } else if (!S_ISLNK(st->st_mode) && fileContainsText(entry, pattern)) {
            found.append(entry);
        }
    }
    return found;
}

QString Utility::computeFilePathMD5(const QString& path) {
    return FileMD5HashCreateWithPath(path, 64 * 1024).value_or(QString());
}

bool Utility::findNSStringInArray(const QVariantList& array, const QString& text) {
    for (const QVariant& element : array) {
        if (element.typeId() == QMetaType::QString && element.toString() == text) return true;
    }
    return false;
}

bool Utility::searchArrayWithString(const QVariantList& array, const QString& text) {
    for (const QVariant& element : array) {
        if (element.typeId() == QMetaType::QString && element.toString().compare(text, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool Utility::isValidXMLFile(const QString& path) {
    QFile file;
    if (!openRegularFile(path, file)) return false;
    QXmlStreamReader reader(&file);
    return isWellFormedDocument(reader);
}

bool Utility::isValidXMLData(const QByteArray& data) {
    QXmlStreamReader reader(data);
    return isWellFormedDocument(reader);
}
