// Typed setters of dictionary values: booleans stay booleans, integers are stored as qint64 and
// reals as double, the kinds the rest of the system reads and writes.
#pragma once

#include <QString>
#include <QVariantMap>

namespace MutableDictionaryExtensions {

void setBool(QVariantMap& dictionary, bool value, const QString& key);
void setInt(QVariantMap& dictionary, qint32 value, const QString& key);
void setInteger(QVariantMap& dictionary, qint64 value, const QString& key);
void setDouble(QVariantMap& dictionary, double value, const QString& key);

}  // namespace MutableDictionaryExtensions
