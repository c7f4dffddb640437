/*
 * Replaces the values of credential keys in nested variants and in JSON text, and strips user
 * information from URLs. Variants are walked by redactDictionary and redactValue, which call each
 * other; JSON text is parsed and walked by redactJson, which reports through a flag whether it
 * replaced something. Both walks ask isTokenKey, so a key name added there takes effect in both.
 */
#include "foundation/Redaction.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringList>
#include <QUrl>
#include <QVariantHash>
#include <QVariantList>

namespace Redaction {

namespace {

// toObject and toArray return copies, so the iterators write into a local container that has to be
// returned. `changed` is set but never cleared: the caller starts it at false, and one hit at any
// depth is enough.
QJsonValue redactJson(const QJsonValue& value, bool& changed) {
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            // A match is replaced without descending: {"token":{"a":1}} becomes
            // {"token":"xxxxxx"}.
            if (isTokenKey(it.key())) {
                *it = kRedactedValue;
                changed = true;
            } else {
                *it = redactJson(*it, changed);
            }
        }
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it) *it = redactJson(*it, changed);
        return array;
    }
    return value;
}

}  // namespace

bool isTokenKey(const QString& key) {
    static const QStringList keys = {
        QStringLiteral("accountToken"),  QStringLiteral("authToken"),  QStringLiteral("refreshToken"),
        QStringLiteral("account_token"), QStringLiteral("auth_token"), QStringLiteral("refresh_token"),
        QStringLiteral("token"),         QStringLiteral("Authorization"),
    };
    return keys.contains(key, Qt::CaseInsensitive);
}

QVariantMap redactDictionary(const QVariantMap& dictionary) {
    QVariantMap copy;
    for (auto it = dictionary.constBegin(); it != dictionary.constEnd(); ++it)
        copy.insert(it.key(), isTokenKey(it.key()) ? QVariant(kRedactedValue) : redactValue(it.value()));
    return copy;
}

QVariant redactValue(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QVariantMap: return redactDictionary(value.toMap());
    case QMetaType::QVariantHash: {
        QVariantHash copy;
        const QVariantHash hash = value.toHash();
        for (auto it = hash.constBegin(); it != hash.constEnd(); ++it)
            copy.insert(it.key(), isTokenKey(it.key()) ? QVariant(kRedactedValue) : redactValue(it.value()));
        return copy;
    }
    case QMetaType::QVariantList: {
        QVariantList copy;
        for (const QVariant& element : value.toList()) copy.append(redactValue(element));
        return copy;
    }
    // Scalars and types without keys, such as a string list, come back as they are.
    default: return value;
    }
}

QString redactText(const QString& text) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || document.isNull()) return text;
    bool changed = false;
    const QJsonValue redacted =
        redactJson(document.isObject() ? QJsonValue(document.object()) : QJsonValue(document.array()), changed);
    // Writing the document out again would lose the original spacing and key order, so a text
    // without a hit is returned itself.
    if (!changed) return text;
    const QJsonDocument out = redacted.isObject() ? QJsonDocument(redacted.toObject()) : QJsonDocument(redacted.toArray());
    return QString::fromUtf8(out.toJson(QJsonDocument::Compact));
}

QString redactURLText(const QString& text) {
    const QUrl url(text);
    // Returning early keeps QUrl from reformatting a text that has nothing to remove.
    if (url.userInfo().isEmpty()) return text;
    return url.toString(QUrl::RemoveUserInfo);
}

}  // namespace Redaction
