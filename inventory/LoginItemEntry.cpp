/*
 * Builds login item records and turns them into keyed maps and back. The coded form and the
 * dictionary form both go through fields() and fromFields(), so they hold the same keys and refuse
 * the same values. The factories fill a new record without its lock, because no other thread can
 * reach it yet; after that the accessors lock for one property at a time, and only fields() takes
 * all four in one locked step.
 */
#include "inventory/LoginItemEntry.h"

namespace {

const QString kClassName = QStringLiteral("LoginItemEntry");
const QString kName = QStringLiteral("name");
const QString kUrl = QStringLiteral("url");
const QString kUser = QStringLiteral("user");
const QString kPlistFilePath = QStringLiteral("plistFilePath");

// A missing key gives an invalid QVariant, so it fails the same check as a value of another kind.
// Nothing is converted: a number 5 gives nullopt, not "5".
std::optional<QString> textAt(const QVariantMap& fields, const QString& key) {
    const QVariant value = fields.value(key);
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString();
}

}  // namespace

std::shared_ptr<LoginItemEntry> LoginItemEntry::initWithURL(const std::optional<QUrl>& url) {
    // QString("") is a present, empty text, unlike nullopt, so fields() writes these properties
    // out.
    return initWithURL(url, QString(""), QString(""));
}

std::shared_ptr<LoginItemEntry> LoginItemEntry::initWithURL(const std::optional<QUrl>& url,
                                                            const std::optional<QString>& name) {
    return initWithURL(url, name, QString(""));
}

std::shared_ptr<LoginItemEntry> LoginItemEntry::initWithURL(const std::optional<QUrl>& url, const std::optional<QString>& name,
                                                            const std::optional<QString>& user) {
    auto entry = std::make_shared<LoginItemEntry>();
    entry->url_ = url;
    entry->name_ = name;
    entry->user_ = user;
    // Entries made from a URL carry a "plistFilePath" key even before a path is set, while those
    // from initWithName leave it out. Two entries with the same name and user can therefore give
    // unequal dictionaries.
    entry->plistFilePath_ = QString("");
    return entry;
}

std::shared_ptr<LoginItemEntry> LoginItemEntry::initWithName(const std::optional<QString>& name,
                                                             const std::optional<QString>& user) {
    auto entry = std::make_shared<LoginItemEntry>();
    entry->name_ = name;
    entry->user_ = user;
    return entry;
}

QVariantMap LoginItemEntry::fields() const {
    std::lock_guard lock(mutex_);
    QVariantMap fields;
    // An absent property leaves its key out, so fromFields() finds it absent again, while ""
    // survives the round trip as "".
    if (name_) fields.insert(kName, *name_);
    if (url_) fields.insert(kUrl, *url_);
    if (user_) fields.insert(kUser, *user_);
    if (plistFilePath_) fields.insert(kPlistFilePath, *plistFilePath_);
    return fields;
}

std::shared_ptr<LoginItemEntry> LoginItemEntry::fromFields(const QVariantMap& fields) {
    auto entry = std::make_shared<LoginItemEntry>();
    entry->name_ = textAt(fields, kName);
    const QVariant url = fields.value(kUrl);
    // Only a QUrl is taken; an address held as text is not parsed and leaves the property absent.
    if (url.typeId() == QMetaType::QUrl) entry->url_ = url.toUrl();
    entry->user_ = textAt(fields, kUser);
    entry->plistFilePath_ = textAt(fields, kPlistFilePath);
    return entry;
}

KeyedRecord LoginItemEntry::encodeWithCoder() const { return KeyedRecord{kClassName, {}, fields()}; }

std::shared_ptr<LoginItemEntry> LoginItemEntry::initWithCoder(const KeyedRecord& record) {
    if (record.className != kClassName) return nullptr;
    return fromFields(record.fields);
}

QSet<QString> LoginItemEntry::codingClasses() {
    // Covers the record and the two kinds of value that fields() writes; a property of a new kind
    // would need its class here.
    return {kClassName, QStringLiteral("NSString"), QStringLiteral("NSURL")};
}

QVariantMap LoginItemEntry::dictionary() const { return fields(); }

std::shared_ptr<LoginItemEntry> LoginItemEntry::initWithDictionary(const QVariantMap& dictionary) {
    return fromFields(dictionary);
}

std::optional<QString> LoginItemEntry::name() const {
    // The returned copy is made before the lock is released, so the caller can use it without the
    // lock.
    std::lock_guard lock(mutex_);
    return name_;
}

void LoginItemEntry::setName(const std::optional<QString>& name) {
    std::lock_guard lock(mutex_);
    name_ = name;
}

std::optional<QUrl> LoginItemEntry::url() const {
    std::lock_guard lock(mutex_);
    return url_;
}

void LoginItemEntry::setUrl(const std::optional<QUrl>& url) {
    std::lock_guard lock(mutex_);
    url_ = url;
}

std::optional<QString> LoginItemEntry::user() const {
    std::lock_guard lock(mutex_);
    return user_;
}

void LoginItemEntry::setUser(const std::optional<QString>& user) {
    std::lock_guard lock(mutex_);
    user_ = user;
}

std::optional<QString> LoginItemEntry::plistFilePath() const {
    std::lock_guard lock(mutex_);
    return plistFilePath_;
}

void LoginItemEntry::setPlistFilePath(const std::optional<QString>& path) {
    std::lock_guard lock(mutex_);
    plistFilePath_ = path;
}
