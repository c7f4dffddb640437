// The kinds of detected items.
#pragma once

#include <QString>
#include <cstdint>

class ThreatType {
public:
    // 0 "Malware", 1 "Potentially Unwanted Program (PUP)"; "" for any other code.
    static QString threatTypeString(int32_t type);
};
