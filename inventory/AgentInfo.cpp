/*
 * Gathers what the agent reports about its machine into one document, and gives it as a map, as
 * JSON text and as a hash of that text. Construction reads the host, system and locale values
 * once; dictionary combines them with settings, network cards, plugins, failed updates and
 * schedules asked for at the call. hash builds on jsonString and jsonString on dictionary, so each
 * call gathers anew, and a hash may not match a text fetched earlier.
 */
#include "inventory/AgentInfo.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "agent/shared/AgentSettings.h"
#include "platform/BundleExtensions.h"
#include "foundation/JSONSerialization.h"
#include "foundation/StringHexEncode.h"
#include "foundation/Utility.h"
#include "inventory/MachineInfo.h"
#include "platform/Bundle.h"

namespace {

// An absent value leaves its key out altogether, while an empty text is still written as "".
void insertPresent(QVariantMap& map, const QString& key, const std::optional<QString>& value) {
    if (value) map.insert(key, *value);
}

// The JSON value with every text that is a single NUL character, at any depth, made null. Only
// values change; keys are kept as they are.
QJsonValue withNulTextsAsNull(const QJsonValue& value) {
    // Only a text of exactly one NUL counts: "" and a longer text containing a NUL stay as they
    // are. Objects and arrays are rebuilt as copies, so the value passed in does not change.
    static const QString nul(QChar(0));
    if (value.isString()) return value.toString() == nul ? QJsonValue(QJsonValue::Null) : value;
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) it.value() = withNulTextsAsNull(it.value());
        return object;
    }
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue& element : value.toArray()) array.append(withNulTextsAsNull(element));
        return array;
    }
    return value;
}

}  // namespace

// A null sources pointer falls back on the standard sources, so the other methods can use sources_
// without asking.
AgentInfo::AgentInfo(const AgentSettings& settings, std::shared_ptr<const AgentInfoSources> sources)
    : settings_(settings), sources_(sources ? std::move(sources) : AgentInfoSources::standard()) {
    initialize();
}

AgentInfo::AgentInfo() : AgentInfo(AgentSettings::instance(), AgentInfoSources::standard()) {}

// These values are a snapshot: dictionary reads them back and does not ask MachineInfo for them
// again.
void AgentInfo::initialize() {
    setHostName(MachineInfo::getHostName());
    setHostNameFullyQualified(MachineInfo::getFullyQualifiedHostName());
    setOsPlatform(MachineInfo::getOSPlatform());
    setOsVersion(MachineInfo::getOSVersion());
    setOsArchitecture(MachineInfo::getOSArchitecture());
    setOsReleaseName(Utility::getSystemFriendlyVersion());
    setLanguageCulture(MachineInfo::getLanguageCulture());
    setTimeZoneLocale(MachineInfo::getTimeZoneLocale());
}

QVariantMap AgentInfo::dictionary() const {
    QVariantMap document;
    insertPresent(document, QStringLiteral("domain_name"), domainName());
    insertPresent(document, QStringLiteral("host_name"), hostName());
    insertPresent(document, QStringLiteral("fully_qualified_host_name"), hostNameFullyQualified());
    insertPresent(document, QStringLiteral("dhcp_scope_name"), dhcpScopeName());

    QVariantMap osInfo;
    insertPresent(osInfo, QStringLiteral("os_platform"), osPlatform());
    insertPresent(osInfo, QStringLiteral("os_version"), osVersion());
    insertPresent(osInfo, QStringLiteral("os_architecture"), osArchitecture());
    insertPresent(osInfo, QStringLiteral("os_release_name"), osReleaseName());
    osInfo.insert(QStringLiteral("os_type"), QStringLiteral("workstation"));
    document.insert(QStringLiteral("os_info"), osInfo);

    document.insert(QStringLiteral("engine_version"), Utility::getAppVersion());
    insertPresent(document, QStringLiteral("tray_version"), getUserAgentVersion());
    insertPresent(document, QStringLiteral("object_guid"), settings_.machine_object_id());
    document.insert(QStringLiteral("object_sid"), QString());
    insertPresent(document, QStringLiteral("culture"), languageCulture());
    insertPresent(document, QStringLiteral("time_zone"), timeZoneLocale());
    // Unlike the optional entries, this key is always there; a missing etag is written as an empty
    // text.
    document.insert(QStringLiteral("policy_etag"), settings_.policyETAG().value_or(QString()));

    QVariantList nics;
    for (const NetworkCardInfo& card : MachineInfo::getNetworkInterfaces()) nics.append(card.dictionary());
    document.insert(QStringLiteral("nics"), nics);
    document.insert(QStringLiteral("plugins"), sources_->pluginDictionaries());
    // The key appears only when an update has failed, whereas nics, plugins and schedules are
    // written even as empty lists.
    if (const QVariantList failed = sources_->failedUpdates(); !failed.isEmpty())
        document.insert(QStringLiteral("failed_updates"), failed);
    QVariantList schedules;
    for (const AgentInfoSources::ScheduleEntry& task : sources_->scheduledTasks()) {
        // Each task gives one entry, even if it lacks an id or an etag; only the missing key is
        // left out.
        QVariantMap schedule;
        insertPresent(schedule, QStringLiteral("schedule_id"), task.taskID);
        insertPresent(schedule, QStringLiteral("schedule_etag"), task.etag);
        schedules.append(schedule);
    }
    document.insert(QStringLiteral("schedules"), schedules);
    return document;
}

std::optional<QString> AgentInfo::getUserAgentVersion() const {
    const QString path = sources_->userAgentFilePath();
    // A missing user agent gives an empty text and not nothing, so the document still carries
    // tray_version.
    if (!Utility::fileExists(path)) return QString();
    return BundleExtensions::bundleVersion(Bundle(path));
}

std::optional<QString> AgentInfo::jsonString() const {
    const std::optional<QJsonValue> json = JSONSerialization::toJsonValue(dictionary());
    // Nothing is returned when the document cannot be expressed as a JSON object, and hash passes
    // that on.
    if (!json || !json->isObject()) return std::nullopt;
    // NUL texts become null only here, so callers of dictionary still see them. The compact form
    // adds no white space, which would otherwise change the hash.
    return QString::fromUtf8(QJsonDocument(withNulTextsAsNull(*json).toObject()).toJson(QJsonDocument::Compact));
}

std::optional<QString> AgentInfo::hash() const {
    const std::optional<QString> text = jsonString();
    if (!text) return std::nullopt;
    // Covers the exact text of jsonString, so a change in any reported value or the appearance of
    // an optional key gives another hash.
    return StringHexEncode::MD5(*text);
}
