#include "foundation/DictionaryExtensions.h"

#include <QDomDocument>
#include <QStringDecoder>
#include <QStringEncoder>

#include "foundation/JSONSerialization.h"
#include "foundation/StringHexEncode.h"
#include "foundation/ValueDescription.h"
#include "foundation/ValueReading.h"

namespace {

// An XML 1.0 name: a letter, "_" or ":" (or any character beyond ASCII) first, then also digits,
// "-" and ".". Anything else would let a key write markup of its own into the document.
bool isXmlName(const QString& name) {
    if (name.isEmpty()) return false;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const QChar c = name[i];
        const bool start = c.isLetter() || c == u'_' || c == u':' || (c.unicode() > 0x7F && !c.isSpace());
        if (!start && (i == 0 || !(c.isDigit() || c == u'-' || c == u'.'))) return false;
    }
    return true;
}

}  // namespace

namespace DictionaryExtensions {

QString jsonString(const QVariantMap& dictionary) { return jsonStringWithOptions(dictionary, QJsonDocument::Compact); }

QString jsonStringWithOptions(const QVariantMap& dictionary, QJsonDocument::JsonFormat options) {
    std::optional<QByteArray> json = JSONSerialization::dataWithJSONObject(dictionary, options);
    return json ? QString::fromUtf8(*json) : QString();
}

std::optional<QString> jsonStringWithEncoding(const QVariantMap& dictionary, QStringConverter::Encoding encoding) {
    std::optional<QByteArray> json = JSONSerialization::dataWithJSONObject(dictionary, QJsonDocument::Compact);
    if (!json) return std::nullopt;
    // Qt's decoders put U+FFFD in place of what they cannot decode and do not always say so; the
    // text decoded when it encodes back to the same bytes.
    QString text = QStringDecoder(encoding, QStringConverter::Flag::Stateless).decode(*json);
    if (QByteArray(QStringEncoder(encoding, QStringConverter::Flag::Stateless).encode(text)) != *json) return std::nullopt;
    return text;
}

QDomElement xmlElementWithName(const QVariantMap& dictionary, const QString& name) {
    QDomDocument document;
    QDomElement element = document.createElement(name);
    for (auto it = dictionary.begin(); it != dictionary.end(); ++it) {
        if (!isXmlName(it.key())) continue;
        QDomElement child = document.createElement(it.key());
        child.appendChild(document.createTextNode(ValueDescription::describe(it.value())));
        element.appendChild(child);
    }
    return element;
}

bool boolForKey(const QVariantMap& dictionary, const QString& key) { return ValueReading::boolValue(dictionary.value(key)); }

qint32 intForKey(const QVariantMap& dictionary, const QString& key) { return ValueReading::intValue(dictionary.value(key)); }

qint64 integerForKey(const QVariantMap& dictionary, const QString& key) {
    return ValueReading::integerValue(dictionary.value(key));
}

double doubleForKey(const QVariantMap& dictionary, const QString& key) {
    return ValueReading::doubleValue(dictionary.value(key));
}

bool containsKey(const QVariantMap& dictionary, const QString& key) { return dictionary.contains(key); }

std::optional<QString> hashValue(const QVariantMap& dictionary) {
    if (dictionary.isEmpty()) return std::nullopt;
    QString text;
    for (auto it = dictionary.begin(); it != dictionary.end(); ++it)
        text += QStringLiteral("%1:%2%").arg(it.key(), ValueDescription::describe(it.value()));
    return StringHexEncode::MD5(text);
}

}  // namespace DictionaryExtensions
