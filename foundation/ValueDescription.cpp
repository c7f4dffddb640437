/*
 * Turns a variant into text according to its stored type. Simple values are formatted directly,
 * while plain maps and lists go through compactJson, which hands describedInside to the JSON
 * conversion for the values JSON cannot hold. That callback calls describe again for anything but
 * nulls and dates, so the functions are mutually recursive, and they keep no state between calls.
 */
#include "foundation/ValueDescription.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QUrl>

#include "foundation/JSONConvert.h"
#include "foundation/JSONSerialization.h"
#include "foundation/OrderedDictionary.h"

namespace {

// Inside a container, values that JSON cannot carry are written as their description, dates in
// ISO-8601.
std::optional<QJsonValue> describedInside(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::UnknownType:
        return QJsonValue(QJsonValue::Null);
    case QMetaType::QDateTime: {
        const QDateTime date = value.toDateTime();
        if (!date.isValid()) return QJsonValue(QJsonValue::Null);
        // The conversion to UTC comes first so that the text ends in "Z" rather than in a local
        // offset.
        return QJsonValue(date.toUTC().toString(Qt::ISODate));
    }
    default:
        return QJsonValue(ValueDescription::describe(value));
    }
}

QString compactJson(const QVariant& value) {
    const std::optional<QJsonValue> json = JSONSerialization::toJsonValue(value, describedInside);
    if (!json) return QString();
    // describe passes only maps and lists here, so what is not an object is an array.
    const QJsonDocument document = json->isObject() ? QJsonDocument(json->toObject()) : QJsonDocument(json->toArray());
    return QString::fromUtf8(document.toJson(QJsonDocument::Compact));
}

QString describeDate(const QDateTime& value) {
    if (!value.isValid()) return QStringLiteral("(null)");
    const QDateTime utc = value.toUTC();
    const QDate date = utc.date();
    const QTime time = utc.time();
    // The fixed "+0000" holds only because the fields come from the UTC value: 01:30 on 5 March at
    // +02:00 is written as 23:30 on 4 March.
    return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d +0000", date.year(), date.month(), date.day(),
                             time.hour(), time.minute(), time.second());
}

}  // namespace

QString ValueDescription::describe(const QVariant& value) {
    // A custom type gets its id at run time and cannot be a case label, so it is matched before
    // the switch. The exact type match is what makes the cast of constData() valid.
    if (value.metaType() == QMetaType::fromType<OrderedDictionary>())
        return static_cast<const OrderedDictionary*>(value.constData())->descriptionWithLocale(QLocale::c(), 0);
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return QStringLiteral("(null)");
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Double:
        return JSONConvert::encodeDouble(value.toDouble());
    case QMetaType::Float:
        return JSONConvert::encodeFloat(value.toFloat());
    case QMetaType::QDateTime:
        return describeDate(value.toDateTime());
    case QMetaType::QByteArray:
        return QStringLiteral("<%1 bytes>").arg(value.toByteArray().size());
    case QMetaType::QUrl:
        return value.toUrl().toString();
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash:
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        return compactJson(value);
    default:
        // Integers end here; a type with no string conversion gives an empty text.
        return value.toString();
    }
}
