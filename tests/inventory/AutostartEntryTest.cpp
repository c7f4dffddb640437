/*
 * Runs tables of input through the static functions of AutostartEntry, which work on the bytes of
 * a desktop entry file and on its Exec value. Parsing extracts name, command and hidden state,
 * hiddenForm rewrites the bytes so that the entry is hidden, and programField takes the program
 * out of a command. The rewritten bytes are parsed again to confirm that the two functions agree.
 */
#include <gtest/gtest.h>

#include "inventory/AutostartEntry.h"
#include "support/TestSupport.h"

TEST(AutostartEntry, ParseTable) {
    const struct {
        const char* bytes;
        bool parses;
        std::optional<QString> name, exec;
        bool hidden;
    } cases[] = {
        {"[Desktop Entry]\nName=Notes\nExec=notes --start\n", true, "Notes", "notes --start", false},
        {"# comment\n[Desktop Entry]\n  Name = Spaced Out  \nExec=a\\sb\\\\c\\td\\qe\n", true, "Spaced Out", "a b\\c\td\\qe", false},
        {"[Desktop Entry]\nName[de]=Notizen\nName=Notes\nName=Later\n", true, "Later", std::nullopt, false},
        {"[Other]\nName=Other\n[Desktop Entry]\nExec=x\n[Extra]\nName=Extra\nHidden=true\n", true, std::nullopt, "x", false},
        {"[Desktop Entry]\r\nName=Crlf\r\nHidden=true\r\n", true, "Crlf", std::nullopt, true},
        {"[Desktop Entry]\nHidden=false\nHidden=true", true, std::nullopt, std::nullopt, true},
        {"[Desktop Entry]\nHidden=TRUE\n", true, std::nullopt, std::nullopt, false},
        {"[Desktop Entry]\nName=\\\n", true, "\\", std::nullopt, false},
        {"[Desktop Entry]\nName=caf\xc3\xa9\n", true, "caf\xc3\xa9", std::nullopt, false},
        {"[Desktop Entry]\nName=caf\xe9\n", false, std::nullopt, std::nullopt, false},
        {"Name=No group\n", false, std::nullopt, std::nullopt, false},
        {"", false, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto entry = AutostartEntry::parse(c.bytes);
        // Parsing fails without a [Desktop Entry] group or on invalid UTF-8: the lone byte E9 is
        // refused, the pair C3 A9 accepted.
        ASSERT_EQ(entry.has_value(), c.parses) << c.bytes;
        if (!entry) continue;
        EXPECT_EQ(entry->name, c.name) << c.bytes;
        EXPECT_EQ(entry->exec, c.exec) << c.bytes;
        EXPECT_EQ(entry->hidden, c.hidden) << c.bytes;
    }
}

TEST(AutostartEntry, HiddenFormKeepsEveryOtherLine) {
    // Existing Hidden lines of the group are replaced where they stand; without one, a new line
    // follows the header and takes over its line ending. Other groups and a missing final newline
    // stay as they are.
    const struct {
        const char* bytes;
        std::optional<QByteArray> hidden;
    } cases[] = {
        {"# top\n[Desktop Entry]\nName=A\n\n[Other]\nHidden=false\n",
         "# top\n[Desktop Entry]\nHidden=true\nName=A\n\n[Other]\nHidden=false\n"},
        {"[Desktop Entry]\nHidden = false\nName=A\nHidden=no", "[Desktop Entry]\nHidden=true\nName=A\nHidden=true"},
        {"[Desktop Entry]\r\nName=A\r\n", "[Desktop Entry]\r\nHidden=true\r\nName=A\r\n"},
        {"[Desktop Entry]", "[Desktop Entry]\nHidden=true"},
        {"[Other]\nName=A\n", std::nullopt},
        {"[Desktop Entry]\nName=\xff\n", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto hidden = AutostartEntry::hiddenForm(c.bytes);
        EXPECT_EQ(hidden, c.hidden) << c.bytes;
        if (hidden) {
            EXPECT_TRUE(AutostartEntry::parse(*hidden)->hidden) << c.bytes;
        }
    }
}

TEST(AutostartEntry, ProgramFieldTable) {
    // Quotes keep spaces inside the field, and within them a backslash is dropped only before a
    // quote, backtick, dollar or backslash, so \x survives. An unclosed quote or an empty field
    // gives no program.
    const struct {
        QString exec;
        std::optional<QString> program;
    } cases[] = {
        {"notes --start %U", "notes"},
        {"  \t/usr/bin/notes", "/usr/bin/notes"},
        {"\"/opt/My Tool/run\" --flag", "/opt/My Tool/run"},
        {"\"/opt/a\\\"b\\`c\\$d\\\\e\\x\"", "/opt/a\"b`c$d\\e\\x"},
        {"\"/opt/unclosed", std::nullopt},
        {"\"\" x", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AutostartEntry::programField(c.exec), c.program) << c.exec.toStdString();
}
