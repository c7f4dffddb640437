// Dictionary helpers: JSON texts, an XML form, typed reading of values and a content hash.
#pragma once

#include <QDomElement>
#include <QJsonDocument>
#include <QString>
#include <QStringConverter>
#include <QVariantMap>
#include <optional>

namespace DictionaryExtensions {

// Compact JSON (no white space, no line breaks); "" when a value inside has no JSON form (a date,
// data, NaN, ...).
QString jsonString(const QVariantMap& dictionary);
// The same in the given form. The writer's text is given as it is: every quotation mark inside
// a value keeps its backslash, so the text stays valid JSON.
QString jsonStringWithOptions(const QVariantMap& dictionary, QJsonDocument::JsonFormat options);
// The compact JSON's UTF-8 bytes decoded in the encoding; nothing when they do not decode in it or
// a value inside has no JSON form.
std::optional<QString> jsonStringWithEncoding(const QVariantMap& dictionary, QStringConverter::Encoding encoding);

// A new element of that name with one child element per key, named after the key, holding the
// value's text, in key order. A key that is no XML name gets no element.
QDomElement xmlElementWithName(const QVariantMap& dictionary, const QString& name);

// The value under the key read as the system reads values (ValueReading.h); NO or 0 when absent
// or of a kind that has no such reading.
bool boolForKey(const QVariantMap& dictionary, const QString& key);
qint32 intForKey(const QVariantMap& dictionary, const QString& key);
qint64 integerForKey(const QVariantMap& dictionary, const QString& key);
double doubleForKey(const QVariantMap& dictionary, const QString& key);
bool containsKey(const QVariantMap& dictionary, const QString& key);

// Nothing for an empty dictionary; else the MD5 text of "key:value%" per key in key order, keys
// and values written as "%@" writes them.
std::optional<QString> hashValue(const QVariantMap& dictionary);

}  // namespace DictionaryExtensions
