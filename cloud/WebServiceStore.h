// The persistent first-in, first-out queue of console posts. Every event and result bound for
// the console's results endpoint becomes a RequestEntry here first and leaves only when the
// console has taken it or refused it for good. The store keeps the queue (oldest first), an
// index of its records by guid and the in-flight mark of the posting loop in memory, and one row
// per record in the queues' database (QueueDatabase, "queues.db" beside `dataFilePath`). It posts
// nothing itself.
//
// A row holds the keyed archive of its one record, in the clear (records hold no credential).
// `add` commits the record's row before it returns; `update` rewrites that row, `remove` deletes
// it, so a change costs the same whatever the queue's length. The in-flight mark is never saved.
// A record holding what the archive cannot hold (a text with U+0000 or a lone surrogate, a date
// out of range), or one that cannot be written (a full disk), stays queued and is posted, but is
// kept in memory only: one record never stops the others. A row that does not decode is logged by
// its id and removed.
//
// A console job's records also move its entry in the jobs in hand, in the same transaction: its
// "event.command.received" marks it started; its "event.command.success" or
// "event.command.failure" closes it, with any command of that job left running or failed in the
// command queue. So a job is reported once, whenever the process is killed.
//
// The older file form ("queuedRequests.dat", the keyed archive of the whole queue at
// `dataFilePath`) is taken over once: loaded with its clean-up, written into the database in one
// transaction and removed after that commits. An unreadable file is kept as
// "queuedRequests.dat.corrupt". `writeFileForm` writes the queue in that form (for diagnostic
// packages).
//
// Threads: records are added from any thread while the posting loop runs on the main thread. The
// queue, the index and the mark are guarded by one lock; a change takes its write turn under it
// and commits outside it, in the turns' order, so the rows keep the queue's order and readers never
// wait on the disk.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

#include "cloud/RequestEntry.h"
#include "foundation/QueueDatabase.h"
#include "foundation/WriteTurns.h"

class WebServiceStore {
public:
    // The shared store: made and loaded from the Data folder's file at first use.
    static WebServiceStore& instance();

    // A store of "queuedRequests.dat" in the Data folder, or of the given file, loaded from it.
    WebServiceStore();
    explicit WebServiceStore(const QString& dataFilePath);
    WebServiceStore(const WebServiceStore&) = delete;
    WebServiceStore& operator=(const WebServiceStore&) = delete;

    // Indexes the record under its guid, appends it to the queue and commits its row: the database
    // holds it when this returns (unless it cannot be stored), or, when this thread joins its
    // writes (QueueDatabase::Joint), when the joint commits.
    void add(const std::shared_ptr<RequestEntry>& request);
    // Saves the changes made to a queued record (its row); the record keeps its place. A record
    // that is no longer queued changes nothing.
    void update(const std::shared_ptr<RequestEntry>& request);
    // removeEntry, and the rows of what it removed are deleted.
    bool remove(const std::shared_ptr<RequestEntry>& request);
    // Takes the record out of the queue and the index without saving; YES when a record left the
    // queue. A record indexed under its guid leaves with its index entry (or, when the queue holds
    // another record of that guid instead, that one does; the queue empties with the index). A
    // record not indexed leaves only when the queue holds that very record. The in-flight mark is
    // cleared when the index ends empty. Their rows go at the next remove or save.
    bool removeEntry(const std::shared_ptr<RequestEntry>& request);
    // Empties the queue and the index and deletes their rows; the in-flight mark stays.
    void emptyStore();
    // A copy of the queue, oldest first.
    QList<std::shared_ptr<RequestEntry>> getAllEntries() const;

    // Replaces the queue with the database's records, appends those of an older file it takes
    // over, and cleans them up. An older file that cannot be read or decoded is logged and renamed
    // with ".corrupt" appended.
    void load();
    // Rewrites the rows from the queue, in its order (the changes save themselves; this is for a
    // queue changed with removeEntry).
    void save();
    // Drops the stored records that are stale: every record of result type 0, and every
    // "event.agent.start" that follows another one with nothing but type-0 records between; the
    // first of such a run stays with its job id made "". Its changes are one transaction.
    void cleanupStoredRequests();

    // The queue's length and its first record (nullptr when empty), as the posting loop reads
    // them.
    qsizetype count() const;
    std::shared_ptr<RequestEntry> front() const;
    // A copy of the index.
    QHash<QString, std::shared_ptr<RequestEntry>> entries() const;
    QString dataFilePath() const;
    void setDataFilePath(const QString& path);
    // The in-flight mark: set while a post of the first record is under way.
    bool processing() const;
    void setProcessing(bool processing);

    // One turn of the posting loop, taken whole under the store's lock: the queue's length and
    // first record, and whether this caller starts posting that record. An empty queue clears
    // the mark; otherwise, when no post is in flight or `force`, the mark is set and `started`
    // is true. So two callers on different threads never both start a post.
    struct PostingTurn {
        qsizetype count = 0;
        std::shared_ptr<RequestEntry> first;
        bool started = false;
    };
    PostingTurn beginPosting(bool force);

    // Writes the queue held in the database of `databasePath` to `target` in the older file form
    // (the keyed archive of all records, oldest first); false when there is nothing to write or
    // the write failed. Any thread.
    static bool writeFileForm(const QString& databasePath, const QString& target);

    // Commits the rows whose writes are joined and not yet committed: called before a record is
    // sent, so that nothing reaches the console that a kill could leave unstored.
    void commitJoinedWrites();

    // Closes the store's hold on the database (at shutdown); changes after it are kept in memory.
    void close();

private:
    using Removed = QList<std::shared_ptr<RequestEntry>>;
    bool removeEntryLocked(const std::shared_ptr<RequestEntry>& request, Removed* removed);
    // remove and removeEntry: the record taken out of memory, then, in its write turn, its rows
    // deleted now or kept for the next remove or save.
    bool takeOut(const std::shared_ptr<RequestEntry>& request, bool deleteNow);
    // In a write turn: deletes the rows of the removed records and of earlier removeEntry calls.
    void deleteRows(const Removed& removed);
    // The record's keyed archive; empty, with an error line naming the field, when the archive
    // cannot hold it.
    static QByteArray archiveOf(const char* operation, const RequestEntry& request);
    // In load's write turn: takes over the older file at the path, if there is one, appending its
    // records to the queue in order.
    void takeOverFile(const QString& path);

    mutable std::mutex mutex_;
    QList<std::shared_ptr<RequestEntry>> requests_;
    QHash<QString, std::shared_ptr<RequestEntry>> entries_;
    QString dataFilePath_;
    bool processing_ = false;

    // The writes, one turn at a time; what follows is used in a turn only.
    WriteTurns turns_;
    std::shared_ptr<QueueDatabase> database_;
    // The row of each stored record; a record without one is held in memory only.
    QHash<const RequestEntry*, qint64> rows_;
    // Rows of records that removeEntry took out, deleted at the next remove or save.
    QList<qint64> unsavedRemovals_;
};
