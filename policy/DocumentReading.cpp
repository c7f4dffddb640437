/*
 * Filters variants by type before handing them to the shared value conversions, and makes redacted
 * copies of dictionaries for logging.
 */
#include "policy/DocumentReading.h"

#include "foundation/Redaction.h"
#include "foundation/ValueReading.h"

namespace {

bool isReadableScalar(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Nullptr:
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return false;
    default:
        // An unset QVariant matches no case above, so this check is what turns it away.
        return value.isValid();
    }
}

}  // namespace

std::optional<bool> DocumentReading::flagValue(const QVariant& value) {
    if (!isReadableScalar(value)) return std::nullopt;
    return ValueReading::boolValue(value);
}

std::optional<qint64> DocumentReading::integerValue(const QVariant& value) {
    if (!isReadableScalar(value)) return std::nullopt;
    return ValueReading::integerValue(value);
}

QVariantMap DocumentReading::loggable(const QVariantMap& dictionary) {
    QVariantMap redacted = Redaction::redactDictionary(dictionary);
    // Works on the copy, so the caller's dictionary keeps its values; assigning through the
    // iterator leaves keys and iteration intact.
    for (auto it = redacted.begin(); it != redacted.end(); ++it) {
        if (it->typeId() == QMetaType::QString) *it = Redaction::redactText(it->toString());
    }
    return redacted;
}
