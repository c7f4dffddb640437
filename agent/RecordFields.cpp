/*
 * Reads a record's field as text, strings unchanged and numbers as described, giving no value for
 * a missing key or another type.
 */
#include "agent/RecordFields.h"

#include "foundation/ValueDescription.h"
#include "foundation/ValueReading.h"

std::optional<QString> RecordFields::textForKey(const QVariantMap& dictionary, const QString& key) {
    const auto found = dictionary.constFind(key);
    if (found == dictionary.constEnd()) return std::nullopt;
    const QVariant& value = *found;
    // An empty string is returned as a value, not as missing.
    if (value.typeId() == QMetaType::QString) return value.toString();
    if (ValueReading::numberKind(value) != ValueReading::NumberKind::None) return ValueDescription::describe(value);
    return std::nullopt;
}
