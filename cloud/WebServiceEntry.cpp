/*
 * Turns a queued request into a keyed record and reads one back, field by field. Both record
 * getters take the lock and go through one cached form, built on first use by the virtual encode()
 * and dropped by the setters. Beside the record, the cache holds the key of the first field the
 * store's file could not hold, so that check also runs once per change. The CodedFields readers
 * are strict about types: a text, date or dictionary of the wrong type reads as absent, a number
 * as 0.
 */
#include "cloud/WebServiceEntry.h"

#include <QDateTime>
#include <QUuid>

#include "foundation/KeyedArchive.h"
#include "foundation/ValueReading.h"

namespace {

// Whether the request store's file can hold the value, at every depth, in classes its load reads
// back (arrays, dictionaries, texts, numbers, dates).
bool isStorable(const QVariant& value) {
    // Numbers are told by kind rather than by a single metatype, so they are settled before the
    // switch.
    if (ValueReading::numberKind(value) != ValueReading::NumberKind::None) return true;
    switch (value.typeId()) {
    case QMetaType::QString: return KeyedArchive::canArchiveText(value.toString());
    case QMetaType::QDateTime: return KeyedArchive::canArchiveDate(value.toDateTime());
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        // Keys are archived as texts too, so one bad key refuses the whole map; an empty map
        // passes.
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            if (!KeyedArchive::canArchiveText(it.key()) || !isStorable(it.value())) return false;
        return true;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
        for (const QVariant& item : value.toList())
            if (!isStorable(item)) return false;
        return true;
    default: return false;
    }
}

// Encoding and decoding share these keys: a changed one makes that field of records already stored
// read as absent.
const QString kGuid = QStringLiteral("guid");
const QString kApiURL = QStringLiteral("apiURL");
const QString kHeaders = QStringLiteral("headers");
const QString kParameters = QStringLiteral("parameters");
const QString kData = QStringLiteral("data");
}  // namespace

WebServiceEntry::WebServiceEntry()
    : guid_(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()), apiURL_(QString("")), data_(QString("")) {}

// A missing guid stays absent here; no new one is made.
WebServiceEntry::WebServiceEntry(const QVariantMap& coded)
    : guid_(CodedFields::text(coded, kGuid)),
      apiURL_(CodedFields::text(coded, kApiURL)),
      headers_(CodedFields::textDictionary(coded, kHeaders)),
      parameters_(CodedFields::dictionary(coded, kParameters)),
      data_(CodedFields::text(coded, kData)) {}

KeyedRecord WebServiceEntry::encodedRecord() const {
    std::lock_guard lock(mutex_);
    return encoded().record;
}

std::optional<KeyedRecord> WebServiceEntry::archivableRecord(QString* unarchivableKey) const {
    std::lock_guard lock(mutex_);
    const Encoded& form = encoded();
    if (form.unarchivableKey) {
        // Written only on refusal; on success the caller's string keeps its old value.
        if (unarchivableKey) *unarchivableKey = *form.unarchivableKey;
        return std::nullopt;
    }
    return form.record;
}

// The reference holds only while the caller keeps mutex_, since a setter resets the cache.
const WebServiceEntry::Encoded& WebServiceEntry::encoded() const {
    if (!encoded_) {
        Encoded form{encode(), std::nullopt};
        // The map iterates in key order, not in the order of encodeFields: if "parameters" and
        // "data" both fail, "data" is reported.
        for (auto it = form.record.fields.cbegin(); it != form.record.fields.cend() && !form.unarchivableKey; ++it)
            if (!isStorable(it.value())) form.unarchivableKey = it.key();
        encoded_ = std::move(form);
    }
    return *encoded_;
}

// Runs with mutex_ held, which is not recursive: an override must read fields directly, as a
// getter would lock again.
KeyedRecord WebServiceEntry::encode() const {
    KeyedRecord record{QStringLiteral("WebServiceEntry"), {}, {}};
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
    // The type is checked first because toString() would turn a number 5 into "5".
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
    // One value that is not a text refuses the whole dictionary, not just its entry.
    for (const QVariant& value : *map)
        if (value.typeId() != QMetaType::QString) return std::nullopt;
    return map;
}

qint64 integer(const QVariantMap& coded, const QString& key) {
    // A missing key gives an invalid QVariant and so 0, the same as a stored 0.
    const QVariant value = coded.value(key);
    return ValueReading::numberKind(value) == ValueReading::NumberKind::None ? 0 : ValueReading::integerValue(value);
}

qint32 int32(const QVariantMap& coded, const QString& key) {
    const QVariant value = coded.value(key);
    return ValueReading::numberKind(value) == ValueReading::NumberKind::None ? 0 : ValueReading::intValue(value);
}

}  // namespace CodedFields
