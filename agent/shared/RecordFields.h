// Reading the text fields of a record (CommandContext, RealtimeEventData) from its dictionary
// form, which may come from a file or a peer: a typed field cannot hold a value of another type.
#pragma once

#include <QString>
#include <QVariantMap>
#include <optional>

namespace RecordFields {

// The text under the key: a text as it is, a number or boolean as its text (the shared "%@"
// rendering: 12, 2.5, 1 for YES); absent when the key is missing or holds any other kind of value.
std::optional<QString> textForKey(const QVariantMap& dictionary, const QString& key);

// A command's data under the key as the text it travels as: a dictionary or a list as compact
// JSON, a text as it is, a number or boolean as its text; absent for null or a missing key.
std::optional<QString> dataTextForKey(const QVariantMap& dictionary, const QString& key);

}  // namespace RecordFields
