/*
 * Keeps a queue of commands ordered by id, with encrypted rows in a database and uncommitted
 * changes in memory. Operations pass a body to changing(), which collects writes in a Changes;
 * beginChangesLocked() first brings the view up to date, and apply() hands the writes to the
 * database in the order of their turns. Pending commands are read from rows in batches, while
 * those in another state stay in nonPending_. Until their writes are committed, unsaved_,
 * toPending_, fromPending_ and removing_ correct what the rows show. load() takes in the stored
 * rows and then an older list file.
 */
#include "agent/shared/CommandQueue.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <exception>

#include "foundation/FileEncryption.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KeyedArchive.h"
#include "foundation/PathCodec.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"

namespace {

const QString kDefaultFileName = QStringLiteral("queuedCommands.dat");

// The classes that archives and state files read here may hold. They cover what
// Command::dictionary() produces: nested dictionaries, texts and integers, plus the list at the
// root of the older file.
const QSet<QString>& allowedClasses() {
    static const QSet<QString> classes = {QStringLiteral("NSArray"), QStringLiteral("NSDictionary"),
                                          QStringLiteral("NSString"), QStringLiteral("NSNumber")};
    return classes;
}

// Accepts null because append() and removeCommand() log the name before the pointer has been
// tested.
std::optional<QString> nameOf(const std::shared_ptr<Command>& command) {
    return command ? command->command() : std::nullopt;
}

// The key of the first text of a command's dictionary form that the state file cannot hold
// ("context.uuid" for one of its context's); nullopt when every text can be stored.
std::optional<QString> unstorableField(const QVariantMap& dictionary, const QString& prefix = QString()) {
    for (auto it = dictionary.constBegin(); it != dictionary.constEnd(); ++it) {
        const QString key = prefix + it.key();
        if (it.value().typeId() == QMetaType::QString && !KeyedArchive::canArchiveText(it.value().toString())) return key;
        if (it.value().typeId() == QMetaType::QVariantMap) {
            if (auto inner = unstorableField(it.value().toMap(), key + QLatin1Char('.'))) return inner;
        }
    }
    return std::nullopt;
}

// A stored command's dictionary form, or why it cannot be read: `ownFault` tells a fault of the
// row's own bytes from one outside them (the file key cannot be read now), after which the row
// reads later.
std::optional<QVariantMap> decodeRecord(const QByteArray& record, QString* reason, bool* ownFault) {
    const std::optional<QByteArray> archive = FileEncryption::decryptData(record, ownFault);
    if (!archive) {
        *reason = *ownFault ? QStringLiteral("cannot be decrypted") : QStringLiteral("the file key cannot be used now");
        return std::nullopt;
    }
    *ownFault = true;
    // Decryption has worked by now, so the key is not the cause of a failure from here on, and
    // reading the row again later would give the same result.
    const std::optional<QVariant> value = KeyedArchive::unarchivedObject(*archive, allowedClasses(), reason);
    if (!value) return std::nullopt;
    if (value->typeId() != QMetaType::QVariantMap) {
        *reason = QStringLiteral("not a dictionary");
        return std::nullopt;
    }
    return value->toMap();
}

// How long rows that could not be read for a cause outside them wait before they are read again.
constexpr auto kUnreadableRetry = std::chrono::seconds(5);

// Ids of commands kept in memory while there has never been a database: past any row's.
constexpr qint64 kMemoryIds = qint64(1) << 60;
// Rows read from the database at a time.
constexpr int kBatch = 128;
// The marker of a change whose write is on its way.
constexpr quint64 kOnItsWay = 0;

}  // namespace

CommandQueue& CommandQueue::instance() {
    // Made and loaded at the first call; C++ lets one thread run this initializer while others
    // wait. The object is not deleted, so it stays usable while the process exits. Nothing that
    // load() runs may call instance(), since the initializer would then enter itself.
    static CommandQueue* queue = [] {
        auto* created = new CommandQueue;
        created->load();
        return created;
    }();
    return *queue;
}

std::optional<QString> CommandQueue::queueName() const {
    std::lock_guard lock(mutex_);
    return queueName_;
}

void CommandQueue::setQueueName(const std::optional<QString>& queueName) {
    // queueKey() and the file path follow the new name at once, but the commands in memory and an
    // open database stay as they are until load() starts a new view.
    std::lock_guard lock(mutex_);
    queueName_ = queueName;
}

QString CommandQueue::commandQueueFilePath() const {
    const std::optional<QString> name = queueName();
    // A queue named "jobs" uses "jobs.dat"; an absent name and an empty one both use the default
    // file, just as both give the same empty key in the rows.
    return StateFile::dataFilePath(name && !name->isEmpty() ? *name + QStringLiteral(".dat") : kDefaultFileName);
}

QString CommandQueue::queueKey() const { return queueName().value_or(QString()); }

bool CommandQueue::isMemoryId(qint64 id) const { return id >= kMemoryIds; }

// Archives and then encrypts the dictionary form. An empty result means that the command cannot be
// stored now, so callers test for it before they write a row.
QByteArray CommandQueue::recordOf(const Command& command) {
    const QByteArray archive = KeyedArchive::archivedData(command.dictionary());
    if (archive.isEmpty()) return {};
    return FileEncryption::encryptData(archive).value_or(QByteArray());
}

CommandQueue::Write CommandQueue::insertOf(qint64 id, const Command& command, const QByteArray& record) const {
    Write write;
    const std::shared_ptr<CommandContext> context = command.context();
    const QString jobId = context ? context->jobId().value_or(QString()) : QString();
    // The body runs later, in apply(), so it carries copies of the values and does not go back to
    // the queue or the command. The insertion and jobHandedToQueue() share one transaction: either
    // both are kept or neither is. An absent job id is stored as an empty text, which
    // forEachPendingLocked() relies on when it compares job ids.
    write.body = [id, queue = queueKey(), jobId, state = command.state(), record](QueueDatabase::Transaction& transaction) {
        transaction.insert("INSERT INTO commands(id, queue, job_id, state, record) VALUES(?, ?, ?, ?, ?)", {id, queue, jobId, state, record});
        QueueDatabase::jobHandedToQueue(transaction, jobId);
        return !transaction.failed();
    };
    return write;
}

std::shared_ptr<QueueDatabase> CommandQueue::databaseLocked() const {
    // Opening is tried once per view. A failed try is not repeated until load() clears the flag,
    // and close() sets it to keep the database from being opened again.
    if (!databaseTried_) {
        databaseTried_ = true;
        database_ = QueueDatabase::openInFolder(QFileInfo(commandQueueFilePath()).path());
    }
    return database_;
}

// ---- the view of the queue ------------------------------------------------------------------------

void CommandQueue::beginChangesLocked(Changes& changes) const {
    // apply() writes to the database noted here rather than to database_, which close() or load()
    // may have reset by then.
    changes.database = databaseLocked();
    syncLocked(changes);
}

void CommandQueue::apply(Changes& changes) const {
    // Waits for its turn before writing, so that changes reach the database in the order in which
    // they took their turns. The queue's lock is taken after each write, to settle the overlays,
    // and not during the write itself.
    if (!changes.turn) return;
    changes.turn->begin();
    for (Write& write : changes.writes) {
        if (!changes.database) break;
        QueueDatabase::Body body = std::move(write.body);
        if (saveHook_)
            body = [body = std::move(body), hook = saveHook_](QueueDatabase::Transaction& transaction) {
                // The hook runs inside the transaction, after the body's statements, and the
                // body's own verdict is passed on unchanged.
                const bool wanted = body(transaction);
                hook();
                return wanted;
            };
        // A write that is not done yet leaves its number in the overlay entries. syncLocked()
        // drops them once isDone() is true for that number; until then the rows may still show the
        // old state.
        const quint64 number = changes.database->writeKept(std::move(body));
        const bool done = changes.database->isDone(number);
        std::lock_guard lock(mutex_);
        // Entries are looked up again because the queue may have changed during the write: one
        // that has gone, or already carries a number, is left alone.
        const auto settle = [&](auto& overlay, const QList<qint64>& ids, auto numberOf) {
            for (qint64 id : ids) {
                const auto entry = overlay.find(id);
                if (entry == overlay.end() || numberOf(entry->second) != kOnItsWay) continue;
                if (done)
                    overlay.erase(entry);
                else
                    numberOf(entry->second) = number;
            }
        };
        settle(unsaved_, write.inserted, [](Unsaved& unsaved) -> quint64& { return unsaved.number; });
        settle(toPending_, write.toPending, [](Unsaved& unsaved) -> quint64& { return unsaved.number; });
        settle(fromPending_, write.fromPending, [](quint64& value) -> quint64& { return value; });
        settle(removing_, write.deleted, [](quint64& value) -> quint64& { return value; });
    }
}

void CommandQueue::syncLocked(Changes& changes) const {
    // Brings memory in line with the database before a body runs. The resync comes first because
    // it sets up the view and fills unreadInHand_, which the next step reads. The overlays are
    // pruned last, and just when something has been committed since the last look.
    if (!database_) return;
    const bool resynced = database_->viewIsStale(generation_);
    if (resynced) resyncLocked(changes);
    readUnreadInHandLocked(changes);
    // What the database has committed since leaves the overlays.
    const bool committed = database_->committedSince(prunedThrough_);
    // An older file that could not be taken over: the database takes writes (or opened) now.
    if ((committed || resynced) && !olderFile_.isEmpty() && generation_ > 0) takeOverFile(QString(olderFile_));
    if (!committed) return;
    const auto prune = [&](auto& overlay, auto numberOf) {
        for (auto it = overlay.begin(); it != overlay.end();) {
            const quint64 number = numberOf(it->second);
            // An entry still marked kOnItsWay has no number to ask about and must stay, or the
            // walk would trust a row that its write has yet to change.
            if (number != kOnItsWay && database_->isDone(number))
                it = overlay.erase(it);
            else
                ++it;
        }
    };
    prune(unsaved_, [](const Unsaved& unsaved) { return unsaved.number; });
    prune(toPending_, [](const Unsaved& unsaved) { return unsaved.number; });
    prune(fromPending_, [](quint64 value) { return value; });
    prune(removing_, [](quint64 value) { return value; });
}

void CommandQueue::resyncLocked(Changes& changes) const {
    const quint64 generation = database_->generation();
    // With generation 0 there are no rows to read; commands then live under memory ids, and the
    // walks skip the database.
    if (generation == 0) return;
    const bool first = generation_ == 0;
    const QString queue = queueKey();
    qint64 pendingRows = 0;
    qint64 largest = 0;
    qint64 adjust = 0;
    QList<QueueDatabase::Row> others;
    const bool read = database_->readCommitted([&](QueueDatabase::Transaction& transaction) {
        for (const QueueDatabase::Row& row : transaction.query("SELECT max(id) FROM commands")) largest = row.value(0).toLongLong();
        // A queue that was never loaded starts empty: the stored rows are not its own.
        if (first && !loaded_) clearedThrough_ = std::max(clearedThrough_, largest);
        for (const QueueDatabase::Row& row :
             transaction.query("SELECT count(*) FROM commands WHERE queue = ? AND state = 0 AND id > ?", {queue, clearedThrough_}))
            pendingRows = row.value(0).toLongLong();
        // What is on its way, against what the rows say now.
        const auto rowIsPending = [&](qint64 id) {
            return !transaction.query("SELECT 1 FROM commands WHERE id = ? AND state = 0", {id}).isEmpty();
        };
        // The rows lag behind memory, so the count is corrected for each overlay entry whose row
        // disagrees. With 5 pending rows, one appended command not yet stored (+1), one taken by
        // its plugin (-1) and one being removed (-1), the sum is 5 + 1 - 1 - 1 = 4. Memory ids
        // have no row and are counted separately below.
        for (const auto& [id, unsaved] : unsaved_) {
            if (!isMemoryId(id) && !rowIsPending(id)) ++adjust;
        }
        for (const auto& [id, unsaved] : toPending_) {
            if (!rowIsPending(id)) ++adjust;
        }
        for (const auto& [id, number] : fromPending_) {
            if (rowIsPending(id)) --adjust;
        }
        for (const auto& [id, number] : removing_) {
            // An id in both maps was already taken off by the loop above and must not be
            // subtracted twice.
            if (rowIsPending(id) && !fromPending_.count(id)) --adjust;
        }
        // The few commands in hand, found through the index of states (not by a scan of the
        // pending rows, which "<>" would make).
        if (first)
            others = transaction.query("SELECT id, state, record FROM commands WHERE queue = ? AND (state < 0 OR state > 0) AND id > ? "
                                       "ORDER BY id",
                                       {queue, clearedThrough_});
    });
    // generation_ is left as it was, so a first read that failed is again treated as the first
    // one, with the commands in hand loaded and loadedThrough_ set.
    if (!read) return;
    generation_ = generation;
    lastId_ = std::max(lastId_, largest);
    // Marks the rows that were there at the start. objectOfRowLocked() uses it to tell loaded
    // commands, which keep a context, from those added later without one.
    if (first) loadedThrough_ = largest;
    qint64 memoryPending = 0;
    for (const auto& [id, unsaved] : unsaved_) {
        if (isMemoryId(id)) ++memoryPending;
    }
    pendingCount_ = pendingRows + adjust + memoryPending;
    if (first) {
        // The commands that were running when the daemon stopped come back failed; they and the
        // failed ones are few and stay in memory.
        for (const QueueDatabase::Row& row : others) takeInHandLocked(row.value(0).toLongLong(), row.value(1).toLongLong(), row.value(2).toByteArray(), changes);
    }
    // Commands kept in memory while there was no database are stored now, after every row, in
    // their order.
    QList<qint64> memoryIds;
    for (const auto& [id, unsaved] : unsaved_) {
        if (isMemoryId(id)) memoryIds.append(id);
    }
    for (const auto& [id, command] : nonPending_) {
        if (isMemoryId(id)) memoryIds.append(id);
    }
    std::sort(memoryIds.begin(), memoryIds.end());
    // Each command moves from its memory id to a real one: if allocateId() gives 41 and 42, the
    // commands under 2^60 + 1 and 2^60 + 2 become 41 and 42 in the same order. pendingCount_
    // already includes the pending ones, so it does not change here. Stopping at the first failure
    // keeps a later command from overtaking an earlier one.
    for (qint64 memoryId : memoryIds) {
        std::shared_ptr<Command> command;
        const auto unsaved = unsaved_.find(memoryId);
        command = unsaved != unsaved_.end() ? unsaved->second.command : nonPending_.at(memoryId);
        // One that cannot be encrypted now stays in memory, and so do those after it, in order.
        const QByteArray record = recordOf(*command);
        if (record.isEmpty()) break;
        const qint64 id = database_->allocateId("commands");
        if (id <= 0) break;
        if (unsaved != unsaved_.end()) {
            unsaved_.erase(unsaved);
            // Stays in unsaved_ under the new id, which also keeps the object alive until its row
            // is committed.
            unsaved_.emplace(id, Unsaved{command, kOnItsWay});
            changes.writes.push_back(insertOf(id, *command, record));
            changes.writes.back().inserted.append(id);
        } else {
            nonPending_.erase(memoryId);
            nonPending_.emplace(id, command);
            changes.writes.push_back(insertOf(id, *command, record));
        }
        live_.remove(memoryId);
        registerLocked(id, command);
        lastId_ = std::max(lastId_, id);
    }
}

void CommandQueue::takeInHandLocked(qint64 id, qint64 state, const QByteArray& record, Changes& changes) const {
    SystemLogger& log = SystemLogger::instance();
    QString reason;
    bool ownFault = false;
    // Turns a stored row that is not pending into a command in nonPending_. A row that cannot be
    // read ends in one of two ways: it is noted in unreadInHand_ and tried again, or it is marked
    // in removing_ and deleted.
    const std::optional<QVariantMap> dictionary = decodeRecord(record, &reason, &ownFault);
    if (!dictionary) {
        if (!ownFault) {
            // Read again later: nothing is wrong with the row.
            if (!unreadInHand_.count(id))
                log.error(QStringLiteral("CommandQueue: load: the stored command %1 cannot be read now (%2); it is read again later."), id,
                          reason);
            unreadInHand_.insert(id);
            return;
        }
        unreadInHand_.erase(id);
        log.error(QStringLiteral("CommandQueue: load: the stored command %1 cannot be read (%2); it is removed."), id, reason);
        removing_[id] = kOnItsWay;
        Write write;
        write.deleted.append(id);
        write.body = QueueDatabase::deletion("commands", {id});
        changes.writes.push_back(std::move(write));
        return;
    }
    unreadInHand_.erase(id);
    auto command = std::make_shared<Command>(*dictionary);
    // The row's state is the one saved last.
    command->setState(state);
    if (command->state() == CommandStateProcessing) {
        log.debug(QStringLiteral("CommandQueue: Resetting processing command: %1 to failed."), command->command());
        // This changes the command in memory, not the row. If the daemon stops before the next
        // save(), the row still says processing and the next load makes the same change again.
        command->setState(CommandStateFailed);
    }
    nonPending_.emplace(id, command);
    ids_[command.get()] = id;
}

void CommandQueue::readUnreadInHandLocked(Changes& changes) const {
    // Tried at most once in five seconds, because this runs on each sync and a key that cannot be
    // read would otherwise cost a query and a decryption per row each time.
    if (unreadInHand_.empty() || std::chrono::steady_clock::now() < unreadRetryAt_ || !database_) return;
    unreadRetryAt_ = std::chrono::steady_clock::now() + kUnreadableRetry;
    // A copy, since takeInHandLocked() and the loop itself erase from the set during the walk.
    const std::set<qint64> ids = unreadInHand_;
    for (qint64 id : ids) {
        QList<QueueDatabase::Row> rows;
        if (!database_->readCommitted([&](QueueDatabase::Transaction& transaction) {
                rows = transaction.query("SELECT id, state, record FROM commands WHERE id = ?", {id});
            }))
            return;
        // The row has been deleted or is about to be, so there is nothing left to take in hand.
        if (rows.isEmpty() || removing_.count(id)) {
            unreadInHand_.erase(id);
            continue;
        }
        takeInHandLocked(id, rows.first().value(1).toLongLong(), rows.first().value(2).toByteArray(), changes);
    }
}

std::shared_ptr<Command> CommandQueue::objectOfRowLocked(qint64 id, const QByteArray& record, QString* reason, bool* ownFault) const {
    // An object that someone still holds is handed out again. Commands are found by identity: a
    // second object for the same row would replace this one in live_, and idOfLocked() would then
    // no longer accept the first.
    if (const auto live = live_.constFind(id); live != live_.constEnd()) {
        if (std::shared_ptr<Command> command = live->lock()) return command;
    }
    const std::optional<QVariantMap> decoded = decodeRecord(record, reason, ownFault);
    if (!decoded) return nullptr;
    const QVariantMap& dictionary = *decoded;
    auto command = std::make_shared<Command>(dictionary);
    // A command added since the start is handed out as it was added: without a context when it
    // came without one (a loaded command always has one).
    if (id > loadedThrough_ && !dictionary.contains(QStringLiteral("context"))) command->setContext(nullptr);
    // The queries that lead here pick rows with state 0, while the record may still hold the state
    // it was saved with.
    command->setState(CommandStatePending);
    registerLocked(id, command);
    return command;
}

void CommandQueue::registerLocked(qint64 id, const std::shared_ptr<Command>& command) const {
    // Ties an id to its object in both directions. live_ holds weak references, so a pending
    // command that is already stored takes memory just as long as someone uses it; its row is
    // enough to make it again.
    live_.insert(id, command);
    ids_[command.get()] = id;
    if (live_.size() < livePruneAt_) return;
    // Objects nobody holds any more are forgotten.
    for (auto it = live_.begin(); it != live_.end();) {
        if (it->expired())
            it = live_.erase(it);
        else
            ++it;
    }
    // The keys are bare addresses, so an entry may stay just while live_ or nonPending_ still
    // leads from its id back to the same object.
    for (auto it = ids_.begin(); it != ids_.end();) {
        const qint64 known = it->second;
        const auto live = live_.constFind(known);
        const bool held = (live != live_.constEnd() && live->lock().get() == it->first) ||
                          (nonPending_.count(known) && nonPending_.at(known).get() == it->first);
        if (held)
            ++it;
        else
            it = ids_.erase(it);
    }
    // The next clean-up waits until the map has about doubled: with 100 entries left, it comes at
    // 264. The cost of walking both maps is thus spread over many registrations.
    livePruneAt_ = 2 * live_.size() + 64;
}

// Finds a queued command by the identity of its object, or gives nullopt when the object is not in
// the queue. The entry in ids_ is a hint that must be confirmed, because an address can be used
// again after an earlier command was destroyed. Ids being removed or covered by a clear count as
// gone, even though their rows may still exist.
std::optional<qint64> CommandQueue::idOfLocked(const std::shared_ptr<Command>& command) const {
    if (!command) return std::nullopt;
    const auto known = ids_.find(command.get());
    if (known == ids_.end()) return std::nullopt;
    const qint64 id = known->second;
    if (removing_.count(id) || (id <= clearedThrough_ && !isMemoryId(id))) return std::nullopt;
    if (const auto other = nonPending_.find(id); other != nonPending_.end()) {
        // For a command in hand, nonPending_ decides; a different object under the same id is not
        // the queued one.
        if (other->second == command) return id;
        return std::nullopt;
    }
    const auto live = live_.constFind(id);
    if (live != live_.constEnd() && live->lock() == command) return id;
    return std::nullopt;
}

void CommandQueue::forEachPendingLocked(const std::optional<QString>& jobId,
                                        const std::function<bool(qint64, const std::shared_ptr<Command>&)>& visit,
                                        Changes& changes, qint64 after) const {
    // Visits pending commands in order of id, merging rows with what memory knows better. With
    // rows 3, 5 and 8 and memory entries 5, 6 and 9, the visits are 3, 5, 6, 8, 9, with 5 visited
    // once. The visitor returns false to stop. It must not change the overlays, since their state
    // decides which rows are passed over. Without a job id every pending command is considered; an
    // empty job id selects those that carry none.
    SystemLogger& log = SystemLogger::instance();
    // The pending commands that the rows do not show yet, in order.
    std::map<qint64, std::shared_ptr<Command>> memory;
    const auto matches = [&](const std::shared_ptr<Command>& command) {
        if (!jobId) return true;
        const std::shared_ptr<CommandContext> context = command->context();
        // Absent and empty job ids compare as equal, as they do in the job_id column filled by
        // insertOf().
        return (context ? context->jobId().value_or(QString()) : QString()) == *jobId;
    };
    for (auto it = unsaved_.upper_bound(after); it != unsaved_.end(); ++it) {
        if (matches(it->second.command)) memory.emplace(it->first, it->second.command);
    }
    for (auto it = toPending_.upper_bound(after); it != toPending_.end(); ++it) {
        if (matches(it->second.command)) memory.emplace(it->first, it->second.command);
    }
    auto next = memory.begin();
    // Visits the memory entries below the given id, so they come out before the row that is about
    // to be handled. False means that the visitor wants to stop.
    const auto visitMemory = [&](qint64 before) {
        for (; next != memory.end() && next->first < before; ++next) {
            if (!visit(next->first, next->second)) return false;
        }
        return true;
    };
    qint64 cursor = std::max(clearedThrough_, after);
    bool more = database_ && generation_ > 0;
    QList<qint64> unreadable;
    const QString queue = queueKey();
    while (more) {
        QList<QueueDatabase::Row> rows;
        const bool read = database_->readCommitted([&](QueueDatabase::Transaction& transaction) {
            // By the index of job ids: the planner would take the index of states, a scan of
            // every pending row.
            rows = jobId ? transaction.query("SELECT id, record FROM commands INDEXED BY commands_by_job "
                                             "WHERE queue = ? AND state = 0 AND job_id = ? AND id > ? "
                                             "ORDER BY id LIMIT ?",
                                             {queue, *jobId, cursor, kBatch})
                         : transaction.query("SELECT id, record FROM commands WHERE queue = ? AND state = 0 AND id > ? ORDER BY id LIMIT ?",
                                             {queue, cursor, kBatch});
        });
        // A full batch may have more rows behind it; a shorter one, or a failed read, ends the
        // reading. The cursor moves past each row, including those passed over, so the next batch
        // starts after it.
        more = read && rows.size() == kBatch;
        for (const QueueDatabase::Row& row : rows) {
            const qint64 id = row.value(0).toLongLong();
            cursor = id;
            if (!visitMemory(id)) return;
            // The row still says pending, but the command is being removed or has moved to another
            // state, and memory is right.
            if (removing_.count(id) || fromPending_.count(id) || nonPending_.count(id)) continue;
            // The insertion or state change is already committed but its overlay entry is not
            // pruned yet. The object in memory is visited in place of the row, so the command is
            // not seen twice.
            if (next != memory.end() && next->first == id) {
                const bool go = visit(id, next->second);
                ++next;
                if (!go) return;
                continue;
            }
            QString reason;
            bool ownFault = false;
            const std::shared_ptr<Command> command = objectOfRowLocked(id, row.value(1).toByteArray(), &reason, &ownFault);
            if (!command) {
                if (!ownFault) {
                    // It stays queued and is read at a later turn; one line until rows read again.
                    if (!unreadLogged_)
                        log.error(QStringLiteral("CommandQueue: the stored command %1 cannot be read now (%2); it stays queued, and so "
                                                 "does any other that cannot be read for this."),
                                  id, reason);
                    unreadLogged_ = true;
                    continue;
                }
                log.error(QStringLiteral("CommandQueue: load: the stored command %1 cannot be read (%2); it is removed."), id, reason);
                unreadable.append(id);
                continue;
            }
            unreadLogged_ = false;
            if (!visit(id, command)) return;
        }
    }
    // The entries past the last row; when the database cannot be read, this is the whole walk.
    visitMemory(std::numeric_limits<qint64>::max());
    if (!unreadable.isEmpty()) {
        // Each was counted as pending.
        for (qint64 id : unreadable) {
            --pendingCount_;
            removing_[id] = kOnItsWay;
        }
        Write write;
        write.deleted = unreadable;
        write.body = QueueDatabase::deletion("commands", unreadable);
        changes.writes.push_back(std::move(write));
    }
}

void CommandQueue::forEachLocked(const std::function<bool(qint64, const std::shared_ptr<Command>&)>& visit, Changes& changes) const {
    // Merges nonPending_ into the pending walk to give the whole queue by id: pending 2 and 7 with
    // 4 and 9 in hand are visited as 2, 4, 7, 9. The flag go carries a stop out of the inner walk,
    // so the loop over the rest does not start again after it.
    auto other = nonPending_.begin();
    bool go = true;
    forEachPendingLocked(
        std::nullopt,
        [&](qint64 id, const std::shared_ptr<Command>& command) {
            for (; other != nonPending_.end() && other->first < id; ++other) {
                if (!visit(other->first, other->second)) return go = false;
            }
            return go = visit(id, command);
        },
        changes);
    for (; go && other != nonPending_.end(); ++other) {
        if (!visit(other->first, other->second)) break;
    }
}

bool CommandQueue::hasEqualLocked(const Command& command, Changes& changes) const {
    // Only a console job (a non-empty job id) can equal a queued command.
    const std::optional<QString> name = command.command();
    const std::shared_ptr<CommandContext> context = command.context();
    const std::optional<QString> jobId = context ? context->jobId() : std::nullopt;
    if (!name || !jobId || jobId->isEmpty()) return false;
    // The commands in hand come first, since comparing them needs no query. The pending walk is
    // then limited to rows with this job id instead of decrypting the whole queue.
    for (const auto& [id, queued] : nonPending_) {
        if (queued->isEqualToCommand(command)) return true;
    }
    bool found = false;
    forEachPendingLocked(
        jobId,
        [&](qint64, const std::shared_ptr<Command>& queued) {
            found = queued->isEqualToCommand(command);
            return !found;
        },
        changes);
    return found;
}

// ---- loading and saving ----------------------------------------------------------------------------

void CommandQueue::load() {
    SystemLogger& log = SystemLogger::instance();
    log.debug(QStringLiteral("CommandQueue: load"));
    {
        std::optional<WriteTurns::Turn> turn;
        {
            std::lock_guard lock(mutex_);
            // The turn is taken under the lock but awaited after the lock is released: apply()
            // needs the lock to settle its writes, so waiting while holding it would block the
            // very turn being waited for.
            turn.emplace(turns_.take());
        }
        // Every write of the earlier view has ended.
        turn->begin();
        std::lock_guard lock(mutex_);
        forgetCommandsLocked();
        removing_.clear();
        clearedThrough_ = 0;
        clearDeferred_ = false;
        lastId_ = 0;
        loadedThrough_ = 0;
        memorySerial_ = 0;
        generation_ = 0;
        prunedThrough_ = 0;
        database_.reset();
        databaseTried_ = false;
        // Tells resyncLocked() to adopt the stored rows. In a queue that has not been loaded, they
        // are put behind clearedThrough_ instead and stay hidden.
        loaded_ = true;
    }
    // The database is opened and read as this change begins, since generation_ is 0 and
    // databaseTried_ is false. That must come before takeOverFile(), which can store the older
    // file just when a view of the database exists.
    changing([&](Changes&) {
        if (const qint64 queued = pendingCount_ + qint64(nonPending_.size()); queued > 0)
            log.debug(QStringLiteral("Loading queued commands: %1"), queued);
    });
    takeOverFile(commandQueueFilePath());
}

void CommandQueue::takeOverFile(const QString& path) const {
    SystemLogger& log = SystemLogger::instance();
    {
        std::lock_guard lock(mutex_);
        // The argument is a reference, so syncLocked() passes a copy of olderFile_; otherwise this
        // line would empty the path too. A failed attempt puts the path back further down.
        olderFile_.clear();
    }
    if (!FileSystemCalls::targetStatus(path)) return;
    QFile file;
    QByteArray bytes;
    if (FileSystemCalls::openRegularFile(path, file)) bytes = file.readAll();
    // The digest ties the note in the database to these exact bytes. A later file with the same
    // name but other contents has a different digest and is taken over in its own right.
    const QString digest = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    const QString key = QStringLiteral("taken-over:") + QFileInfo(path).fileName();
    std::shared_ptr<QueueDatabase> database;
    {
        std::lock_guard lock(mutex_);
        if (generation_ > 0) database = database_;
    }
    // The note is committed together with the commands, so a stop between the commit and the
    // removal of the file does not queue them a second time at the next start.
    if (database && database->metaValue(key) == digest) {
        // Written into the database before; only its removal was cut short.
        StateFile::remove(path);
        return;
    }
    QList<std::shared_ptr<Command>> loaded;
    bool readable = true;
    try {
        // Gathers the commands of the file in their order. Entries before the first one that is
        // not a dictionary are still taken over; a file whose list is empty passes as readable and
        // ends with nothing to store.
        const StateFile::Contents contents = StateFile::read(path, allowedClasses());
        if (contents.status == StateFile::Status::Failed) {
            log.exception(QStringLiteral("CommandQueue: load: exception: %1"), contents.reason);
            readable = false;
        } else if (contents.ok() && contents.root.typeId() != QMetaType::QVariantList) {
            log.exception(QStringLiteral("CommandQueue: load: exception: %1"), QStringLiteral("the root is not a list"));
            readable = false;
        } else if (contents.ok()) {
            const QVariantList array = contents.root.toList();
            if (!array.isEmpty()) log.debug(QStringLiteral("Loading queued commands: %1"), array.size());
            for (const QVariant& entry : array) {
                if (entry.typeId() != QMetaType::QVariantMap) {
                    log.exception(QStringLiteral("CommandQueue: load: exception: %1"),
                                  QStringLiteral("a queued command is not a dictionary"));
                    readable = false;
                    break;
                }
                const QVariantMap dictionary = entry.toMap();
                log.debug(QStringLiteral("CommandQueue: command: %1"), dictionary);
                auto command = std::make_shared<Command>(dictionary);
                // The same rule as for stored rows: a command that was running when the daemon
                // stopped comes back failed, here before its row is written.
                if (command->state() == CommandStateProcessing) {
                    log.debug(QStringLiteral("CommandQueue: Resetting processing command: %1 to failed."), command->command());
                    command->setState(CommandStateFailed);
                }
                loaded.append(std::move(command));
            }
        }
    } catch (const std::exception& e) {
        log.exception(QStringLiteral("CommandQueue: load: exception: %1"), e.what());
        readable = false;
    }
    // An unreadable file with nothing read from it stays where it is, as it always did.
    if (!readable && loaded.isEmpty()) return;
    QList<std::pair<qint64, std::shared_ptr<Command>>> stored;
    // Taken before the write: the queue's lock is never taken under the database's.
    const QString queue = queueKey();
    const bool committed = database && database->writeAlone([&](QueueDatabase::Transaction& transaction) {
        // Starts from an empty list, so a body that is run more than once does not list a command
        // twice.
        stored.clear();
        for (const std::shared_ptr<Command>& command : loaded) {
            const QByteArray record = recordOf(*command);
            const qint64 id = record.isEmpty() ? 0 : database->allocateId("commands");
            if (id <= 0) continue;
            const std::shared_ptr<CommandContext> context = command->context();
            if (transaction.insert("INSERT INTO commands(id, queue, job_id, state, record) VALUES(?, ?, ?, ?, ?)",
                                   {id, queue, context ? context->jobId().value_or(QString()) : QString(), command->state(), record}))
                stored.append({id, command});
        }
        return transaction.exec("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)", {key, digest});
    });
    if (!committed) {
        // The file stays, and is taken over once the database takes writes (in this run, or at a
        // later start); one line until then.
        std::lock_guard lock(mutex_);
        if (!olderFileLogged_)
            log.error(QStringLiteral("CommandQueue: %1 cannot be taken over now; it is kept until the queue's database can store "
                                     "its commands."),
                      PathCodec::display(path));
        olderFileLogged_ = true;
        olderFile_ = path;
        return;
    }
    log.info(QStringLiteral("CommandQueue: took over %1 commands of %2"), loaded.size(), PathCodec::display(path));
    StateFile::remove(path);
    // The view is updated after the commit, with the ids that the rows received. These commands
    // need no overlay entry, because their rows already show them.
    std::lock_guard lock(mutex_);
    olderFileLogged_ = false;
    for (const auto& [id, command] : stored) {
        lastId_ = std::max(lastId_, id);
        if (command->state() == CommandStatePending) {
            ++pendingCount_;
            registerLocked(id, command);
        } else {
            nonPending_.emplace(id, command);
            ids_[command.get()] = id;
        }
    }
}

void CommandQueue::issueClearLocked(Changes& changes) const {
    // Deletes the rows that removeAllCommands() has hidden. With clearedThrough_ at 50, rows 1 to
    // 50 go, while a command added since has a higher id and stays. The flag makes sure that one
    // clear gives one deletion.
    if (!clearDeferred_) return;
    clearDeferred_ = false;
    Write write;
    write.clears = true;
    write.body = [queue = queueKey(), through = clearedThrough_](QueueDatabase::Transaction& transaction) {
        return transaction.exec("DELETE FROM commands WHERE queue = ? AND id <= ?", {queue, through});
    };
    changes.writes.push_back(std::move(write));
}

void CommandQueue::save() {
    SystemLogger& log = SystemLogger::instance();
    log.debug(QStringLiteral("CommandQueue: save"));
    changing([&](Changes& changes) {
        if (pendingCount_ + qint64(nonPending_.size()) > 0) log.info(QStringLiteral("CommandQueue: Saving command queue contents."));
        issueClearLocked(changes);
        // The rows of the commands in hand are written as they are now: a command or its context
        // may have been changed in place.
        QList<std::pair<qint64, std::shared_ptr<Command>>> held;
        // Collects the commands whose objects may differ from their rows: those in hand and the
        // pending ones that someone still holds. idOfLocked() leaves out those that have been
        // removed or cleared. A pending command that nobody holds cannot have changed, so its row
        // is not touched.
        for (const auto& [id, command] : nonPending_) held.append({id, command});
        for (auto it = live_.constBegin(); it != live_.constEnd(); ++it) {
            if (std::shared_ptr<Command> command = it->lock(); command && !nonPending_.count(it.key()) && idOfLocked(command))
                held.append({it.key(), command});
        }
        QList<std::tuple<qint64, qint64, QByteArray>> rows;
        for (const auto& [id, command] : held) {
            // There is no row to update yet; resyncLocked() writes the command in full when it
            // gives it a real id.
            if (isMemoryId(id)) continue;
            // A command that cannot be encrypted now keeps the row it has.
            if (QByteArray record = recordOf(*command); !record.isEmpty()) rows.append({id, command->state(), std::move(record)});
        }
        if (!rows.isEmpty()) {
            Write write;
            // An update changes nothing where the row is gone, so a save cannot bring back a
            // command that was removed.
            write.body = [rows](QueueDatabase::Transaction& transaction) {
                for (const auto& [id, state, record] : rows)
                    transaction.exec("UPDATE commands SET state = ?, record = ? WHERE id = ?", {state, record, id});
                return !transaction.failed();
            };
            changes.writes.push_back(std::move(write));
        }
    });
}

void CommandQueue::setSaveHookForTesting(std::function<void()> hook) {
    std::optional<WriteTurns::Turn> turn;
    {
        std::lock_guard lock(mutex_);
        turn.emplace(turns_.take());
    }
    // apply() reads saveHook_ during its own turn without the queue's lock, so the hook may be
    // replaced just while this turn is held.
    turn->begin();
    saveHook_ = std::move(hook);
}

// ---- changes -----------------------------------------------------------------------------------------

bool CommandQueue::append(const std::shared_ptr<Command>& command) {
    SystemLogger& log = SystemLogger::instance();
    log.info(QStringLiteral("CommandQueue: addCommand: %1"), nameOf(command));
    if (!command) return false;
    // What the archive cannot hold never enters the queue.
    if (const std::optional<QString> field = unstorableField(command->dictionary())) {
        log.error(QStringLiteral("CommandQueue: addCommand: the command's %1 cannot be stored; the command is not queued."), *field);
        return false;
    }
    // A row holds the command encrypted: one that cannot be encrypted now (the file key cannot be
    // read) is refused, never stored empty.
    const QByteArray record = recordOf(*command);
    if (record.isEmpty()) {
        log.error(QStringLiteral("CommandQueue: addCommand: the command cannot be encrypted now; the command is not queued."));
        return false;
    }
    return changing([&](Changes& changes) {
        // The test for an equal command and the insertion share one change, so two threads that
        // add the same console job cannot both pass it.
        if (hasEqualLocked(*command, changes)) return false;
        // Without a usable database the command gets a memory id, the first being 2^60 + 1. Such
        // ids sort after the rows, and the command waits in memory until resyncLocked() can store
        // it.
        const qint64 allocated = database_ && generation_ > 0 ? database_->allocateId("commands") : 0;
        const qint64 id = allocated > 0 ? allocated : kMemoryIds + ++memorySerial_;
        issueClearLocked(changes);
        // A pending command goes into unsaved_, which holds it until its row is committed; in
        // another state it goes straight to nonPending_, where it stays. The count is raised for
        // pending ones alone, as the others are counted by the size of that map.
        if (command->state() == CommandStatePending) {
            ++pendingCount_;
            unsaved_.emplace(id, Unsaved{command, kOnItsWay});
            registerLocked(id, command);
        } else {
            nonPending_.emplace(id, command);
            ids_[command.get()] = id;
        }
        if (allocated > 0) {
            lastId_ = std::max(lastId_, id);
            changes.writes.push_back(insertOf(id, *command, record));
            // Names the overlay entry that apply() settles. A command that is not pending has
            // none, because nonPending_ shows it whether its row is committed or not.
            if (command->state() == CommandStatePending) changes.writes.back().inserted.append(id);
        }
        return true;
    });
}

bool CommandQueue::addCommand(const std::shared_ptr<Command>& command) { return append(command); }

bool CommandQueue::addCommand(const std::optional<QString>& command, const std::shared_ptr<CommandContext>& context,
                              const std::optional<QString>& data, qint64 state) {
    SystemLogger::instance().info(QStringLiteral("CommandQueue: addCommand: %1"), command);
    return addCommand(std::make_shared<Command>(command, context, data, state));
}

bool CommandQueue::addCommand(const std::optional<QString>& command, const std::shared_ptr<CommandContext>& context,
                              const std::optional<QString>& data) {
    SystemLogger::instance().info(QStringLiteral("CommandQueue: addCommand: %1"), command);
    return append(std::make_shared<Command>(command, context, data, CommandStatePending));
}

bool CommandQueue::isCommandInQueue(const Command& command) const {
    // Even a question goes through changing(): the walk may come upon rows that cannot be read,
    // and their deletion needs a write.
    return changing([&](Changes& changes) { return hasEqualLocked(command, changes); });
}

void CommandQueue::removeIdsLocked(const QList<qint64>& ids, Changes& changes) const {
    // Takes commands out of the view at once and leaves their rows to one later write. The ids
    // must belong to queued commands and must not repeat: an id that is not in nonPending_ is
    // taken for a pending one and lowers pendingCount_, whether or not it was there.
    QList<qint64> stored;
    for (qint64 id : ids) {
        if (const auto other = nonPending_.find(id); other != nonPending_.end()) {
            ids_.erase(other->second.get());
            nonPending_.erase(other);
        } else {
            --pendingCount_;
            // The object must be looked up before live_ forgets it, since its address is the key
            // in ids_.
            if (const std::shared_ptr<Command> command = live_.value(id).lock()) ids_.erase(command.get());
            live_.remove(id);
        }
        unsaved_.erase(id);
        toPending_.erase(id);
        fromPending_.erase(id);
        if (isMemoryId(id)) continue;
        // Hides the row until the deletion is committed. This also covers an insertion that is
        // still on its way: its row may appear for a moment, but the walks pass over it.
        removing_[id] = kOnItsWay;
        stored.append(id);
    }
    issueClearLocked(changes);
    if (stored.isEmpty()) return;
    Write write;
    write.deleted = stored;
    write.body = QueueDatabase::deletion("commands", stored);
    changes.writes.push_back(std::move(write));
}

bool CommandQueue::removeCommand(const std::shared_ptr<Command>& command) {
    SystemLogger::instance().info(QStringLiteral("CommandQueue: removeCommand: %1"), nameOf(command));
    const bool removed = changing([&](Changes& changes) {
        const std::optional<qint64> id = idOfLocked(command);
        if (id) removeIdsLocked({*id}, changes);
        return id.has_value();
    });
    if (!removed) SystemLogger::instance().error(QStringLiteral("CommandQueue: removeCommand: Unable to remove command from queue."));
    return removed;
}

bool CommandQueue::removeCommandAtIndex(qint64 index) {
    const bool removed = index >= 0 && changing([&](Changes& changes) {
        qint64 position = 0;
        std::optional<qint64> found;
        forEachLocked(
            [&](qint64 id, const std::shared_ptr<Command>&) {
                // With index 2, the commands at positions 0 and 1 are passed over and the third
                // one is taken. An index past the end leaves found empty, and the result is false.
                if (position++ < index) return true;
                found = id;
                return false;
            },
            changes);
        // Removed after the walk has ended, because forEachLocked() holds an iterator into
        // nonPending_ that an erasure could invalidate.
        if (found) removeIdsLocked({*found}, changes);
        return found.has_value();
    });
    if (!removed)
        SystemLogger::instance().error(
            QStringLiteral("CommandQueue: removeCommand: Unable to remove command from queue at index: %1."), index);
    return removed;
}

bool CommandQueue::removeCommands(const QList<std::shared_ptr<Command>>& commands) {
    if (commands.isEmpty()) return false;
    changing([&](Changes& changes) {
        QList<qint64> ids;
        for (const std::shared_ptr<Command>& command : commands) {
            // Commands that are not queued are passed over, and one given twice is listed once, as
            // removeIdsLocked() requires.
            if (const std::optional<qint64> id = idOfLocked(command); id && !ids.contains(*id)) ids.append(*id);
        }
        removeIdsLocked(ids, changes);
    });
    // Tells that the list was not empty, not that a command was found in the queue.
    return true;
}

void CommandQueue::forgetCommandsLocked() const {
    // Empties the view in memory and writes nothing. removing_ is left alone; load() clears it
    // separately, once earlier writes have ended.
    pendingCount_ = 0;
    nonPending_.clear();
    live_.clear();
    ids_.clear();
    unsaved_.clear();
    toPending_.clear();
    fromPending_.clear();
}

void CommandQueue::removeAllCommands() {
    changing([&](Changes&) {
    forgetCommandsLocked();
    // Every row up to the last id has left the queue; they are deleted with the next change.
    clearedThrough_ = std::max(lastId_, clearedThrough_);
    // lastId_ may lag behind the ids already given out, so a new one is drawn as a boundary: if it
    // is 51, everything up to 50 is cleared. A failed allocation gives no higher value, and the
    // maximum keeps the one from the line above.
    if (database_) clearedThrough_ = std::max(clearedThrough_, database_->allocateId("commands") - 1);
    clearDeferred_ = true;
    });
}

bool CommandQueue::setCommandState(const std::shared_ptr<Command>& command, qint64 state) {
    if (!command) return false;
    const bool set = changing([&](Changes& changes) {
        const std::optional<qint64> found = idOfLocked(command);
        if (found) {
            const qint64 id = *found;
            // Whatever is queued but not in nonPending_ is pending. This must be read before the
            // maps are changed below.
            const bool wasPending = !nonPending_.count(id);
            // Set after the lookup, so a command that is not in the queue keeps its state and the
            // caller gets false.
            command->setState(state);
            Write write;
            if (wasPending && state != CommandStatePending) {
                --pendingCount_;
                // From here nonPending_ holds the command, and the weak reference in live_ is no
                // longer needed. The row still says pending until the update is committed, so
                // fromPending_ makes the walks pass over it.
                nonPending_.emplace(id, command);
                live_.remove(id);
                unsaved_.erase(id);
                toPending_.erase(id);
                if (!isMemoryId(id)) {
                    fromPending_[id] = kOnItsWay;
                    write.fromPending.append(id);
                }
            } else if (!wasPending && state == CommandStatePending) {
                ++pendingCount_;
                // The reverse move. The row does not say pending yet, so toPending_ shows the
                // command in the walks and keeps the object alive until it does. A command with a
                // memory id has no row and goes back to unsaved_. A change such as processing to
                // failed takes neither branch and touches no overlay.
                nonPending_.erase(id);
                fromPending_.erase(id);
                registerLocked(id, command);
                if (isMemoryId(id)) {
                    unsaved_.emplace(id, Unsaved{command, kOnItsWay});
                } else {
                    toPending_[id] = Unsaved{command, kOnItsWay};
                    write.toPending.append(id);
                }
            }
            issueClearLocked(changes);
            // Stored at once: a command its plugin took is running, not pending, after a kill.
            if (!isMemoryId(id)) {
                // Updates the column alone, which is cheaper than encrypting the record again;
                // readers of the row let the column win over the state in the record.
                write.body = [id, state](QueueDatabase::Transaction& transaction) {
                    return transaction.exec("UPDATE commands SET state = ? WHERE id = ?", {state, id});
                };
                changes.writes.push_back(std::move(write));
            }
        }
        return found.has_value();
    });
    if (!set) SystemLogger::instance().error(QStringLiteral("CommandQueue: setCommandState: Unable to set the command state!"));
    return set;
}

// ---- queries -------------------------------------------------------------------------------------------

std::shared_ptr<Command> CommandQueue::commandAtIndex(qint64 index) const {
    // Positions follow the ids, so index 0 is the oldest command, whatever its state. An index
    // past the end gives null.
    if (index < 0) return nullptr;
    return changing([&](Changes& changes) {
        std::shared_ptr<Command> found;
        qint64 position = 0;
        forEachLocked(
            [&](qint64, const std::shared_ptr<Command>& command) {
                if (position++ < index) return true;
                found = command;
                return false;
            },
            changes);
        return found;
    });
}

std::shared_ptr<Command> CommandQueue::nextCommand() const { return commandAtIndex(0); }

std::shared_ptr<Command> CommandQueue::lastCommand() const {
    return changing([&](Changes&) {
        std::shared_ptr<Command> last;
        qint64 lastId = -1;
        const auto consider = [&](qint64 id, const std::shared_ptr<Command>& command) {
            if (id > lastId) {
                lastId = id;
                last = command;
            }
        };
        // The largest id of each map is its last entry, so three looks give the newest command in
        // memory.
        if (!nonPending_.empty()) consider(nonPending_.rbegin()->first, nonPending_.rbegin()->second);
        if (!unsaved_.empty()) consider(unsaved_.rbegin()->first, unsaved_.rbegin()->second.command);
        if (!toPending_.empty()) consider(toPending_.rbegin()->first, toPending_.rbegin()->second.command);
        // The newest pending row that is still queued.
        qint64 before = std::numeric_limits<qint64>::max();
        bool more = database_ && generation_ > 0;
        const QString queue = queueKey();
        while (more) {
            QList<QueueDatabase::Row> rows;
            more = database_->readCommitted([&](QueueDatabase::Transaction& transaction) {
                // Asks just for rows newer than the best candidate so far. With 12 in hand, 15 in
                // unsaved_ and the newest row at 14, the query looks above 15, finds nothing, and
                // 15 is the answer. Rows come newest first, so the first one that can be read and
                // is still queued ends the search.
                rows = transaction.query("SELECT id, record FROM commands WHERE queue = ? AND state = 0 AND id < ? AND id > ? "
                                         "ORDER BY id DESC LIMIT ?",
                                         {queue, before, std::max(clearedThrough_, lastId), kBatch});
            });
            more = more && rows.size() == kBatch;
            for (const QueueDatabase::Row& row : rows) {
                const qint64 id = row.value(0).toLongLong();
                before = id;
                if (removing_.count(id) || fromPending_.count(id) || nonPending_.count(id)) continue;
                QString reason;
                bool ownFault = false;
                if (const std::shared_ptr<Command> command = objectOfRowLocked(id, row.value(1).toByteArray(), &reason, &ownFault)) {
                    consider(id, command);
                    more = false;
                    break;
                }
            }
        }
        return last;
    });
}

QList<std::shared_ptr<Command>> CommandQueue::commands() const {
    return changing([&](Changes& changes) {
        QList<std::shared_ptr<Command>> all;
        forEachLocked(
            [&](qint64, const std::shared_ptr<Command>& command) {
                all.append(command);
                return true;
            },
            changes);
        return all;
    });
}

qsizetype CommandQueue::unreadInHand() const {
    std::lock_guard lock(mutex_);
    // These rows are not in nonPending_, so count() and commandsForState() do not include them
    // until they can be read.
    return qsizetype(unreadInHand_.size());
}

QList<std::shared_ptr<Command>> CommandQueue::commandsForState(qint64 state) const {
    return changing([&](Changes& changes) {
        QList<std::shared_ptr<Command>> matching;
        if (state == CommandStatePending) {
            forEachPendingLocked(
                std::nullopt,
                [&](qint64, const std::shared_ptr<Command>& command) {
                    matching.append(command);
                    return true;
                },
                changes);
        } else {
            // Commands that are not pending are all in memory, so this needs no query.
            for (const auto& [id, command] : nonPending_) {
                if (command->state() == state) matching.append(command);
            }
        }
        return matching;
    });
}

std::shared_ptr<Command> CommandQueue::nextCommandForName(const QString& name, qint64 state) const {
    return changing([&](Changes& changes) {
        std::shared_ptr<Command> found;
        if (state == CommandStatePending) {
            forEachPendingLocked(
                std::nullopt,
                [&](qint64, const std::shared_ptr<Command>& command) {
                    // The name is inside the encrypted record, so the query cannot select by it;
                    // the commands are opened in order until one fits.
                    if (command->command() == name) found = command;
                    return !found;
                },
                changes);
        } else {
            for (const auto& [id, command] : nonPending_) {
                if (command->command() == name && command->state() == state) {
                    found = command;
                    break;
                }
            }
        }
        return found;
    });
}

std::shared_ptr<Command> CommandQueue::firstCommandForState(qint64 state,
                                                           const std::function<bool(const Command&)>& matches) const {
    if (state != CommandStatePending) {
        for (const std::shared_ptr<Command>& command : commandsForState(state)) {
            if (matches(*command)) return command;
        }
        return nullptr;
    }
    // Works in batches so that matches() is called after changing() has returned, and so that a
    // long queue need not be loaded when an early command fits. A command may have changed state
    // by the time matches() sees it.
    qint64 after = std::numeric_limits<qint64>::min();
    while (true) {
        QList<std::pair<qint64, std::shared_ptr<Command>>> batch = changing([&](Changes& changes) {
            QList<std::pair<qint64, std::shared_ptr<Command>>> found;
            forEachPendingLocked(
                std::nullopt,
                [&](qint64 id, const std::shared_ptr<Command>& command) {
                    if (id > after) found.append({id, command});
                    return found.size() < kBatch;
                },
                changes, after);
            return found;
        });
        for (const auto& [id, command] : batch) {
            if (matches(*command)) return command;
            // The next batch begins after the last command tested. With 300 pending commands the
            // batches are 128, 128 and 44; the last is not full, so the search ends there with
            // null.
            after = id;
        }
        if (batch.size() < kBatch) return nullptr;
    }
}

qint64 CommandQueue::count() const {
    // pendingCount_ is kept up to date by adding and subtracting rather than by counting, so it is
    // floored at 0 before it is reported.
    return changing([&](Changes&) { return std::max<qint64>(pendingCount_, 0) + qint64(nonPending_.size()); });
}

qint64 CommandQueue::countForState(qint64 state) const {
    return changing([&](Changes&) {
        if (state == CommandStatePending) return std::max<qint64>(pendingCount_, 0);
        qint64 count = 0;
        for (const auto& [id, command] : nonPending_) {
            if (command->state() == state) ++count;
        }
        return count;
    });
}

bool CommandQueue::isTaskQueued(const ScheduledTaskIdentity& task) const {
    const std::optional<QString> name = task.command();
    const std::optional<QString> taskID = task.taskID();
    // A console job carries an empty schedule id: an empty task id names no run.
    if (!name || !taskID || taskID->isEmpty()) return false;
    // Both the name and the schedule id must agree. A command without a context, such as a
    // start-up command of a plugin, does not count as a run.
    const auto isRun = [&](const std::shared_ptr<Command>& command) {
        const std::shared_ptr<CommandContext> context = command->context();
        return command->command() == name && context && context->scheduleId() == taskID;
    };
    return changing([&](Changes& changes) {
        bool queued = false;
        // The commands in hand are tested first; the pending ones are queried just when none of
        // these is a run of the task.
        for (const auto& [id, command] : nonPending_) queued = queued || isRun(command);
        // A task's run carries no job id.
        if (!queued)
            forEachPendingLocked(
                QString(""),
                [&](qint64, const std::shared_ptr<Command>& command) {
                    queued = isRun(command);
                    return !queued;
                },
                changes);
        return queued;
    });
}

bool CommandQueue::writeFileForm(const QString& databasePath, const QString& target, const QString& queueName) {
    // Writes one queue of a given database as a list of dictionaries, the form that takeOverFile()
    // reads. It works on its own database object and leaves the queue in memory alone.
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath);
    if (!database->isOpen()) return false;
    QVariantList array;
    database->readCommitted([&](QueueDatabase::Transaction& transaction) {
        for (const QueueDatabase::Row& row :
             transaction.query("SELECT state, record FROM commands WHERE queue = ? ORDER BY id", {queueName})) {
            const std::optional<QByteArray> archive = FileEncryption::decryptData(row.value(1).toByteArray());
            // A row that cannot be decrypted, or does not hold a dictionary, is left out, and the
            // others are still written.
            if (!archive) continue;
            const std::optional<QVariant> value = KeyedArchive::unarchivedObject(*archive, allowedClasses());
            if (!value || value->typeId() != QMetaType::QVariantMap) continue;
            QVariantMap dictionary = value->toMap();
            // Replaces the state in the record with the one in the column, which is the later of
            // the two.
            dictionary.insert(QStringLiteral("state"), row.value(0).toLongLong());
            array.append(dictionary);
        }
    });
    // With nothing to write, the target is not touched and the result is false.
    return !array.isEmpty() && StateFile::write(target, array);
}

void CommandQueue::close() {
    std::optional<WriteTurns::Turn> turn;
    {
        std::lock_guard lock(mutex_);
        // Taken under the lock and awaited without it, so that writes from earlier turns can
        // finish and settle before the database is let go.
        turn.emplace(turns_.take());
    }
    turn->begin();
    std::lock_guard lock(mutex_);
    database_.reset();
    // Counts as tried, so databaseLocked() gives null from now on instead of opening the database
    // again; load() lifts this.
    databaseTried_ = true;
}
