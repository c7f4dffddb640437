/*
 * Moves the settings between memory and settings.dat. A load lays the file's values over the
 * defaults and remembers the result in synced_; a save compares its snapshot with synced_ to find
 * what this store changed, and takes the rest from the disk before it writes. fieldMutex_ guards
 * the values, saveMutex_ guards synced_, the hook and the file work. Where both are needed
 * saveMutex_ comes first, since dictionary() takes fieldMutex_ itself.
 */
#include "agent/shared/AgentSettings.h"

#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "BuildConfig.h"
#include "agent/shared/RecordFields.h"
#include "foundation/DictionaryExtensions.h"
#include "foundation/KeyedArchive.h"
#include "foundation/PathCodec.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"
#include "plugins/OrvestaPalomirWebService.h"

namespace {

const QString kSettingsFileName = QStringLiteral("settings.dat");
const QString kPollingIntervalKey = QStringLiteral("pollingInterval");
const QString kLogLevelKey = QStringLiteral("logLevel");
const QString kRebootPendingKey = QStringLiteral("rebootPending");
const QString kLastSystemUptimeKey = QStringLiteral("lastSystemUptime");
const QString kFirstAssetScanKey = QStringLiteral("firstAssetScan");
constexpr qint64 kDefaultLogLevel = 3;

// Covers what dictionary() puts out: the map, texts, dates, and numbers with the flags among them.
// A persisted field of another kind needs its class here too.
const QSet<QString>& allowedClasses() {
    static const QSet<QString> classes = {QStringLiteral("NSDictionary"), QStringLiteral("NSString"),
                                          QStringLiteral("NSDate"), QStringLiteral("NSNumber")};
    return classes;
}

// A value the file cannot hold: the line names the field's key, never the value.
template <typename Keys, typename Field>
void logRefusal(const Keys& keys, Field field) {
    for (const auto& key : keys) {
        if (key.field == field)
            SystemLogger::instance().error(QStringLiteral("AgentSettings: %1 cannot be stored; it keeps its value."), key.key);
    }
}

// An exclusive lock on a folder for as long as it lives (none when the folder cannot be opened):
// the processes that save the settings take it in turn.
class FolderLock {
public:
    // The lock sits on the folder and not on settings.dat, because a load may rename that file and
    // a lock on it would go along.
    explicit FolderLock(const QString& folder)
        : fd_(::open(PathCodec::encode(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ >= 0) {
            // A signal can interrupt the wait, so it starts again; another error ends the loop
            // without the lock, and the save goes on.
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    const int fd_;
};

}  // namespace

// Lookups go by the entry's field, so the order here is free, but each enum value needs its entry:
// the array has the enum's size, and a forgotten one would leave an entry of zeros, AccountToken
// with a null key. After a change to a key's text, values stored under the old one count as
// missing.
const AgentSettings::TextKey AgentSettings::kTextKeys[TextFieldCount] = {
    {AccountToken, "accountToken", Missing::Keeps},
    {AuthToken, "authToken", Missing::Keeps},
    {RefreshToken, "refreshToken", Missing::Keeps},
    {OrvestaMachineID, "orvestaMachineID", Missing::Keeps},
    {Channel, "channel", Missing::Keeps},
    {PolicyETAG, "policyETAG", Missing::Keeps},
    {ScheduleETAG, "scheduleETAG", Missing::Keeps},
    {ExclusionsETAG, "exclusionsETAG", Missing::Keeps},
    {AgentInfoHash, "agentInfoHash", Missing::Keeps},
    {WendrakeEndpoint, "wendrakeEndpoint", Missing::Keeps},
    {AccountID, "accountID", Missing::Keeps},
    {GroupID, "groupID", Missing::Keeps},
    {PolicyID, "policyID", Missing::Keeps},
    {MachineObjectGuid, "machineObjectGuid", Missing::Keeps},
    {RequestedGroupId, "requestedGroupId", Missing::Keeps},
    {LastHostName, "lastHostName", Missing::Clears},
    {LastOSVersion, "lastOSVersion", Missing::Clears},
    {LastWendrakeEndpoint, "lastWendrakeEndpoint", Missing::Clears},
    {LastNetworkInterfaces, "lastNetworkInterfaces", Missing::Clears},
    {LastPolicyETAG, "lastPolicyETAG", Missing::Clears},
    {LastScheduleHash, "lastScheduleHash", Missing::Clears},
    {LastPalomirChannel, "lastPalomirChannel", Missing::Clears},
    {LastAgentVersion, "lastAgentVersion", Missing::Clears},
    {LastPluginVersions, "lastPluginVersions", Missing::Clears},
    {OrvestaURL, "orvestaURL", Missing::Keeps},
    {LastBootID, "lastBootID", Missing::Clears},
};

const AgentSettings::DateKey AgentSettings::kDateKeys[DateFieldCount] = {
    {AuthTokenExpire, "authTokenExpire"},
    {RefreshTokenExpire, "refreshTokenExpire"},
    {AuthTokenReceived, "authTokenReceived"},
};

// The first caller loads the store inside the static's initialisation, so other threads wait until
// it is filled, and nothing that load() calls may come back here. The object is not deleted, so it
// stays usable while other statics are destroyed at exit.
AgentSettings& AgentSettings::instance() {
    static AgentSettings* settings = [] {
        auto* created = new AgentSettings;
        created->load();
        return created;
    }();
    return *settings;
}

QString AgentSettings::settingsFilePath() { return StateFile::dataFilePath(kSettingsFileName); }

AgentSettings::LoadOutcome AgentSettings::load() { return loadFile(false); }

AgentSettings::LoadOutcome AgentSettings::reload() { return loadFile(true); }

AgentSettings::LoadOutcome AgentSettings::loadFile(bool keepMemoryOnFailure) {
    // The file is read before the field lock is taken: readers never wait on the disk, and they
    // never see the defaults in place of values that the file keeps.
    const QString path = settingsFilePath();
    const StateFile::Contents contents = StateFile::read(path, allowedClasses());
    // A file that decodes but has no map at its root ends as Unreadable too.
    const bool loaded = contents.ok() && contents.root.typeId() == QMetaType::QVariantMap;
    const LoadOutcome outcome = loaded                                       ? LoadOutcome::Loaded
                                : contents.status == StateFile::Status::Missing ? LoadOutcome::Missing
                                                                             : LoadOutcome::Unreadable;
    std::optional<QString> channel;
    {
        std::lock_guard lock(fieldMutex_);
        // A successful reload applies the defaults as well: with log level 5 in memory and no
        // logLevel in the file, the level becomes 3, while a polling interval that the file lacks
        // stays.
        if (loaded || !keepMemoryOnFailure) applyDefaults();
        if (loaded) applyFile(contents.root.toMap());
        if (outcome == LoadOutcome::Unreadable) unreadableFileSetAside_ = true;
        channel = texts_[Channel];
    }
    // The field lock is released by now: dictionary() takes it again, and holding it while waiting
    // for saveMutex_ would reverse the order in save() and could deadlock. A failed reload leaves
    // synced_ alone, so unsaved changes still count as changes.
    if (loaded || !keepMemoryOnFailure) {
        std::lock_guard saveLock(saveMutex_);
        synced_ = dictionary();
    }
    if (outcome == LoadOutcome::Unreadable) {
        SystemLogger& log = SystemLogger::instance();
        log.error(QStringLiteral("AgentSettings: Failed to load the settings.dat file."));
        // Kept for a look; the next save writes a new file in its place.
        const QString kept = path + QStringLiteral(".corrupt");
        std::lock_guard saveLock(saveMutex_);
        if (::rename(PathCodec::encode(path).constData(), PathCodec::encode(kept).constData()) == 0)
            log.error(QStringLiteral("AgentSettings: The unreadable file is kept as %1"), PathCodec::display(kept));
    }
    OrvestaPalomirWebService::instance().setChannel(channel);
    return outcome;
}

void AgentSettings::applyDefaults() {
    texts_[OrvestaURL] = QString::fromUtf8(BuildConfig::kConsoleUrl);
    texts_[Channel] = QStringLiteral("release");
    texts_[MachineObjectGuid] = QString("");
    texts_[RequestedGroupId] = QString("");
    logLevel_ = kDefaultLogLevel;
    debugNotifications_ = false;
}

void AgentSettings::applyFile(const QVariantMap& file) {
    // A value of a kind the field cannot hold counts as missing.
    for (const TextKey& key : kTextKeys) {
        std::optional<QString> value = RecordFields::textForKey(file, QLatin1String(key.key));
        if (value || key.missing == Missing::Clears) texts_[key.field] = std::move(value);
    }
    for (const DateKey& key : kDateKeys) {
        const QVariant value = file.value(QLatin1String(key.key));
        if (value.typeId() == QMetaType::QDateTime) dates_[key.field] = value.toDateTime().toUTC();
    }
    // The test for the key is what leaves the field alone when the file lacks it.
    if (file.contains(kPollingIntervalKey)) pollingIntervalSecs_ = DictionaryExtensions::integerForKey(file, kPollingIntervalKey);
    if (file.contains(kLogLevelKey)) logLevel_ = DictionaryExtensions::integerForKey(file, kLogLevelKey);
    if (file.contains(kRebootPendingKey)) rebootPending_ = DictionaryExtensions::boolForKey(file, kRebootPendingKey);
    if (file.contains(kLastSystemUptimeKey)) lastSystemUptime_ = DictionaryExtensions::doubleForKey(file, kLastSystemUptimeKey);
    if (file.contains(kFirstAssetScanKey)) firstAssetScan_ = DictionaryExtensions::boolForKey(file, kFirstAssetScanKey);
}

void AgentSettings::save() {
    std::lock_guard saveLock(saveMutex_);
    const QVariantMap snapshot = dictionary();
    if (saveHook_) saveHook_();
    const QString path = settingsFilePath();
    const FolderLock folderLock(QFileInfo(path).path());
    QVariantMap written = snapshot;
    // Before a first load or save there is nothing to tell a change by, so the snapshot is written
    // whole.
    if (synced_) {
        const StateFile::Contents contents = StateFile::read(path, allowedClasses());
        if (contents.ok() && contents.root.typeId() == QMetaType::QVariantMap) {
            const QVariantMap onDisk = contents.root.toMap();
            for (const QString& key : persistedKeys()) {
                const auto found = onDisk.constFind(key);
                // With log level 3 in both synced_ and the snapshot and 5 on the disk, 5 is
                // written; had this store set 4 meanwhile, 4 would win. A field absent from both
                // compares equal as well, so a value that the other process added is kept.
                if (found != onDisk.constEnd() && snapshot.value(key) == synced_->value(key)) written.insert(key, *found);
            }
        }
    }
    if (!StateFile::write(path, written))
        SystemLogger::instance().error(QStringLiteral("AgentSettings: Failed to save the settings.dat file."));
    // Records the snapshot and not the merged map: in the example above memory still holds 3, and
    // with 5 recorded here the next save would take that 3 for a change and write it over the 5.
    synced_ = snapshot;
}

// Must name the same keys as dictionary(): one left out here would be written from memory each
// time, over another process's change. A new number or flag therefore goes into applyFile(), this
// list and dictionary().
QStringList AgentSettings::persistedKeys() {
    static const QStringList keys = [] {
        QStringList all;
        for (const TextKey& key : kTextKeys) all.append(QLatin1String(key.key));
        for (const DateKey& key : kDateKeys) all.append(QLatin1String(key.key));
        all << kPollingIntervalKey << kLogLevelKey << kRebootPendingKey << kLastSystemUptimeKey << kFirstAssetScanKey;
        return all;
    }();
    return keys;
}

QVariantMap AgentSettings::dictionary() const {
    std::lock_guard lock(fieldMutex_);
    QVariantMap dictionary;
    for (const TextKey& key : kTextKeys) {
        if (texts_[key.field]) dictionary.insert(QLatin1String(key.key), *texts_[key.field]);
    }
    for (const DateKey& key : kDateKeys) {
        if (dates_[key.field]) dictionary.insert(QLatin1String(key.key), *dates_[key.field]);
    }
    dictionary.insert(kPollingIntervalKey, pollingIntervalSecs_);
    dictionary.insert(kLogLevelKey, logLevel_);
    dictionary.insert(kRebootPendingKey, rebootPending_);
    dictionary.insert(kLastSystemUptimeKey, lastSystemUptime_);
    dictionary.insert(kFirstAssetScanKey, firstAssetScan_);
    return dictionary;
}

void AgentSettings::setText(TextField field, const std::optional<QString>& value) {
    // Absent is accepted without a check. The caller learns of a refusal from the log alone, as
    // nothing is returned.
    if (value && !KeyedArchive::canArchiveText(*value)) return logRefusal(kTextKeys, field);
    setLocked(texts_[field], value);
}

void AgentSettings::setDate(DateField field, const std::optional<QDateTime>& value) {
    if (value && !KeyedArchive::canArchiveDate(*value)) return logRefusal(kDateKeys, field);
    setLocked(dates_[field], value);
}

void AgentSettings::setSaveHookForTesting(std::function<void()> hook) {
    // Waits for a running save, so the hook is not replaced while it runs; the hook itself must
    // call neither this nor save(), since the mutex is not recursive.
    std::lock_guard lock(saveMutex_);
    saveHook_ = std::move(hook);
}
