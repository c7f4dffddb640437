// The persistent first-in, first-out queue of console posts. Every event and result bound for
// the console's results endpoint becomes a RequestEntry here first and leaves only when the
// console has taken it or refused it for good. It posts nothing itself.
//
// The queue is the "requests" table of the queues' database (QueueDatabase, "queues.db" beside
// `dataFilePath`): one row per record, the keyed archive of that record in the clear (records
// hold no credential), in the order of the rows' ids. Memory holds the front of the queue (at most
// 64 records, read again from the database when the posting loop has taken them), the queue's
// length and what the database has not committed yet; never the whole backlog. Lookups of a record
// that is not at the front go through the database's index of guids.
//
// `add` commits the record's row before it returns (or, when its thread joins its writes, with the
// joint: QueueDatabase::Joint); `update` rewrites that row and `remove` deletes it, so a change
// costs the same whatever the queue's length. When the disk refuses a change, the database keeps
// it and stores it with the next change that can be stored: the queue in memory goes on as if it
// had been stored, a record whose deletion waits is never posted again by this process, and no id
// is used twice. The in-flight mark is never saved.
//
// A record holding what the archive cannot hold (a text with U+0000 or a lone surrogate, a date out
// of range) stays queued in its place and is posted, but is kept in memory only: one record never
// stops the others. While the database cannot be opened at all, every record is kept so; when it
// can be opened again, the records it holds come first and those kept in memory are stored after
// them. A row that does not decode is logged by its id and removed when the front reaches it.
//
// The clean-up of the records stored before the start (every record of result type 0 is dropped,
// and every "event.agent.start" that follows another with nothing but type-0 records between; the
// first of such a run stays with its job id made "") is made as the front of the queue reaches
// them, so a start reads the front only; `getAllEntries` shows the queue as the clean-up leaves it.
// A run of dropped records is judged a bounded number at a time, and their rows are deleted in one
// change per turn, so a long run never holds the caller; the posting loop comes back for the rest.
//
// When the database finds damage while the front is read, it repairs the file, and the store reads
// its view of the queue again at once. While deletions of posted records wait for the disk, at most
// one window of records is posted: a kill then repeats no more than that; and a record that is not
// on the disk yet is not posted while the disk refuses (so the console never hears of what a kill
// would take back), unless the archive cannot hold it at all.
//
// A console job's records also move its entry in the jobs in hand, in the same transaction: its
// "event.command.received" marks it started; its "event.command.success" or
// "event.command.failure" closes it, with any command of that job left running or failed in the
// command queue. So a job is reported once, whenever the process is killed.
//
// The older file form ("queuedRequests.dat", the keyed archive of the whole queue at
// `dataFilePath`) is taken over once: loaded with its clean-up, written into the database in one
// transaction and removed after that commits. While the database cannot take it (not open, or
// refusing writes) the file stays where it is and its records wait in it, never posted from memory,
// until a commit shows the database takes writes: so they are never posted twice. An unreadable
// file is kept as "queuedRequests.dat.corrupt". `writeFileForm` writes the queue in that form (for
// diagnostic packages).
//
// Threads: records are added from any thread while the posting loop runs on the main thread. The
// store's memory is guarded by one lock; a change takes its write turn under it and writes outside
// it, in the turns' order, so the rows keep the queue's order and a post never waits for another
// thread's commit.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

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

    // Appends the record to the queue and commits its row: the database holds it when this returns
    // (unless it cannot be stored), or, when this thread joins its writes, when the joint commits.
    void add(const std::shared_ptr<RequestEntry>& request);
    // Saves the changes made to a queued record (its row); the record keeps its place. A record
    // that is no longer queued changes nothing.
    void update(const std::shared_ptr<RequestEntry>& request);
    // removeEntry, and the rows of what it removed (and of earlier removeEntry calls) are deleted.
    bool remove(const std::shared_ptr<RequestEntry>& request);
    // Takes the record out of the queue without deleting its row yet; YES when a record left the
    // queue: that very record, or else the first queued one of its guid. The in-flight mark is
    // cleared when the queue ends empty. The row goes at the next remove or save.
    bool removeEntry(const std::shared_ptr<RequestEntry>& request);
    // Empties the queue and deletes its rows; the in-flight mark stays.
    void emptyStore();
    // The queue, oldest first, read from the database (the records at the front are the store's
    // own objects).
    QList<std::shared_ptr<RequestEntry>> getAllEntries() const;
    // Whether the record (that very one, or a record of its guid) is queued.
    bool contains(const std::shared_ptr<RequestEntry>& request) const;

    // Reads the queue's length and front from the database, takes over an older file, and starts
    // the clean-up of the stored records. An older file that cannot be read or decoded is logged
    // and renamed with ".corrupt" appended.
    void load();
    // Deletes the rows of the records that removeEntry took out.
    void save();
    // Runs the clean-up over every stored record it has not reached yet, in batches.
    void cleanupStoredRequests();

    // The queue's length and its first record (nullptr when empty), as the posting loop reads
    // them.
    qsizetype count() const;
    std::shared_ptr<RequestEntry> front() const;
    // The queue by guid (the last record of a guid), read from the database.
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
        // Why no record is handed out although the queue holds some: the clean-up of stored
        // records goes on at the next turn; the front cannot be read now; or deletions of posted
        // records wait for the disk (the mark is cleared: posting goes on once they are stored).
        enum class Wait { None, NextTurn, Unreadable, Storage };
        Wait wait = Wait::None;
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
    // A record's place in the queue: its row id, and for a record kept in memory only a second
    // number that puts it after the rows added before it.
    using Key = std::pair<qint64, qint64>;
    struct Slot {
        Key key;
        std::shared_ptr<RequestEntry> record;
    };
    // A record whose row is not committed: its insert is on its way (`number` 0 while its write
    // runs, then the write's number), or it has no row at all (`memoryOnly`).
    struct Unsaved {
        std::shared_ptr<RequestEntry> record;
        quint64 number = 0;
        bool memoryOnly = false;
        bool storeWhenOpen = false;  // kept in memory only while there is no database
    };
    // A row's deletion: deferred (removeEntry), on its way (0), or the number of its write.
    static constexpr quint64 kDeferred = ~quint64(0);

    // The writes of one change, made in its turn after the lock is released.
    struct Write {
        QueueDatabase::Body body;
        QList<Key> inserted;
        QList<qint64> deleted;
    };
    struct Changes {
        std::optional<WriteTurns::Turn> turn;
        std::shared_ptr<QueueDatabase> database;
        std::vector<Write> writes;
    };
    void apply(Changes& changes) const;
    // Runs `change` under the lock with the view brought up to date, then makes the writes it
    // left, in their turn, outside the lock; its result.
    template <typename Change>
    auto changing(Change&& change) const {
        return changeInTurn<decltype(mutex_), Changes>(
            mutex_, turns_, [this](Changes& changes) { beginChangesLocked(changes); }, std::forward<Change>(change),
            [this](Changes& changes) { apply(changes); });
    }

    // The clean-up of the records stored before the start: rows up to `through`, judged in order.
    struct Cleanup {
        qint64 through = 0;
        qint64 judged = 0;
        bool afterAgentStart = false;
        enum class Verdict { Keep, Drop, ClearJob };
        Verdict judge(qint64 id, const RequestEntry& request, bool log);
    };

    // Under the lock: the view read again after the database was (re)opened, and what it has
    // committed since taken off the overlays.
    void syncLocked(Changes& changes) const;
    void resyncLocked(Changes& changes) const;
    // Judges a stored record the clean-up reaches: false when it was dropped.
    bool cleanUpLocked(Key key, RequestEntry& record, Changes& changes) const;
    // Fills the empty front from the database and the records kept in memory: Ready when the front
    // holds a record or the queue is empty; More when the clean-up reached its bound for this call
    // first; Unreadable when the database could not be read.
    enum class Fill { Ready, More, Unreadable };
    Fill refillLocked(Changes& changes) const;
    // Deletions of rows that wait for the disk.
    qsizetype waitingDeletionsLocked() const;
    // Rows after `after`, in order, merged with the records kept in memory and without those
    // whose deletion waits: each handed to `visit` (its key, and its record or nothing when its row
    // does not decode) until it returns false.
    // False when the database could not be read.
    using Visit = std::function<bool(Key, const std::shared_ptr<RequestEntry>&, const QString* reason)>;
    bool forEachAfterLocked(Key after, const Visit& visit) const;
    // Where the record is queued: that very record, else the first queued one of its guid.
    std::optional<Key> findLocked(const std::shared_ptr<RequestEntry>& request) const;
    bool takeOut(const std::shared_ptr<RequestEntry>& request, bool deleteNow);
    void removeKeyLocked(Key key, bool deferred, Changes& changes) const;
    void issueDeferredLocked(Changes& changes) const;
    void beginChangesLocked(Changes& changes) const;
    // The record's keyed archive; empty, with an error line naming the field, when the archive
    // cannot hold it.
    static QByteArray archiveOf(const char* operation, const RequestEntry& request);
    static Write insertOf(qint64 id, const RequestEntry& request, const QByteArray& archive);
    static Write updateOf(qint64 id, const QByteArray& archive);
    // Takes over the older file (`olderFile_`), if there is one and the database takes writes,
    // appending its records to the queue; otherwise it stays for a later turn.
    void takeOverLocked() const;

    mutable std::mutex mutex_;
    QString dataFilePath_;
    mutable bool processing_ = false;

    // The view of the queue; changed by readers too (the front is filled as it is read).
    mutable std::shared_ptr<QueueDatabase> database_;
    mutable quint64 generation_ = 0;
    mutable quint64 prunedThrough_ = 0;
    mutable qint64 count_ = 0;
    mutable std::deque<Slot> window_;
    mutable Key windowEnd_{0, 0};  // every queued record up to this key is in the window
    mutable Key lastKey_{0, 0};    // the largest key handed out or read
    // Every record up to this key has left the queue (the front was posted or dropped): a row at or
    // below it, which only a damaged file can bring back, is never taken again.
    mutable Key passed_{0, 0};
    mutable qint64 memorySerial_ = 0;
    mutable std::map<Key, Unsaved> unsaved_;
    mutable std::map<qint64, quint64> removing_;
    mutable Cleanup cleanup_;
    mutable QString olderFile_;
    mutable bool olderFileLogged_ = false;

    mutable WriteTurns turns_;
};
