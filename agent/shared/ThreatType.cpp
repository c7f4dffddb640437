/*
 * Turns a detected item's type code into fixed text by a plain switch.
 */
#include "agent/shared/ThreatType.h"

QString ThreatType::threatTypeString(int32_t type) {
    switch (type) {
    case 0: return QStringLiteral("Malware");
    case 1: return QStringLiteral("Potentially Unwanted Program (PUP)");
    default: return QString("");
    }
}
