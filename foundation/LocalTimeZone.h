// The machine's local time zone: the one place every local time of the system (dates written
// and read without a UTC designator, calendar components, log time stamps, schedules) takes its
// zone from.
#pragma once

#include <QTimeZone>
#include <optional>

class LocalTimeZone {
public:
    // The system's zone as it is now (a change of the machine's zone is seen at the next call),
    // or the zone a test fixed.
    static QTimeZone current();

    // Tests fix the local zone for the whole process; std::nullopt gives the system's back.
    // Returns the zone fixed before, so that a test can put it back.
    static std::optional<QTimeZone> setForTesting(const std::optional<QTimeZone>& zone);
};
