/*
 * Turns the bytes of a settings file into the list of lines that name a known setting. The whole
 * text is decoded first, and a failure there gives an empty list; after that each line stands
 * alone, so a bad one is skipped without affecting its neighbours.
 */
#include "agent/ExternalSettingsFile.h"

#include <QStringDecoder>
#include <QStringList>
#include <optional>

#include "foundation/StrictUtf8.h"

namespace {

// A text that holds an unpaired surrogate (UTF-16 may) does not decode either.
std::optional<QString> decodeText(const QByteArray& bytes) {
    QStringDecoder decoder(QStringConverter::encodingForData(bytes).value_or(QStringConverter::Utf8));
    QString text = decoder(bytes);
    if (decoder.hasError() || !StrictUtf8::encode(text)) return std::nullopt;
    return text;
}

std::optional<ExternalSettingsFile::Row> rowForKey(const QString& key) {
    using Row = ExternalSettingsFile::Row;
    // The lower-case form serves the short names; the longer ones are compared as written, so
    // "URL" matches but "ORVESTAURL" does not.
    const QString lower = key.toLower();
    if (lower == QLatin1String("url") || key == QLatin1String("OrvestaUrl") || key == QLatin1String("OrvestaURL"))
        return Row::URL;
    if (lower == QLatin1String("token") || key == QLatin1String("AccountToken")) return Row::Token;
    if (lower == QLatin1String("channel")) return Row::Channel;
    if (lower == QLatin1String("loglevel")) return Row::LogLevel;
    if (lower == QLatin1String("debugnotifications")) return Row::DebugNotifications;
    if (lower == QLatin1String("useragentdebug")) return Row::UserAgentDebug;
    return std::nullopt;
}

}  // namespace

QList<ExternalSettingsFile::Line> ExternalSettingsFile::read(const QByteArray& bytes) {
    QList<Line> lines;
    const std::optional<QString> text = decodeText(bytes);
    if (!text) return lines;
    for (const QString& line : text->split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("//")) || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList parts = line.split(QLatin1Char('='));
        // "token=abc=" splits into three parts and is skipped, while "url=" gives two and is kept
        // with an empty value.
        if (parts.size() != 2) continue;
        // Repeated keys are all kept, in order, which leaves the choice between them to the
        // caller.
        if (const std::optional<Row> row = rowForKey(parts[0])) lines.append({*row, parts[0], parts[1]});
    }
    return lines;
}

bool ExternalSettingsFile::isOn(const QString& value) {
    const QString lower = value.toLower();
    return lower == QLatin1String("yes") || lower == QLatin1String("true") || value == QLatin1String("1");
}
