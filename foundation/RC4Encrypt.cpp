/*
 * Turns bytes into encrypted text and back: the data becomes Base64 text, each UTF-16 unit of that
 * text is combined with an RC4 key stream, and the result is written out as UTF-8 or as UTF-16
 * with a byte order mark. Decryption takes the same steps in reverse. The key is a string given by
 * the caller; for whole files it is the nine-digit number kept in the agent's system folder, made
 * at first use. The permutation table is a member rebuilt from the key at the start of each run,
 * so calls on one object must not overlap. Failure is told by an empty optional or false.
 */
#include "foundation/RC4Encrypt.h"

#include <QRandomGenerator>
#include <QSysInfo>
#include <QtEndian>

#include "foundation/AtomicFileRewrite.h"
#include "foundation/DataBase64.h"
#include "foundation/FolderPaths.h"
#include "foundation/RootOnlyFile.h"
#include "foundation/StrictUtf8.h"
#include "foundation/SystemLogger.h"

namespace {

const QString kKeyFileName = QStringLiteral("file_key.txt");
constexpr int kKeyDigits = 9;

bool isFileKey(const QByteArray& text) {
    // The size is compared first, so front() is never called on an empty array.
    if (text.size() != kKeyDigits || text.front() == '0') return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

QByteArray newFileKey() {
    // Uniform over every nine-digit number.
    const quint32 value = QRandomGenerator::system()->bounded(100000000u, 1000000000u);
    // The upper bound is exclusive, so the value lies between 100000000 and 999999999: nine digits
    // with no leading zero, as isFileKey demands.
    return QByteArray::number(value);
}

constexpr bool kLittleEndianHost = QSysInfo::ByteOrder == QSysInfo::LittleEndian;

QByteArray utf16WithByteOrderMark(const QString& text) {
    QByteArray bytes;
    bytes.reserve((text.size() + 1) * 2);
    // The mark is stored in the host's byte order, like the units after it, so a reader can tell
    // the order: on a little-endian host "A" becomes FF FE 41 00.
    const char16_t mark = 0xFEFF;
    bytes.append(reinterpret_cast<const char*>(&mark), 2);
    bytes.append(reinterpret_cast<const char*>(text.constData()), text.size() * 2);
    return bytes;
}

std::optional<QString> textFromUtf16(const QByteArray& bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
    qsizetype start = 0;
    // Without a mark the host's own order is assumed; a mark decides the order and is left out of
    // the text.
    bool littleEndian = kLittleEndianHost;
    if (bytes.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        littleEndian = true;
        start = 2;
    } else if (bytes.size() >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
        littleEndian = false;
        start = 2;
    }
    QString text;
    text.reserve((bytes.size() - start) / 2);
    for (qsizetype i = start; i < bytes.size(); i += 2) {
        text.append(QChar(littleEndian ? qFromLittleEndian<quint16>(data + i) : qFromBigEndian<quint16>(data + i)));
    }
    return text;
}

std::optional<QString> textOfEncoding(const QByteArray& bytes, quint64 encoding) {
    switch (encoding) {
    case RC4Encrypt::UTF8StringEncoding: return StrictUtf8::decode(bytes);
    case RC4Encrypt::UnicodeStringEncoding: return textFromUtf16(bytes);
    default: return std::nullopt;
    }
}

std::optional<QByteArray> bytesOfEncoding(const QString& text, quint64 encoding) {
    switch (encoding) {
    case RC4Encrypt::UTF8StringEncoding: return StrictUtf8::encode(text);
    case RC4Encrypt::UnicodeStringEncoding: return utf16WithByteOrderMark(text);
    default: return std::nullopt;
    }
}

bool isBase64Alphabet(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' ||
           c == u'/';
}

// Base64 that skips every character outside the alphabet (the line breaks) but must otherwise be
// well formed: padded to whole groups, with "=" only at the end.
std::optional<QByteArray> decodeBase64SkippingOthers(const QString& text) {
    QByteArray kept;
    kept.reserve(text.size());
    int padding = 0;
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit == u'=') {
            ++padding;
            kept.append('=');
        } else if (isBase64Alphabet(unit)) {
            // A letter after "=" would mean a second group after the end, so "QQ==QQ==" is
            // refused.
            if (padding > 0) return std::nullopt;
            kept.append(static_cast<char>(unit));
        }
    }
    // "QQ==" (two pads, four characters) passes and gives one byte, while "QQ=" fails on its
    // length. Text with nothing kept passes as empty data, which differs from nullopt.
    if (padding > 2 || kept.size() % 4 != 0) return std::nullopt;
    return QByteArray::fromBase64(kept);
}

}  // namespace

QString RC4Encrypt::keyFilePath() {
    return FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + QLatin1Char('/') + kKeyFileName;
}

std::optional<QString> RC4Encrypt::mainKey() {
    const QString path = keyFilePath();
    RootOnlyFile::Contents contents = RootOnlyFile::read(path, 64);
    if (contents.status == RootOnlyFile::Status::Missing) {
        // Another process may create it at the same moment: the first link wins, both read it.
        RootOnlyFile::createExclusive(path, newFileKey() + '\n');
        // The file is read again whether or not the creation succeeded, so the key used is the one
        // on the disk, never one that exists only in this process.
        contents = RootOnlyFile::read(path, 64);
    }
    if (!contents.ok()) {
        SystemLogger::instance().error(QStringLiteral("RC4Encrypt: key file %1 is %2"), path,
                                       RootOnlyFile::statusText(contents.status));
        return std::nullopt;
    }
    // Trimming takes off the line break that was written after the key.
    const QByteArray text = contents.bytes.trimmed();
    if (!isFileKey(text)) {
        SystemLogger::instance().error(QStringLiteral("RC4Encrypt: key file %1 does not hold a nine-digit key"), path);
        return std::nullopt;
    }
    return QString::fromLatin1(text);
}

std::optional<QByteArray> RC4Encrypt::encryptDataWithKey(const QByteArray& data, const QString& key) {
    // A temporary object for each call keeps its table apart from that of other callers.
    return RC4Encrypt().encryptData(data, key);
}

std::optional<QByteArray> RC4Encrypt::decryptDataWithKey(const QByteArray& data, const QString& key) {
    return RC4Encrypt().decryptData(data, key);
}

QList<int> RC4Encrypt::frameSBox(const QString& key) const {
    QList<int> box;
    // An empty key would make the index below a remainder by zero; encrypt refuses such a key
    // before it gets here.
    if (key.isEmpty()) return box;
    box.resize(256);
    for (int i = 0; i < 256; ++i) box[i] = i;
    const qsizetype keyLength = key.size();
    int j = 0;
    for (int i = 0; i < 256; ++i) {
        // Whole UTF-16 units of the key are added, and the remainder keeps j within 0 to 255. With
        // the key "1" (unit 49) the first round gives j = 49 and swaps entries 0 and 49.
        j = (j + box[i] + key.at(i % keyLength).unicode()) % 256;
        std::swap(box[i], box[j]);
    }
    return box;
}

std::optional<QString> RC4Encrypt::encrypt(const QString& text, const QString& key) {
    if (key.isEmpty()) return std::nullopt;
    // The loop below shuffles the table as it goes, so every call must start from a fresh one;
    // otherwise decryption would not meet the same key stream.
    sBox_ = frameSBox(key);
    int* s = sBox_.data();
    QString output(text.size(), Qt::Uninitialized);
    const char16_t* in = reinterpret_cast<const char16_t*>(text.constData());
    auto* out = reinterpret_cast<char16_t*>(output.data());
    int i = 0;
    int j = 0;
    for (qsizetype n = 0; n < text.size(); ++n) {
        i = (i + 1) % 256;
        j = (j + s[i]) % 256;
        std::swap(s[i], s[j]);
        // Table values stay below 256, so only the low byte of a unit changes. Base64 input is
        // ASCII, so its output units stay within 0 to 255 and are never surrogates, which lets
        // them be encoded as UTF-8.
        out[n] = static_cast<char16_t>(in[n] ^ s[(s[i] + s[j]) % 256]);
    }
    return output;
}

// Combining with the same key stream a second time cancels the first, so one routine serves both
// directions.
std::optional<QString> RC4Encrypt::decrypt(const QString& text, const QString& key) { return encrypt(text, key); }

std::optional<QByteArray> RC4Encrypt::encryptData(const QByteArray& data, const QString& key) {
    return encryptData(data, UTF8StringEncoding, key);
}

std::optional<QByteArray> RC4Encrypt::encryptData(const QByteArray& data, quint64 encoding, const QString& key) {
    // An unknown encoding is refused before any work is done.
    if (encoding != UTF8StringEncoding && encoding != UnicodeStringEncoding) return std::nullopt;
    const std::optional<QString> cipher = encrypt(DataBase64::base64EncodedString(data), key);
    if (!cipher) return std::nullopt;
    return bytesOfEncoding(*cipher, encoding);
}

std::optional<QByteArray> RC4Encrypt::decryptData(const QByteArray& data, const QString& key) {
    return decryptData(data, UTF8StringEncoding, key);
}

std::optional<QByteArray> RC4Encrypt::decryptData(const QByteArray& data, quint64 encoding, const QString& key) {
    const std::optional<QString> cipher = textOfEncoding(data, encoding);
    if (!cipher) return std::nullopt;
    const std::optional<QString> plain = decrypt(*cipher, key);
    if (!plain) return std::nullopt;
    // The decrypted text must be well-formed Base64 apart from skipped characters such as line
    // breaks; otherwise the result is nullopt.
    return decodeBase64SkippingOthers(*plain);
}

bool RC4Encrypt::encryptFile(const QString& path, qint32 bufferSize) {
    if (bufferSize < 1) return false;
    const std::optional<QString> key = mainKey();
    // The key is fetched once, before the rewrite begins, so without a key the file is not
    // touched.
    if (!key) return false;
    return AtomicFileRewrite::rewrite(path, bufferSize, [&](const QByteArray& chunk, QByteArray& output) {
        // Each chunk is encrypted on its own: the key stream starts over and the output begins
        // with its own byte order mark.
        const std::optional<QByteArray> cipher = encryptData(chunk, UnicodeStringEncoding, *key);
        if (!cipher) return false;
        output = *cipher;
        return true;
    });
}

bool RC4Encrypt::decryptFile(const QString&, qint32) { return false; }
