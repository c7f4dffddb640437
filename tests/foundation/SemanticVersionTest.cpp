/*
 * Runs tables of version texts through parsing and ordering. Parsing gives an optional whose parts
 * are compared as text; ordering is tested through compare on parsed versions and through the
 * static precedes on the raw strings, and the two must agree. The last test covers texts that do
 * not parse, for which precedes answers false on either side.
 */
#include <gtest/gtest.h>

#include "foundation/SemanticVersion.h"
#include "support/TestSupport.h"

TEST(SemanticVersion, ParsesTheFullAndTheShortForms) {
    const struct {
        const char* text;
        bool parses;
        // The defaults let a refused text be listed with two fields.
        const char *major = "", *minor = "", *patch = "", *preRelease = "", *build = "";
    } cases[] = {
        {"1", true, "1", "0", "0", "", ""},
        {"1.2", true, "1", "2", "0", "", ""},
        {"1.2.3", true, "1", "2", "3", "", ""},
        {"0.0.0", true, "0", "0", "0", "", ""},
        {"1.2.3-rc.1+b5", true, "1", "2", "3", "rc.1", "b5"},
        {"1.2.3-rc-1", true, "1", "2", "3", "rc-1", ""},
        {"1.2.3+build.7", true, "1", "2", "3", "", "build.7"},
        {"1.2.3-alpha.01", true, "1", "2", "3", "alpha.01", ""},
        {"12345678901234567890.0.1", true, "12345678901234567890", "0", "1", "", ""},
        {"", false},
        {"01", false},
        {"1.02.3", false},
        {"1.5.0.142", false},
        {"1.5.0b142", false},
        {"v1.2.3", false},
        {" 1.2.3", false},
        {"1.2.3 ", false},
        {"1..3", false},
        {"1.2.", false},
        {"1.2-rc", false},
        {"1-rc", false},
        {"1.2.3-", false},
        {"1.2.3+", false},
        {"1.2.3-rc..1", false},
        {"1.2.3-rc_1", false},
        {"1.2.3+b+c", false},
        {"-1.2.3", false},
    };
    for (const auto& c : cases) {
        const std::optional<SemanticVersion> version = SemanticVersion::parse(QString::fromUtf8(c.text));
        ASSERT_EQ(version.has_value(), c.parses) << c.text;
        // A refused text has no parts, and the empty optional must not be dereferenced below.
        if (!version) continue;
        EXPECT_EQ(version->major(), c.major) << c.text;
        EXPECT_EQ(version->minor(), c.minor) << c.text;
        EXPECT_EQ(version->patch(), c.patch) << c.text;
        EXPECT_EQ(version->preRelease(), c.preRelease) << c.text;
        EXPECT_EQ(version->build(), c.build) << c.text;
    }
}

TEST(SemanticVersion, OrdersByNumbersThenPreRelease) {
    // Each pair: the first precedes the second.
    const struct {
        // Comparing as text would fail here: 1.0.10 sorts before 1.0.9 because 1 is less than 9.
        // The very long major numbers exceed 64 bits, so a conversion to an integer would
        // overflow.
        const char* older;
        const char* newer;
    } ordered[] = {
        {"1.5.142", "1.5.143"},
        {"1.0.9", "1.0.10"},
        {"1.9.0", "1.10.0"},
        {"9.0.0", "10.0.0"},
        {"1", "1.0.1"},
        {"1.2", "1.2.1"},
        {"99999999999999999999.0.0", "100000000000000000000.0.0"},
        {"1.5.143-beta", "1.5.143"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.9", "1.0.0-alpha.10"},
        {"1.0.0-alpha", "1.0.0-beta"},
        {"1.0.0-RC.1", "1.0.0-rc.2"},
        {"1.0.0-rc.9", "1.0.0"},
        {"1.0.0-rc.1+b9", "1.0.0-rc.2+b1"},
    };
    for (const auto& c : ordered) {
        const auto older = SemanticVersion::parse(QString::fromUtf8(c.older));
        const auto newer = SemanticVersion::parse(QString::fromUtf8(c.newer));
        ASSERT_TRUE(older && newer) << c.older << " " << c.newer;
        EXPECT_LT(older->compare(*newer), 0) << c.older << " < " << c.newer;
        // The reverse direction catches a compare that gives a negative result whatever its
        // arguments are.
        EXPECT_GT(newer->compare(*older), 0) << c.newer << " > " << c.older;
        EXPECT_TRUE(SemanticVersion::precedes(c.older, c.newer)) << c.older << " < " << c.newer;
        EXPECT_FALSE(SemanticVersion::precedes(c.newer, c.older)) << c.newer << " > " << c.older;
    }

    // Equal: case, the build part, the missing parts, leading zeros in a pre-release number.
    const struct {
        const char* first;
        const char* second;
    } equal[] = {
        {"1.0.0-RC", "1.0.0-rc"},
        {"1.2.3+b1", "1.2.3+b2"},
        {"1.2.3", "1.2.3+b2"},
        {"1", "1.0.0"},
        {"1.2", "1.2.0"},
        {"1.0.0-alpha.01", "1.0.0-alpha.1"},
    };
    for (const auto& c : equal) {
        const auto first = SemanticVersion::parse(QString::fromUtf8(c.first));
        const auto second = SemanticVersion::parse(QString::fromUtf8(c.second));
        ASSERT_TRUE(first && second) << c.first << " " << c.second;
        EXPECT_EQ(first->compare(*second), 0) << c.first << " = " << c.second;
        // Equal versions precede each other in neither direction, so 1.2.3+b2 does not count as
        // newer than 1.2.3.
        EXPECT_FALSE(SemanticVersion::precedes(c.first, c.second) || SemanticVersion::precedes(c.second, c.first))
            << c.first << " = " << c.second;
    }
}

TEST(SemanticVersion, AnUnparseableVersionIsNeitherOlderNorNewer) {
    for (const char* unreadable : {"", "1.5.0.142", "1.5.0b142", "v2.0.0", "01.0.0"}) {
        for (const char* readable : {"0.0.1", "1.5.0", "99.0.0"}) {
            EXPECT_FALSE(SemanticVersion::precedes(unreadable, readable)) << unreadable << " / " << readable;
            EXPECT_FALSE(SemanticVersion::precedes(readable, unreadable)) << readable << " / " << unreadable;
        }
    }
}
