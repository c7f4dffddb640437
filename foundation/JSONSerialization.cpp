/*
 * Converts variants to JSON by walking them recursively and building Qt's JSON values from the
 * leaves up. The conversion is all or nothing: one value without a JSON form makes each level
 * above it return nullopt. A caller of toJsonValue can pass a handler for such values, and it
 * travels down through objects and arrays alike. The check and the writer both run this
 * conversion, then accept only an object or an array at the top.
 */
#include "foundation/JSONSerialization.h"
#include "foundation/ValueReading.h"

#include <QJsonArray>
#include <QJsonObject>
#include <cmath>
#include <limits>

#include "foundation/OrderedDictionary.h"
#include "foundation/PathCodec.h"

namespace JSONSerialization {

namespace {

// The last resort for a value with no JSON form. What the handler returns is used as it stands,
// and a nullopt from it fails the whole conversion just as a missing handler does.
std::optional<QJsonValue> otherValue(const QVariant& value, const OtherValue& other) {
    if (!other) return std::nullopt;
    return other(value);
}

// Serves both QVariantMap and QVariantHash. QJsonObject orders its members by key, so a hash's
// changing iteration order does not show in the text. If two keys have the same display text, the
// later one replaces the earlier.
template <typename Map>
std::optional<QJsonValue> objectOf(const Map& map, const OtherValue& other) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it) {
        std::optional<QJsonValue> member = toJsonValue(it.value(), other);
        if (!member) return std::nullopt;
        object.insert(PathCodec::display(it.key()), *member);
    }
    return object;
}

template <typename List>
std::optional<QJsonValue> arrayOf(const List& list, const OtherValue& other) {
    QJsonArray array;
    for (const auto& item : list) {
        // A list item that is a QVariant already is copied, not nested, while a QStringList's item
        // is wrapped; one template can thus serve both.
        std::optional<QJsonValue> element = toJsonValue(QVariant(item), other);
        if (!element) return std::nullopt;
        array.append(*element);
    }
    return array;
}

}  // namespace

std::optional<QJsonValue> toJsonValue(const QVariant& value, const OtherValue& other) {
    // Compared by meta type because a custom type gets its id at run time and cannot be a case
    // label below. The cast of constData() is valid only after this comparison.
    if (value.metaType() == QMetaType::fromType<OrderedDictionary>()) {
        const auto* ordered = static_cast<const OrderedDictionary*>(value.constData());
        QJsonObject object;
        for (const QString& key : ordered->keyEnumerator()) {
            std::optional<QJsonValue> member = toJsonValue(ordered->objectForKey(key), other);
            if (!member) return std::nullopt;
            object.insert(PathCodec::display(key), *member);
        }
        return object;
    }
    switch (ValueReading::numberKind(value)) {
    case ValueReading::NumberKind::Boolean:
        return QJsonValue(value.toBool());
    case ValueReading::NumberKind::Signed:
        return QJsonValue(value.toLongLong());
    case ValueReading::NumberKind::Unsigned: {
        const quint64 number = value.toULongLong();
        // Up to 9223372036854775807 the number stays an exact integer. Above that it becomes the
        // nearest double: 18446744073709551615 turns into 18446744073709551616, where a cast to
        // qint64 would give -1.
        if (number <= quint64(std::numeric_limits<qint64>::max())) return QJsonValue(qint64(number));
        return QJsonValue(double(number));
    }
    case ValueReading::NumberKind::Real: {
        const double number = value.toDouble();
        // JSON has no infinity or NaN, and Qt would write null for them without a word, so they go
        // to the handler instead.
        if (std::isfinite(number)) return QJsonValue(number);
        return otherValue(value, other);
    }
    case ValueReading::NumberKind::None:
        break;
    }
    switch (value.typeId()) {
    case QMetaType::QString:
        return QJsonValue(PathCodec::display(value.toString()));
    // Only a variant that holds nullptr becomes null; an invalid QVariant matches no case here and
    // ends in the default branch.
    case QMetaType::Nullptr:
        return QJsonValue(QJsonValue::Null);
    case QMetaType::QVariantMap:
        return objectOf(*static_cast<const QVariantMap*>(value.constData()), other);
    case QMetaType::QVariantHash:
        return objectOf(*static_cast<const QVariantHash*>(value.constData()), other);
    case QMetaType::QVariantList:
        return arrayOf(*static_cast<const QVariantList*>(value.constData()), other);
    case QMetaType::QStringList:
        return arrayOf(*static_cast<const QStringList*>(value.constData()), other);
    default:
        return otherValue(value, other);
    }
}

// Does the full conversion and throws the result away, so checking first and writing afterwards
// walks the value twice.
bool isValidJSONObject(const QVariant& value) {
    std::optional<QJsonValue> json = toJsonValue(value);
    return json && (json->isObject() || json->isArray());
}

std::optional<QByteArray> dataWithJSONObject(const QVariant& value, QJsonDocument::JsonFormat format) {
    std::optional<QJsonValue> json = toJsonValue(value);
    if (!json) return std::nullopt;
    if (json->isObject()) return QJsonDocument(json->toObject()).toJson(format);
    if (json->isArray()) return QJsonDocument(json->toArray()).toJson(format);
    // A lone scalar converts, but QJsonDocument holds only an object or an array.
    return std::nullopt;
}

// Nested containers come back as QVariantMap and QVariantList too, and a JSON null as a nullptr
// variant, which toJsonValue turns into null again.
std::optional<QVariant> JSONObjectWithData(const QByteArray& data) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) return std::nullopt;
    if (document.isObject()) return QVariant(document.object().toVariantMap());
    if (document.isArray()) return QVariant(document.array().toVariantList());
    return std::nullopt;
}

}  // namespace JSONSerialization
