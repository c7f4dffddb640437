// What the state files of the schedule and the exclusion list can hold: their archive writer
// refuses a text holding U+0000 or a lone surrogate, so such a text is refused where it enters a
// store, and no later save of the store fails on it.
#pragma once

#include <QString>
#include <QVariant>
#include <optional>

namespace StorableFields {

// The text holds neither U+0000 nor a lone surrogate.
bool canStoreText(QStringView text);

// The name of the first text in the value (a dictionary key or a text value, at any depth of
// dictionaries and lists) that a state file cannot hold: the keys joined by ".", list positions
// as "[n]", after the given prefix; nullopt when every text can be stored. The name never shows
// the text itself.
std::optional<QString> unstorableField(const QVariant& value, const QString& prefix = QString());

}  // namespace StorableFields
