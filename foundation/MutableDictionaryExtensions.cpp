/*
 * Wraps each value in a QVariant of a fixed type and inserts it, replacing what the key held.
 */
#include "foundation/MutableDictionaryExtensions.h"

namespace MutableDictionaryExtensions {

void setBool(QVariantMap& dictionary, bool value, const QString& key) { dictionary.insert(key, QVariant(value)); }

// Widened so that both integer setters store the same variant type.
void setInt(QVariantMap& dictionary, qint32 value, const QString& key) { dictionary.insert(key, QVariant(qint64(value))); }

void setInteger(QVariantMap& dictionary, qint64 value, const QString& key) { dictionary.insert(key, QVariant(value)); }

void setDouble(QVariantMap& dictionary, double value, const QString& key) { dictionary.insert(key, QVariant(value)); }

}  // namespace MutableDictionaryExtensions
