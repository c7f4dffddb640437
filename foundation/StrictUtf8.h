// UTF-8 conversions that fail instead of substituting: a text holding an unpaired surrogate has no
// UTF-8 form, and bytes that are not well-formed UTF-8 give no text. Qt's own conversions put
// U+FFFD in place of both, which would change data silently.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace StrictUtf8 {

// The UTF-8 bytes of the text; nullopt when it holds an unpaired surrogate.
std::optional<QByteArray> encode(const QString& text);
// The text of the bytes, a leading byte-order mark kept; nullopt when they are not UTF-8.
std::optional<QString> decode(const QByteArray& bytes);

}  // namespace StrictUtf8
