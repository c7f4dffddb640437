#include "cloud/WebServiceEntry.h"

#include <QDateTime>
#include <QUuid>

#include "foundation/ValueReading.h"

namespace {
const QString kGuid = QStringLiteral("guid");
const QString kApiURL = QStringLiteral("apiURL");
const QString kHeaders = QStringLiteral("headers");
const QString kParameters = QStringLiteral("parameters");
const QString kData = QStringLiteral("data");
}  // namespace

WebServiceEntry::WebServiceEntry()
    : guid_(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()), apiURL_(QString("")), data_(QString("")) {}

WebServiceEntry::WebServiceEntry(const QVariantMap& coded)
    : guid_(CodedFields::text(coded, kGuid)),
      apiURL_(CodedFields::text(coded, kApiURL)),
      headers_(CodedFields::textDictionary(coded, kHeaders)),
      parameters_(CodedFields::dictionary(coded, kParameters)),
      data_(CodedFields::text(coded, kData)) {}

KeyedRecord WebServiceEntry::encodedRecord() const {
    KeyedRecord record{QStringLiteral("WebServiceEntry"), {}, {}};
    std::lock_guard lock(mutex_);
    encodeFields(record.fields);
    return record;
}

void WebServiceEntry::encodeFields(QVariantMap& coded) const {
    CodedFields::put(coded, kGuid, guid_);
    CodedFields::put(coded, kApiURL, apiURL_);
    CodedFields::put(coded, kHeaders, headers_);
    CodedFields::put(coded, kParameters, parameters_);
    CodedFields::put(coded, kData, data_);
}

namespace CodedFields {

std::optional<QString> text(const QVariantMap& coded, const QString& key) {
    const auto found = coded.constFind(key);
    if (found == coded.constEnd() || found->typeId() != QMetaType::QString) return std::nullopt;
    return found->toString();
}

std::optional<QDateTime> date(const QVariantMap& coded, const QString& key) {
    const auto found = coded.constFind(key);
    if (found == coded.constEnd() || found->typeId() != QMetaType::QDateTime || !found->toDateTime().isValid())
        return std::nullopt;
    return found->toDateTime();
}

std::optional<QVariantMap> dictionary(const QVariantMap& coded, const QString& key) {
    const auto found = coded.constFind(key);
    if (found == coded.constEnd() || found->typeId() != QMetaType::QVariantMap) return std::nullopt;
    return found->toMap();
}

std::optional<QVariantMap> textDictionary(const QVariantMap& coded, const QString& key) {
    std::optional<QVariantMap> map = dictionary(coded, key);
    if (!map) return std::nullopt;
    for (const QVariant& value : *map)
        if (value.typeId() != QMetaType::QString) return std::nullopt;
    return map;
}

qint64 integer(const QVariantMap& coded, const QString& key) {
    const QVariant value = coded.value(key);
    return ValueReading::numberKind(value) == ValueReading::NumberKind::None ? 0 : ValueReading::integerValue(value);
}

qint32 int32(const QVariantMap& coded, const QString& key) {
    const QVariant value = coded.value(key);
    return ValueReading::numberKind(value) == ValueReading::NumberKind::None ? 0 : ValueReading::intValue(value);
}

}  // namespace CodedFields
