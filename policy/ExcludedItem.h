// One exclusion the console assigned to the machine, as read from its item: whether it is on, its
// ids, its kind and value (for type 1 a file or folder path), and which protections it applies to.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <optional>

class ExcludedItem {
public:
    ExcludedItem() = default;

    // Reads a console item: "enabled", "etag", "id", "type", "updated_at" and "value", and the
    // four flags from "exclude_from" when the item has it (otherwise the malware flag equals
    // "enabled" and the others are off). A value of the wrong kind ("enabled", "type" or a flag
    // that is null, a list or a dictionary, an "exclude_from" that is not a dictionary) gives
    // nothing and says which in `fault`.
    static std::optional<ExcludedItem> initWithDictionary(const QVariantMap& item, QString* fault = nullptr);

    bool enabled() const { return enabled_; }
    void setEnabled(bool value) { enabled_ = value; }
    std::optional<QString> etag() const { return etag_; }
    void setEtag(const std::optional<QString>& value) { etag_ = value; }
    std::optional<QString> exclusion_id() const { return exclusionId_; }
    void setExclusion_id(const std::optional<QString>& value) { exclusionId_ = value; }
    qint32 type() const { return type_; }
    void setType(qint32 value) { type_ = value; }
    // "updated_at" read with "yyyy-MM-dd'T'HH:mm:ss.SSSSSSz"; nothing when it does not match.
    std::optional<QDateTime> updated_at() const { return updatedAt_; }
    void setUpdated_at(const std::optional<QDateTime>& value) { updatedAt_ = value; }
    std::optional<QString> value() const { return value_; }
    void setValue(const std::optional<QString>& value) { value_ = value; }
    bool excludeFromExploitProtection() const { return excludeFromExploitProtection_; }
    void setExcludeFromExploitProtection(bool value) { excludeFromExploitProtection_ = value; }
    bool excludeFromMalwareProtection() const { return excludeFromMalwareProtection_; }
    void setExcludeFromMalwareProtection(bool value) { excludeFromMalwareProtection_ = value; }
    bool excludeFromRansomwareProtection() const { return excludeFromRansomwareProtection_; }
    void setExcludeFromRansomwareProtection(bool value) { excludeFromRansomwareProtection_ = value; }
    bool excludeFromWebsiteProtection() const { return excludeFromWebsiteProtection_; }
    void setExcludeFromWebsiteProtection(bool value) { excludeFromWebsiteProtection_ = value; }

private:
    bool enabled_ = false;
    std::optional<QString> etag_;
    std::optional<QString> exclusionId_;
    qint32 type_ = 0;
    std::optional<QDateTime> updatedAt_;
    std::optional<QString> value_;
    bool excludeFromExploitProtection_ = false;
    bool excludeFromMalwareProtection_ = false;
    bool excludeFromRansomwareProtection_ = false;
    bool excludeFromWebsiteProtection_ = false;
};
