// One login item: the program or file it opens, its display name, the user whose autostart folder
// lists it and that entry's file. The record is shared between threads: every property is read
// and written under the record's own lock.
#pragma once

#include <QSet>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/KeyedRecord.h"

class LoginItemEntry {
public:
    // Every property absent.
    LoginItemEntry() = default;
    LoginItemEntry(const LoginItemEntry&) = delete;
    LoginItemEntry& operator=(const LoginItemEntry&) = delete;

    // The given properties; of the others, "name", "user" and "plistFilePath" are "".
    static std::shared_ptr<LoginItemEntry> initWithURL(const std::optional<QUrl>& url);
    static std::shared_ptr<LoginItemEntry> initWithURL(const std::optional<QUrl>& url, const std::optional<QString>& name);
    static std::shared_ptr<LoginItemEntry> initWithURL(const std::optional<QUrl>& url, const std::optional<QString>& name,
                                                       const std::optional<QString>& user);
    // The name and the user; "url" and "plistFilePath" absent.
    static std::shared_ptr<LoginItemEntry> initWithName(const std::optional<QString>& name,
                                                        const std::optional<QString>& user);

    // The coded form: a "LoginItemEntry" record with each present property under its key
    // ("name", "url", "user", "plistFilePath"). Decoding takes texts and a URL only: a value of
    // another kind leaves its property absent. nullptr for a record of another class.
    KeyedRecord encodeWithCoder() const;
    static std::shared_ptr<LoginItemEntry> initWithCoder(const KeyedRecord& record);
    // The classes an archive of entries may hold, for KeyedArchive::unarchivedObject.
    static QSet<QString> codingClasses();

    // The dictionary form: each present property under its key, the URL as a QUrl. Reading takes
    // the values by kind as decoding does.
    QVariantMap dictionary() const;
    static std::shared_ptr<LoginItemEntry> initWithDictionary(const QVariantMap& dictionary);

    std::optional<QString> name() const;
    void setName(const std::optional<QString>& name);
    std::optional<QUrl> url() const;
    void setUrl(const std::optional<QUrl>& url);
    std::optional<QString> user() const;
    void setUser(const std::optional<QString>& user);
    std::optional<QString> plistFilePath() const;
    void setPlistFilePath(const std::optional<QString>& path);

private:
    static std::shared_ptr<LoginItemEntry> fromFields(const QVariantMap& fields);
    QVariantMap fields() const;

    mutable std::mutex mutex_;
    std::optional<QString> name_;
    std::optional<QUrl> url_;
    std::optional<QString> user_;
    std::optional<QString> plistFilePath_;
};
