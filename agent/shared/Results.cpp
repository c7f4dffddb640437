/*
 * Maps a result code to its name through a table whose order is the numbering: a name inserted
 * midway would shift every later code.
 */
#include "agent/shared/Results.h"

#include <iterator>

QString Results::resultTypeString(int32_t type) {
    static const char* const names[] = {
        "UNKNOWN_RESULT_TYPE", "ASSET_INFORMATION", "AGENT_INFORMATION", "THREAT_SCAN_RESULT", "QUARANTINE_RESTORE",
        "QUARANTINE_DELETE",   "QUARANTINE_LIST",   "WENDRAKE_EVENT",    "RTP_STREAM_EVENT",
    };
    if (type < 0 || type >= static_cast<int32_t>(std::size(names))) return QString("");
    return QString::fromLatin1(names[type]);
}
