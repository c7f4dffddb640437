// The daemon's persistent settings: its identity towards the console, the console's tokens, ids
// and etags, the update channel, the log level and a few flags. One shared store for the whole
// process, kept in the encrypted state file "settings.dat" in the Data folder; plugins loaded into
// the process use it too.
//
// Threads: every getter, setter and load takes the field lock, so a reader never meets a text
// while it is being replaced; getters give copies. A save serialises on a lock of its own and
// takes its snapshot of the values under the field lock inside it, so the last save to start
// writes the newest values, and readers never wait on the disk. Setting a field never saves.
// A setter refuses a value the file cannot hold, so that every save of the store succeeds.
//
// Texts and dates may be absent (std::nullopt), which differs from "".
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <array>
#include <functional>
#include <mutex>
#include <optional>

struct AgentServices;

class AgentSettings {
public:
    // The shared store, made and loaded at first use.
    static AgentSettings& instance();
    // "settings.dat" in the Data folder, which is made when missing, each time it is asked.
    static QString settingsFilePath();
    // "settings.txt" in the install folder, the settings an administrator places for the next
    // start.
    static QString externalSettingsFilePath();

    // A store of its own with every field absent, 0 or off, not loaded (the shared one is
    // instance()).
    AgentSettings() = default;
    AgentSettings(const AgentSettings&) = delete;
    AgentSettings& operator=(const AgentSettings&) = delete;

    enum class LoadOutcome { Loaded, Missing, Unreadable };
    // Applies the defaults (console URL, channel "release", log level 3, debug notifications off,
    // machine object id and requested group id ""), then the file's values: a key the file lacks
    // keeps the value in memory, except the "last..." values the daemon posted, which it clears.
    // A file that cannot be read, decrypted or decoded leaves the defaults, logs an error and is
    // set aside as "settings.dat.corrupt" (so that the next save does not write over it). Then
    // hands the channel to the update-service client.
    LoadOutcome load();
    // Loads the file again while the daemon runs, as load() does when the file reads; when it is
    // missing or cannot be read, every value in memory stays as it is (an unreadable file is set
    // aside as load() does), so that the enrolment is never lost to a damaged file.
    LoadOutcome reload();
    // A load of this store found the file unreadable and set it aside.
    bool unreadableFileSetAside() const { return locked(unreadableFileSetAside_); }
    // Writes every persisted field to "settings.dat"; a failure is logged. Another process (the
    // command line) may have written the file since this store last loaded or saved it: a value
    // that this store has not changed since then is written as the file holds it, so that the
    // other's change stands (the store itself takes it at its next load). The read and the write
    // hold a lock on the Data folder, which that process's save takes too.
    void save();
    // The persisted fields as the file stores them; absent fields left out.
    QVariantMap dictionary() const;

    // Merges the external settings file at the path, KEY=VALUE lines, into the store, then
    // removes the file; nothing when nothing is at the path. With `saveChanges` the store is
    // saved after each change. The file is trusted only when it is a regular file owned by root
    // and writable by no one else (no link is followed): another is not applied, and removed all
    // the same. A changed update channel also reaches the update-service client and, when it
    // differs from the one the file gave before, removes every installed plugin; the log level and
    // the user agent's debug flag reach the log and the user agent's settings. The neighbours are
    // the controller's, so these two operations are defined beside it
    // (agent/controller/AgentSettingsExternalFile.cpp).
    void loadExternalSettingsFile(const QString& path, bool saveChanges, const AgentServices& services);
    // Clears the auth token (not saved), then empties the scheduler's tasks, the exclusion list
    // and the stored policy, each of which saves itself.
    void reset(const AgentServices& services);

    std::optional<QString> accountToken() const { return text(AccountToken); }
    void setAccountToken(const std::optional<QString>& value) { setText(AccountToken, value); }
    std::optional<QString> authToken() const { return text(AuthToken); }
    void setAuthToken(const std::optional<QString>& value) { setText(AuthToken, value); }
    std::optional<QDateTime> authTokenExpire() const { return date(AuthTokenExpire); }
    void setAuthTokenExpire(const std::optional<QDateTime>& value) { setDate(AuthTokenExpire, value); }
    // When the daemon received the current auth token (its lifetime runs from there to its
    // expiry); absent for a token stored before the field existed.
    std::optional<QDateTime> authTokenReceived() const { return date(AuthTokenReceived); }
    void setAuthTokenReceived(const std::optional<QDateTime>& value) { setDate(AuthTokenReceived, value); }
    std::optional<QString> refreshToken() const { return text(RefreshToken); }
    void setRefreshToken(const std::optional<QString>& value) { setText(RefreshToken, value); }
    std::optional<QDateTime> refreshTokenExpire() const { return date(RefreshTokenExpire); }
    void setRefreshTokenExpire(const std::optional<QDateTime>& value) { setDate(RefreshTokenExpire, value); }
    std::optional<QString> orvestaMachineID() const { return text(OrvestaMachineID); }
    void setOrvestaMachineID(const std::optional<QString>& value) { setText(OrvestaMachineID, value); }
    std::optional<QString> channel() const { return text(Channel); }
    void setChannel(const std::optional<QString>& value) { setText(Channel, value); }
    std::optional<QString> policyETAG() const { return text(PolicyETAG); }
    void setPolicyETAG(const std::optional<QString>& value) { setText(PolicyETAG, value); }
    std::optional<QString> scheduleETAG() const { return text(ScheduleETAG); }
    void setScheduleETAG(const std::optional<QString>& value) { setText(ScheduleETAG, value); }
    std::optional<QString> exclusionsETAG() const { return text(ExclusionsETAG); }
    void setExclusionsETAG(const std::optional<QString>& value) { setText(ExclusionsETAG, value); }
    std::optional<QString> agentInfoHash() const { return text(AgentInfoHash); }
    void setAgentInfoHash(const std::optional<QString>& value) { setText(AgentInfoHash, value); }
    std::optional<QString> wendrakeEndpoint() const { return text(WendrakeEndpoint); }
    void setWendrakeEndpoint(const std::optional<QString>& value) { setText(WendrakeEndpoint, value); }
    qint64 pollingIntervalSecs() const { return locked(pollingIntervalSecs_); }
    void setPollingIntervalSecs(qint64 value) { setLocked(pollingIntervalSecs_, value); }
    std::optional<QString> orvesta_account_id() const { return text(AccountID); }
    void setOrvesta_account_id(const std::optional<QString>& value) { setText(AccountID, value); }
    std::optional<QString> orvesta_group_id() const { return text(GroupID); }
    void setOrvesta_group_id(const std::optional<QString>& value) { setText(GroupID, value); }
    std::optional<QString> orvesta_policy_id() const { return text(PolicyID); }
    void setOrvesta_policy_id(const std::optional<QString>& value) { setText(PolicyID, value); }
    std::optional<QString> machine_object_id() const { return text(MachineObjectGuid); }
    void setMachine_object_id(const std::optional<QString>& value) { setText(MachineObjectGuid, value); }
    std::optional<QString> requested_group_id() const { return text(RequestedGroupId); }
    void setRequested_group_id(const std::optional<QString>& value) { setText(RequestedGroupId, value); }
    std::optional<QString> lastHostName() const { return text(LastHostName); }
    void setLastHostName(const std::optional<QString>& value) { setText(LastHostName, value); }
    std::optional<QString> lastOSVersion() const { return text(LastOSVersion); }
    void setLastOSVersion(const std::optional<QString>& value) { setText(LastOSVersion, value); }
    std::optional<QString> lastWendrakeEndpoint() const { return text(LastWendrakeEndpoint); }
    void setLastWendrakeEndpoint(const std::optional<QString>& value) { setText(LastWendrakeEndpoint, value); }
    std::optional<QString> lastNetworkInterfaces() const { return text(LastNetworkInterfaces); }
    void setLastNetworkInterfaces(const std::optional<QString>& value) { setText(LastNetworkInterfaces, value); }
    std::optional<QString> lastPolicyETAG() const { return text(LastPolicyETAG); }
    void setLastPolicyETAG(const std::optional<QString>& value) { setText(LastPolicyETAG, value); }
    std::optional<QString> lastScheduleHASH() const { return text(LastScheduleHash); }
    void setLastScheduleHASH(const std::optional<QString>& value) { setText(LastScheduleHash, value); }
    std::optional<QString> lastPalomirChannel() const { return text(LastPalomirChannel); }
    void setLastPalomirChannel(const std::optional<QString>& value) { setText(LastPalomirChannel, value); }
    std::optional<QString> lastAgentVersion() const { return text(LastAgentVersion); }
    void setLastAgentVersion(const std::optional<QString>& value) { setText(LastAgentVersion, value); }
    std::optional<QString> lastPluginVersions() const { return text(LastPluginVersions); }
    void setLastPluginVersions(const std::optional<QString>& value) { setText(LastPluginVersions, value); }
    // The kernel's boot id when a reboot was last requested; absent when none is pending (and
    // in files written before the field existed).
    std::optional<QString> lastBootID() const { return text(LastBootID); }
    void setLastBootID(const std::optional<QString>& value) { setText(LastBootID, value); }
    qint64 logLevel() const { return locked(logLevel_); }
    void setLogLevel(qint64 value) { setLocked(logLevel_, value); }
    bool rebootPending() const { return locked(rebootPending_); }
    void setRebootPending(bool value) { setLocked(rebootPending_, value); }
    double lastSystemUptime() const { return locked(lastSystemUptime_); }
    void setLastSystemUptime(double value) { setLocked(lastSystemUptime_, value); }
    bool firstAssetScan() const { return locked(firstAssetScan_); }
    void setFirstAssetScan(bool value) { setLocked(firstAssetScan_, value); }
    std::optional<QString> orvestaURL() const { return text(OrvestaURL); }
    void setOrvestaURL(const std::optional<QString>& value) { setText(OrvestaURL, value); }
    // Held in memory only; off after every load.
    bool debugNotifications() const { return locked(debugNotifications_); }
    void setDebugNotifications(bool value) { setLocked(debugNotifications_, value); }

    // Runs inside a save, after its snapshot and before its write.
    void setSaveHookForTesting(std::function<void()> hook);

private:
    enum TextField {
        AccountToken, AuthToken, RefreshToken, OrvestaMachineID, Channel, PolicyETAG, ScheduleETAG,
        ExclusionsETAG, AgentInfoHash, WendrakeEndpoint, AccountID, GroupID, PolicyID, MachineObjectGuid,
        RequestedGroupId, LastHostName, LastOSVersion, LastWendrakeEndpoint, LastNetworkInterfaces,
        LastPolicyETAG, LastScheduleHash, LastPalomirChannel, LastAgentVersion, LastPluginVersions, OrvestaURL,
        LastBootID, TextFieldCount
    };
    enum DateField { AuthTokenExpire, RefreshTokenExpire, AuthTokenReceived, DateFieldCount };

    // Whether a load that finds no value under the key keeps the field or clears it.
    enum class Missing { Keeps, Clears };
    struct TextKey {
        TextField field;
        const char* key;
        Missing missing;
    };
    struct DateKey {
        DateField field;
        const char* key;
    };
    static const TextKey kTextKeys[TextFieldCount];
    static const DateKey kDateKeys[DateFieldCount];

    template <typename T>
    T locked(const T& field) const {
        std::lock_guard lock(fieldMutex_);
        return field;
    }
    template <typename T>
    void setLocked(T& field, const T& value) {
        std::lock_guard lock(fieldMutex_);
        field = value;
    }
    std::optional<QString> text(TextField field) const { return locked(texts_[field]); }
    // A value the file cannot hold (a text with U+0000 or a lone surrogate, a date out of the
    // archive's range) is refused: the field keeps its value and an error line names the field.
    void setText(TextField field, const std::optional<QString>& value);
    std::optional<QDateTime> date(DateField field) const { return locked(dates_[field]); }
    void setDate(DateField field, const std::optional<QDateTime>& value);
    // Under the field lock.
    void applyDefaults();
    void applyFile(const QVariantMap& file);
    LoadOutcome loadFile(bool keepMemoryOnFailure);
    // The keys of the persisted fields.
    static QStringList persistedKeys();

    mutable std::mutex fieldMutex_;
    std::mutex saveMutex_;
    std::array<std::optional<QString>, TextFieldCount> texts_;
    std::array<std::optional<QDateTime>, DateFieldCount> dates_;
    qint64 pollingIntervalSecs_ = 0;
    qint64 logLevel_ = 0;
    bool rebootPending_ = false;
    double lastSystemUptime_ = 0;
    bool firstAssetScan_ = false;
    bool debugNotifications_ = false;
    bool unreadableFileSetAside_ = false;
    std::function<void()> saveHook_;
    // What the fields held when this store last loaded or saved the file (under saveMutex_);
    // nothing before its first load or save.
    std::optional<QVariantMap> synced_;
};
