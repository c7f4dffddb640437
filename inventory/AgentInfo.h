// The agent-information document: what the managed machine is and what runs on it, as the
// daemon posts it to the console. An object is made afresh for each post: making it reads the
// machine facts, and its dictionary reads the settings, the network interfaces, the plugins, the
// schedule and the user agent's version at that moment.
//
// Threads: an object may be made and used on any thread, and its fields may be read and set from
// several. Making it asks the resolver for the fully qualified host name, which may wait up to
// 2 s, so the main thread should not make one.
#pragma once

#include <QString>
#include <QVariantMap>
#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "inventory/AgentInfoSources.h"

class AgentSettings;

class AgentInfo {
public:
    // Fills the fields (initialize). The settings and the sources are read when the document is
    // built, and must outlive the object.
    explicit AgentInfo(const AgentSettings& settings, std::shared_ptr<const AgentInfoSources> sources);
    // The shared settings store and the standard sources.
    AgentInfo();
    AgentInfo(const AgentInfo&) = delete;
    AgentInfo& operator=(const AgentInfo&) = delete;

    // Fills the host names, the OS platform, version, architecture and release name, the culture
    // and the time zone, each by a fresh query.
    void initialize();
    // The document: a member whose value is absent is left out; "nics", "plugins" and
    // "schedules" are always there.
    QVariantMap dictionary() const;
    // "CFBundleVersion" of the user agent's bundle; "" when nothing exists at its path; nothing
    // when the bundle there has no such text.
    std::optional<QString> getUserAgentVersion() const;
    // The document as compact JSON, each text value that is a single NUL character, at any
    // depth, written as null. Nothing when the document holds a value that JSON cannot carry (a
    // date or data in a plugin's dictionary): such a document is not to be posted.
    std::optional<QString> jsonString() const;
    // The lowercase hexadecimal MD5 of jsonString; nothing when it has no text.
    std::optional<QString> hash() const;

    std::optional<QString> domainName() const { return field(DomainName); }
    void setDomainName(const std::optional<QString>& value) { setField(DomainName, value); }
    std::optional<QString> hostName() const { return field(HostName); }
    void setHostName(const std::optional<QString>& value) { setField(HostName, value); }
    std::optional<QString> hostNameFullyQualified() const { return field(HostNameFullyQualified); }
    void setHostNameFullyQualified(const std::optional<QString>& value) { setField(HostNameFullyQualified, value); }
    std::optional<QString> dhcpScopeName() const { return field(DhcpScopeName); }
    void setDhcpScopeName(const std::optional<QString>& value) { setField(DhcpScopeName, value); }
    std::optional<QString> osPlatform() const { return field(OsPlatform); }
    void setOsPlatform(const std::optional<QString>& value) { setField(OsPlatform, value); }
    std::optional<QString> osVersion() const { return field(OsVersion); }
    void setOsVersion(const std::optional<QString>& value) { setField(OsVersion, value); }
    std::optional<QString> osArchitecture() const { return field(OsArchitecture); }
    void setOsArchitecture(const std::optional<QString>& value) { setField(OsArchitecture, value); }
    std::optional<QString> osReleaseName() const { return field(OsReleaseName); }
    void setOsReleaseName(const std::optional<QString>& value) { setField(OsReleaseName, value); }
    // Not part of the document.
    std::optional<QString> machineObjectGuid() const { return field(MachineObjectGuid); }
    void setMachineObjectGuid(const std::optional<QString>& value) { setField(MachineObjectGuid, value); }
    // Set by the controller to the agent version; not part of the document, whose
    // "engine_version" is read afresh.
    std::optional<QString> engineVersion() const { return field(EngineVersion); }
    void setEngineVersion(const std::optional<QString>& value) { setField(EngineVersion, value); }
    std::optional<QString> languageCulture() const { return field(LanguageCulture); }
    void setLanguageCulture(const std::optional<QString>& value) { setField(LanguageCulture, value); }
    std::optional<QString> timeZoneLocale() const { return field(TimeZoneLocale); }
    void setTimeZoneLocale(const std::optional<QString>& value) { setField(TimeZoneLocale, value); }

private:
    enum Field {
        DomainName, HostName, HostNameFullyQualified, DhcpScopeName, OsPlatform, OsVersion, OsArchitecture,
        OsReleaseName, MachineObjectGuid, EngineVersion, LanguageCulture, TimeZoneLocale, FieldCount
    };
    std::optional<QString> field(Field which) const {
        std::lock_guard lock(mutex_);
        return fields_[which];
    }
    void setField(Field which, const std::optional<QString>& value) {
        std::lock_guard lock(mutex_);
        fields_[which] = value;
    }

    const AgentSettings& settings_;
    const std::shared_ptr<const AgentInfoSources> sources_;
    mutable std::mutex mutex_;
    std::array<std::optional<QString>, FieldCount> fields_;
};
