/*
 * Independent helpers that turn a text into a hash, a parsed value, a piece, a hex form or
 * appended file bytes, and a number into a size label. The cutting functions clamp their
 * arguments, whereas parsing, hex reading and appending report failure through an empty optional
 * or false.
 */
#include "foundation/StringHexEncode.h"

#include <QCryptographicHash>
#include <QStringDecoder>
#include <QStringEncoder>
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>

#include "foundation/FileSystemCalls.h"
#include "foundation/JSONSerialization.h"
#include "foundation/PathCodec.h"
#include "foundation/ValueReading.h"

namespace StringHexEncode {

QString MD5(const QString& text) {
    QByteArray bytes = text.toUtf8();
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0) bytes.truncate(nul);
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

std::optional<QVariant> jsonDictionary(const QString& text) { return JSONSerialization::JSONObjectWithData(text.toUtf8()); }

QString right(const QString& text, qsizetype count) {
    // QString::right returns the whole text for a negative count, so this case is taken out first.
    if (count <= 0) return QString();
    return text.right(count);
}

QString mid(const QString& text, qsizetype index) {
    if (index >= text.size()) return QString();
    return text.mid(std::max<qsizetype>(index, 0));
}

QString mid(const QString& text, qsizetype index, qsizetype length) {
    if (length <= 0) return QString();
    // A negative index is clamped before the length counts: index -2 with length 3 gives the first
    // three characters, where QString::mid would give one.
    return mid(text, index).left(length);
}

QString left(const QString& text, qsizetype count) {
    if (count <= 0) return QString();
    return text.left(count);
}

bool appendToFile(const QString& text, const QString& path, QStringConverter::Encoding encoding) {
    // Qt's encoders write "?" for what the encoding cannot hold and do not always say so; the text
    // has a form in the encoding when its bytes decode back to it.
    const QByteArray bytes = QStringEncoder(encoding, QStringConverter::Flag::Stateless).encode(text);
    // The byte-order mark is kept so that a text starting with U+FEFF still equals its decoded
    // form.
    const QStringConverter::Flags keepBom = QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom;
    // Tested before the open, so a text that cannot be encoded neither creates nor changes the
    // file.
    if (QString(QStringDecoder(encoding, keepBom).decode(bytes)) != text) return false;
    const FileSystemCalls::Descriptor fd(
        ::open(PathCodec::encode(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666));
    return fd.get() >= 0 && FileSystemCalls::writeAll(fd.get(), bytes);
}

QString reverse(const QString& text) {
    QString reversed = text;
    std::reverse(reversed.begin(), reversed.end());
    return reversed;
}

QString cleanStringOfNonAlphanumeric(const QString& text) {
    static const QString removed = QStringLiteral("!@#$%^&*()_+|");
    QString clean;
    clean.reserve(text.size());
    for (QChar c : text) {
        if (!removed.contains(c)) clean.append(c);
    }
    return clean;
}

bool isEmpty(const QString& text) { return text.isEmpty(); }

std::optional<QString> stringFromHex(const QString& text) {
    QByteArray bytes;
    bytes.reserve(text.size() / 2);
    for (qsizetype i = 0; i + 1 < text.size(); i += 2) {
        const char pair[3] = {char(text[i].unicode() & 0xFF), char(text[i + 1].unicode() & 0xFF), 0};
        // "41" gives 65, "4g" gives 4 and "zz" gives 0; "-1" becomes 255 through the mask and is
        // refused below.
        const unsigned char byte = static_cast<unsigned char>(std::strtol(pair, nullptr, 16) & 0xFF);
        if (byte > 127) return std::nullopt;
        bytes.append(char(byte));
    }
    return QString::fromLatin1(bytes);
}

QString stringToHex(const QString& text) {
    QString hex;
    hex.reserve(text.size() * 2);
    // The width varies by character: "A" adds "41", a line feed "a" and U+20AC "20ac".
    for (QChar c : text) hex += QString::number(c.unicode(), 16);
    return hex;
}

QString formatSize(const QVariant& size) {
    static const char* const units[] = {"bytes", "KB", "MB", "GB", "TB"};
    double value = ValueReading::doubleValue(size);
    std::size_t unit = 0;
    // Exactly 1024 stays in its unit, while 1536 bytes become "1.50 KB". The second condition
    // keeps the index inside the table.
    while (value > 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    return QString::asprintf("%4.2f %s", value, units[unit]);
}

}  // namespace StringHexEncode
