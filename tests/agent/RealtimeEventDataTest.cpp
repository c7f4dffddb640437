/*
 * Checks a record of sixteen optional texts that can be turned into a dictionary and built from
 * one. A table pairs each dictionary key with the getter and setter of its field, and the first
 * two tests loop over it, so a new field needs a row there and a new count. The last test feeds
 * mixed value types to the constructor to fix which are converted and which are dropped.
 */
#include <gtest/gtest.h>

#include <functional>

#include "agent/shared/RealtimeEventData.h"
#include "foundation/DictionaryExtensions.h"
#include "support/TestSupport.h"

namespace {

// Each field: its key in the dictionary form and its accessors.
struct FieldCase {
    const char* key;
    std::function<std::optional<QString>(const RealtimeEventData&)> get;
    std::function<void(RealtimeEventData&, const QString&)> set;
};

// The accessors have different names per field, so the macro wraps them in lambdas of one common
// type. It takes bare method names, not strings.
#define FIELD(key, name, setter) \
    FieldCase { key, [](const RealtimeEventData& r) { return r.name(); }, [](RealtimeEventData& r, const QString& v) { r.setter(v); } }

const FieldCase kFields[] = {
    FIELD("status", status, setStatus),
    FIELD("clean_status", cleanStatus, setCleanStatus),
    FIELD("type", type, setType),
    FIELD("threat_name", threatName, setThreatName),
    FIELD("source", source, setSource),
    FIELD("date_detected", dateDetected, setDateDetected),
    FIELD("location", location, setLocation),
    FIELD("detection_id", detectionId, setDetectionId),
    FIELD("url", url, setUrl),
    FIELD("ip", ip, setIp),
    FIELD("port", port, setPort),
    FIELD("process_name", processName, setProcessName),
    FIELD("app_display_name", appDisplayName, setAppDisplayName),
    FIELD("protection_technique", protectionTechnique, setProtectionTechnique),
    FIELD("protection_layer", protectionLayer, setProtectionLayer),
    FIELD("exploit_md5_hash", exploitMD5Hash, setExploitMD5Hash),
};

#undef FIELD

}  // namespace

TEST(RealtimeEventData, InitGivesSixteenEmptyTexts) {
    const RealtimeEventData record;
    const QVariantMap dictionary = record.dictionary();
    // The count catches a key that the table does not know, which the loop alone would miss.
    EXPECT_EQ(dictionary.size(), 16);
    for (const FieldCase& field : kFields) {
        EXPECT_EQ(dictionary.value(field.key), QVariant(QString(""))) << field.key;
        EXPECT_EQ(field.get(record), QString("")) << field.key;
    }
}

TEST(RealtimeEventData, EachFieldTravelsUnderItsKey) {
    RealtimeEventData record;
    // The key is part of the value, so two fields swapped in either direction would show.
    for (const FieldCase& field : kFields) field.set(record, QStringLiteral("value of %1").arg(field.key));
    const QVariantMap first = record.dictionary();
    for (const FieldCase& field : kFields) EXPECT_EQ(first.value(field.key), QVariant(QStringLiteral("value of %1").arg(field.key))) << field.key;

    const RealtimeEventData back(first);
    EXPECT_EQ(back.dictionary(), first);
    for (const FieldCase& field : kFields) EXPECT_EQ(field.get(back), QStringLiteral("value of %1").arg(field.key)) << field.key;

    // A record built from an empty map has unset fields and writes no keys, unlike a
    // default-constructed one, whose fields are empty texts.
    const RealtimeEventData empty{QVariantMap{}};
    EXPECT_TRUE(empty.dictionary().isEmpty());
    EXPECT_EQ(DictionaryExtensions::jsonString(empty.dictionary()), "{}");
    EXPECT_EQ(empty.status(), std::nullopt);
}

TEST(RealtimeEventData, ReadsTheDictionaryByType) {
    const QVariantMap dictionary = {
        {"status", "Quarantine"},
        {"port", qint64(8080)},
        {"ip", 1.5},
        {"url", false},
        {"location", QVariantList{"/x"}},
        {"type", QVariantMap{{"k", "v"}}},
        {"source", QVariant::fromValue(nullptr)},
        {"threat_name", QByteArray("x")},
    };
    const RealtimeEventData record(dictionary);
    // Numbers and booleans become text, with false as "0". The list, map, null and byte array
    // count as absent.
    EXPECT_EQ(record.dictionary(), (QVariantMap{{"status", "Quarantine"}, {"port", "8080"}, {"ip", "1.5"}, {"url", "0"}}));
    EXPECT_EQ(record.location(), std::nullopt);
    EXPECT_EQ(record.type(), std::nullopt);
}
