/*
 * Holds the fields of one command's context and converts them to and from a dictionary and JSON.
 * The texts sit in one array indexed by TextField, and kTextKeys ties each index to its key for
 * both directions. dictionary() caches its result; a changed text or error code clears it under
 * the same lock.
 */
#include "agent/shared/CommandContext.h"

#include "agent/shared/RecordFields.h"
#include "foundation/DateExtensions.h"
#include "foundation/DictionaryExtensions.h"

namespace {
const QString kTimeStampPattern = QStringLiteral("yyyy'-'MM'-'dd'T'HH':'mm':'ss'Z'");
const QString kErrorCodeKey = QStringLiteral("error_code");
}  // namespace

// A new text field needs a row here: the array has one slot per field, and a slot left out would
// hold a null key.
const CommandContext::TextKey CommandContext::kTextKeys[TextFieldCount] = {
    {TimeStamp, "timeStamp"},     {EventName, "eventName"}, {EventDetails, "eventDetails"},
    {JobId, "uuid"},              {ScheduleId, "schedule_id"}, {ScheduleETAG, "schedule_etag"},
    {Command, "command"},         {ErrorMessage, "error_message"}, {Data, "data"},
};

CommandContext::CommandContext() {
    for (auto& text : texts_) text = QString("");
    // Set after the loop, which has just made it an empty text; absent keeps "data" out of the
    // dictionary form.
    texts_[Data] = std::nullopt;
    texts_[TimeStamp] = DateExtensions::formatDate(QDateTime::currentDateTimeUtc(), kTimeStampPattern);
}

CommandContext::CommandContext(const CommandContext* context) {
    // The cached dictionary is not copied below, so the copy makes its own at its first
    // dictionary() call.
    if (!context) return;
    std::lock_guard lock(context->mutex_);
    texts_ = context->texts_;
    errorCode_ = context->errorCode_;
    dateStart_ = context->dateStart_;
    dateEnd_ = context->dateEnd_;
    duration_ = context->duration_;
}

CommandContext::CommandContext(const QVariantMap& dictionary) {
    for (const TextKey& key : kTextKeys) texts_[key.field] = RecordFields::textForKey(dictionary, QLatin1String(key.key));
    errorCode_ = DictionaryExtensions::intForKey(dictionary, kErrorCodeKey);
}

QVariantMap CommandContext::dictionary() const {
    // The keys as texts, made once.
    static const auto keyTexts = [] {
        std::array<QString, TextFieldCount> texts;
        for (const TextKey& key : kTextKeys) texts[key.field] = QString::fromLatin1(key.key);
        return texts;
    }();
    // Held from the test to the caching, so a setter cannot slip in between and leave an outdated
    // form in the cache.
    std::lock_guard lock(mutex_);
    if (dictionary_) return *dictionary_;
    QVariantMap dictionary;
    for (const TextKey& key : kTextKeys) {
        if (texts_[key.field]) dictionary.insert(keyTexts[key.field], *texts_[key.field]);
    }
    dictionary.insert(kErrorCodeKey, qint64(errorCode_));
    dictionary_ = dictionary;
    return dictionary;
}

QString CommandContext::json() const { return DictionaryExtensions::jsonString(dictionary()); }

void CommandContext::startEvent() { setDateStart(QDateTime::currentDateTimeUtc()); }

void CommandContext::endEvent() {
    std::lock_guard lock(mutex_);
    // Reset first, so a missing start does not leave an earlier duration. With a start at
    // 10:00:00.000 and an end at 10:00:01.500, 1500 ms become 1.5 seconds.
    duration_ = 0;
    if (!dateStart_) return;
    dateEnd_ = QDateTime::currentDateTimeUtc();
    duration_ = static_cast<double>(dateStart_->msecsTo(*dateEnd_)) / 1000.0;
}

std::optional<QString> CommandContext::text(TextField field) const {
    std::lock_guard lock(mutex_);
    return texts_[field];
}

void CommandContext::setText(TextField field, const std::optional<QString>& value) {
    std::lock_guard lock(mutex_);
    texts_[field] = value;
    dictionary_.reset();
}

int32_t CommandContext::errorCode() const {
    std::lock_guard lock(mutex_);
    return errorCode_;
}

void CommandContext::setErrorCode(int32_t value) {
    std::lock_guard lock(mutex_);
    errorCode_ = value;
    dictionary_.reset();
}

std::optional<QDateTime> CommandContext::dateStart() const {
    std::lock_guard lock(mutex_);
    return dateStart_;
}

void CommandContext::setDateStart(const std::optional<QDateTime>& value) {
    std::lock_guard lock(mutex_);
    // The cache is left alone, because dates are not in the dictionary form.
    dateStart_ = value;
}

std::optional<QDateTime> CommandContext::dateEnd() const {
    std::lock_guard lock(mutex_);
    return dateEnd_;
}

void CommandContext::setDateEnd(const std::optional<QDateTime>& value) {
    std::lock_guard lock(mutex_);
    dateEnd_ = value;
}

double CommandContext::duration() const {
    std::lock_guard lock(mutex_);
    return duration_;
}

void CommandContext::setDuration(double value) {
    std::lock_guard lock(mutex_);
    duration_ = value;
}
