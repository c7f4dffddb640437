// Reading the console's documents (schedule items, the policy, exclusion items) and showing them
// in the log.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

namespace DocumentReading {

// A flag read the system's way (a boolean, a number, a text); nullopt for a value that cannot be
// read as one: null, a list or a dictionary.
std::optional<bool> flagValue(const QVariant& value);
// The same for an integer.
std::optional<qint64> integerValue(const QVariant& value);

// The dictionary as it may be logged: token values redacted, also inside texts that hold JSON.
QVariantMap loggable(const QVariantMap& dictionary);

}  // namespace DocumentReading
