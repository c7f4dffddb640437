/*
 * Reads autostart entries line by line and rewrites them as hidden. parse decodes the text,
 * follows which group it is in and picks up the three known keys; hiddenForm uses parse as its
 * gate and then walks the raw byte lines with the same helpers, so both agree on what is a heading
 * and what is a key. programField takes an Exec value apart and undoes the quoting that unescaped
 * leaves in place.
 */
#include "inventory/AutostartEntry.h"

#include <QByteArrayList>
#include <QStringList>

#include "foundation/StrictUtf8.h"

namespace {

const QString kDesktopEntryGroup = QStringLiteral("[Desktop Entry]");

bool isBlank(QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); }

// A line that heads a group: the group's heading, trimmed; nullopt for any other line.
std::optional<QString> groupHeading(const QString& line) {
    // Trimming also drops the "\r" that splitting a CRLF file at "\n" leaves behind; with it the
    // "]" test would fail.
    const QString trimmed = line.trimmed();
    if (trimmed.startsWith(QLatin1Char('[')) && trimmed.endsWith(QLatin1Char(']'))) return trimmed;
    return std::nullopt;
}

// The key of a "Key=Value" line, trimmed; nullopt for a comment or a line without "=".
std::optional<QString> lineKey(const QString& line, QString* value = nullptr) {
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'))) return std::nullopt;
    // The first "=" divides the line, so "Exec=env A=1 app" gives the key "Exec" and the value
    // "env A=1 app".
    const qsizetype equals = trimmed.indexOf(QLatin1Char('='));
    if (equals < 0) return std::nullopt;
    if (value) *value = trimmed.mid(equals + 1).trimmed();
    return trimmed.left(equals).trimmed();
}

QString unescaped(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A backslash that ends the value has nothing to escape and is kept as it is.
        if (c != QLatin1Char('\\') || i + 1 >= value.size()) {
            out.append(c);
            continue;
        }
        switch (value.at(i + 1).unicode()) {
        case 's': out.append(QLatin1Char(' ')); break;
        case 'n': out.append(QLatin1Char('\n')); break;
        case 't': out.append(QLatin1Char('\t')); break;
        case 'r': out.append(QLatin1Char('\r')); break;
        case '\\': out.append(QLatin1Char('\\')); break;
        // An unknown escape keeps both characters, so a \" inside a quoted program reaches
        // programField unchanged.
        default:
            out.append(c);
            out.append(value.at(i + 1));
            break;
        }
        // Steps over the escaped character too. Without this the second backslash of \\n would
        // start a new escape, and the result would be a line break in place of a backslash and an
        // "n".
        ++i;
    }
    return out;
}

}  // namespace

std::optional<AutostartEntry> AutostartEntry::parse(const QByteArray& bytes) {
    const auto text = StrictUtf8::decode(bytes);
    if (!text) return std::nullopt;
    AutostartEntry entry;
    bool sawGroup = false;
    bool inGroup = false;
    for (const QString& line : text->split(QLatin1Char('\n'))) {
        if (const auto heading = groupHeading(line)) {
            inGroup = *heading == kDesktopEntryGroup;
            // Stays true once set, so other groups after the entry's own do not make the file
            // count as having none.
            sawGroup = sawGroup || inGroup;
            continue;
        }
        QString value;
        const auto key = inGroup ? lineKey(line, &value) : std::nullopt;
        if (!key) continue;
        if (*key == QLatin1String("Name")) {
            entry.name = unescaped(value);
        } else if (*key == QLatin1String("Exec")) {
            entry.exec = unescaped(value);
        } else if (*key == QLatin1String("Hidden")) {
            // Only the exact lowercase text counts, and a later "Hidden" line with another value
            // sets the field back to false.
            entry.hidden = value == QLatin1String("true");
        }
    }
    if (!sawGroup) return std::nullopt;
    return entry;
}

std::optional<QByteArray> AutostartEntry::hiddenForm(const QByteArray& bytes) {
    // Besides refusing bad input, this guarantees a [Desktop Entry] heading, so firstHeading is a
    // valid index when the line is inserted below.
    if (!parse(bytes)) return std::nullopt;
    QByteArrayList lines = bytes.split('\n');
    qsizetype firstHeading = -1;
    bool inGroup = false;
    bool replaced = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = QString::fromUtf8(lines.at(i));
        if (const auto heading = groupHeading(line)) {
            inGroup = *heading == kDesktopEntryGroup;
            if (inGroup && firstHeading < 0) firstHeading = i;
            continue;
        }
        // A line without a key yields nullopt, which compares unequal to the text and is skipped
        // too.
        if (!inGroup || lineKey(line) != QStringLiteral("Hidden")) continue;
        // A line ending in "\r" (a file written with CRLF) keeps that ending.
        lines[i] = lines.at(i).endsWith('\r') ? QByteArray("Hidden=true\r") : QByteArray("Hidden=true");
        replaced = true;
    }
    if (!replaced) {
        const bool crlf = lines.at(firstHeading).endsWith('\r');
        // Placed directly under the heading, where it is certain to be inside the group whatever
        // groups follow.
        lines.insert(firstHeading + 1, crlf ? QByteArray("Hidden=true\r") : QByteArray("Hidden=true"));
    }
    // Joining with the separator used for the split restores the file's ending, with or without a
    // last newline.
    return lines.join('\n');
}

std::optional<QString> AutostartEntry::programField(const QString& exec) {
    qsizetype i = 0;
    while (i < exec.size() && isBlank(exec.at(i))) ++i;
    if (i >= exec.size()) return std::nullopt;
    QString field;
    if (exec.at(i) != QLatin1Char('"')) {
        while (i < exec.size() && !isBlank(exec.at(i))) field.append(exec.at(i++));
        return field;
    }
    for (++i; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        // The closing quote ends the field, and whatever follows it is ignored.
        if (c == QLatin1Char('"')) return field.isEmpty() ? std::nullopt : std::optional<QString>(field);
        if (c == QLatin1Char('\\') && i + 1 < exec.size() &&
            QStringLiteral("\"`$\\").contains(exec.at(i + 1))) {
            // The increment skips the backslash and appends what it protects: "/opt/a\$b" in
            // quotes gives /opt/a$b. Before any other character the backslash is kept.
            field.append(exec.at(++i));
        } else {
            field.append(c);
        }
    }
    return std::nullopt;
}
