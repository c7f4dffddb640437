// The operating system's identification (/etc/os-release): a list of KEY=value assignments in the
// shell's quoting. /etc/machine-info has the same form, so the parser serves both.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <array>
#include <optional>

class SystemProbe;

class OsRelease {
public:
    // The assignments of such a file. Blank lines, comments and lines that are not an assignment
    // are left out; a value may be unquoted, in single quotes, or in double quotes with \" \\ \$
    // and \` escapes; a later assignment of a key replaces an earlier one.
    static QHash<QString, QString> parseAssignments(const QByteArray& text);

    static OsRelease parse(const QByteArray& text);
    // The machine's file through the probe: /etc/os-release, else /usr/lib/os-release; empty
    // when neither can be read.
    static OsRelease read(const SystemProbe& probe);
    static OsRelease read();

    // The value of a key; nullopt when it is not assigned.
    std::optional<QString> value(const QString& key) const;
    std::optional<QString> name() const { return value(QStringLiteral("NAME")); }
    std::optional<QString> prettyName() const { return value(QStringLiteral("PRETTY_NAME")); }
    std::optional<QString> versionId() const { return value(QStringLiteral("VERSION_ID")); }
    std::optional<QString> versionCodename() const { return value(QStringLiteral("VERSION_CODENAME")); }

    // VERSION_ID as major, minor and patch numbers (versionNumbers below).
    std::optional<std::array<qint64, 3>> versionNumbers() const;

    // A version text as three numbers: its dot-separated parts read by their leading digits,
    // missing parts 0 ("12" -> 12.0.0, "22.04" -> 22.4.0); nullopt when the first part does not
    // begin with a digit.
    static std::optional<std::array<qint64, 3>> versionNumbers(const QString& version);

private:
    QHash<QString, QString> values_;
};
