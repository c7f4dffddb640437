// What was done with a detected item, as a code and as the name that plugins report.
#pragma once

#include <QString>
#include <cstdint>

class CleanAction {
public:
    // -1 "Unknown", 0 "Ignore", 1 "Quarantine", 2 "Delete", 3 "Block"; "" for any other code.
    static QString cleanActionTypeString(int32_t action);
    // 0 to 3 for "Ignore", "Quarantine", "Delete" and "Block" in any case; -1 for any other text
    // ("Unknown" and an absent text included).
    static int32_t cleanActionForString(const QString& action);
};
