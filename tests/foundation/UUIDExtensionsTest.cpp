/*
 * Checks, from one table of texts, that a text counts as valid when exactly one hyphenated UUID
 * occurs in it, in either letter case and even with other characters around it.
 */
#include <gtest/gtest.h>

#include "foundation/UUIDExtensions.h"

TEST(UUIDExtensions, IsValidUUIDString) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"123e4567-e89b-12d3-a456-426614174000", true},
        {"123E4567-E89B-12D3-A456-426614174000", true},
        {"id: 123e4567-e89b-12d3-a456-426614174000 (machine)", true},
        {"123e4567-e89b-12d3-a456-426614174000 123e4567-e89b-12d3-a456-426614174001", false},
        {"123e4567-e89b-12d3-a456-426614174000123e4567-e89b-12d3-a456-426614174000", false},
        {"f123e4567-e89b-12d3-a456-426614174000f", true},
        {"123e4567e89b12d3a456426614174000", false},
        {"123e4567-e89b-12d3-a456-42661417400", false},
        {"g23e4567-e89b-12d3-a456-426614174000", false},
        {"", false},
    };
    // The text is streamed into the message, as all rows share this line.
    for (const auto& c : cases) EXPECT_EQ(UUIDExtensions::isValidUUIDString(c.text), c.valid) << c.text;
}
