// One request to restart the machine: how long until the restart, whether the user may postpone
// it, the message shown with the prompt, the requester's delay rule (passed on, never read here),
// and the console job or schedule that asked for it. The restart controller also makes one for
// each prompt, whose dictionary form goes to the user agent.
//
// The record may be shared between threads: every field is read and written under its lock. An
// absent text (std::nullopt) has no key in the dictionary form or the archive.
#pragma once

#include <QSet>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/KeyedRecord.h"

class RestartOptions {
public:
    // 0 seconds, no postponing, every text absent.
    RestartOptions() = default;
    RestartOptions(const RestartOptions&) = delete;
    RestartOptions& operator=(const RestartOptions&) = delete;

    // "timeUntilRestart" read as the system reads numbers (0 when absent), "allowPostponeReboot" as
    // it reads booleans (NO when absent); "restartMessage", "rebootDelayRule", "rebootJobID" and
    // "rebootScheduleID" as texts (a number or boolean as its text; absent when missing or of
    // another kind).
    static std::shared_ptr<RestartOptions> initWithDictionary(const QVariantMap& dictionary);
    // "timeUntilRestart" (a double) and "allowPostponeReboot" (a boolean) always, and each present
    // text under its key; the job and schedule ids under "rebootJobID" and "rebootScheduleID".
    QVariantMap dictionary() const;

    // The coded form: a "RestartOptions" record under the keys of the dictionary form. Decoding
    // reads the two numbers from numbers only (0 and NO otherwise) and the texts from texts
    // only; nullptr for a record of another class.
    KeyedRecord encodeWithCoder() const;
    static std::shared_ptr<RestartOptions> initWithCoder(const KeyedRecord& record);
    // The classes an archive of the record may hold, for KeyedArchive::unarchivedObject.
    static QSet<QString> codingClasses();
    static bool supportsSecureCoding() { return true; }

    double timeUntilRestart() const;
    void setTimeUntilRestart(double seconds);
    bool allowPostponeReboot() const;
    void setAllowPostponeReboot(bool allow);
    std::optional<QString> restartMessage() const;
    void setRestartMessage(const std::optional<QString>& message);
    std::optional<QString> rebootDelayRule() const;
    void setRebootDelayRule(const std::optional<QString>& rule);
    std::optional<QString> job_id() const;
    void setJob_id(const std::optional<QString>& jobId);
    std::optional<QString> schedule_id() const;
    void setSchedule_id(const std::optional<QString>& scheduleId);

private:
    QVariantMap fields() const;

    mutable std::mutex mutex_;
    double timeUntilRestart_ = 0;
    bool allowPostponeReboot_ = false;
    std::optional<QString> restartMessage_;
    std::optional<QString> rebootDelayRule_;
    std::optional<QString> job_id_;
    std::optional<QString> schedule_id_;
};
