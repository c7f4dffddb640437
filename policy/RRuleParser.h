// Reads the RRULE text of a scheduled task, parts "KEYWORD=value" joined by ";", for example
// "FREQ=WEEKLY;INTERVAL=2;DTSTART=20240108T090000". The reading is lenient: a rule always comes
// back. An unknown keyword or a bad value is skipped, and a part that cannot be read ends the
// reading with the parts before it kept. Whatever is dropped that changes when the task runs
// (the interval, the start, the end, the parts after a stop) is logged as an error.
//
// DTSTART is a local time ("yyyyMMdd'T'HHmmss"), or the instant its zone suffix names ("Z" for
// UTC, an offset such as "+0100", or a zone name); UNTIL is UTC ("yyyyMMdd'T'HHmmss'Z'"). COUNT
// and the BY-lists are kept as read, without range checks: no occurrence depends on them.
#pragma once

#include <QString>
#include <optional>

#include "policy/RRule.h"

class RRuleParser {
public:
    // No rule for an absent or empty text; any other text gives one. Any thread.
    static std::optional<RRule> parseRRule(const std::optional<QString>& text);
};
