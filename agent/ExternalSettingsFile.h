// The lines of the external settings file "settings.txt": KEY=VALUE lines that an administrator
// writes to change a few settings at the next start. Reading them changes nothing; the settings
// store applies them (AgentSettings::loadExternalSettingsFile).
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class ExternalSettingsFile {
public:
    // The setting a line changes.
    enum class Row { URL, Token, Channel, LogLevel, DebugNotifications, UserAgentDebug };

    struct Line {
        Row row;
        QString key;    // as written
        QString value;  // as written
    };

    // The lines that name a setting, in the file's order. The text is read in the encoding its
    // byte-order mark names, else UTF-8; bytes that do not decode give no lines. Lines end at
    // "\n" and are not trimmed. A line beginning "//", ";" or "#" is a comment; one that is not
    // exactly one "=" between a key and a value is skipped, as is one whose key names no setting.
    // Keys: "url" in any case or exactly "OrvestaUrl" or "OrvestaURL"; "token" in any case or
    // exactly "AccountToken"; "channel", "loglevel", "debugnotifications" and "useragentdebug" in
    // any case.
    static QList<Line> read(const QByteArray& bytes);

    // "yes" and "true" in any case, and "1": the debug flags' on.
    static bool isOn(const QString& value);
};
