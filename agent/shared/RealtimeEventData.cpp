/*
 * Keeps the texts in one array that the constructors fill, the setters change and `dictionary`
 * copies out under the lock, so an exported record shows a single moment.
 */
#include "agent/shared/RealtimeEventData.h"

#include "agent/shared/RecordFields.h"

// Position ties a key to its `Field`: `Port` is 10 and `kKeys[10]` is "port". Reordering one list
// alone would post values under wrong keys.
const char* const RealtimeEventData::kKeys[FieldCount] = {
    "status", "clean_status", "type",  "threat_name",  "source",           "date_detected",        "location",         "detection_id",
    "url",    "ip",           "port",  "process_name", "app_display_name", "protection_technique", "protection_layer", "exploit_md5_hash",
};

RealtimeEventData::RealtimeEventData() {
    for (auto& text : texts_) text = QString("");
}

RealtimeEventData::RealtimeEventData(const QVariantMap& dictionary) {
    for (int field = 0; field < FieldCount; ++field) texts_[field] = RecordFields::textForKey(dictionary, QLatin1String(kKeys[field]));
}

QVariantMap RealtimeEventData::dictionary() const {
    std::lock_guard lock(mutex_);
    QVariantMap dictionary;
    for (int field = 0; field < FieldCount; ++field) {
        // An absent text is skipped, while "" is inserted.
        if (texts_[field]) dictionary.insert(QLatin1String(kKeys[field]), *texts_[field]);
    }
    return dictionary;
}

std::optional<QString> RealtimeEventData::text(Field field) const {
    std::lock_guard lock(mutex_);
    return texts_[field];
}

void RealtimeEventData::setText(Field field, const std::optional<QString>& value) {
    std::lock_guard lock(mutex_);
    texts_[field] = value;
}
