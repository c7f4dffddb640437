/*
 * Holds values in a hash and the key order in a list beside it. Both must hold the same keys, each
 * once in the list, so every change to the key set touches both. Lookups use the hash alone, while
 * removing a key also searches the list.
 */
#include "foundation/OrderedDictionary.h"

#include <algorithm>

#include "foundation/ValueDescription.h"

OrderedDictionary::OrderedDictionary(qsizetype capacity) {
    if (capacity <= 0) return;
    dictionary_.reserve(capacity);
    array_.reserve(capacity);
}

void OrderedDictionary::setObject(const QVariant& value, const QString& key) {
    auto it = dictionary_.find(key);
    if (it == dictionary_.end()) {
        dictionary_.insert(key, value);
        array_.append(key);
    } else {
        it.value() = value;
    }
}

void OrderedDictionary::removeObjectForKey(const QString& key) {
    // The list is searched only when the hash did hold the key.
    if (dictionary_.remove(key)) array_.removeOne(key);
}

QStringList OrderedDictionary::reverseKeyEnumerator() const {
    QStringList keys = array_;
    std::reverse(keys.begin(), keys.end());
    return keys;
}

void OrderedDictionary::insertObject(const QVariant& value, const QString& key, qsizetype index) {
    // Removal comes first, so the index counts places in the list without the key. With a, b, c,
    // inserting a at 3 leaves b, c, and 3 is clamped to 2: b, c, a.
    removeObjectForKey(key);
    array_.insert(std::clamp<qsizetype>(index, 0, array_.size()), key);
    dictionary_.insert(key, value);
}

std::optional<QString> OrderedDictionary::keyAtIndex(qsizetype index) const {
    if (index < 0 || index >= array_.size()) return std::nullopt;
    return array_.at(index);
}

QString OrderedDictionary::descriptionWithLocale(const QLocale& locale, qint64 level) const {
    const QString indent = QStringLiteral("    ").repeated(std::max<qint64>(level, 0));
    QString text = indent + QStringLiteral("{\n");
    for (const QString& key : array_) {
        // One arg() call fills all three markers in a single pass, so a "%2" within a key or value
        // is not replaced.
        text += QStringLiteral("%1    %2 = %3;\n")
                    .arg(indent, DescriptionForObject(key, locale, level),
                         DescriptionForObject(dictionary_.value(key), locale, level));
    }
    text += indent + QStringLiteral("}\n");
    return text;
}

QString DescriptionForObject(const QVariant& object, const QLocale& locale, qint64 level) {
    // The exact type is checked first, which makes the cast of the variant's raw data valid.
    if (object.metaType() == QMetaType::fromType<OrderedDictionary>())
        return static_cast<const OrderedDictionary*>(object.constData())->descriptionWithLocale(locale, level);
    return ValueDescription::describe(object);
}
