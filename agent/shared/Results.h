// The result types of console posts; the name of a type is the "type" of every result or event
// posted to the console.
#pragma once

#include <QString>
#include <cstdint>

class Results {
public:
    // 0 "UNKNOWN_RESULT_TYPE" to 8 "RTP_STREAM_EVENT"; "" for any other code.
    static QString resultTypeString(int32_t type);
};
