/*
 * Holds the user agent's settings in arrays indexed by enums, with parallel key tables that tie
 * each slot to its name in the file. Loading lays the file's values over the defaults, and saving
 * writes a snapshot from dictionary(). Two mutexes divide the work: one guards the fields, the
 * other puts saves in sequence. A save takes the save lock first and the field lock inside it, an
 * order that new code has to keep.
 */
#include "useragent/UserAgentSettings.h"

#include "agent/shared/RecordFields.h"
#include "foundation/KeyedArchive.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"
#include "foundation/ValueReading.h"

namespace {

const QString kSettingsFileName = QStringLiteral("useragent.dat");
const QString kLastScanDateTimeKey = QStringLiteral("lastScanDateTime");
constexpr qint64 kDefaultLogLevel = 3;

// The kinds that dictionary() produces: the map itself, texts, flags and numbers, and the date.
const QSet<QString>& allowedClasses() {
    static const QSet<QString> classes = {QStringLiteral("NSDictionary"), QStringLiteral("NSString"),
                                          QStringLiteral("NSNumber"), QStringLiteral("NSDate")};
    return classes;
}

bool isNumber(const QVariant& value) { return ValueReading::numberKind(value) != ValueReading::NumberKind::None; }

// Whether the file can hold the value: what the archive writer refuses never enters the store.
bool canStore(const QVariant& value, const char* key) {
    // A trial run: the value is archived alone and the bytes are dropped, an empty result meaning
    // refusal. Setters call this before taking the field lock, so readers don't wait for the
    // encoding.
    if (!KeyedArchive::archivedData(value).isEmpty()) return true;
    SystemLogger::instance().error(QStringLiteral("UserAgentSettings: %1 cannot be stored; it keeps its value."),
                                   QLatin1String(key));
    return false;
}

}  // namespace

// The order must match enum Flag, since the index is the only link: AllowRunThreatScan is 1 and so
// picks "allowUsersToRunThreatScan". The text and integer tables follow their enums in the same
// way.
const char* const UserAgentSettings::kFlagKeys[FlagCount] = {
    "showMenuIcon", "allowUsersToRunThreatScan", "allowUserCheckForUpdates", "rtpEnabled", "appBlockEnabled", "userAgentDebug",
};
const char* const UserAgentSettings::kTextKeys[TextCount] = {
    "protectionName", "signatureRulesVersion", "usernameStartedThreatScan",
};
const char* const UserAgentSettings::kIntegerKeys[IntegerCount] = {"logLevel", "userAgentState"};

UserAgentSettings& UserAgentSettings::instance() {
    // Loading inside the static's initializer makes other threads wait for it, so none sees the
    // store before its file is applied.
    static UserAgentSettings* settings = [] {
        auto* created = new UserAgentSettings;
        created->load();
        return created;
    }();
    return *settings;
}

QString UserAgentSettings::settingsFilePath() { return StateFile::dataFilePath(kSettingsFileName); }

UserAgentSettings::UserAgentSettings() { applyDefaults(); }

void UserAgentSettings::setDefaults() {
    std::lock_guard lock(fieldMutex_);
    applyDefaults();
}

// Takes no lock itself, because load calls it with fieldMutex_ held and a std::mutex can't be
// locked twice by one thread. UserAgentState is left alone: if it is 2 in memory and the file
// lacks its key, it is still 2 after a load, while the log level returns to 3.
void UserAgentSettings::applyDefaults() {
    flags_.fill(false);
    flags_[ShowMenuIcon] = true;
    texts_.fill(std::nullopt);
    lastScanDateTime_.reset();
    integers_[LogLevel] = kDefaultLogLevel;
}

void UserAgentSettings::load() {
    // The file is read before the field lock is taken: readers never wait on the disk.
    const StateFile::Contents contents = StateFile::read(settingsFilePath(), allowedClasses());
    const bool loaded = contents.ok() && contents.root.typeId() == QMetaType::QVariantMap;
    {
        // Defaults and file values go in under one lock, so no reader catches the defaults in
        // between.
        std::lock_guard lock(fieldMutex_);
        applyDefaults();
        if (loaded) applyFile(contents.root.toMap());
    }
    if (contents.status != StateFile::Status::Missing && !loaded)
        SystemLogger::instance().error(QStringLiteral("UserAgentSettings: Could not load useragent.dat setting file"));
}

void UserAgentSettings::applyFile(const QVariantMap& file) {
    // A value of a kind the field cannot hold counts as missing.
    for (int field = 0; field < FlagCount; ++field) {
        const QVariant value = file.value(QLatin1String(kFlagKeys[field]));
        if (isNumber(value)) flags_[field] = ValueReading::boolValue(value);
    }
    for (int field = 0; field < IntegerCount; ++field) {
        const QVariant value = file.value(QLatin1String(kIntegerKeys[field]));
        if (isNumber(value)) integers_[field] = ValueReading::integerValue(value);
    }
    for (int field = 0; field < TextCount; ++field) {
        // No text under the key leaves the field at std::nullopt from applyDefaults.
        if (std::optional<QString> value = RecordFields::textForKey(file, QLatin1String(kTextKeys[field])))
            texts_[field] = std::move(value);
    }
    const QVariant date = file.value(kLastScanDateTimeKey);
    if (date.typeId() == QMetaType::QDateTime) lastScanDateTime_ = date.toDateTime().toUTC();
}

void UserAgentSettings::save() {
    std::lock_guard saveLock(saveMutex_);
    // The field lock is released again when dictionary() returns, so a setter may run during the
    // write; its change then waits for the next save.
    const QVariantMap snapshot = dictionary();
    // Runs with saveMutex_ held: a hook may call setters, but calling save or replacing the hook
    // from it would lock the mutex twice.
    if (saveHook_) saveHook_();
    if (!StateFile::write(settingsFilePath(), snapshot))
        SystemLogger::instance().error(QStringLiteral("UserAgentSettings: Could not save settings to useragent.dat file"));
}

QVariantMap UserAgentSettings::dictionary() const {
    std::lock_guard lock(fieldMutex_);
    QVariantMap dictionary;
    for (int field = 0; field < FlagCount; ++field) dictionary.insert(QLatin1String(kFlagKeys[field]), flags_[field]);
    for (int field = 0; field < IntegerCount; ++field) dictionary.insert(QLatin1String(kIntegerKeys[field]), integers_[field]);
    for (int field = 0; field < TextCount; ++field) {
        if (texts_[field]) dictionary.insert(QLatin1String(kTextKeys[field]), *texts_[field]);
    }
    if (lastScanDateTime_) dictionary.insert(kLastScanDateTimeKey, *lastScanDateTime_);
    return dictionary;
}

void UserAgentSettings::setText(Text field, const std::optional<QString>& value) {
    // Clearing with std::nullopt skips the check, since an unset text is left out of the file.
    if (value && !canStore(*value, kTextKeys[field])) return;
    setLocked(texts_[field], value);
}

void UserAgentSettings::setLastScanDateTime(const std::optional<QDateTime>& value) {
    if (value && !canStore(*value, "lastScanDateTime")) return;
    // Kept in UTC, as applyFile does: 14:00 at UTC+2 is stored as 12:00 UTC, the same instant.
    setLocked(lastScanDateTime_, value ? std::optional<QDateTime>(value->toUTC()) : std::nullopt);
}

void UserAgentSettings::setSaveHookForTesting(std::function<void()> hook) {
    // save calls the hook under this lock, so a replacement waits for a running save to end.
    std::lock_guard lock(saveMutex_);
    saveHook_ = std::move(hook);
}
