/*
 * Checks how os-release text becomes key and value pairs, and how a version string becomes three
 * numbers. Parsing follows shell-like quoting, skips malformed lines without giving up on the
 * rest, and lets a later assignment replace an earlier one.
 */
#include <gtest/gtest.h>

#include "platform/OsRelease.h"

TEST(OsRelease, Assignments) {
    const QByteArray text =
        "# a comment\n"
        "\n"
        "NAME=\"Debian GNU/Linux\"\n"
        "  VERSION_CODENAME=bookworm  \n"
        "PRETTY_NAME='It''s'\n"
        "ESCAPED=\"a \\\"b\\\" \\\\ \\$c \\`d\\` \\n\"\n"
        "UNQUOTED=one\\ two three\n"
        "EMPTY=\n"
        "BROKEN=\"never closed\n"
        "1BAD=x\n"
        "BAD-KEY=x\n"
        "not an assignment\n"
        "=value\n"
        "UNICODE=\"Ünïcödé 名前\"\n"
        "NAME=Later\n";
    // Adjacent quoted pieces join, so 'It''s' gives Its. Inside double quotes \$ loses its
    // backslash but \n keeps it, and an unquoted value ends at the first unescaped space.
    const QHash<QString, QString> expected = {
        {"NAME", "Later"},
        {"VERSION_CODENAME", "bookworm"},
        {"PRETTY_NAME", "Its"},
        {"ESCAPED", "a \"b\" \\ $c `d` \\n"},
        {"UNQUOTED", "one two"},
        {"EMPTY", ""},
        {"UNICODE", "Ünïcödé 名前"},
    };
    EXPECT_EQ(OsRelease::parseAssignments(text), expected);

    const OsRelease release = OsRelease::parse("NAME=Debian\nVERSION_ID=\"12\"\n");
    EXPECT_EQ(release.name(), "Debian");
    EXPECT_EQ(release.versionId(), "12");
    EXPECT_FALSE(release.prettyName().has_value());
    EXPECT_FALSE(release.versionCodename().has_value());
    // A key assigned nothing gives an empty string, unlike an absent key, which gives no value.
    EXPECT_EQ(OsRelease::parse("VERSION_ID=\n").versionId(), "");
}

TEST(OsRelease, VersionNumbers) {
    using Numbers = std::optional<std::array<qint64, 3>>;
    // Each dotted part counts by its leading digits: 11-beta.2 gives 11 and 2. A part without any
    // ends the reading, so 7.x.5 loses its 5.
    const struct {
        QString version;
        Numbers numbers;
    } cases[] = {
        {"12", std::array<qint64, 3>{12, 0, 0}},
        {"22.04", std::array<qint64, 3>{22, 4, 0}},
        {"3.19.1", std::array<qint64, 3>{3, 19, 1}},
        {"9.3.2.1", std::array<qint64, 3>{9, 3, 2}},
        {"12abc", std::array<qint64, 3>{12, 0, 0}},
        {"11-beta.2", std::array<qint64, 3>{11, 2, 0}},
        {"7.x.5", std::array<qint64, 3>{7, 0, 0}},
        {" 40 ", std::array<qint64, 3>{40, 0, 0}},
        {"rolling", std::nullopt},
        {"", std::nullopt},
        {".5", std::nullopt},
        {"999999999999999999999", std::array<qint64, 3>{999999999999999999, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(OsRelease::versionNumbers(c.version), c.numbers) << c.version.toStdString();
    EXPECT_FALSE(OsRelease::parse("NAME=x\n").versionNumbers().has_value());
}
