// The one description of a value used wherever a value is written into a text ("%@" in the
// system's messages and log lines).
#pragma once

#include <QString>
#include <QVariant>

namespace ValueDescription {

// Texts as they are; numbers in their shortest form that reads back the same; booleans 1 or 0;
// a date as "yyyy-MM-dd HH:mm:ss +0000" in UTC; data as "<N bytes>" (never its content); an
// OrderedDictionary as its own description; other dictionaries and lists as compact JSON (dates
// inside in ISO-8601 UTC, data as "<N bytes>", other values as their description); null as
// "(null)".
QString describe(const QVariant& value);

}  // namespace ValueDescription
