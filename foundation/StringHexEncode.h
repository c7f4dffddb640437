// Text helpers: MD5, JSON parsing, cutting, hex forms and sizes. Counts and indexes are in UTF-16
// code units; a count or index outside the text is taken up to the text's edge.
#pragma once

#include <QString>
#include <QStringConverter>
#include <QVariant>
#include <optional>

namespace StringHexEncode {

// MD5 of the text's UTF-8 bytes up to its first NUL character, as 32 lowercase hex digits.
QString MD5(const QString& text);
// The text parsed as JSON (see JSONSerialization::JSONObjectWithData): a QVariantMap or a
// QVariantList; nothing when it does not parse.
std::optional<QVariant> jsonDictionary(const QString& text);
// The last n characters; "" for n <= 0, the whole text for n beyond its length.
QString right(const QString& text, qsizetype count);
// The characters from the index to the end; "" for an index at or past the end.
QString mid(const QString& text, qsizetype index);
// mid(text, index) cut to length characters.
QString mid(const QString& text, qsizetype index, qsizetype length);
// The first n characters; "" for n <= 0, the whole text for n beyond its length.
QString left(const QString& text, qsizetype count);
// Appends the text's bytes in the encoding to the end of the file, creating it when missing;
// false when the file can neither be opened nor created, the text has no form in the encoding, or
// the write fails.
bool appendToFile(const QString& text, const QString& path, QStringConverter::Encoding encoding);
// The UTF-16 code units in reverse order.
QString reverse(const QString& text);
// The text with every one of the characters "!@#$%^&*()_+|" removed.
QString cleanStringOfNonAlphanumeric(const QString& text);
bool isEmpty(const QString& text);

// The bytes of consecutive hex digit pairs as ASCII text (a final odd character is left out);
// each pair is read as strtol reads it in base 16 (a leading blank or sign is taken, the reading
// stops at the first non-digit); nothing when a byte is above 127.
std::optional<QString> stringFromHex(const QString& text);
// Each UTF-16 code unit in lowercase hex without leading zeros, joined.
QString stringToHex(const QString& text);
// The size with two decimals and its unit, "bytes", "KB", "MB", "GB" or "TB" ("1024.00 bytes",
// "1.00 KB"); sizes beyond 1024 TB stay in TB.
QString formatSize(const QVariant& size);

}  // namespace StringHexEncode
