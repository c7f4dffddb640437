// A test of UUID texts.
#pragma once

#include <QString>

namespace UUIDExtensions {

// True when the text holds exactly one UUID in its 8-4-4-4-12 hex form, in any letter case,
// anywhere in the text.
bool isValidUUIDString(const QString& text);

}  // namespace UUIDExtensions
