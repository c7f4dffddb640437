/*
 * Turns loosely typed dictionary values into texts by checking the stored type first;
 * `dataTextForKey` handles containers itself and leaves the rest to `textForKey`.
 */
#include "agent/shared/RecordFields.h"

#include <QJsonDocument>

#include "foundation/DictionaryExtensions.h"
#include "foundation/JSONSerialization.h"
#include "foundation/ValueDescription.h"
#include "foundation/ValueReading.h"

std::optional<QString> RecordFields::textForKey(const QVariantMap& dictionary, const QString& key) {
    const auto found = dictionary.constFind(key);
    if (found == dictionary.constEnd()) return std::nullopt;
    const QVariant& value = *found;
    if (value.typeId() == QMetaType::QString) return value.toString();
    // Numbers are recognised by kind, so other types fall through to absent instead of being
    // converted by QVariant.
    if (ValueReading::numberKind(value) != ValueReading::NumberKind::None) return ValueDescription::describe(value);
    return std::nullopt;
}

std::optional<QString> RecordFields::dataTextForKey(const QVariantMap& dictionary, const QString& key) {
    const QVariant value = dictionary.value(key);
    if (value.typeId() == QMetaType::QVariantMap) return DictionaryExtensions::jsonString(value.toMap());
    if (value.typeId() == QMetaType::QVariantList) {
        const std::optional<QByteArray> json = JSONSerialization::dataWithJSONObject(value, QJsonDocument::Compact);
        // A list that cannot be serialised gives a null QString inside the optional: present, not
        // absent.
        return json ? QString::fromUtf8(*json) : QString();
    }
    return textForKey(dictionary, key);
}
