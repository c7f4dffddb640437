// A dictionary that keeps its keys in the order they were set or inserted. Copies keep the order.
// It has no lock: one thread at a time.
#pragma once

#include <QHash>
#include <QLocale>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

class OrderedDictionary {
public:
    OrderedDictionary() = default;
    explicit OrderedDictionary(qsizetype capacity);

    OrderedDictionary copy() const { return *this; }

    // A new key goes to the end; a key already present keeps its place and takes the new value.
    void setObject(const QVariant& value, const QString& key);
    void removeObjectForKey(const QString& key);
    qsizetype count() const { return array_.size(); }
    // The value, an empty QVariant when the key is absent.
    QVariant objectForKey(const QString& key) const { return dictionary_.value(key); }
    // The keys in order, or in reverse order.
    const QStringList& keyEnumerator() const { return array_; }
    QStringList reverseKeyEnumerator() const;
    // Removes the key when present, then puts it at the index: an index below 0 puts it first,
    // one past the end appends it.
    void insertObject(const QVariant& value, const QString& key, qsizetype index);
    // The key at that place; nothing outside the key list.
    std::optional<QString> keyAtIndex(qsizetype index) const;

    // "{" and a line, then "    key = value;" per key in order, then "}" and a line feed, each line
    // indented by four spaces per level. Keys and values are described with DescriptionForObject
    // at the same level (a nested ordered dictionary is not indented further).
    QString descriptionWithLocale(const QLocale& locale, qint64 level) const;

private:
    QHash<QString, QVariant> dictionary_;
    QStringList array_;
};

Q_DECLARE_METATYPE(OrderedDictionary)

// An ordered dictionary's own description at the level; any other value the shared rendering of
// "%@" (ValueDescription::describe). The locale is handed on to nested ordered dictionaries only:
// values are written the same on every machine.
QString DescriptionForObject(const QVariant& object, const QLocale& locale, qint64 level);
