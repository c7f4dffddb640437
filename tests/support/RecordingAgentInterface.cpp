/*
 * Turns each notifying call of the agent interface into one entry of a list, through the single
 * function record(), and serves tests copies of that list. The identity getters read a separate
 * map that the test fills. One mutex guards both, so calls may arrive on other threads while a
 * test waits on its own. The string given to record() is the key by which tests look calls up, so
 * it has to match the method's name.
 */
#include "support/RecordingAgentInterface.h"

#include <QCoreApplication>
#include <QThread>

#include "support/TestSupport.h"

namespace TestSupport {

namespace {

// Keeps an absent text apart from an empty one: nullopt becomes an invalid QVariant, while ""
// becomes a valid QVariant holding an empty string.
QVariant text(const std::optional<QString>& value) { return value ? QVariant(*value) : QVariant(); }

}  // namespace

// Returns a copy made under the lock, so the caller can walk through it while further calls are
// being recorded.
QList<RecordingAgentInterface::Call> RecordingAgentInterface::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

QList<RecordingAgentInterface::Call> RecordingAgentInterface::callsOf(const QString& operation) const {
    QList<Call> matching;
    // Goes through calls() and takes no lock itself; the mutex is not recursive, so locking here
    // as well would deadlock.
    for (const Call& call : calls())
        if (call.operation == operation) matching.append(call);
    return matching;
}

// Forgets the calls but keeps the identities. Counting for waitForCalls() starts again from zero.
void RecordingAgentInterface::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

bool RecordingAgentInterface::waitForCalls(const QString& operation, int count, int timeoutMs) const {
    // Counts from the last clear(), not from the start of the wait: with one call already
    // recorded, waiting for 2 ends at the next one, and waiting for 1 ends at once. More calls
    // than asked for also satisfy it.
    return waitUntil([&] { return callsOf(operation).size() >= count; }, timeoutMs);
}

// Setting nullopt has the same effect on the getter as not setting the name at all. A later value
// for the same name replaces the earlier one.
void RecordingAgentInterface::setIdentity(const QString& getter, const std::optional<QString>& value) {
    std::lock_guard lock(mutex_);
    identities_.insert(getter, value);
}

std::optional<QString> RecordingAgentInterface::identity(const char* getter) const {
    std::lock_guard lock(mutex_);
    return identities_.value(QString::fromLatin1(getter), std::nullopt);
}

// The common end of the recorded operations. It stores the shared pointers themselves, so a
// recorded context or set of restart options stays alive with its entry, and changes made to it
// later show up in the entry too.
void RecordingAgentInterface::record(const QString& operation, const QVariantList& arguments,
                                     const std::shared_ptr<CommandContext>& context,
                                     const std::shared_ptr<RestartOptions>& restartOptions) {
    const QCoreApplication* app = QCoreApplication::instance();
    // Worked out on the calling thread, as it could not be found out afterwards. Without an
    // application object there is no main thread to compare with, and the answer is false.
    const bool onMain = app && QThread::currentThread() == app->thread();
    std::lock_guard lock(mutex_);
    calls_.append({operation, arguments, context, restartOptions, onMain});
}

void RecordingAgentInterface::orvestaEvent(const QString& eventName, const std::shared_ptr<CommandContext>& commandContext) {
    record("orvestaEvent", {eventName}, commandContext);
}

void RecordingAgentInterface::postPluginInit(const QString& pluginName, bool success) {
    record("postPluginInit", {pluginName, success});
}

void RecordingAgentInterface::postPluginAvailable(const QString& pluginName) { record("postPluginAvailable", {pluginName}); }

void RecordingAgentInterface::postPluginComplete(const QString& pluginName, const QString& command, bool success) {
    record("postPluginComplete", {pluginName, command, success});
}

void RecordingAgentInterface::postPluginAgentInfoChange(const QString& pluginName) {
    record("postPluginAgentInfoChange", {pluginName});
}

// The results are kept as the raw text, not parsed, at index 1 after the type; the context goes
// into its own field and not among the arguments.
void RecordingAgentInterface::postResultsToOrvestaAsync(const std::shared_ptr<CommandContext>& context, int32_t type,
                                                        const std::optional<QString>& results) {
    record("postResultsToOrvestaAsync", {type, text(results)}, context);
}

// Both overloads are recorded under the same name; this one leaves six arguments.
void RecordingAgentInterface::setSystemRestart(double seconds, const std::optional<QString>& message, bool allowPostpone,
                                               const std::optional<QString>& delayRule, const std::optional<QString>& jobID,
                                               const std::optional<QString>& scheduleID) {
    record("setSystemRestart", {seconds, text(message), allowPostpone, text(delayRule), text(jobID), text(scheduleID)});
}

// Leaves seven arguments, the reason last at index 6, so a test tells the overloads apart by the
// length of the list.
void RecordingAgentInterface::setSystemRestart(double seconds, const std::optional<QString>& message, bool allowPostpone,
                                               const std::optional<QString>& delayRule, const std::optional<QString>& jobID,
                                               const std::optional<QString>& scheduleID, qint64 reason) {
    record("setSystemRestart",
           {seconds, text(message), allowPostpone, text(delayRule), text(jobID), text(scheduleID), reason});
}

void RecordingAgentInterface::setSystemNeedsScanReboot(bool needsReboot) {
    record("setSystemNeedsScanReboot", {needsReboot});
}

void RecordingAgentInterface::showUserAgentPopupMessage(const std::optional<QString>& title, int32_t type,
                                                        const std::optional<QString>& message) {
    record("showUserAgentPopupMessage", {text(title), type, text(message)});
}

void RecordingAgentInterface::showUserAgentActiveState(bool active) { record("showUserAgentActiveState", {active}); }

void RecordingAgentInterface::showUserAgentScanning(bool scanning) { record("showUserAgentScanning", {scanning}); }

// Shares its name with the overload above, so callsOf("showUserAgentScanning") finds both. An
// absent error still takes up a place: two arguments here, one there.
void RecordingAgentInterface::showUserAgentScanning(bool scanning, const std::optional<QString>& error) {
    record("showUserAgentScanning", {scanning, text(error)});
}

// Absent names keep their places as invalid values, so the two counts stay at indexes 4 and 5.
void RecordingAgentInterface::showUserAgentScanningState(int32_t state, bool show, const std::optional<QString>& username,
                                                         const std::optional<QString>& itemScanningName,
                                                         qint64 itemScannedCount, qint64 threatsDetectedCount) {
    record("showUserAgentScanningState",
           {state, show, text(username), text(itemScanningName), itemScannedCount, threatsDetectedCount});
}

void RecordingAgentInterface::showUserAgentScanProgress(double progress, const std::optional<QString>& threatName) {
    record("showUserAgentScanProgress", {progress, text(threatName)});
}

void RecordingAgentInterface::showUserAgentScanThreatDetected(const std::optional<QString>& threatName) {
    record("showUserAgentScanThreatDetected", {text(threatName)});
}

void RecordingAgentInterface::setUserAgentIconState(bool show) { record("setUserAgentIconState", {show}); }

// The options are not a QVariant value, so the argument list stays empty and they are found in the
// entry's restartOptions.
void RecordingAgentInterface::showUserAgentNotifyPromptRestart(const std::shared_ptr<RestartOptions>& options) {
    record("showUserAgentNotifyPromptRestart", {}, nullptr, options);
}

void RecordingAgentInterface::showUserAgentNotifyRemindUserRestart() { record("showUserAgentNotifyRemindUserRestart", {}); }

void RecordingAgentInterface::notifyScanComplete(int32_t scanType, bool success, int32_t threatsDetected) {
    record("notifyScanComplete", {scanType, success, threatsDetected});
}

// Six places in the order of the parameters, with the numeric type at index 2 between the texts.
void RecordingAgentInterface::notifyRealtimeProtectionThreatDetected(
    const std::optional<QString>& threatName, const std::optional<QString>& path, int32_t type,
    const std::optional<QString>& kind, const std::optional<QString>& detectionID, const std::optional<QString>& cleanAction) {
    record("notifyRealtimeProtectionThreatDetected",
           {text(threatName), text(path), type, text(kind), text(detectionID), text(cleanAction)});
}

void RecordingAgentInterface::notifyRealtimeProtectionChanged(bool enabled) {
    record("notifyRealtimeProtectionChanged", {enabled});
}

void RecordingAgentInterface::notifyAppBlockProtectionChanged(bool enabled) {
    record("notifyAppBlockProtectionChanged", {enabled});
}

}  // namespace TestSupport
