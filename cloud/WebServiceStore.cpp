#include "cloud/WebServiceStore.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <chrono>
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
void noteJobRecord(QueueDatabase::Transaction& transaction, const QString& jobId, const QString& event) {
    if (jobId.isEmpty()) return;
    if (event == kReceivedEvent)
        QueueDatabase::markJobStarted(transaction, jobId);
    else if (event == kSuccessEvent || event == kFailureEvent)
        QueueDatabase::closeJob(transaction, jobId);
}

// The records held at the front of the queue, at most.
constexpr qsizetype kWindow = 64;
// Rows read from the database at a time.
constexpr int kBatch = 128;
// Stored records the clean-up drops in one call, at most, and the time it spends judging them:
// what the caller (the main thread's posting loop) is held, whatever the records cost to read.
constexpr qint64 kDropsPerCall = 2048;
constexpr auto kDropTimePerCall = std::chrono::milliseconds(10);

// A stored record read back: the record, or why it cannot be read.
std::shared_ptr<RequestEntry> decodeRow(const QByteArray& bytes, QString* reason) {
    const std::optional<QVariant> item = KeyedArchive::unarchivedObject(bytes, allowedClasses(), reason);
    if (!item) return nullptr;
    if (std::optional<QString> refusal = refusalOfRecord(*item)) {
        *reason = *refusal;
        return nullptr;
    }
    return RequestEntry::decodedRecord(item->value<KeyedRecord>());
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

WebServiceStore::Write WebServiceStore::insertOf(qint64 id, const RequestEntry& request, const QByteArray& archive) {
    Write write;
    write.inserted.append({id, 0});
    write.body = [id, guid = request.guid().value_or(QString()), archive, jobId = request.jobId().value_or(QString()),
                  event = request.eventName().value_or(QString())](QueueDatabase::Transaction& transaction) {
        transaction.insert("INSERT INTO requests(id, guid, record) VALUES(?, ?, ?)", {id, guid, archive});
        noteJobRecord(transaction, jobId, event);
        return !transaction.failed();
    };
    return write;
}

WebServiceStore::Write WebServiceStore::updateOf(qint64 id, const QByteArray& archive) {
    Write write;
    write.body = [id, archive](QueueDatabase::Transaction& transaction) {
        return transaction.exec("UPDATE requests SET record = ? WHERE id = ?", {archive, id});
    };
    return write;
}

// ---- the view of the queue ------------------------------------------------------------------------

void WebServiceStore::beginChangesLocked(Changes& changes) const {
    changes.database = database_;
    syncLocked(changes);
}

void WebServiceStore::apply(Changes& changes) const {
    if (!changes.turn) return;
    changes.turn->begin();
    for (Write& write : changes.writes) {
        if (!changes.database) break;
        const quint64 number = changes.database->writeKept(std::move(write.body));
        const bool done = changes.database->isDone(number);
        std::lock_guard lock(mutex_);
        for (const Key& key : write.inserted) {
            const auto unsaved = unsaved_.find(key);
            if (unsaved == unsaved_.end() || unsaved->second.memoryOnly || unsaved->second.number != 0) continue;
            if (done)
                unsaved_.erase(unsaved);
            else
                unsaved->second.number = number;
        }
        for (qint64 id : write.deleted) {
            const auto removal = removing_.find(id);
            if (removal == removing_.end() || removal->second != 0) continue;
            if (done)
                removing_.erase(removal);
            else
                removal->second = number;
        }
    }
}

void WebServiceStore::syncLocked(Changes& changes) const {
    if (!database_) return;
    if (database_->viewIsStale(generation_)) resyncLocked(changes);
    // What the database has committed since leaves the overlays.
    if (!database_->committedSince(prunedThrough_)) return;
    // An older file that could not be taken over: the database takes writes again.
    if (!olderFile_.isEmpty()) takeOverLocked();
    for (auto it = unsaved_.begin(); it != unsaved_.end();) {
        if (!it->second.memoryOnly && it->second.number != 0 && database_->isDone(it->second.number))
            it = unsaved_.erase(it);
        else
            ++it;
    }
    for (auto it = removing_.begin(); it != removing_.end();) {
        if (it->second != 0 && it->second != kDeferred && database_->isDone(it->second))
            it = removing_.erase(it);
        else
            ++it;
    }
}

void WebServiceStore::resyncLocked(Changes& changes) const {
    const quint64 generation = database_->generation();
    if (generation == 0) return;
    const bool first = generation_ == 0;
    qint64 rows = 0;
    qint64 largest = 0;
    qint64 stored = 0;    // records of the overlays whose rows are there
    qint64 removed = 0;   // deletions waiting whose rows are there
    qint64 passedRows = 0;  // rows at or below what the queue has passed
    const bool read = database_->readCommitted([&](QueueDatabase::Transaction& transaction) {
        // The whole table's count is read from its smallest index; the rows the queue has passed
        // (none, unless damage brought some back) are a short range at its start.
        for (const QueueDatabase::Row& row : transaction.query("SELECT count(*), max(id) FROM requests")) {
            rows = row.value(0).toLongLong();
            largest = row.value(1).toLongLong();
        }
        if (passed_.first > 0)
            passedRows = transaction.query("SELECT count(*) FROM requests WHERE id <= ?", {passed_.first}).value(0).value(0).toLongLong();
        rows -= passedRows;
        for (const auto& [key, unsaved] : unsaved_) {
            if (!unsaved.memoryOnly && !transaction.query("SELECT 1 FROM requests WHERE id = ?", {key.first}).isEmpty()) ++stored;
        }
        for (const auto& [id, number] : removing_) {
            if (id > passed_.first && !transaction.query("SELECT 1 FROM requests WHERE id = ?", {id}).isEmpty()) ++removed;
        }
    });
    if (!read) return;
    // Rows the queue had passed (posted, or dropped) that a damaged file brought back, as a stale
    // copy of a page: never posted again, and deleted.
    qsizetype pendingPassed = 0;
    for (const auto& [id, number] : removing_) pendingPassed += id <= passed_.first;
    if (passedRows > pendingPassed)
        logger().error(QStringLiteral("WebServiceStore: load: %1 stored records the queue had already passed came back with the file's "
                                      "damage; they are removed, not posted again."),
                       passedRows - qint64(pendingPassed));
    if (passedRows > 0) {
        Write write;
        write.body = [through = passed_.first](QueueDatabase::Transaction& transaction) {
            return transaction.exec("DELETE FROM requests WHERE id <= ?", {through});
        };
        changes.writes.push_back(std::move(write));
    }
    generation_ = generation;
    count_ = rows - removed + qint64(unsaved_.size()) - stored;
    if (first) cleanup_ = Cleanup{largest, 0, false};
    lastKey_ = std::max(lastKey_, Key{largest, 0});
    // An older file's records come before those kept in memory meanwhile.
    if (!olderFile_.isEmpty()) takeOverLocked();
    // Records kept in memory while there was no database are stored now, after every stored row, in
    // their order; those that cannot be stored stay in memory in their place among them.
    std::map<Key, Unsaved> kept;
    for (auto it = unsaved_.begin(); it != unsaved_.end();) {
        if (!it->second.memoryOnly) {
            ++it;
            continue;
        }
        Unsaved unsaved = it->second;
        it = unsaved_.erase(it);
        const QByteArray archive = unsaved.storeWhenOpen ? archiveOf("add", *unsaved.record) : QByteArray();
        const qint64 id = archive.isEmpty() ? 0 : database_->allocateId("requests");
        Key key{lastKey_.first, ++memorySerial_};
        if (id > 0) {
            key = {id, 0};
            unsaved.memoryOnly = false;
            unsaved.storeWhenOpen = false;
            unsaved.number = 0;
            changes.writes.push_back(insertOf(id, *unsaved.record, archive));
        }
        lastKey_ = std::max(lastKey_, key);
        kept.emplace(key, std::move(unsaved));
    }
    unsaved_.merge(kept);
    // The front is read again from what the database holds now.
    window_.clear();
    windowEnd_ = {0, 0};
}

bool WebServiceStore::forEachAfterLocked(Key after, const Visit& visit) const {
    // Nothing the queue has passed is taken again.
    after = std::max(after, passed_);
    auto memory = unsaved_.upper_bound(after);
    const auto visitMemory = [&](Key before) {
        for (; memory != unsaved_.end() && memory->first < before; ++memory) {
            if (!visit(memory->first, memory->second.record, nullptr)) return false;
        }
        return true;
    };
    qint64 cursor = after.first;
    bool more = database_ && generation_ > 0;
    while (more) {
        QList<QueueDatabase::Row> rows;
        if (!database_->readCommitted([&](QueueDatabase::Transaction& transaction) {
                rows = transaction.query("SELECT id, record FROM requests WHERE id > ? ORDER BY id LIMIT ?", {cursor, kBatch});
            }))
            return false;
        more = rows.size() == kBatch;
        for (const QueueDatabase::Row& row : rows) {
            const Key key{row.value(0).toLongLong(), 0};
            if (key.first <= cursor) {
                // Rows come in the order of their ids: one at or below a row already read is a
                // stale or misplaced page of the file, which is damage. It is repaired, and the
                // caller reads its view again.
                database_->reportDamage(generation_, QStringLiteral("a row is out of order (%1 after %2)").arg(key.first).arg(cursor));
                return false;
            }
            cursor = key.first;
            if (!visitMemory(key)) return true;
            if (removing_.count(key.first)) continue;
            if (memory != unsaved_.end() && memory->first == key) {
                // Its insert has committed; the object in memory is the record.
                const bool go = visit(key, memory->second.record, nullptr);
                ++memory;
                if (!go) return true;
                continue;
            }
            QString reason;
            const std::shared_ptr<RequestEntry> record = decodeRow(row.value(1).toByteArray(), &reason);
            if (!visit(key, record, record ? nullptr : &reason)) return true;
        }
    }
    visitMemory({std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max()});
    return true;
}

WebServiceStore::Fill WebServiceStore::refillLocked(Changes& changes) const {
    if (!window_.empty() || count_ <= 0) return Fill::Ready;
    for (int attempt = 0;; ++attempt) {
        bool whole = true;
        qint64 dropped = 0;
        const auto until = std::chrono::steady_clock::now() + kDropTimePerCall;
        const bool read = forEachAfterLocked(windowEnd_, [&](Key key, const std::shared_ptr<RequestEntry>& record, const QString* reason) {
            windowEnd_ = key;
            lastKey_ = std::max(lastKey_, key);
            const auto unsaved = unsaved_.find(key);
            const bool memoryOnly = unsaved != unsaved_.end() && unsaved->second.memoryOnly;
            bool kept = true;
            if (!record) {
                logger().error(QStringLiteral("WebServiceStore: load: the stored record %1 cannot be read (%2); it is removed."), key.first,
                               reason ? *reason : QString());
                removeKeyLocked(key, true, changes);
                kept = false;
            } else if (!memoryOnly && key.first <= cleanup_.through && key.first > cleanup_.judged) {
                kept = cleanUpLocked(key, *record, changes);
            }
            if (!kept) {
                // A long run of dropped records is judged a slice at a time.
                whole = ++dropped < kDropsPerCall && std::chrono::steady_clock::now() < until;
                return whole;
            }
            window_.push_back({key, record});
            whole = window_.size() < kWindow;
            return whole;
        });
        // The dropped rows go in one change.
        issueDeferredLocked(changes);
        // The whole queue was read: its length is what the front holds.
        if (read && whole) count_ = qint64(window_.size());
        if (read) return window_.empty() && count_ > 0 ? Fill::More : Fill::Ready;
        // Damage found by the read has been repaired: the view is read again, and the front with it.
        if (attempt == 0 && database_ && database_->viewIsStale(generation_)) {
            resyncLocked(changes);
            if (count_ <= 0) return Fill::Ready;
            continue;
        }
        return window_.empty() ? Fill::Unreadable : Fill::Ready;
    }
}

qsizetype WebServiceStore::waitingDeletionsLocked() const {
    // Those handed to the database and not committed (those of this change are on their way).
    qsizetype waiting = 0;
    for (const auto& [id, number] : removing_) {
        if (number != kDeferred && number != 0) ++waiting;
    }
    return waiting;
}

bool WebServiceStore::cleanUpLocked(Key key, RequestEntry& record, Changes& changes) const {
    switch (cleanup_.judge(key.first, record, true)) {
    case Cleanup::Verdict::Drop: removeKeyLocked(key, true, changes); return false;
    case Cleanup::Verdict::ClearJob:
        record.setJobId(QString(""));
        if (const QByteArray archive = archiveOf("cleanupStoredRequests", record); !archive.isEmpty())
            changes.writes.push_back(updateOf(key.first, archive));
        return true;
    case Cleanup::Verdict::Keep: return true;
    }
    return true;
}

WebServiceStore::Cleanup::Verdict WebServiceStore::Cleanup::judge(qint64 id, const RequestEntry& request, bool log) {
    judged = id;
    if (request.resultType() == 0) {
        if (log) logger().debug(QStringLiteral("WebServiceStore: cleanupStoredRequests: Ignoring UNKNOWN_RESULT_TYPE"));
        return Verdict::Drop;
    }
    if (request.eventName() == kAgentStartEvent) {
        if (afterAgentStart) {
            if (log)
                logger().debug(QStringLiteral("WebServiceStore: cleanupStoredRequests: Removing consecutive event.agent.start event"));
            return Verdict::Drop;
        }
        afterAgentStart = true;
        return request.jobId() != QString("") ? Verdict::ClearJob : Verdict::Keep;
    }
    afterAgentStart = false;
    return Verdict::Keep;
}

std::optional<WebServiceStore::Key> WebServiceStore::findLocked(const std::shared_ptr<RequestEntry>& request) const {
    for (const Slot& slot : window_) {
        if (slot.record == request) return slot.key;
    }
    for (const auto& [key, unsaved] : unsaved_) {
        if (unsaved.record == request) return key;
    }
    // Not that very record: the first queued one of its guid.
    const QString guid = guidKey(request);
    for (const Slot& slot : window_) {
        if (guidKey(slot.record) == guid) return slot.key;
    }
    std::optional<Key> found;
    for (const auto& [key, unsaved] : unsaved_) {
        if (key > windowEnd_ && guidKey(unsaved.record) == guid) {
            found = key;
            break;
        }
    }
    if (database_ && generation_ > 0) {
        database_->readCommitted([&](QueueDatabase::Transaction& transaction) {
            for (const QueueDatabase::Row& row : transaction.query("SELECT id FROM requests WHERE guid = ? ORDER BY id", {guid})) {
                const Key key{row.value(0).toLongLong(), 0};
                if (key <= windowEnd_ || key <= passed_ || removing_.count(key.first)) continue;
                if (!found || key < *found) found = key;
                break;
            }
        });
    }
    return found;
}

void WebServiceStore::removeKeyLocked(Key key, bool deferred, Changes& changes) const {
    // The front (or a record the refill read while the front is empty) leaves: everything up to it
    // has left. A record beyond what was read, taken out by its guid, passes nothing before it.
    if (key <= windowEnd_ && (window_.empty() || key <= window_.front().key)) passed_ = std::max(passed_, key);
    for (auto it = window_.begin(); it != window_.end(); ++it) {
        if (it->key == key) {
            window_.erase(it);
            break;
        }
    }
    bool hasRow = true;
    if (const auto unsaved = unsaved_.find(key); unsaved != unsaved_.end()) {
        hasRow = !unsaved->second.memoryOnly;
        unsaved_.erase(unsaved);
    }
    --count_;
    if (!hasRow) return;
    removing_[key.first] = deferred ? kDeferred : 0;
    if (deferred) return;
    changes.writes.push_back({QueueDatabase::deletion("requests", {key.first}), {}, {key.first}});
}

void WebServiceStore::issueDeferredLocked(Changes& changes) const {
    QList<qint64> ids;
    for (auto& [id, number] : removing_) {
        if (number != kDeferred) continue;
        number = 0;
        ids.append(id);
    }
    if (!ids.isEmpty()) changes.writes.push_back({QueueDatabase::deletion("requests", ids), {}, ids});
}

// ---- operations ------------------------------------------------------------------------------------

void WebServiceStore::add(const std::shared_ptr<RequestEntry>& request) {
    if (!request) return;
    const QByteArray archive = archiveOf("add", *request);
    changing([&](Changes& changes) {
        const qint64 id = !archive.isEmpty() && database_ && generation_ > 0 ? database_->allocateId("requests") : 0;
        Unsaved unsaved{request};
        Key key{lastKey_.first, 0};
        if (id > 0) {
            key = {id, 0};
            changes.writes.push_back(insertOf(id, *request, archive));
        } else {
            key.second = ++memorySerial_;
            unsaved.memoryOnly = true;
            // Without a database yet, the record is stored once it opens.
            unsaved.storeWhenOpen = !archive.isEmpty() && generation_ == 0;
        }
        lastKey_ = std::max(lastKey_, key);
        unsaved_.emplace(key, std::move(unsaved));
        const bool frontHoldsAll = qint64(window_.size()) == count_;
        ++count_;
        if (frontHoldsAll && window_.size() < kWindow) {
            window_.push_back({key, request});
            windowEnd_ = key;
        }
    });
}

void WebServiceStore::update(const std::shared_ptr<RequestEntry>& request) {
    if (!request) return;
    const QByteArray archive = archiveOf("update", *request);
    changing([&](Changes& changes) {
        // A record that left the queue is not written again.
        const std::optional<Key> key = findLocked(request);
        const auto unsaved = key ? unsaved_.find(*key) : unsaved_.end();
        const bool memoryOnly = unsaved != unsaved_.end() && unsaved->second.memoryOnly;
        if (key && !memoryOnly && !archive.isEmpty()) changes.writes.push_back(updateOf(key->first, archive));
    });
}

bool WebServiceStore::remove(const std::shared_ptr<RequestEntry>& request) { return takeOut(request, true); }

bool WebServiceStore::removeEntry(const std::shared_ptr<RequestEntry>& request) { return takeOut(request, false); }

bool WebServiceStore::takeOut(const std::shared_ptr<RequestEntry>& request, bool deleteNow) {
    if (!request) return false;
    return changing([&](Changes& changes) {
        logger().debug(QStringLiteral("WebServiceStore: remove: request.guid=%1"), request->guid());
        const std::optional<Key> key = findLocked(request);
        if (key) removeKeyLocked(*key, !deleteNow, changes);
        if (deleteNow) issueDeferredLocked(changes);
        if (count_ <= 0) processing_ = false;
        return key.has_value();
    });
}

void WebServiceStore::emptyStore() {
    changing([&](Changes& changes) {
        window_.clear();
        unsaved_.clear();
        removing_.clear();
        count_ = 0;
        windowEnd_ = lastKey_;
        passed_ = std::max(passed_, lastKey_);
        cleanup_.judged = cleanup_.through;
        Write write;
        write.body = [](QueueDatabase::Transaction& transaction) { return transaction.exec("DELETE FROM requests"); };
        changes.writes.push_back(std::move(write));
    });
}

QList<std::shared_ptr<RequestEntry>> WebServiceStore::getAllEntries() const {
    return changing([&](Changes&) {
        QList<std::shared_ptr<RequestEntry>> all;
        for (const Slot& slot : window_) all.append(slot.record);
        // What the clean-up will make of the stored records it has not reached yet.
        Cleanup cleanup = cleanup_;
        forEachAfterLocked(windowEnd_, [&](Key key, const std::shared_ptr<RequestEntry>& record, const QString*) {
            if (!record) return true;
            const auto unsaved = unsaved_.find(key);
            const bool memoryOnly = unsaved != unsaved_.end() && unsaved->second.memoryOnly;
            if (!memoryOnly && key.first <= cleanup.through && key.first > cleanup.judged) {
                const Cleanup::Verdict verdict = cleanup.judge(key.first, *record, false);
                if (verdict == Cleanup::Verdict::Drop) return true;
                if (verdict == Cleanup::Verdict::ClearJob) record->setJobId(QString(""));
            }
            all.append(record);
            return true;
        });
        return all;
    });
}

bool WebServiceStore::contains(const std::shared_ptr<RequestEntry>& request) const {
    return request && changing([&](Changes&) { return findLocked(request).has_value(); });
}

QHash<QString, std::shared_ptr<RequestEntry>> WebServiceStore::entries() const {
    QHash<QString, std::shared_ptr<RequestEntry>> index;
    for (const std::shared_ptr<RequestEntry>& request : getAllEntries()) index.insert(guidKey(request), request);
    return index;
}

void WebServiceStore::takeOverLocked() const {
    const QString path = olderFile_;
    if (path.isEmpty() || !database_ || generation_ == 0) return;
    if (!FileSystemCalls::targetStatus(path)) {
        olderFile_.clear();
        return;
    }
    QFile file;
    QByteArray bytes;
    if (FileSystemCalls::openRegularFile(path, file)) bytes = file.readAll();
    const QString digest = digestOf(bytes);
    const QString key = takeOverKey(path);
    if (database_->metaValue(key) == digest) {
        // Written into the database before; only its removal was cut short.
        StateFile::remove(path);
        olderFile_.clear();
        return;
    }
    QList<std::shared_ptr<RequestEntry>> loaded;
    try {
        const StateFile::Contents contents = StateFile::readPlain(path, allowedClasses());
        if (contents.status == StateFile::Status::Missing || (contents.ok() && !contents.root.isValid())) {
            olderFile_.clear();
            return;
        }
        const std::optional<QString> refusal = contents.ok() ? refusalOfRoot(contents.root) : std::optional<QString>(contents.reason);
        if (refusal) {
            logger().exception(QStringLiteral("WebServiceStore: load: exception: %1"), *refusal);
            // Kept for a look, never taken over again.
            const QString kept = path + QStringLiteral(".corrupt");
            if (::rename(PathCodec::encode(path).constData(), PathCodec::encode(kept).constData()) == 0)
                logger().error(QStringLiteral("WebServiceStore: load: the unreadable file is kept as %1"), PathCodec::display(kept));
            olderFile_.clear();
            return;
        }
        for (const QVariant& item : contents.root.toList())
            loaded.append(RequestEntry::decodedRecord(item.value<KeyedRecord>()));
    } catch (const std::exception& e) {
        logger().exception(QStringLiteral("WebServiceStore: load: exception: %1"), e.what());
        olderFile_.clear();
        return;
    }
    QList<std::pair<std::shared_ptr<RequestEntry>, qint64>> stored;
    QString error;
    const std::shared_ptr<QueueDatabase> database = database_;
    const bool committed = database->writeAlone(
        [&](QueueDatabase::Transaction& transaction) {
            stored.clear();
            for (const std::shared_ptr<RequestEntry>& request : loaded) {
                const QByteArray archive = archiveOf("load", *request);
                const qint64 id = archive.isEmpty() ? 0 : database->allocateId("requests");
                if (id <= 0) continue;
                if (transaction.insert("INSERT INTO requests(id, guid, record) VALUES(?, ?, ?)", {id, guidKey(request), archive}))
                    stored.append({request, id});
            }
            transaction.exec("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)", {key, digest});
            return true;
        },
        &error);
    if (!committed) {
        // The file stays, the source of its records, until a commit shows that the database takes
        // writes again; its records are not posted meanwhile, so none is ever posted twice.
        if (!olderFileLogged_)
            logger().error(QStringLiteral("WebServiceStore: load: %1 cannot be taken over now (%2); its records wait in it until "
                                          "the queue's database takes them."),
                           PathCodec::display(path), error);
        olderFileLogged_ = true;
        return;
    }
    logger().info(QStringLiteral("WebServiceStore: taking over %1 records of %2"), qint64(loaded.size()), PathCodec::display(path));
    olderFile_.clear();
    StateFile::remove(path);
    // The rows follow every stored one; the clean-up covers them too.
    for (const auto& [request, id] : stored) {
        lastKey_ = std::max(lastKey_, Key{id, 0});
        cleanup_.through = std::max(cleanup_.through, id);
        ++count_;
    }
}

void WebServiceStore::load() {
    logger().info(QStringLiteral("WebServiceStore: load:"));
    const QString path = dataFilePath();
    {
        Changes changes;
        {
            std::lock_guard lock(mutex_);
            changes.turn.emplace(turns_.take());
        }
        // Every write of the earlier view has ended.
        changes.turn->begin();
        std::lock_guard lock(mutex_);
        window_.clear();
        unsaved_.clear();
        removing_.clear();
        count_ = 0;
        windowEnd_ = lastKey_ = passed_ = {0, 0};
        memorySerial_ = 0;
        generation_ = 0;
        prunedThrough_ = 0;
        cleanup_ = {};
        database_ = QueueDatabase::open(databasePathBeside(path));
    }
    changing([&](Changes&) {
        olderFile_ = path;
        takeOverLocked();
    });
    if (const qsizetype loaded = count(); loaded > 0) logger().info(QStringLiteral("WebServiceStore: Requests: %1"), qint64(loaded));
    // The clean-up starts with the front: one slice of it, the rest as the front is asked for.
    changing([&](Changes& changes) { refillLocked(changes); });
}

void WebServiceStore::save() {
    changing([&](Changes& changes) { issueDeferredLocked(changes); });
}

void WebServiceStore::cleanupStoredRequests() {
    try {
        // In batches, each its own write.
        while (changing([&](Changes& changes) {
            if (!database_ || generation_ == 0 || cleanup_.judged >= cleanup_.through) return false;
            QList<QueueDatabase::Row> rows;
            const qint64 from = std::max(cleanup_.judged, windowEnd_.first);
            if (!database_->readCommitted([&](QueueDatabase::Transaction& transaction) {
                    rows = transaction.query("SELECT id, record FROM requests WHERE id > ? AND id <= ? ORDER BY id LIMIT ?",
                                             {from, cleanup_.through, kBatch});
                }))
                return false;
            if (rows.isEmpty()) cleanup_.judged = cleanup_.through;
            for (const QueueDatabase::Row& row : rows) {
                const Key key{row.value(0).toLongLong(), 0};
                if (key.first <= std::max(cleanup_.judged, passed_.first)) {
                    // A row out of order: a stale page, repaired as damage; the front's reads
                    // judge the rest.
                    database_->reportDamage(generation_, QStringLiteral("a row is out of order (%1)").arg(key.first));
                    return false;
                }
                cleanup_.judged = key.first;
                if (removing_.count(key.first)) continue;
                QString reason;
                const std::shared_ptr<RequestEntry> record = decodeRow(row.value(1).toByteArray(), &reason);
                if (record) cleanUpLocked(key, *record, changes);
            }
            if (count_ <= 0) processing_ = false;
            return cleanup_.judged < cleanup_.through;
        })) {
        }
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
    std::shared_ptr<QueueDatabase> database;
    {
        std::lock_guard lock(mutex_);
        database = database_;
    }
    if (database) database->commitJoined();
}

void WebServiceStore::close() {
    std::optional<WriteTurns::Turn> turn;
    {
        std::lock_guard lock(mutex_);
        turn.emplace(turns_.take());
    }
    turn->begin();
    std::lock_guard lock(mutex_);
    database_.reset();
}

qsizetype WebServiceStore::count() const {
    return changing([&](Changes&) { return qsizetype(std::max<qint64>(count_, 0)); });
}

std::shared_ptr<RequestEntry> WebServiceStore::front() const {
    return changing([&](Changes& changes) {
        // The whole clean-up up to the front, a slice at a time.
        while (refillLocked(changes) == Fill::More) {
        }
        return window_.empty() ? nullptr : window_.front().record;
    });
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
    return changing([&](Changes& changes) {
        PostingTurn turn;
        const Fill fill = refillLocked(changes);
        if (window_.empty()) {
            turn.count = qsizetype(std::max<qint64>(count_, 0));
            if (fill == Fill::More) {
                // The mark stays as it is: the caller comes back at the next turn.
                turn.wait = PostingTurn::Wait::NextTurn;
                return turn;
            }
            if (turn.count > 0) turn.wait = PostingTurn::Wait::Unreadable;
            processing_ = false;
            return turn;
        }
        turn.count = qsizetype(count_);
        turn.first = window_.front().record;
        // Posted records whose deletion waits for the disk are posted again after a kill: no more
        // than one window of them. A record not yet on the disk is not posted while the disk
        // refuses: a kill would take it back after the console had it (a job's success, say,
        // reported failed at the next start). One the archive cannot hold at all is posted.
        const auto unsaved = unsaved_.find(window_.front().key);
        const bool unstored = unsaved != unsaved_.end() && (!unsaved->second.memoryOnly || unsaved->second.storeWhenOpen);
        if (waitingDeletionsLocked() >= kWindow || (unstored && !(changes.database && changes.database->allStored()))) {
            turn.wait = PostingTurn::Wait::Storage;
            processing_ = false;
            return turn;
        }
        if (!processing_ || force) {
            processing_ = true;
            turn.started = true;
        }
        return turn;
    });
}
