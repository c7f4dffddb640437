/*
 * Runs each conversion as a lambda inside one wrapper that turns an exception into a log entry and
 * a fixed failure value. Numbers are read by ValueReading and containers pass through
 * JSONSerialization, so this code adds the wrapper, the text form of real numbers and the check of
 * the container's kind. It keeps no state of its own.
 */
#include "foundation/JSONConvert.h"

#include <charconv>
#include <exception>

#include "foundation/JSONSerialization.h"
#include "foundation/SystemLogger.h"
#include "foundation/ValueReading.h"

namespace {

// The type of the failure argument fixes the return type of the whole call, and the body's result
// is converted to it. The scalar decoders therefore give the same 0 or false for a caught
// exception as for a text that really says so; only the log tells them apart.
template <typename Result, typename Body>
Result guarded(const char* operation, Result failure, Body body) {
    try {
        return body();
    } catch (const std::exception& e) {
        SystemLogger::instance().exception(QStringLiteral("JSONConvert: %1: %2"), operation, e.what());
    } catch (...) {
        SystemLogger::instance().exception(QStringLiteral("JSONConvert: %1: %2"), operation, "unknown exception");
    }
    return failure;
}

// to_chars without a precision writes the fewest digits that read back as the same value of that
// very type, whatever the locale. The type matters: the float 0.1 gives "0.1", but widened to
// double first it would give "0.10000000149011612". No terminating zero is written, so the length
// comes from result.ptr; 64 characters are more than the longest such text needs.
template <typename Real>
QString shortestText(Real value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return QString::fromLatin1(buffer, result.ptr - buffer);
}

std::optional<QString> encodeContainer(const QVariant& container) {
    std::optional<QByteArray> json = JSONSerialization::dataWithJSONObject(container, QJsonDocument::Compact);
    if (!json) return std::nullopt;
    return QString::fromUtf8(*json);
}

template <typename Container>
std::optional<Container> decodeContainer(const std::optional<QString>& text) {
    if (!text || text->isEmpty()) return std::nullopt;
    std::optional<QVariant> value = JSONSerialization::JSONObjectWithData(text->toUtf8());
    // The parser gives a QVariantMap or a QVariantList, and the type must match exactly. Thus
    // "[1]" read as a dictionary is nothing, while "{}" gives an empty dictionary. Without this
    // check value() could return an empty container with no sign of the mismatch.
    if (!value || value->metaType() != QMetaType::fromType<Container>()) return std::nullopt;
    return value->value<Container>();
}

}  // namespace

QString JSONConvert::encodeBool(bool value) {
    return guarded("encodeBool", QString(), [&] { return value ? QStringLiteral("1") : QStringLiteral("0"); });
}

bool JSONConvert::decodeBool(const QString& text) {
    return guarded("decodeBool", false, [&] {
        // These two words are settled here, before the general reading of the text is asked.
        if (text.compare(QLatin1String("no"), Qt::CaseInsensitive) == 0 ||
            text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
            return false;
        return ValueReading::boolValueOfText(text);
    });
}

QString JSONConvert::encodeInt(qint32 value) {
    return guarded("encodeInt", QString(), [&] { return QString::number(value); });
}

qint32 JSONConvert::decodeInt(const QString& text) {
    return guarded("decodeInt", qint32(0), [&] { return ValueReading::intValueOfText(text); });
}

QString JSONConvert::encodeLong(qint64 value) {
    return guarded("encodeLong", QString(), [&] { return QString::number(value); });
}

qint64 JSONConvert::decodeLong(const QString& text) {
    // The zero must be a qint64: a plain 0 would make the wrapper return int and cut off larger
    // numbers.
    return guarded("decodeLong", qint64(0), [&] { return ValueReading::integerValueOfText(text); });
}

QString JSONConvert::encodeFloat(float value) {
    return guarded("encodeFloat", QString(), [&] { return shortestText(value); });
}

float JSONConvert::decodeFloat(const QString& text) {
    // 0.0f keeps the wrapper's result a float.
    return guarded("decodeFloat", 0.0f, [&] { return ValueReading::floatValueOfText(text); });
}

QString JSONConvert::encodeDouble(double value) {
    return guarded("encodeDouble", QString(), [&] { return shortestText(value); });
}

double JSONConvert::decodeDouble(const QString& text) {
    return guarded("decodeDouble", 0.0, [&] { return ValueReading::doubleValueOfText(text); });
}

std::optional<QString> JSONConvert::encodeArray(const QVariantList& array) {
    return guarded("encodeArray", std::optional<QString>(), [&] { return encodeContainer(array); });
}

std::optional<QVariantList> JSONConvert::decodeArray(const std::optional<QString>& text) {
    return guarded("decodeArray", std::optional<QVariantList>(), [&] { return decodeContainer<QVariantList>(text); });
}

std::optional<QString> JSONConvert::encodeDictionary(const QVariantMap& dictionary) {
    return guarded("encodeDictionary", std::optional<QString>(), [&] { return encodeContainer(dictionary); });
}

std::optional<QVariantMap> JSONConvert::decodeDictionary(const std::optional<QString>& text) {
    return guarded("decodeDictionary", std::optional<QVariantMap>(),
                   [&] { return decodeContainer<QVariantMap>(text); });
}
