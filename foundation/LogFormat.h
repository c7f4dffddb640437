// Formatting of log lines and messages: a format text with %1, %2, ... and its arguments, all
// substituted in one pass (so a "%1" inside an argument is never substituted again). Objects are
// written with the shared description of a value (ValueDescription.h).
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <concepts>
#include <optional>

#include "foundation/ValueDescription.h"

namespace LogFormat {

inline QString text(const QString& value) { return value; }
inline QString text(QStringView value) { return value.toString(); }
inline QString text(QLatin1String value) { return QString(value); }
inline QString text(const char* value) { return value ? QString::fromUtf8(value) : QStringLiteral("(null)"); }
inline QString text(const std::string& value) { return QString::fromStdString(value); }
inline QString text(bool value) { return value ? QStringLiteral("1") : QStringLiteral("0"); }
template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
inline QString text(T value) { return QString::number(value); }
inline QString text(double value) { return ValueDescription::describe(QVariant(value)); }
inline QString text(const QVariant& value) { return ValueDescription::describe(value); }
inline QString text(const QVariantMap& value) { return ValueDescription::describe(QVariant(value)); }
inline QString text(const QVariantList& value) { return ValueDescription::describe(QVariant(value)); }
inline QString text(const QStringList& value) { return ValueDescription::describe(QVariant(value)); }
inline QString text(const QByteArray& value) { return ValueDescription::describe(QVariant(value)); }
inline QString text(const QDateTime& value) { return ValueDescription::describe(QVariant(value)); }
inline QString text(const QUrl& value) { return ValueDescription::describe(QVariant(value)); }
template <typename T>
inline QString text(const std::optional<T>& value) {
    return value ? text(*value) : QStringLiteral("(null)");
}

// Substitutes the texts into the format in one pass: the lowest-numbered placeholder (%1 .. %99,
// every occurrence of it) takes the first text, the next the second, and so on. A "%1" inside a
// text is never substituted again. Texts beyond the placeholders are dropped silently, and
// placeholders beyond the texts stay as they are; nothing is ever written elsewhere (QString::arg
// would print a missing placeholder's argument to standard error).
QString substitute(const QString& formatText, const QString* texts, qsizetype count);

template <typename... Args>
QString format(const QString& formatText, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return formatText;
    } else {
        const QString texts[] = {text(args)...};
        return substitute(formatText, texts, qsizetype(sizeof...(Args)));
    }
}

}  // namespace LogFormat
