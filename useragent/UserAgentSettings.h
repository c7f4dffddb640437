// What the daemon keeps for the user agent: whether it shows its menu icon, what its user may do
// from the menu, the protection's name and state, the last scan, the log level, the user agent's
// state and its debug flag. One store for the process, kept in the encrypted state file
// "useragent.dat" in the Data folder.
//
// Threads: the main thread and the plugins' threads read and change it. Every getter, setter and
// load takes the field lock, so a text or date is always read whole; getters give copies. A save
// holds a save lock of its own over its snapshot (taken under the field lock) and its write, so
// the last save to start writes the newest values and readers never wait on the disk. Setting a
// field never saves. A setter refuses a text or date the file cannot hold (with an error line
// naming the field), so that every save of the store succeeds.
//
// Texts and the date may be absent (std::nullopt), which differs from "".
#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <array>
#include <functional>
#include <mutex>
#include <optional>

class UserAgentSettings {
public:
    // The shared store, made and loaded at first use.
    static UserAgentSettings& instance();
    // "useragent.dat" in the Data folder, which is made when missing, each time it is asked.
    static QString settingsFilePath();

    // A store of its own with the defaults and the user-agent state 0, not loaded.
    UserAgentSettings();
    UserAgentSettings(const UserAgentSettings&) = delete;
    UserAgentSettings& operator=(const UserAgentSettings&) = delete;

    // The menu icon shown, the log level 3, the other flags off, no texts and no date; the
    // user-agent state keeps its value.
    void setDefaults();
    // The defaults, then every value the file holds under its key. A value of the wrong kind
    // counts as missing, except that a number under a text's key reads as its text. A missing file
    // leaves the defaults silently; one that cannot be read, decrypted or decoded, or whose root
    // is not a dictionary, leaves them with an error line.
    void load();
    // Writes the dictionary to "useragent.dat", replacing it at once; a failure is logged and the
    // values in memory stay.
    void save();
    // The values as the file stores them: flags as booleans, numbers as 64-bit integers, the
    // texts and the date only when set.
    QVariantMap dictionary() const;

    bool showMenuIcon() const { return flag(ShowMenuIcon); }
    void setShowMenuIcon(bool value) { setFlag(ShowMenuIcon, value); }
    // Stored as "allowUsersToRunThreatScan".
    bool allowRunThreatScan() const { return flag(AllowRunThreatScan); }
    void setAllowRunThreatScan(bool value) { setFlag(AllowRunThreatScan, value); }
    bool allowUserCheckForUpdates() const { return flag(AllowUserCheckForUpdates); }
    void setAllowUserCheckForUpdates(bool value) { setFlag(AllowUserCheckForUpdates, value); }
    std::optional<QString> protectionName() const { return text(ProtectionName); }
    void setProtectionName(const std::optional<QString>& value) { setText(ProtectionName, value); }
    std::optional<QDateTime> lastScanDateTime() const { return locked(lastScanDateTime_); }
    void setLastScanDateTime(const std::optional<QDateTime>& value);
    std::optional<QString> signatureRulesVersion() const { return text(SignatureRulesVersion); }
    void setSignatureRulesVersion(const std::optional<QString>& value) { setText(SignatureRulesVersion, value); }
    std::optional<QString> usernameStartedThreatScan() const { return text(UsernameStartedThreatScan); }
    void setUsernameStartedThreatScan(const std::optional<QString>& value) { setText(UsernameStartedThreatScan, value); }
    bool rtpEnabled() const { return flag(RtpEnabled); }
    void setRtpEnabled(bool value) { setFlag(RtpEnabled, value); }
    bool appBlockEnabled() const { return flag(AppBlockEnabled); }
    void setAppBlockEnabled(bool value) { setFlag(AppBlockEnabled, value); }
    qint64 logLevel() const { return integer(LogLevel); }
    void setLogLevel(qint64 value) { setInteger(LogLevel, value); }
    qint64 userAgentState() const { return integer(UserAgentState); }
    void setUserAgentState(qint64 value) { setInteger(UserAgentState, value); }
    bool userAgentDebug() const { return flag(UserAgentDebug); }
    void setUserAgentDebug(bool value) { setFlag(UserAgentDebug, value); }

    // Runs inside a save, after its snapshot and before its write.
    void setSaveHookForTesting(std::function<void()> hook);

private:
    enum Flag { ShowMenuIcon, AllowRunThreatScan, AllowUserCheckForUpdates, RtpEnabled, AppBlockEnabled, UserAgentDebug, FlagCount };
    enum Text { ProtectionName, SignatureRulesVersion, UsernameStartedThreatScan, TextCount };
    enum Integer { LogLevel, UserAgentState, IntegerCount };

    static const char* const kFlagKeys[FlagCount];
    static const char* const kTextKeys[TextCount];
    static const char* const kIntegerKeys[IntegerCount];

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
    bool flag(Flag field) const { return locked(flags_[field]); }
    void setFlag(Flag field, bool value) { setLocked(flags_[field], value); }
    std::optional<QString> text(Text field) const { return locked(texts_[field]); }
    void setText(Text field, const std::optional<QString>& value);
    qint64 integer(Integer field) const { return locked(integers_[field]); }
    void setInteger(Integer field, qint64 value) { setLocked(integers_[field], value); }
    // Under the field lock.
    void applyDefaults();
    void applyFile(const QVariantMap& file);

    mutable std::mutex fieldMutex_;
    std::mutex saveMutex_;
    std::array<bool, FlagCount> flags_{};
    std::array<std::optional<QString>, TextCount> texts_;
    std::array<qint64, IntegerCount> integers_{};
    std::optional<QDateTime> lastScanDateTime_;
    std::function<void()> saveHook_;
};
