// One freedesktop autostart entry (a ".desktop" file), as the login items read and hide it. The
// bytes come from users' folders: they are read as untrusted text, and nothing in them is run.
//
// The file is lines of "Key=Value" in groups headed "[Group]"; "#" starts a comment line. Only the
// "[Desktop Entry]" group counts; localized keys ("Name[de]") are other keys; blanks around "="
// and around the value are dropped, and the escapes \s \n \t \r \\ are undone in a value. Where a
// key is given twice, the last one counts, as the desktop sessions read it.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

struct AutostartEntry {
    std::optional<QString> name;  // "Name"
    std::optional<QString> exec;  // "Exec"
    bool hidden = false;          // "Hidden" is "true"

    // The entry of a file's bytes; nullopt when they are not UTF-8 or hold no [Desktop Entry].
    static std::optional<AutostartEntry> parse(const QByteArray& bytes);

    // The same file with "Hidden=true" in its [Desktop Entry] group: every "Hidden" line of the
    // group says true, or one such line follows the group's heading. Every other line is kept as
    // it was. nullopt when parse would give nothing.
    static std::optional<QByteArray> hiddenForm(const QByteArray& bytes);

    // The program of an "Exec" value: its first field; in a double-quoted one a backslash before
    // one of " ` $ and itself is undone. nullopt when there is no first field, it is empty or its
    // quote is not closed.
    static std::optional<QString> programField(const QString& exec);
};
