/*
 * Maps action codes to names and back through one table whose index is the code, so a new name
 * belongs at the end to keep existing codes.
 */
#include "agent/shared/CleanAction.h"

#include <iterator>

namespace {
// Codes 0 to 3; "Unknown" (-1) is written but never read back.
const char* const kActionNames[] = {"Ignore", "Quarantine", "Delete", "Block"};
}  // namespace

QString CleanAction::cleanActionTypeString(int32_t action) {
    if (action == -1) return QStringLiteral("Unknown");
    // The table's size sets the bound: 3 gives "Block", 4 gives an empty text.
    if (action < 0 || action >= static_cast<int32_t>(std::size(kActionNames))) return QString("");
    return QString::fromLatin1(kActionNames[action]);
}

int32_t CleanAction::cleanActionForString(const QString& action) {
    const QString lowered = action.toLower();
    for (int32_t code = 0; code < static_cast<int32_t>(std::size(kActionNames)); ++code) {
        if (lowered == QString::fromLatin1(kActionNames[code]).toLower()) return code;
    }
    return -1;
}
