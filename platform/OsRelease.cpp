/*
 * Parses KEY=value text in shell quoting into a hash and answers lookups and version numbers from
 * it. parseAssignments splits the text into lines, isKey checks the left side and unquote decodes
 * the right; a line that fails either check is skipped without stopping the rest. A default-made
 * object has an empty hash, so its lookups give nullopt.
 */
#include "platform/OsRelease.h"

#include <QStringList>

#include "platform/SystemProbe.h"

namespace {

// Only ASCII letters, digits and "_" pass, with no digit in front. A blank before the equals sign
// therefore rejects the line: "NAME =x" has the key "NAME ".
bool isKey(QStringView key) {
    if (key.isEmpty() || key.front().isDigit()) return false;
    for (QChar c : key) {
        if (!(c == QLatin1Char('_') || (c.unicode() < 128 && c.isLetterOrNumber()))) return false;
    }
    return true;
}

// The value of one assignment; nullopt when its quoting is broken.
std::optional<QString> unquote(QStringView raw) {
    // Quoted and bare pieces that touch are joined as in a shell: a"b c"'d' gives "ab cd".
    QString value;
    qsizetype i = 0;
    while (i < raw.size()) {
        const QChar c = raw[i];
        if (c == QLatin1Char('"')) {
            ++i;
            bool closed = false;
            while (i < raw.size()) {
                const QChar d = raw[i];
                if (d == QLatin1Char('"')) {
                    closed = true;
                    ++i;
                    break;
                }
                // Between double quotes a backslash is dropped only before one of these four
                // characters; before any other it stays, so "\n" remains two characters.
                if (d == QLatin1Char('\\') && i + 1 < raw.size() &&
                    QStringView(u"\"\\$`").contains(raw[i + 1])) {
                    value.append(raw[i + 1]);
                    i += 2;
                    continue;
                }
                value.append(d);
                ++i;
            }
            if (!closed) return std::nullopt;
        } else if (c == QLatin1Char('\'')) {
            // Single quotes have no escapes: a backslash inside them is kept and the next single
            // quote ends the piece.
            const qsizetype end = raw.indexOf(QLatin1Char('\''), i + 1);
            if (end < 0) return std::nullopt;
            value.append(raw.mid(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == QLatin1Char('\\') && i + 1 < raw.size()) {
            value.append(raw[i + 1]);
            i += 2;
        } else if (c.isSpace()) {
            break;  // an unquoted blank ends the value
        } else {
            value.append(c);
            ++i;
        }
    }
    return value;
}

}  // namespace

QHash<QString, QString> OsRelease::parseAssignments(const QByteArray& text) {
    QHash<QString, QString> values;
    const QStringList lines = QString::fromUtf8(text).split(QLatin1Char('\n'));
    for (const QString& rawLine : lines) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // The first equals sign divides the line, so a value may contain more of them.
        if (equals <= 0) continue;
        const QStringView key = QStringView(line).left(equals);
        if (!isKey(key)) continue;
        const std::optional<QString> value = unquote(QStringView(line).mid(equals + 1));
        // A line with broken quoting leaves an earlier value of the same key in place.
        if (value) values.insert(key.toString(), *value);
    }
    return values;
}

OsRelease OsRelease::parse(const QByteArray& text) {
    OsRelease release;
    release.values_ = parseAssignments(text);
    return release;
}

OsRelease OsRelease::read(const SystemProbe& probe) {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        // The first file that can be read decides, even if it holds no assignments; the two are
        // not merged.
        if (const std::optional<QByteArray> text = probe.readFile(QString::fromLatin1(path))) return parse(*text);
    }
    return OsRelease();
}

OsRelease OsRelease::read() { return read(*SystemProbe::current()); }

std::optional<QString> OsRelease::value(const QString& key) const {
    const auto it = values_.constFind(key);
    if (it == values_.constEnd()) return std::nullopt;
    return *it;
}

std::optional<std::array<qint64, 3>> OsRelease::versionNumbers() const {
    const std::optional<QString> id = versionId();
    if (!id) return std::nullopt;
    return versionNumbers(*id);
}

std::optional<std::array<qint64, 3>> OsRelease::versionNumbers(const QString& version) {
    const QStringList parts = version.trimmed().split(QLatin1Char('.'));
    std::array<qint64, 3> numbers{0, 0, 0};
    for (int i = 0; i < 3 && i < parts.size(); ++i) {
        qsizetype digits = 0;
        // Eighteen digits always fit in a qint64, while nineteen may overflow it. A longer run is
        // cut to its first eighteen.
        while (digits < parts[i].size() && digits < 18 && parts[i][digits].isDigit() &&
               parts[i][digits].unicode() < 128)
            ++digits;
        if (digits == 0) {
            if (i == 0) return std::nullopt;
            break;  // the rest is not a number: those parts stay 0
        }
        // Text after the digits is ignored: "8rc1.2" gives 8, 2, 0.
        numbers[i] = parts[i].left(digits).toLongLong();
    }
    return numbers;
}
