// One queued web request: its identity, the URL it is meant for, the header fields and body
// parameters of its latest attempt, and the document it carries. Records are shared between the
// thread that makes them and the main thread that posts them: every field is guarded by the
// record's own lock, and getters give copies. An absent value (std::nullopt) differs from "".
#pragma once

#include <QDateTime>
#include <QString>
#include <QVariantMap>
#include <mutex>
#include <optional>

#include "foundation/KeyedRecord.h"

class WebServiceEntry {
public:
    // guid: a new random UUID, upper case with hyphens; apiURL and data ""; no headers or
    // parameters.
    WebServiceEntry();
    virtual ~WebServiceEntry() = default;
    WebServiceEntry(const WebServiceEntry&) = delete;
    WebServiceEntry& operator=(const WebServiceEntry&) = delete;

    // The record as a keyed archive holds it (see encode); kept until a field changes, so that a
    // store that saves often does not build it anew each time.
    KeyedRecord encodedRecord() const;
    // The same, when the request store's file can hold every value of it: no text with U+0000 or
    // a lone surrogate, no date out of the archive's range, no value of a class the store's load
    // refuses. Otherwise nothing, and `unarchivableKey` the coding key of the first such field.
    std::optional<KeyedRecord> archivableRecord(QString* unarchivableKey = nullptr) const;

    std::optional<QString> guid() const { return get(guid_); }
    void setGuid(const std::optional<QString>& value) { set(guid_, value); }
    std::optional<QString> apiURL() const { return get(apiURL_); }
    void setApiURL(const std::optional<QString>& value) { set(apiURL_, value); }
    // The header fields of the latest post attempt, never "Authorization".
    std::optional<QVariantMap> headers() const { return get(headers_); }
    void setHeaders(const std::optional<QVariantMap>& value) { set(headers_, value); }
    std::optional<QVariantMap> parameters() const { return get(parameters_); }
    void setParameters(const std::optional<QVariantMap>& value) { set(parameters_, value); }
    std::optional<QString> data() const { return get(data_); }
    void setData(const std::optional<QString>& value) { set(data_, value); }

protected:
    // The fields of an archived record, each read by its type: a value of another type reads as
    // absent.
    explicit WebServiceEntry(const QVariantMap& coded);
    // The archived form, built anew: class "WebServiceEntry", the coding keys "guid", "apiURL",
    // "headers", "parameters" and "data"; an absent field has no key. The caller holds mutex_.
    virtual KeyedRecord encode() const;
    // Adds this class's coding keys to an archived form; the caller holds mutex_.
    void encodeFields(QVariantMap& coded) const;

    template <typename T>
    T get(const T& field) const {
        std::lock_guard lock(mutex_);
        return field;
    }
    template <typename T>
    void set(T& field, const T& value) {
        std::lock_guard lock(mutex_);
        field = value;
        encoded_.reset();
    }

    mutable std::mutex mutex_;

private:
    struct Encoded {
        KeyedRecord record;
        std::optional<QString> unarchivableKey;
    };
    // The archived form and what of it the store's file cannot hold; the caller holds mutex_.
    const Encoded& encoded() const;

    mutable std::optional<Encoded> encoded_;
    std::optional<QString> guid_;
    std::optional<QString> apiURL_;
    std::optional<QVariantMap> headers_;
    std::optional<QVariantMap> parameters_;
    std::optional<QString> data_;
};

// Reading the fields of an archived record by their type.
namespace CodedFields {

std::optional<QString> text(const QVariantMap& coded, const QString& key);
std::optional<QDateTime> date(const QVariantMap& coded, const QString& key);
std::optional<QVariantMap> dictionary(const QVariantMap& coded, const QString& key);
// A dictionary whose every value is a text; absent when any value is not.
std::optional<QVariantMap> textDictionary(const QVariantMap& coded, const QString& key);
// A number read as the system reads numbers; 0 for anything else.
qint64 integer(const QVariantMap& coded, const QString& key);
qint32 int32(const QVariantMap& coded, const QString& key);

// Puts a value under the key when there is one.
template <typename T>
void put(QVariantMap& coded, const QString& key, const std::optional<T>& value) {
    if (value) coded.insert(key, QVariant::fromValue(*value));
}

}  // namespace CodedFields
