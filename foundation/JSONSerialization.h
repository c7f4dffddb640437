// The one way between values and JSON texts. Qt's own conversion (QJsonValue::fromVariant) turns
// values that JSON cannot carry (dates, data, NaN) into texts or nulls without a word; the writer
// here refuses them instead, and the reader gives the value kinds the rest of the system expects.
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QVariant>
#include <functional>
#include <optional>

namespace JSONSerialization {

// Gives the JSON value of a value that JSON itself cannot carry, or nothing.
using OtherValue = std::function<std::optional<QJsonValue>(const QVariant& value)>;

// The JSON value of texts, booleans, finite numbers, null (nullptr), lists and dictionaries
// (QVariantMap, QVariantHash, OrderedDictionary) at every depth. A byte of a file name that is not
// UTF-8 (a lone surrogate, PathCodec) is written as U+FFFD. Any other value (a date, data,
// NaN or infinity, an empty QVariant, ...) is handed to `other`; without it, or when it gives
// nothing, the whole value has no JSON form.
std::optional<QJsonValue> toJsonValue(const QVariant& value, const OtherValue& other = {});

// True when the value is a dictionary or a list that JSON can carry whole.
bool isValidJSONObject(const QVariant& value);

// The JSON text of a dictionary or a list in the given form; nothing when the value is neither,
// or holds a value that JSON cannot carry.
std::optional<QByteArray> dataWithJSONObject(const QVariant& value, QJsonDocument::JsonFormat format);

// A JSON text whose top level is an object or an array: a QVariantMap or a QVariantList, numbers
// as qint64 when they are whole and fit, else double, null as nullptr. Nothing when the text does
// not parse or holds a bare value at its top level.
std::optional<QVariant> JSONObjectWithData(const QByteArray& data);

}  // namespace JSONSerialization
