// One queued console post: a result or an event of the agent on its way to the console's results
// endpoint. It waits in the request store (WebServiceStore) until the console has taken it or
// refused it for good. Like every WebServiceEntry, its fields are guarded by the record's lock.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <memory>
#include <optional>

#include "cloud/WebServiceEntry.h"

class RequestEntry : public WebServiceEntry {
public:
    // created now; content, eventName, jobId, scheduleId, scheduleETAG and qv_trace ""; result
    // type, duration and retry 0; no start time or extra headers; the next sequence number of
    // the process, counting from 1.
    RequestEntry();

    // The same as a new record; made shared, as the store keeps records.
    static std::shared_ptr<RequestEntry> requestEntry();
    // A new record (with a sequence number of its own) that takes the given record's guid,
    // created, apiURL, headers, parameters, eventName, resultType, jobId, scheduleId,
    // scheduleETAG, duration, qv_trace, otherHeaders and retry; its data, content and start time
    // are those of a new record.
    static std::shared_ptr<RequestEntry> requestEntry(const RequestEntry& request);

    // A record read from an archive (class "RequestEntry"): each field by its type, a value of
    // another type reading as absent (0 for the numbers); retry and sequence 0.
    static std::shared_ptr<RequestEntry> decodedRecord(const KeyedRecord& record);

    // The log form: "created", "content", "eventName", "resultType", "resultTypeString", "job_id",
    // "schedule_id", "schedule_etag", "duration", "qv_trace" and "otherHeaders"; an absent field
    // has no key.
    QVariantMap dictionary() const;

    std::optional<QDateTime> created() const { return get(created_); }
    void setCreated(const std::optional<QDateTime>& value) { set(created_, value); }
    std::optional<QString> content() const { return get(content_); }
    void setContent(const std::optional<QString>& value) { set(content_, value); }
    qint32 resultType() const { return get(resultType_); }
    void setResultType(qint32 value) { set(resultType_, value); }
    std::optional<QString> eventName() const { return get(eventName_); }
    void setEventName(const std::optional<QString>& value) { set(eventName_, value); }
    std::optional<QString> jobId() const { return get(jobId_); }
    void setJobId(const std::optional<QString>& value) { set(jobId_, value); }
    std::optional<QString> scheduleId() const { return get(scheduleId_); }
    void setScheduleId(const std::optional<QString>& value) { set(scheduleId_, value); }
    std::optional<QString> scheduleETAG() const { return get(scheduleETAG_); }
    void setScheduleETAG(const std::optional<QString>& value) { set(scheduleETAG_, value); }
    qint64 duration() const { return get(duration_); }
    void setDuration(qint64 value) { set(duration_, value); }
    qint32 retry() const { return get(retry_); }
    void setRetry(qint32 value) { set(retry_, value); }
    std::optional<QDateTime> startedAtLocal() const { return get(startedAtLocal_); }
    void setStartedAtLocal(const std::optional<QDateTime>& value) { set(startedAtLocal_, value); }
    std::optional<QString> qv_trace() const { return get(qv_trace_); }
    void setQv_trace(const std::optional<QString>& value) { set(qv_trace_, value); }
    std::optional<QVariantMap> otherHeaders() const { return get(otherHeaders_); }
    void setOtherHeaders(const std::optional<QVariantMap>& value) { set(otherHeaders_, value); }
    qint32 sequence() const { return get(sequence_); }
    void setSequence(qint32 value) { set(sequence_, value); }

protected:
    // Class "RequestEntry" under "WebServiceEntry", with the base's keys and "created", "content",
    // "resultType", "eventName", "job_id", "schedule_id", "schedule_etag", "duration",
    // "started_at_local", "qv_trace" and "otherHeaders"; retry and sequence are not kept.
    KeyedRecord encode() const override;

private:
    explicit RequestEntry(const QVariantMap& coded);

    std::optional<QDateTime> created_;
    std::optional<QString> content_;
    qint32 resultType_ = 0;
    std::optional<QString> eventName_;
    std::optional<QString> jobId_;
    std::optional<QString> scheduleId_;
    std::optional<QString> scheduleETAG_;
    qint64 duration_ = 0;
    qint32 retry_ = 0;
    std::optional<QDateTime> startedAtLocal_;
    std::optional<QString> qv_trace_;
    std::optional<QVariantMap> otherHeaders_;
    qint32 sequence_ = 0;
};
