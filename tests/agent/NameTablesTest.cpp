/*
 * Pins the tables that turn numeric codes into display names and back, for results, clean actions
 * and threat types: each test walks its own list of cases and names the failing code or text, so
 * one run shows all wrong rows.
 */
#include <gtest/gtest.h>

#include "agent/shared/CleanAction.h"
#include "agent/shared/Results.h"
#include "agent/shared/ThreatType.h"

TEST(Results, ResultTypeNames) {
    const struct {
        int32_t code;
        const char* name;
    } cases[] = {
        {0, "UNKNOWN_RESULT_TYPE"}, {1, "ASSET_INFORMATION"}, {2, "AGENT_INFORMATION"}, {3, "THREAT_SCAN_RESULT"},
        {4, "QUARANTINE_RESTORE"},  {5, "QUARANTINE_DELETE"}, {6, "QUARANTINE_LIST"},   {7, "WENDRAKE_EVENT"},
        {8, "RTP_STREAM_EVENT"},    {9, ""},                  {-1, ""},                 {INT32_MIN, ""},
        {INT32_MAX, ""},
    };
    for (const auto& c : cases) {
        const QString name = Results::resultTypeString(c.code);
        EXPECT_EQ(name, QString(c.name)) << c.code;
        // QString compares a null string equal to an empty one, so the line above cannot tell them
        // apart: a code without a name, such as 9, must give an empty string that is not null.
        EXPECT_FALSE(name.isNull()) << c.code;
    }
}

TEST(CleanAction, NamesOfCodes) {
    const struct {
        int32_t code;
        const char* name;
    } cases[] = {{-1, "Unknown"}, {0, "Ignore"}, {1, "Quarantine"}, {2, "Delete"}, {3, "Block"}, {4, ""}, {-2, ""}};
    for (const auto& c : cases) EXPECT_EQ(CleanAction::cleanActionTypeString(c.code), QString(c.name)) << c.code;
}

TEST(CleanAction, CodesOfNamesInAnyCase) {
    const struct {
        QString name;
        int32_t code;
    } cases[] = {
        {"Ignore", 0},  {"QUARANTINE", 1}, {"quarantine", 1}, {"dElEtE", 2},  {"Block", 3},   {"Unknown", -1},
        {"", -1},       {QString(), -1},   {" Block", -1},    {"Blocked", -1}, {"Quarantine\n", -1},
    };
    // The whole name must match apart from case, so "Blocked" gives -1, the same answer as the
    // real name "Unknown".
    for (const auto& c : cases) EXPECT_EQ(CleanAction::cleanActionForString(c.name), c.code) << c.name.toStdString();
}

TEST(ThreatType, NamesOfCodes) {
    const struct {
        int32_t code;
        const char* name;
    } cases[] = {{0, "Malware"}, {1, "Potentially Unwanted Program (PUP)"}, {2, ""}, {-1, ""}};
    for (const auto& c : cases) EXPECT_EQ(ThreatType::threatTypeString(c.code), QString(c.name)) << c.code;
}
