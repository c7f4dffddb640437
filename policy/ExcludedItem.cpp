/*
 * Turns one console item into an ExcludedItem, or into nothing with the reason in `fault`.
 * initWithDictionary fills a local record step by step and returns it once the checks have passed,
 * so a caller never receives a half-read record. Flags go through readFlag, which tells an absent
 * key (off) from a value of the wrong kind (the item is rejected). "enabled" has to be read before
 * "exclude_from" is looked up, because it supplies the malware flag when that key is absent.
 */
#include "policy/ExcludedItem.h"

#include <algorithm>
#include <limits>

#include "agent/shared/RecordFields.h"
#include "foundation/DateExtensions.h"
#include "policy/DocumentReading.h"

namespace {

const QString kUpdatedAtPattern = QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.SSSSSSz");

// The flag under the key, NO when absent; false for a value of the wrong kind.
bool readFlag(const QVariantMap& dictionary, const QString& key, bool& flag, QString* fault) {
    const auto found = dictionary.constFind(key);
    if (found == dictionary.constEnd()) {
        flag = false;
        return true;
    }
    const std::optional<bool> value = DocumentReading::flagValue(*found);
    if (!value) {
        if (fault) *fault = QStringLiteral("\"%1\" is not a flag").arg(key);
        return false;
    }
    flag = *value;
    return true;
}

}  // namespace

std::optional<ExcludedItem> ExcludedItem::initWithDictionary(const QVariantMap& item, QString* fault) {
    ExcludedItem record;
    if (!readFlag(item, QStringLiteral("enabled"), record.enabled_, fault)) return std::nullopt;
    record.etag_ = RecordFields::textForKey(item, QStringLiteral("etag"));
    record.exclusionId_ = RecordFields::textForKey(item, QStringLiteral("id"));
    if (const auto type = item.constFind(QStringLiteral("type")); type != item.constEnd()) {
        const std::optional<qint64> number = DocumentReading::integerValue(*type);
        if (!number) {
            if (fault) *fault = QStringLiteral("\"type\" is not a number");
            return std::nullopt;
        }
        // Clamped before narrowing, since a plain cast would wrap 4294967297 to 1, the type of a
        // file or folder path; here it becomes 2147483647.
        record.type_ = qint32(std::clamp<qint64>(*number, std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()));
    }
    // A date that is not a text leaves the field empty instead of rejecting the item.
    if (const auto updated = item.constFind(QStringLiteral("updated_at"));
        updated != item.constEnd() && updated->typeId() == QMetaType::QString)
        record.updatedAt_ = DateExtensions::dateFromString(updated->toString(), kUpdatedAtPattern);
    record.value_ = RecordFields::textForKey(item, QStringLiteral("value"));

    const auto excludeFrom = item.constFind(QStringLiteral("exclude_from"));
    if (excludeFrom == item.constEnd()) {
        record.excludeFromMalwareProtection_ = record.enabled_;
        return record;
    }
    if (excludeFrom->typeId() != QMetaType::QVariantMap) {
        if (fault) *fault = QStringLiteral("\"exclude_from\" is not a dictionary");
        return std::nullopt;
    }
    const QVariantMap protections = excludeFrom->toMap();
    // The chain stops at the first bad flag, so `fault` names that one. An "exclude_from" of
    // {"malware_protection": true} turns the malware flag on and leaves the other three off.
    if (!readFlag(protections, QStringLiteral("exploit_protection"), record.excludeFromExploitProtection_, fault) ||
        !readFlag(protections, QStringLiteral("malware_protection"), record.excludeFromMalwareProtection_, fault) ||
        !readFlag(protections, QStringLiteral("ransomware_protection"), record.excludeFromRansomwareProtection_, fault) ||
        !readFlag(protections, QStringLiteral("website_protection"), record.excludeFromWebsiteProtection_, fault))
        return std::nullopt;
    return record;
}
