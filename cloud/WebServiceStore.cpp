#include "cloud/WebServiceStore.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <cstdio>
#include <exception>

#include "foundation/FileSystemCalls.h"
#include "foundation/KeyedArchive.h"
#include "foundation/PathCodec.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"

namespace {

const QString kFileName = QStringLiteral("queuedRequests.dat");
const QString kAgentStartEvent = QStringLiteral("event.agent.start");
const QString kReceivedEvent = QStringLiteral("event.command.received");
const QString kSuccessEvent = QStringLiteral("event.command.success");
const QString kFailureEvent = QStringLiteral("event.command.failure");

SystemLogger& logger() { return SystemLogger::instance(); }

const QSet<QString>& allowedClasses() {
    static const QSet<QString> classes = {QStringLiteral("NSArray"),  QStringLiteral("NSDictionary"),
                                          QStringLiteral("NSString"), QStringLiteral("NSNumber"),
                                          QStringLiteral("NSDate"),   QStringLiteral("RequestEntry")};
    return classes;
}

QString guidKey(const std::shared_ptr<RequestEntry>& request) { return request->guid().value_or(QString()); }

// Why a decoded value is not a stored record; nothing when it is one.
std::optional<QString> refusalOfRecord(const QVariant& item) {
    if (item.metaType() != QMetaType::fromType<KeyedRecord>() ||
        item.value<KeyedRecord>().className != QLatin1String("RequestEntry"))
        return QStringLiteral("an item of the root is not a RequestEntry");
    if (!CodedFields::text(item.value<KeyedRecord>().fields, QStringLiteral("guid")))
        return QStringLiteral("a record has no guid");
    return std::nullopt;
}

// Why a decoded root is not an array of stored records; nothing when it is one.
std::optional<QString> refusalOfRoot(const QVariant& root) {
    if (root.typeId() != QMetaType::QVariantList) return QStringLiteral("the root is not an array");
    for (const QVariant& item : root.toList()) {
        if (std::optional<QString> refusal = refusalOfRecord(item)) return refusal;
    }
    return std::nullopt;
}

// The meta key under which the digest of a taken-over file is noted, so that a file whose removal
// a kill interrupted is not taken over a second time.
QString takeOverKey(const QString& path) { return QStringLiteral("taken-over:") + QFileInfo(path).fileName(); }

QString digestOf(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString databasePathBeside(const QString& dataFilePath) {
    return QFileInfo(dataFilePath).path() + QLatin1Char('/') + QueueDatabase::kFileName;
}

// What a stored record of a console job does to that job's entry among the jobs in hand.
void noteJobRecord(QueueDatabase::Transaction& transaction, const RequestEntry& request) {
    const QString jobId = request.jobId().value_or(QString());
    if (jobId.isEmpty()) return;
    const QString event = request.eventName().value_or(QString());
    if (event == kReceivedEvent)
        QueueDatabase::markJobStarted(transaction, jobId);
    else if (event == kSuccessEvent || event == kFailureEvent)
        QueueDatabase::closeJob(transaction, jobId);
}

}  // namespace

WebServiceStore& WebServiceStore::instance() {
    // Kept for the process: worker threads may still add records while it ends.
    static WebServiceStore* store = new WebServiceStore;
    return *store;
}

WebServiceStore::WebServiceStore() : WebServiceStore(StateFile::dataFilePath(kFileName)) {}

WebServiceStore::WebServiceStore(const QString& dataFilePath) : dataFilePath_(dataFilePath) { load(); }

QByteArray WebServiceStore::archiveOf(const char* operation, const RequestEntry& request) {
    QString key;
    std::optional<KeyedRecord> record = request.archivableRecord(&key);
    QByteArray archive;
    if (record) archive = KeyedArchive::archivedData(QVariant::fromValue(std::move(*record)), &key);
    if (archive.isEmpty())
        logger().error(
            QStringLiteral("WebServiceStore: %1: the record's %2 cannot be stored; it is posted but not kept in the file."),
            QLatin1String(operation), key);
    return archive;
}

void WebServiceStore::add(const std::shared_ptr<RequestEntry>& request) {
    if (!request) return;
    const QByteArray archive = archiveOf("add", *request);
    std::optional<WriteTurns::Turn> turn;
    {
        std::lock_guard lock(mutex_);
        entries_.insert(guidKey(request), request);
        requests_.append(request);
        turn.emplace(turns_.take());
    }
    turn->begin();
    if (archive.isEmpty() || !database_) return;
    std::optional<qint64> row;
    QString error;
    const bool stored = database_->write(
        [&](QueueDatabase::Transaction& transaction) {
            row = transaction.insert("INSERT INTO requests(guid, record) VALUES(?, ?)", {guidKey(request), archive});
            noteJobRecord(transaction, *request);
            return bool(row);
        },
        &error);
    if (stored)
        rows_.insert(request.get(), *row);
    else
        logger().error(QStringLiteral("WebServiceStore: add: the record cannot be stored (%1); it is posted but kept in memory only."),
                       error);
}

void WebServiceStore::update(const std::shared_ptr<RequestEntry>& request) {
    if (!request) return;
    const QByteArray archive = archiveOf("update", *request);
    std::optional<WriteTurns::Turn> turn;
    {
        std::lock_guard lock(mutex_);
        // A record that left the queue is not indexed again: index and queue would disagree.
        if (!requests_.contains(request)) return;
        entries_.insert(guidKey(request), request);
        turn.emplace(turns_.take());
    }
    turn->begin();
    const auto row = rows_.constFind(request.get());
    if (archive.isEmpty() || !database_ || row == rows_.constEnd()) return;
    QString error;
    if (!database_->write(
            [&](QueueDatabase::Transaction& transaction) {
                return transaction.exec("UPDATE requests SET record = ? WHERE id = ?", {archive, *row});
            },
            &error))
        logger().exception(QStringLiteral("WebServiceStore: save: exception: %1"), error);
}

bool WebServiceStore::remove(const std::shared_ptr<RequestEntry>& request) { return takeOut(request, true); }

bool WebServiceStore::removeEntry(const std::shared_ptr<RequestEntry>& request) { return takeOut(request, false); }

bool WebServiceStore::takeOut(const std::shared_ptr<RequestEntry>& request, bool deleteNow) {
    Removed removed;
    bool any = false;
    std::optional<WriteTurns::Turn> turn;
    {
        std::lock_guard lock(mutex_);
        any = removeEntryLocked(request, &removed);
        turn.emplace(turns_.take());
    }
    turn->begin();
    if (deleteNow) {
        deleteRows(removed);
        return any;
    }
    for (const std::shared_ptr<RequestEntry>& record : removed) {
        if (const auto row = rows_.constFind(record.get()); row != rows_.constEnd()) unsavedRemovals_.append(*row);
        rows_.remove(record.get());
    }
    return any;
}

void WebServiceStore::deleteRows(const Removed& removed) {
    QList<qint64> rows = unsavedRemovals_;
    for (const std::shared_ptr<RequestEntry>& record : removed) {
        if (const auto row = rows_.constFind(record.get()); row != rows_.constEnd()) rows.append(*row);
        rows_.remove(record.get());
    }
    unsavedRemovals_.clear();
    if (rows.isEmpty() || !database_) return;
    QString error;
    if (!database_->write(
            [&](QueueDatabase::Transaction& transaction) {
                for (qint64 row : rows) transaction.exec("DELETE FROM requests WHERE id = ?", {row});
                return true;
            },
            &error))
        logger().exception(QStringLiteral("WebServiceStore: save: exception: %1"), error);
}

bool WebServiceStore::removeEntryLocked(const std::shared_ptr<RequestEntry>& request, Removed* removed) {
    if (!request) return false;
    const QString guid = guidKey(request);
    logger().debug(QStringLiteral("WebServiceStore: remove: request.guid=%1"), guid);
    bool any = false;
    const auto takeAt = [&](qsizetype i) {
        removed->append(requests_.at(i));
        requests_.removeAt(i);
        any = true;
    };
    if (!entries_.isEmpty()) {
        if (entries_.remove(guid) > 0) {
            qsizetype at = requests_.indexOf(request);
            if (at < 0) {
                for (qsizetype i = 0; i < requests_.size(); ++i) {
                    if (guidKey(requests_.at(i)) == guid) {
                        at = i;
                        break;
                    }
                }
            }
            if (at >= 0) takeAt(at);
            if (entries_.isEmpty()) {
                removed->append(requests_);
                requests_.clear();
            }
            any = true;
        } else {
            // Not indexed (a second record of a guid): only that very record leaves, never another.
            const qsizetype at = requests_.indexOf(request);
            if (at >= 0) takeAt(at);
        }
    }
    if (entries_.isEmpty()) processing_ = false;
    return any;
}

void WebServiceStore::emptyStore() {
    std::optional<WriteTurns::Turn> turn;
    {
        std::lock_guard lock(mutex_);
        entries_.clear();
        requests_.clear();
        turn.emplace(turns_.take());
    }
    turn->begin();
    rows_.clear();
    unsavedRemovals_.clear();
    if (database_)
        database_->write([](QueueDatabase::Transaction& transaction) { return transaction.exec("DELETE FROM requests"); });
}

QList<std::shared_ptr<RequestEntry>> WebServiceStore::getAllEntries() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void WebServiceStore::takeOverFile(const QString& path) {
    if (!FileSystemCalls::targetStatus(path)) return;
    QFile file;
    QByteArray bytes;
    if (FileSystemCalls::openRegularFile(path, file)) bytes = file.readAll();
    const QString digest = digestOf(bytes);
    const QString key = takeOverKey(path);
    if (database_ && database_->metaValue(key) == digest) {
        // Written into the database before; only its removal was cut short.
        StateFile::remove(path);
        return;
    }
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
            logger().exception(QStringLiteral("WebServiceStore: load: exception: %1"), *refusal);
            // Kept for a look, never taken over again.
            const QString kept = path + QStringLiteral(".corrupt");
            if (::rename(PathCodec::encode(path).constData(), PathCodec::encode(kept).constData()) == 0)
                logger().error(QStringLiteral("WebServiceStore: load: the unreadable file is kept as %1"), PathCodec::display(kept));
            return;
        }
        for (const QVariant& item : contents.root.toList())
            loaded.append(RequestEntry::decodedRecord(item.value<KeyedRecord>()));
    } catch (const std::exception& e) {
        logger().exception(QStringLiteral("WebServiceStore: load: exception: %1"), e.what());
        return;
    }
    logger().info(QStringLiteral("WebServiceStore: taking over %1 records of %2"), qint64(loaded.size()),
                  PathCodec::display(path));
    QList<std::pair<std::shared_ptr<RequestEntry>, qint64>> stored;
    QString error;
    const bool committed = database_ && database_->write(
                                            [&](QueueDatabase::Transaction& transaction) {
                                                stored.clear();
                                                for (const std::shared_ptr<RequestEntry>& request : loaded) {
                                                    const QByteArray archive = archiveOf("load", *request);
                                                    if (archive.isEmpty()) continue;
                                                    const std::optional<qint64> row = transaction.insert(
                                                        "INSERT INTO requests(guid, record) VALUES(?, ?)", {guidKey(request), archive});
                                                    if (row) stored.append({request, *row});
                                                }
                                                transaction.exec("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)", {key, digest});
                                                return true;
                                            },
                                            &error);
    if (!committed) {
        // The file stays, the source of these records until a database takes them.
        logger().error(QStringLiteral("WebServiceStore: load: %1 cannot be taken over (%2); its records are kept in memory."),
                       PathCodec::display(path), error);
        stored.clear();
        for (const std::shared_ptr<RequestEntry>& request : loaded) stored.append({request, -1});
    } else {
        StateFile::remove(path);
    }
    for (const auto& [request, row] : stored) {
        if (row >= 0) rows_.insert(request.get(), row);
    }
    std::lock_guard lock(mutex_);
    for (const auto& [request, row] : stored) {
        requests_.append(request);
        entries_.insert(guidKey(request), request);
    }
}

void WebServiceStore::load() {
    logger().info(QStringLiteral("WebServiceStore: load:"));
    const QString path = dataFilePath();
    {
        std::optional<WriteTurns::Turn> turn;
        {
            std::lock_guard lock(mutex_);
            requests_.clear();
            entries_.clear();
            turn.emplace(turns_.take());
        }
        turn->begin();
        rows_.clear();
        unsavedRemovals_.clear();
        database_ = QueueDatabase::open(databasePathBeside(path));
        if (!database_->isOpen()) database_.reset();
        QList<std::pair<std::shared_ptr<RequestEntry>, qint64>> loaded;
        QList<qint64> unreadable;
        if (database_) {
            database_->read([&](QueueDatabase::Transaction& transaction) {
                for (const QueueDatabase::Row& row : transaction.query("SELECT id, record FROM requests ORDER BY id")) {
                    const qint64 id = row.value(0).toLongLong();
                    QString reason;
                    const std::optional<QVariant> item =
                        KeyedArchive::unarchivedObject(row.value(1).toByteArray(), allowedClasses(), &reason);
                    std::optional<QString> refusal = item ? refusalOfRecord(*item) : std::optional<QString>(reason);
                    if (refusal) {
                        logger().error(QStringLiteral("WebServiceStore: load: the stored record %1 cannot be read (%2); it is removed."),
                                       id, *refusal);
                        unreadable.append(id);
                        continue;
                    }
                    loaded.append({RequestEntry::decodedRecord(item->value<KeyedRecord>()), id});
                }
            });
            if (!unreadable.isEmpty())
                database_->write([&](QueueDatabase::Transaction& transaction) {
                    for (qint64 id : unreadable) transaction.exec("DELETE FROM requests WHERE id = ?", {id});
                    return true;
                });
        }
        {
            std::lock_guard lock(mutex_);
            for (const auto& [request, row] : loaded) {
                requests_.append(request);
                entries_.insert(guidKey(request), request);
            }
        }
        for (const auto& [request, row] : loaded) rows_.insert(request.get(), row);
        takeOverFile(path);
    }
    if (const qsizetype loaded = count(); loaded > 0) logger().info(QStringLiteral("WebServiceStore: Requests: %1"), qint64(loaded));
    cleanupStoredRequests();
}

void WebServiceStore::save() {
    QList<std::shared_ptr<RequestEntry>> snapshot;
    std::optional<WriteTurns::Turn> turn;
    {
        std::lock_guard lock(mutex_);
        snapshot = requests_;
        turn.emplace(turns_.take());
    }
    turn->begin();
    QList<QByteArray> archives;
    archives.reserve(snapshot.size());
    for (const std::shared_ptr<RequestEntry>& request : snapshot) archives.append(archiveOf("save", *request));
    rows_.clear();
    unsavedRemovals_.clear();
    if (!database_) return;
    QList<qint64> rows;
    QString error;
    const bool saved = database_->write(
        [&](QueueDatabase::Transaction& transaction) {
            rows.clear();
            transaction.exec("DELETE FROM requests");
            for (qsizetype i = 0; i < snapshot.size(); ++i) {
                if (archives.at(i).isEmpty()) {
                    rows.append(-1);
                    continue;
                }
                rows.append(transaction
                                .insert("INSERT INTO requests(guid, record) VALUES(?, ?)", {guidKey(snapshot.at(i)), archives.at(i)})
                                .value_or(-1));
            }
            return true;
        },
        &error);
    if (!saved) {
        logger().exception(QStringLiteral("WebServiceStore: save: exception: %1"), error);
        return;
    }
    for (qsizetype i = 0; i < snapshot.size(); ++i) {
        if (rows.at(i) >= 0) rows_.insert(snapshot.at(i).get(), rows.at(i));
    }
}

void WebServiceStore::cleanupStoredRequests() {
    try {
        Removed removed;
        QList<std::shared_ptr<RequestEntry>> cleared;
        std::optional<WriteTurns::Turn> turn;
        {
            std::lock_guard lock(mutex_);
            if (entries_.isEmpty()) return;
            Removed drop;
            bool afterAgentStart = false;
            for (const std::shared_ptr<RequestEntry>& request : requests_) {
                if (request->resultType() == 0) {
                    logger().debug(QStringLiteral("WebServiceStore: cleanupStoredRequests: Ignoring UNKNOWN_RESULT_TYPE"));
                    drop.append(request);
                } else if (request->eventName() == kAgentStartEvent) {
                    if (afterAgentStart) {
                        logger().debug(
                            QStringLiteral("WebServiceStore: cleanupStoredRequests: Removing consecutive event.agent.start event"));
                        drop.append(request);
                    } else if (request->jobId() != QString("")) {
                        request->setJobId(QString(""));
                        cleared.append(request);
                    }
                    afterAgentStart = true;
                } else {
                    afterAgentStart = false;
                }
            }
            if (drop.isEmpty() && cleared.isEmpty()) return;
            for (const std::shared_ptr<RequestEntry>& request : drop) removeEntryLocked(request, &removed);
            turn.emplace(turns_.take());
        }
        turn->begin();
        QList<std::pair<qint64, QByteArray>> rewrites;
        for (const std::shared_ptr<RequestEntry>& request : cleared) {
            const auto row = rows_.constFind(request.get());
            if (row == rows_.constEnd()) continue;
            const QByteArray archive = archiveOf("cleanupStoredRequests", *request);
            if (!archive.isEmpty()) rewrites.append({*row, archive});
        }
        QList<qint64> gone = unsavedRemovals_;
        for (const std::shared_ptr<RequestEntry>& request : removed) {
            if (const auto row = rows_.constFind(request.get()); row != rows_.constEnd()) gone.append(*row);
            rows_.remove(request.get());
        }
        unsavedRemovals_.clear();
        if (!database_) return;
        QString error;
        if (!database_->write(
                [&](QueueDatabase::Transaction& transaction) {
                    for (qint64 row : gone) transaction.exec("DELETE FROM requests WHERE id = ?", {row});
                    for (const auto& [row, archive] : rewrites)
                        transaction.exec("UPDATE requests SET record = ? WHERE id = ?", {archive, row});
                    return true;
                },
                &error))
            logger().exception(QStringLiteral("WebServiceStore: cleanupStoredRequests : %1"), error);
    } catch (const std::exception& e) {
        logger().exception(QStringLiteral("WebServiceStore: cleanupStoredRequests : %1"), e.what());
    }
}

bool WebServiceStore::writeFileForm(const QString& databasePath, const QString& target) {
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath);
    if (!database->isOpen()) return false;
    QVariantList array;
    database->read([&](QueueDatabase::Transaction& transaction) {
        for (const QueueDatabase::Row& row : transaction.query("SELECT record FROM requests ORDER BY id")) {
            const std::optional<QVariant> item = KeyedArchive::unarchivedObject(row.value(0).toByteArray(), allowedClasses());
            if (item && !refusalOfRecord(*item)) array.append(*item);
        }
    });
    return !array.isEmpty() && StateFile::writePlain(target, array);
}

void WebServiceStore::commitJoinedWrites() {
    if (database_) database_->commitJoined();
}

void WebServiceStore::close() {
    std::optional<WriteTurns::Turn> turn;
    {
        std::lock_guard lock(mutex_);
        turn.emplace(turns_.take());
    }
    turn->begin();
    database_.reset();
    rows_.clear();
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

WebServiceStore::PostingTurn WebServiceStore::beginPosting(bool force) {
    std::lock_guard lock(mutex_);
    PostingTurn turn;
    turn.count = requests_.size();
    if (requests_.isEmpty()) {
        processing_ = false;
        return turn;
    }
    turn.first = requests_.first();
    if (!processing_ || force) {
        processing_ = true;
        turn.started = true;
    }
    return turn;
}
