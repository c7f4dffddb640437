// Scalars and containers to and from their JSON texts. Every operation catches an exception
// inside it, writes it to the log as "JSONConvert: <operation>: <description>" and gives NO, 0
// or nothing.
#pragma once

#include <QString>
#include <QVariant>
#include <optional>

class JSONConvert {
public:
    // "1" or "0".
    static QString encodeBool(bool value);
    // NO for "no" and "false" in any letter case; otherwise the text's boolean reading.
    static bool decodeBool(const QString& text);
    static QString encodeInt(qint32 value);
    static qint32 decodeInt(const QString& text);
    static QString encodeLong(qint64 value);
    static qint64 decodeLong(const QString& text);
    // The shortest text that reads back as the same number ("0.1", "1e+20", "inf", "nan").
    static QString encodeFloat(float value);
    static float decodeFloat(const QString& text);
    static QString encodeDouble(double value);
    static double decodeDouble(const QString& text);
    // Compact JSON; nothing when a value inside has no JSON form.
    static std::optional<QString> encodeArray(const QVariantList& array);
    // Nothing for nothing, an empty text, a text that does not parse or one that holds the other
    // kind of container.
    static std::optional<QVariantList> decodeArray(const std::optional<QString>& text);
    static std::optional<QString> encodeDictionary(const QVariantMap& dictionary);
    static std::optional<QVariantMap> decodeDictionary(const std::optional<QString>& text);
};
