/*
 * Builds queued console posts, copies them, and converts them to and from their stored form. A
 * record comes from one of two paths: the default constructor stamps the time and takes a sequence
 * number, while the decoding constructor takes its values from the archive's fields. encode()
 * writes what the decoding constructor reads, so the two must stay in step key by key.
 * dictionary() is a separate form for logs, with a slightly different set of fields.
 */
#include "cloud/RequestEntry.h"

#include <atomic>

#include "agent/shared/Results.h"

namespace {

// These keys name the fields in the archive as well as in the log form. Changing one makes the
// field read as absent from records archived before the change.
const QString kCreated = QStringLiteral("created");
const QString kContent = QStringLiteral("content");
const QString kResultType = QStringLiteral("resultType");
const QString kEventName = QStringLiteral("eventName");
const QString kJobId = QStringLiteral("job_id");
const QString kScheduleId = QStringLiteral("schedule_id");
const QString kScheduleETAG = QStringLiteral("schedule_etag");
const QString kDuration = QStringLiteral("duration");
const QString kStartedAtLocal = QStringLiteral("started_at_local");
const QString kQvTrace = QStringLiteral("qv_trace");
const QString kOtherHeaders = QStringLiteral("otherHeaders");

// The creation number of the next record of this process. Atomic arithmetic wraps rather than
// overflows.
std::atomic<qint32> nextSequence{1};

}  // namespace

// fetch_add returns the number before the increment, so the first record gets 1 and the next 2,
// and two threads never draw the same one until the counter has gone through its whole range.
RequestEntry::RequestEntry()
    : created_(QDateTime::currentDateTimeUtc()),
      content_(QString("")),
      eventName_(QString("")),
      jobId_(QString("")),
      scheduleId_(QString("")),
      scheduleETAG_(QString("")),
      qv_trace_(QString("")),
      sequence_(nextSequence.fetch_add(1)) {}

// retry_ and sequence_ are not listed, so they keep their initial 0 and decoding uses up no
// sequence number.
RequestEntry::RequestEntry(const QVariantMap& coded)
    : WebServiceEntry(coded),
      created_(CodedFields::date(coded, kCreated)),
      content_(CodedFields::text(coded, kContent)),
      resultType_(CodedFields::int32(coded, kResultType)),
      eventName_(CodedFields::text(coded, kEventName)),
      jobId_(CodedFields::text(coded, kJobId)),
      scheduleId_(CodedFields::text(coded, kScheduleId)),
      scheduleETAG_(CodedFields::text(coded, kScheduleETAG)),
      duration_(CodedFields::integer(coded, kDuration)),
      startedAtLocal_(CodedFields::date(coded, kStartedAtLocal)),
      qv_trace_(CodedFields::text(coded, kQvTrace)),
      otherHeaders_(CodedFields::textDictionary(coded, kOtherHeaders)) {}

std::shared_ptr<RequestEntry> RequestEntry::requestEntry() { return std::make_shared<RequestEntry>(); }

std::shared_ptr<RequestEntry> RequestEntry::requestEntry(const RequestEntry& request) {
    // The base's fields are fetched through getters before the lock is taken below. A getter that
    // takes the record's lock itself would hang if it were called with a non-recursive lock
    // already held.
    auto copy = std::make_shared<RequestEntry>();
    copy->setGuid(request.guid());
    copy->setApiURL(request.apiURL());
    copy->setHeaders(request.headers());
    copy->setParameters(request.parameters());
    std::lock_guard lock(request.mutex_);
    // The copy is not shared yet: its own lock is not needed.
    copy->created_ = request.created_;
    // A field added to the class must be added here by hand as well, or copies silently get its
    // default; content_ and startedAtLocal_ are left out on purpose of the contract in the header.
    copy->eventName_ = request.eventName_;
    copy->resultType_ = request.resultType_;
    copy->jobId_ = request.jobId_;
    copy->scheduleId_ = request.scheduleId_;
    copy->scheduleETAG_ = request.scheduleETAG_;
    copy->duration_ = request.duration_;
    copy->qv_trace_ = request.qv_trace_;
    copy->otherHeaders_ = request.otherHeaders_;
    copy->retry_ = request.retry_;
    return copy;
}

std::shared_ptr<RequestEntry> RequestEntry::decodedRecord(const KeyedRecord& record) {
    // The decoding constructor is private, which std::make_shared cannot reach, hence the plain
    // new.
    return std::shared_ptr<RequestEntry>(new RequestEntry(record.fields));
}

KeyedRecord RequestEntry::encode() const {
    KeyedRecord record{QStringLiteral("RequestEntry"), {QStringLiteral("WebServiceEntry")}, {}};
    QVariantMap& coded = record.fields;
    // The base adds its own keys to the same map first, so a key used here must differ from the
    // base's or it would replace that value.
    encodeFields(coded);
    CodedFields::put(coded, kCreated, created_);
    CodedFields::put(coded, kContent, content_);
    // Widened to 64 bits for storage and read back through CodedFields::int32. Numbers have no
    // absent state, so this key and the duration are written even when they are 0.
    coded.insert(kResultType, qint64(resultType_));
    CodedFields::put(coded, kEventName, eventName_);
    CodedFields::put(coded, kJobId, jobId_);
    CodedFields::put(coded, kScheduleId, scheduleId_);
    CodedFields::put(coded, kScheduleETAG, scheduleETAG_);
    coded.insert(kDuration, duration_);
    CodedFields::put(coded, kStartedAtLocal, startedAtLocal_);
    CodedFields::put(coded, kQvTrace, qv_trace_);
    CodedFields::put(coded, kOtherHeaders, otherHeaders_);
    return record;
}

QVariantMap RequestEntry::dictionary() const {
    QVariantMap dictionary;
    std::lock_guard lock(mutex_);
    CodedFields::put(dictionary, kCreated, created_);
    CodedFields::put(dictionary, kContent, content_);
    CodedFields::put(dictionary, kEventName, eventName_);
    dictionary.insert(kResultType, qint64(resultType_));
    // Derived from the number for the reader of a log; it is not archived, so it cannot come to
    // disagree with resultType.
    dictionary.insert(QStringLiteral("resultTypeString"), Results::resultTypeString(resultType_));
    CodedFields::put(dictionary, kJobId, jobId_);
    CodedFields::put(dictionary, kScheduleId, scheduleId_);
    CodedFields::put(dictionary, kScheduleETAG, scheduleETAG_);
    dictionary.insert(kDuration, duration_);
    CodedFields::put(dictionary, kQvTrace, qv_trace_);
    CodedFields::put(dictionary, kOtherHeaders, otherHeaders_);
    return dictionary;
}
