// The context of one command, from the moment the daemon accepts it (a console job, a pushed
// command, a due scheduled task, a user-agent request, or an event the daemon raises by itself)
// through the events and results that report on it. Plugins make and fill contexts too.
//
// Contexts are read and written from several threads: every field is guarded by the record's lock
// on its own, and getters give copies. A text that is absent (std::nullopt) differs from "".
#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

class CommandContext {
public:
    // Time stamp: the creation time in UTC; texts ""; no data; error code 0; no dates; duration 0.
    CommandContext();
    // A copy of every field; with no context, every text and date absent and the numbers 0.
    explicit CommandContext(const CommandContext* context);
    CommandContext(const CommandContext& other) : CommandContext(&other) {}
    CommandContext& operator=(const CommandContext&) = delete;
    // The dictionary form. A missing key leaves its field absent and a missing "error_code" gives
    // 0; dates absent, duration 0. Values are read by type: a number or boolean under a text key
    // becomes its text, "error_code" is read as the foundation reads integers, and any other
    // value of the wrong type leaves the field absent.
    explicit CommandContext(const QVariantMap& dictionary);

    // "timeStamp", "eventName", "eventDetails", "uuid" (job id), "schedule_id", "schedule_etag",
    // "command", "error_code" (always), "error_message", "data"; an absent text has no key. The
    // dates and the duration are not part of it. Made at the first call after a change and kept:
    // a queue asks for the dictionary form of every command at each save.
    QVariantMap dictionary() const;
    // The compact JSON text of the dictionary form.
    QString json() const;

    // The start of the work: now.
    void startEvent();
    // The end of the work: now, and the duration since the start in seconds. Without a start the
    // duration is 0 and the end is left as it was.
    void endEvent();

    std::optional<QString> timeStamp() const { return text(TimeStamp); }
    void setTimeStamp(const std::optional<QString>& value) { setText(TimeStamp, value); }
    std::optional<QString> jobId() const { return text(JobId); }
    void setJobId(const std::optional<QString>& value) { setText(JobId, value); }
    std::optional<QString> scheduleId() const { return text(ScheduleId); }
    void setScheduleId(const std::optional<QString>& value) { setText(ScheduleId, value); }
    std::optional<QString> scheduleETAG() const { return text(ScheduleETAG); }
    void setScheduleETAG(const std::optional<QString>& value) { setText(ScheduleETAG, value); }
    std::optional<QString> command() const { return text(Command); }
    void setCommand(const std::optional<QString>& value) { setText(Command, value); }
    int32_t errorCode() const;
    void setErrorCode(int32_t value);
    std::optional<QString> errorMessage() const { return text(ErrorMessage); }
    void setErrorMessage(const std::optional<QString>& value) { setText(ErrorMessage, value); }
    std::optional<QString> data() const { return text(Data); }
    void setData(const std::optional<QString>& value) { setText(Data, value); }
    std::optional<QString> eventName() const { return text(EventName); }
    void setEventName(const std::optional<QString>& value) { setText(EventName, value); }
    std::optional<QString> eventDetails() const { return text(EventDetails); }
    void setEventDetails(const std::optional<QString>& value) { setText(EventDetails, value); }
    std::optional<QDateTime> dateStart() const;
    void setDateStart(const std::optional<QDateTime>& value);
    std::optional<QDateTime> dateEnd() const;
    void setDateEnd(const std::optional<QDateTime>& value);
    double duration() const;
    void setDuration(double value);

private:
    enum TextField { TimeStamp, JobId, ScheduleId, ScheduleETAG, Command, ErrorMessage, Data, EventName, EventDetails, TextFieldCount };

    struct TextKey {
        TextField field;
        const char* key;
    };
    // The dictionary keys of the texts, in the order they are written.
    static const TextKey kTextKeys[TextFieldCount];

    std::optional<QString> text(TextField field) const;
    void setText(TextField field, const std::optional<QString>& value);

    mutable std::mutex mutex_;
    std::array<std::optional<QString>, TextFieldCount> texts_;
    int32_t errorCode_ = 0;
    mutable std::optional<QVariantMap> dictionary_;  // cleared by every change of a text or the code
    std::optional<QDateTime> dateStart_;
    std::optional<QDateTime> dateEnd_;
    double duration_ = 0;
};
