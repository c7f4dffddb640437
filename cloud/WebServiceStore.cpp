#include "cloud/WebServiceStore.h"

#include <cstdio>
#include <exception>

#include "foundation/PathCodec.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"

namespace {

const QString kFileName = QStringLiteral("queuedRequests.dat");
const QString kAgentStartEvent = QStringLiteral("event.agent.start");

const QSet<QString>& allowedClasses() {
    static const QSet<QString> classes = {QStringLiteral("NSArray"),  QStringLiteral("NSDictionary"),
                                          QStringLiteral("NSString"), QStringLiteral("NSNumber"),
                                          QStringLiteral("NSDate"),   QStringLiteral("RequestEntry")};
    return classes;
}

QString guidKey(const std::shared_ptr<RequestEntry>& request) { return request->guid().value_or(QString()); }

// Why a decoded root is not an array of stored records; nothing when it is one.
std::optional<QString> refusalOfRoot(const QVariant& root) {
    if (root.typeId() != QMetaType::QVariantList) return QStringLiteral("the root is not an array");
    for (const QVariant& item : root.toList()) {
        if (item.metaType() != QMetaType::fromType<KeyedRecord>() ||
            item.value<KeyedRecord>().className != QLatin1String("RequestEntry"))
            return QStringLiteral("an item of the root is not a RequestEntry");
        if (!CodedFields::text(item.value<KeyedRecord>().fields, QStringLiteral("guid")))
            return QStringLiteral("a record has no guid");
    }
    return std::nullopt;
}

}  // namespace

WebServiceStore& WebServiceStore::instance() {
    // Kept for the process: worker threads may still add records while it ends.
    static WebServiceStore* store = new WebServiceStore;
    return *store;
}

WebServiceStore::WebServiceStore() : WebServiceStore(StateFile::dataFilePath(kFileName)) {}

WebServiceStore::WebServiceStore(const QString& dataFilePath) : dataFilePath_(dataFilePath) { load(); }

void WebServiceStore::add(const std::shared_ptr<RequestEntry>& request) {
    if (!request) return;
    reportUnstorable("add", *request);
    {
        std::lock_guard lock(mutex_);
        entries_.insert(guidKey(request), request);
        requests_.append(request);
    }
    save();
}

void WebServiceStore::update(const std::shared_ptr<RequestEntry>& request) {
    if (!request) return;
    {
        std::lock_guard lock(mutex_);
        // A record that left the queue is not indexed again: index and queue would disagree.
        if (!requests_.contains(request)) return;
        entries_.insert(guidKey(request), request);
    }
    reportUnstorable("update", *request);
    save();
}

bool WebServiceStore::remove(const std::shared_ptr<RequestEntry>& request) {
    const bool removed = removeEntry(request);
    if (removed) save();
    return removed;
}

bool WebServiceStore::removeEntry(const std::shared_ptr<RequestEntry>& request) {
    std::lock_guard lock(mutex_);
    return removeEntryLocked(request);
}

bool WebServiceStore::removeEntryLocked(const std::shared_ptr<RequestEntry>& request) {
    if (!request) return false;
    const QString guid = guidKey(request);
    SystemLogger::instance().debug(QStringLiteral("WebServiceStore: remove: request.guid=%1"), guid);
    bool removed = false;
    if (!entries_.isEmpty()) {
        if (entries_.remove(guid) > 0) {
            if (!requests_.removeOne(request)) {
                for (qsizetype i = 0; i < requests_.size(); ++i) {
                    if (guidKey(requests_.at(i)) == guid) {
                        requests_.removeAt(i);
                        break;
                    }
                }
            }
            if (entries_.isEmpty()) requests_.clear();
            removed = true;
        } else {
            // Not indexed (a second record of a guid): only that very record leaves, never another.
            removed = requests_.removeOne(request);
        }
    }
    if (entries_.isEmpty()) processing_ = false;
    return removed;
}

void WebServiceStore::emptyStore() {
    std::lock_guard saveLock(saveMutex_);
    QString path;
    {
        std::lock_guard lock(mutex_);
        entries_.clear();
        requests_.clear();
        path = dataFilePath_;
    }
    StateFile::remove(path);
}

QList<std::shared_ptr<RequestEntry>> WebServiceStore::getAllEntries() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void WebServiceStore::load() {
    SystemLogger& log = SystemLogger::instance();
    log.info(QStringLiteral("WebServiceStore: load:"));
    const QString path = dataFilePath();
    QList<std::shared_ptr<RequestEntry>> loaded;
    try {
        const StateFile::Contents contents = StateFile::readPlain(path, allowedClasses());
        if (contents.status == StateFile::Status::Missing) return;
        std::optional<QString> refusal;
        if (contents.ok()) {
            if (!contents.root.isValid()) return;
            refusal = refusalOfRoot(contents.root);
        } else {
            refusal = contents.reason;
        }
        if (refusal) {
            log.exception(QStringLiteral("WebServiceStore: load: exception: %1"), *refusal);
            // Kept for a look, never overwritten by the next save.
            const QString kept = path + QStringLiteral(".corrupt");
            if (::rename(PathCodec::encode(path).constData(), PathCodec::encode(kept).constData()) == 0)
                log.error(QStringLiteral("WebServiceStore: load: the unreadable file is kept as %1"), PathCodec::display(kept));
        } else {
            for (const QVariant& item : contents.root.toList())
                loaded.append(RequestEntry::decodedRecord(item.value<KeyedRecord>()));
            log.info(QStringLiteral("WebServiceStore: Requests: %1"), qint64(loaded.size()));
        }
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("WebServiceStore: load: exception: %1"), e.what());
        loaded.clear();
    }
    {
        std::lock_guard lock(mutex_);
        requests_ = loaded;
        entries_.clear();
        for (const std::shared_ptr<RequestEntry>& request : loaded) entries_.insert(guidKey(request), request);
    }
    cleanupStoredRequests();
}

void WebServiceStore::save() {
    SystemLogger& log = SystemLogger::instance();
    try {
        std::lock_guard saveLock(saveMutex_);
        QList<std::shared_ptr<RequestEntry>> snapshot;
        QString path;
        {
            std::lock_guard lock(mutex_);
            snapshot = requests_;
            path = dataFilePath_;
        }
        QVariantList array;
        array.reserve(snapshot.size());
        for (const std::shared_ptr<RequestEntry>& request : snapshot) {
            if (std::optional<KeyedRecord> record = request->archivableRecord())
                array.append(QVariant::fromValue(std::move(*record)));
        }
        if (array.isEmpty()) {
            StateFile::remove(path);
            return;
        }
        QString reason;
        if (!StateFile::writePlain(path, array, &reason))
            log.exception(QStringLiteral("WebServiceStore: save: exception: %1"), reason);
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("WebServiceStore: save: exception: %1"), e.what());
    }
}

void WebServiceStore::cleanupStoredRequests() {
    SystemLogger& log = SystemLogger::instance();
    bool dropped = false;
    try {
        std::lock_guard lock(mutex_);
        if (entries_.isEmpty()) return;
        QList<std::shared_ptr<RequestEntry>> drop;
        bool afterAgentStart = false;
        for (const std::shared_ptr<RequestEntry>& request : requests_) {
            if (request->resultType() == 0) {
                log.debug(QStringLiteral("WebServiceStore: cleanupStoredRequests: Ignoring UNKNOWN_RESULT_TYPE"));
                drop.append(request);
            } else if (request->eventName() == kAgentStartEvent) {
                if (afterAgentStart) {
                    log.debug(QStringLiteral("WebServiceStore: cleanupStoredRequests: Removing consecutive event.agent.start event"));
                    drop.append(request);
                } else {
                    request->setJobId(QString(""));
                }
                afterAgentStart = true;
            } else {
                afterAgentStart = false;
            }
        }
        for (const std::shared_ptr<RequestEntry>& request : drop) removeEntryLocked(request);
        dropped = !drop.isEmpty();
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("WebServiceStore: cleanupStoredRequests : %1"), e.what());
    }
    if (dropped) save();
}

qsizetype WebServiceStore::count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::shared_ptr<RequestEntry> WebServiceStore::front() const {
    std::lock_guard lock(mutex_);
    return requests_.isEmpty() ? nullptr : requests_.first();
}

QHash<QString, std::shared_ptr<RequestEntry>> WebServiceStore::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

QString WebServiceStore::dataFilePath() const {
    std::lock_guard lock(mutex_);
    return dataFilePath_;
}

void WebServiceStore::setDataFilePath(const QString& path) {
    std::lock_guard lock(mutex_);
    dataFilePath_ = path;
}

bool WebServiceStore::processing() const {
    std::lock_guard lock(mutex_);
    return processing_;
}

void WebServiceStore::setProcessing(bool processing) {
    std::lock_guard lock(mutex_);
    processing_ = processing;
}

void WebServiceStore::reportUnstorable(const char* operation, const RequestEntry& request) {
    QString key;
    if (!request.archivableRecord(&key))
        SystemLogger::instance().error(
            QStringLiteral("WebServiceStore: %1: the record's %2 cannot be stored; it is posted but not kept in the file."),
            QLatin1String(operation), key);
}
