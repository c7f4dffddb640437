/*
 * Holds the settings of one restart and moves them in and out of two forms, a plain dictionary and
 * a keyed record. Both outputs come from `fields`, which copies the values under the lock. The two
 * readers differ in strictness: `initWithDictionary` accepts numbers as texts, `initWithCoder`
 * takes texts only and refuses a record of another class. Both fill a new object before anyone
 * else can hold it, so they write its members without the lock.
 */
#include "agent/shared/RestartOptions.h"

#include "agent/shared/RecordFields.h"
#include "foundation/DictionaryExtensions.h"
#include "foundation/ValueReading.h"

namespace {

// These names are shared by both forms and by reading and writing, so changing one makes values
// already written under the old name read as missing. The job and schedule keys differ from their
// member names.
const QString kClassName = QStringLiteral("RestartOptions");
const QString kTimeUntilRestart = QStringLiteral("timeUntilRestart");
const QString kAllowPostponeReboot = QStringLiteral("allowPostponeReboot");
const QString kRestartMessage = QStringLiteral("restartMessage");
const QString kRebootDelayRule = QStringLiteral("rebootDelayRule");
const QString kJobID = QStringLiteral("rebootJobID");
const QString kScheduleID = QStringLiteral("rebootScheduleID");

// Accepts a QString only: a job id stored as the number 12 is absent here, where
// `RecordFields::textForKey` would give "12". A missing key yields an invalid QVariant and so is
// absent too.
std::optional<QString> codedText(const QVariantMap& fields, const QString& key) {
    const QVariant value = fields.value(key);
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString();
}

}  // namespace

QVariantMap RestartOptions::fields() const {
    // One lock covers all six members, so the map cannot mix values from before and after a single
    // setter call.
    std::lock_guard lock(mutex_);
    // The time and the postpone flag are always written; the four texts get a key only when
    // present, which keeps absent distinct from "".
    QVariantMap fields{{kTimeUntilRestart, timeUntilRestart_}, {kAllowPostponeReboot, allowPostponeReboot_}};
    if (restartMessage_) fields.insert(kRestartMessage, *restartMessage_);
    if (rebootDelayRule_) fields.insert(kRebootDelayRule, *rebootDelayRule_);
    if (job_id_) fields.insert(kJobID, *job_id_);
    if (schedule_id_) fields.insert(kScheduleID, *schedule_id_);
    return fields;
}

std::shared_ptr<RestartOptions> RestartOptions::initWithDictionary(const QVariantMap& dictionary) {
    auto options = std::make_shared<RestartOptions>();
    options->timeUntilRestart_ = DictionaryExtensions::doubleForKey(dictionary, kTimeUntilRestart);
    options->allowPostponeReboot_ = DictionaryExtensions::boolForKey(dictionary, kAllowPostponeReboot);
    options->restartMessage_ = RecordFields::textForKey(dictionary, kRestartMessage);
    options->rebootDelayRule_ = RecordFields::textForKey(dictionary, kRebootDelayRule);
    options->job_id_ = RecordFields::textForKey(dictionary, kJobID);
    options->schedule_id_ = RecordFields::textForKey(dictionary, kScheduleID);
    return options;
}

QVariantMap RestartOptions::dictionary() const { return fields(); }

KeyedRecord RestartOptions::encodeWithCoder() const { return KeyedRecord{kClassName, {}, fields()}; }

std::shared_ptr<RestartOptions> RestartOptions::initWithCoder(const KeyedRecord& record) {
    // The class name is checked before any field is read; callers must be ready for nullptr.
    if (record.className != kClassName) return nullptr;
    const QVariantMap& fields = record.fields;
    auto options = std::make_shared<RestartOptions>();
    const QVariant seconds = fields.value(kTimeUntilRestart);
    // A value that is not a number leaves the member as the new object had it, rather than forcing
    // it to 0.
    if (ValueReading::numberKind(seconds) != ValueReading::NumberKind::None)
        options->timeUntilRestart_ = ValueReading::doubleValue(seconds);
    const QVariant allow = fields.value(kAllowPostponeReboot);
    if (ValueReading::numberKind(allow) != ValueReading::NumberKind::None)
        options->allowPostponeReboot_ = ValueReading::boolValue(allow);
    options->restartMessage_ = codedText(fields, kRestartMessage);
    options->rebootDelayRule_ = codedText(fields, kRebootDelayRule);
    options->job_id_ = codedText(fields, kJobID);
    options->schedule_id_ = codedText(fields, kScheduleID);
    return options;
}

// The record's own class and the class name for its text values.
QSet<QString> RestartOptions::codingClasses() { return {kClassName, QStringLiteral("NSString")}; }

// Each getter locks for its own read only, so two calls in a row may straddle a change;
// `dictionary` gives all values together.
double RestartOptions::timeUntilRestart() const {
    std::lock_guard lock(mutex_);
    return timeUntilRestart_;
}

void RestartOptions::setTimeUntilRestart(double seconds) {
    std::lock_guard lock(mutex_);
    timeUntilRestart_ = seconds;
}

bool RestartOptions::allowPostponeReboot() const {
    std::lock_guard lock(mutex_);
    return allowPostponeReboot_;
}

void RestartOptions::setAllowPostponeReboot(bool allow) {
    std::lock_guard lock(mutex_);
    allowPostponeReboot_ = allow;
}

std::optional<QString> RestartOptions::restartMessage() const {
    std::lock_guard lock(mutex_);
    return restartMessage_;
}

// Passing std::nullopt drops the key from later output, while "" keeps it with an empty text; the
// other text setters behave alike.
void RestartOptions::setRestartMessage(const std::optional<QString>& message) {
    std::lock_guard lock(mutex_);
    restartMessage_ = message;
}

std::optional<QString> RestartOptions::rebootDelayRule() const {
    std::lock_guard lock(mutex_);
    return rebootDelayRule_;
}

void RestartOptions::setRebootDelayRule(const std::optional<QString>& rule) {
    std::lock_guard lock(mutex_);
    rebootDelayRule_ = rule;
}

std::optional<QString> RestartOptions::job_id() const {
    std::lock_guard lock(mutex_);
    return job_id_;
}

void RestartOptions::setJob_id(const std::optional<QString>& jobId) {
    std::lock_guard lock(mutex_);
    job_id_ = jobId;
}

std::optional<QString> RestartOptions::schedule_id() const {
    std::lock_guard lock(mutex_);
    return schedule_id_;
}

void RestartOptions::setSchedule_id(const std::optional<QString>& scheduleId) {
    std::lock_guard lock(mutex_);
    schedule_id_ = scheduleId;
}
