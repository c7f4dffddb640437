// The record of one detection made by real-time protection, as the console receives it: sixteen
// texts, posted as the compact JSON text of the dictionary form.
//
// Every field is guarded by the record's lock on its own, and getters give copies. A text that is
// absent (std::nullopt) has no key in the dictionary form; "" is written as "".
#pragma once

#include <QString>
#include <QVariantMap>
#include <array>
#include <mutex>
#include <optional>

class RealtimeEventData {
public:
    // Every field "".
    RealtimeEventData();
    // Each field from its key; a missing key leaves the field absent. A number or boolean becomes
    // its text; a value of any other type leaves the field absent.
    explicit RealtimeEventData(const QVariantMap& dictionary);
    RealtimeEventData(const RealtimeEventData&) = delete;
    RealtimeEventData& operator=(const RealtimeEventData&) = delete;

    QVariantMap dictionary() const;

    std::optional<QString> status() const { return text(Status); }
    void setStatus(const std::optional<QString>& value) { setText(Status, value); }
    std::optional<QString> cleanStatus() const { return text(CleanStatus); }
    void setCleanStatus(const std::optional<QString>& value) { setText(CleanStatus, value); }
    std::optional<QString> type() const { return text(Type); }
    void setType(const std::optional<QString>& value) { setText(Type, value); }
    std::optional<QString> threatName() const { return text(ThreatName); }
    void setThreatName(const std::optional<QString>& value) { setText(ThreatName, value); }
    std::optional<QString> source() const { return text(Source); }
    void setSource(const std::optional<QString>& value) { setText(Source, value); }
    std::optional<QString> dateDetected() const { return text(DateDetected); }
    void setDateDetected(const std::optional<QString>& value) { setText(DateDetected, value); }
    std::optional<QString> location() const { return text(Location); }
    void setLocation(const std::optional<QString>& value) { setText(Location, value); }
    std::optional<QString> detectionId() const { return text(DetectionId); }
    void setDetectionId(const std::optional<QString>& value) { setText(DetectionId, value); }
    std::optional<QString> url() const { return text(Url); }
    void setUrl(const std::optional<QString>& value) { setText(Url, value); }
    std::optional<QString> ip() const { return text(Ip); }
    void setIp(const std::optional<QString>& value) { setText(Ip, value); }
    std::optional<QString> port() const { return text(Port); }
    void setPort(const std::optional<QString>& value) { setText(Port, value); }
    std::optional<QString> processName() const { return text(ProcessName); }
    void setProcessName(const std::optional<QString>& value) { setText(ProcessName, value); }
    std::optional<QString> appDisplayName() const { return text(AppDisplayName); }
    void setAppDisplayName(const std::optional<QString>& value) { setText(AppDisplayName, value); }
    std::optional<QString> protectionTechnique() const { return text(ProtectionTechnique); }
    void setProtectionTechnique(const std::optional<QString>& value) { setText(ProtectionTechnique, value); }
    std::optional<QString> protectionLayer() const { return text(ProtectionLayer); }
    void setProtectionLayer(const std::optional<QString>& value) { setText(ProtectionLayer, value); }
    std::optional<QString> exploitMD5Hash() const { return text(ExploitMD5Hash); }
    void setExploitMD5Hash(const std::optional<QString>& value) { setText(ExploitMD5Hash, value); }

private:
    enum Field {
        Status, CleanStatus, Type, ThreatName, Source, DateDetected, Location, DetectionId,
        Url, Ip, Port, ProcessName, AppDisplayName, ProtectionTechnique, ProtectionLayer, ExploitMD5Hash,
        FieldCount
    };
    // The dictionary key of each field, in field order.
    static const char* const kKeys[FieldCount];

    std::optional<QString> text(Field field) const;
    void setText(Field field, const std::optional<QString>& value);

    mutable std::mutex mutex_;
    std::array<std::optional<QString>, FieldCount> texts_;
};
