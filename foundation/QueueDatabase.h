// The database that holds the daemon's growing queues: the request store's records, the command
// queue and the jobs of a console answer that are in hand. One SQLite file ("queues.db" in the Data
// folder), one row per record, so that a change costs the same whatever the queue's length; the
// stores keep only the front of each queue and counts in memory and read the rest when it is due.
//
// The file is opened once per process and path (`open` hands out the same object to every store of
// that file) in WAL mode with synchronous=FULL: a write has reached the disk when its commit
// returns. The connection is used by one thread at a time under the database's own lock.
//
// Writes that fail are not lost. A store's change is written with `writeKept`: when its commit
// fails for a cause of the disk (full, an I/O error, read-only, locked, no database open), the
// change is kept, in order, and goes with the next write that commits. After such a failure the
// next attempt waits a while (half a second, doubling to 30 s), so a long outage costs one try per
// wait, not one per change; changes made meanwhile join the kept ones. The wait ends early when the
// file system has room again (its free space grew, or it became writable). A thread of the
// database's own tries the kept changes again (and opens a file that could not be opened) each time
// the wait has passed, whatever the stores do meanwhile, so memory and disk agree within one wait
// of the disk taking writes again; whoever subscribed with `onStored` hears of it then. A plain
// `write` the disk refused is not kept (its caller keeps what it needs), but the thread then finds
// out with a small write of its own when writes are taken again, and tells the listeners, so that
// the caller can write it again. A change that
// fails for a cause of its own (a statement the schema refuses) is dropped with an error line,
// never retried. Each write gets a number; `isDone` tells when the change of that number has
// committed (or been dropped): only its own commit counts, never another's that came first.
//
// Ids are handed out by `allocateId`, never twice in a process and always past every row of the
// table, so a kept insert and a later delete name the same row, whatever failed in between.
//
// Only damage is set aside: a file that is not a database, fails its check at open, whose pages
// read as corrupt, or whose rows a reader finds out of order (`reportDamage`). Before it is set
// aside, every row that still reads by its id is copied, in order and with its id, into a new
// database, "queues.db.new", that takes the file's place (one line gives how many rows were kept and
// how many could not be read); the damaged file, with its -wal and -shm files, is kept as
// "queues.db.corrupt-<UTC time>" beside it, the newest three of them. The copy is complete on the
// disk before the damaged file is moved: a kill at any step leaves either the damaged file in its
// place (repaired again at the next open) or no "queues.db" beside a complete "queues.db.new",
// which the next open moves into place. A full disk, an I/O error, a
// lock or a permission at open is not damage: the file is kept as it is, one error line is logged,
// the stores work from memory, and the database is opened again once a write can be made. Each
// (re)open raises `generation`, at which the stores read their view of the queues again.
//
// The check at open is a quick check of the whole file up to 32 MiB; a larger file is checked for
// its header and schema only, and damage in its pages is found when they are read.
//
// Tables (made at open): "requests" (id, guid, record: the keyed archive of one RequestEntry),
// "commands" (id, queue, job_id, state, record: the encrypted keyed archive of one command's
// dictionary form), "jobs" (id, job_id, started, job: the encrypted keyed archive of the command's
// dictionary form), and "meta" (key, value) for what the stores note about themselves. Rows are
// read back in the order of their ids, the order in which they were added. Indexes serve the
// lookups by guid, job id and state.
//
// The log (the -wal file) is copied back into the database by a thread of the database's own, on
// a connection of its own, whenever it has grown by about 4 MB, and whole, leaving the log empty,
// when the queues have been idle for a second (or 10 s after the log's first change, for writers
// that never pause that long), at open and at close. A writer that never pauses
// leaves no moment to start the log over: past 16 MB the writer copies it back itself (its write
// waits for that copy). So the log's size on disk stays within about 16 MB. On a nearly full disk
// the log never takes the room its own copy back needs: whenever, after a commit, the file system's
// free space is less than the log's size and a reserve (4 MiB, twice a large change), the writer
// copies the log back and empties it at once. So a copy back always finds room for the pages it
// adds to the file, and a burst of writes after space returns cannot lock the disk.
//
// The file gives its space back: at such a moment, when at least half of its pages are free (a
// drained queue). A file whose live pages are few (up to 8 MiB) is rewritten (VACUUM: its cost is
// that of what it holds, whatever the size of what is free); a larger one returns its free pages a
// slice at a time (an incremental vacuum), each slice sized to take about 50 ms, and a write that
// waits gets the lock between two slices. The file shrinks when the log is next copied back. When
// the disk refuses the give-back, it is tried again, with the kept changes' waits, without waiting
// for another write.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

class QueueDatabase {
public:
    static const QString kFileName;  // "queues.db"

    // The database of the file at `path`, opened (and made when missing) at the first call; the
    // same object for every caller while one holds it.
    static std::shared_ptr<QueueDatabase> open(const QString& path);
    // The database of the folder: the folder joined with "queues.db".
    static std::shared_ptr<QueueDatabase> openInFolder(const QString& folder);

    ~QueueDatabase();
    QueueDatabase(const QueueDatabase&) = delete;
    QueueDatabase& operator=(const QueueDatabase&) = delete;

    QString path() const { return path_; }
    // Whether the file is open now.
    bool isOpen() const;
    // Opens the file again when it is not open and the wait after the last failure has passed;
    // whether it is open. Never after `close`.
    bool ensureOpen();
    // Raised at every open of the file; 0 while it was never opened.
    quint64 generation() const { return generation_.load(); }

    using Row = QVariantList;

    // The statements of one transaction. Values bind as: qint64/int/bool integers, QString text,
    // QByteArray blob, an invalid QVariant NULL. Results come back the same way.
    class Transaction {
    public:
        bool exec(const char* sql, const QVariantList& values = {});
        // The new row's id, or nothing when the insert failed.
        std::optional<qint64> insert(const char* sql, const QVariantList& values = {});
        QList<Row> query(const char* sql, const QVariantList& values = {});
        // Rows changed by the last exec.
        qint64 changes() const;
        bool failed() const { return failed_; }
        QString error() const { return error_; }
        // SQLite's extended code of the first failure.
        int code() const { return code_; }

    private:
        friend class QueueDatabase;
        explicit Transaction(QueueDatabase& database) : Transaction(database, database.db_, database.statements_) {}
        Transaction(QueueDatabase& database, sqlite3* db, QHash<QByteArray, sqlite3_stmt*>& statements)
            : database_(database), db_(db), statements_(statements) {}
        sqlite3_stmt* prepared(const char* sql, const QVariantList& values);
        void fail(int code);

        QueueDatabase& database_;
        sqlite3* db_;
        QHash<QByteArray, sqlite3_stmt*>& statements_;
        bool failed_ = false;
        int code_ = 0;
        QString error_;
    };

    using Body = std::function<bool(Transaction&)>;

    // Runs `body` in one write transaction under the lock, after the kept writes (which commit
    // with it), and commits when it returns true and no statement failed; otherwise its own
    // statements are taken back. False, with the reason, when it was not committed; it is not kept.
    // `body` may refer to the caller's variables.
    bool write(const Body& body, QString* error = nullptr);
    // The same in a transaction of its own, committed before it returns even while the thread
    // joins its writes (what is joined commits first): for a change after which the caller lets go
    // of its own copy of what it wrote.
    bool writeAlone(const Body& body, QString* error = nullptr);
    // The same for a change that must not be lost: when it cannot be committed for a cause of the
    // disk, it is kept and goes with the next write that commits. `body` runs again then, so it
    // holds copies of what it needs. The change's number (see isDone).
    quint64 writeKept(Body body);
    // Whether the change of that number has committed (or was dropped for a fault of its own).
    bool isDone(quint64 number) const { return number <= doneThrough_.load(); }
    quint64 doneThrough() const { return doneThrough_.load(); }
    // Whether changes wait for the disk.
    bool hasKeptWrites() const;
    // Whether every change handed to the database is on the disk: the file is open and no change
    // waits or is joined uncommitted.
    bool allStored() const;

    // Calls `listener` whenever changes that waited for the disk have all been stored, or the file
    // was opened again (or replaced after damage), so that what the stores hold in memory can go to
    // the disk and work held back for it can go on. It runs on the thread that brought it about
    // (often the database's own), holding none of the database's locks; it must return quickly.
    // The subscription lasts while the returned handle lives.
    using Listener = std::function<void()>;
    std::shared_ptr<void> onStored(Listener listener);

    // Runs `body` under the lock, outside a write transaction: what it reads is one consistent
    // state, with what this thread has joined. Damage found by a read is repaired (see above); the
    // read fails then, and the caller reads again.
    bool read(const std::function<void(Transaction&)>& body, QString* error = nullptr);
    // Runs `body` on a connection of its own for reading, which never waits for a write: it reads
    // what has been committed. The stores read their rows so and keep what is on its way in memory.
    bool readCommitted(const std::function<void(Transaction&)>& body, QString* error = nullptr);
    // A reader found damage that the file did not report itself (rows out of order): it is repaired
    // as any damage is, unless the file was opened again since `generation` (a repair came first).
    void reportDamage(quint64 generation, const QString& reason);

    // The next id of a table ("requests", "commands", "jobs"): past every row it holds and every id
    // handed out before. 0 while the file is not open.
    qint64 allocateId(const char* table);
    // A change that deletes the rows of these ids from the table.
    static Body deletion(const char* table, const QList<qint64>& ids);

    // For a store's view of its rows, read when the database's generation was `generation`: a
    // database never opened is tried again (as its wait allows); true when the view must be read
    // again. `committedSince` tells whether changes committed since `doneThrough` (moved on to
    // now), which the store may take off what it keeps in memory.
    bool viewIsStale(quint64 generation);
    bool committedSince(quint64& doneThrough) const;

    // The jobs in hand, moved by what the stores write about them, inside the caller's transaction.
    // A job that is started has been handed to the dispatch; a closed job has its end stored (its
    // entry leaves, with any command of the job left running or failed in the command queue); a
    // job handed to the command queue leaves the jobs in hand, the queue answering for it now.
    static void markJobStarted(Transaction& transaction, const QString& jobId);
    static void closeJob(Transaction& transaction, const QString& jobId);
    static void jobHandedToQueue(Transaction& transaction, const QString& jobId);

    // Writes joined into one commit: while a Joint lives, the writes its thread makes to the
    // database (through any store) go into one transaction, committed by `commit()`, when the
    // Joint ends, or as soon as another thread uses the database (which never waits for the joint:
    // the lock is held only while a write runs). Each write still stands or falls alone inside it.
    // One Joint per thread at a time: an inner one joins nothing of its own. A Joint of no
    // database joins nothing.
    class Joint {
    public:
        explicit Joint(std::shared_ptr<QueueDatabase> database);
        ~Joint();
        Joint(const Joint&) = delete;
        Joint& operator=(const Joint&) = delete;
        // Commits what is joined so far; later writes start a new transaction.
        void commit();
        // Commits what is joined and joins nothing more: the thread's later writes commit alone.
        void end();

    private:
        friend class QueueDatabase;
        std::shared_ptr<QueueDatabase> database_;
    };

    // Commits the joined writes whose transaction is open, on any thread: what is to leave the
    // machine is on the disk first.
    void commitJoined();

    // A value the stores keep about themselves ("meta"); nothing when unset.
    std::optional<QString> metaValue(const QString& key);

    // Closes the file now (at shutdown): the kept writes are tried once more, the log is copied
    // back and emptied. Later calls find no database.
    void close();

    // Tests: the wait after a failed attempt (0: every write tries again), whether the wait ends
    // early when the disk's room grows (as it does outside tests), and a fault returned in place of
    // running a statement whose text contains `sqlFragment` ("" for every statement; an extended
    // SQLite code, 0 for none).
    void setRetryWaitForTesting(double seconds, bool watchRoom = false);
    void setFaultForTesting(const QByteArray& sqlFragment, int code);
    // Tests: runs the idle moment's space check now (on the calling thread); whether pages were
    // given back.
    bool giveSpaceBackForTesting();
    // Tests: called at each step of a repair (1 the copy complete as "queues.db.new", 2 the damaged
    // file moved aside, 3 its -wal, 4 its -shm, 5 the copy in its place); a hook that ends the
    // process there stands for a kill. Process-wide.
    static void setRepairStepHookForTesting(std::function<void(int step)> hook);
    // Tests: files up to this size are checked whole at open (32 MiB by default). Process-wide.
    static void setWholeCheckBytesForTesting(qint64 bytes);
    // Tests: the time a slice of the give-back aims at (50 ms by default); a hook called as each
    // slice begins (under the lock), with its number from 1; how many threads wait for the lock.
    void setSliceTimeForTesting(std::chrono::milliseconds time);
    void setSliceHookForTesting(std::function<void(int slice)> hook);
    int waitingForTesting() const { return mutex_.waiting(); }

private:
    explicit QueueDatabase(const QString& path);

    // The writer's lock. It counts the threads that wait for it, so that the give-back, which takes
    // it again and again, lets each of them in first.
    class CountedMutex {
    public:
        void lock() {
            waiting_.fetch_add(1);
            mutex_.lock();
            waiting_.fetch_sub(1);
        }
        bool try_lock() { return mutex_.try_lock(); }
        void unlock() { mutex_.unlock(); }
        int waiting() const { return waiting_.load(); }

    private:
        std::mutex mutex_;
        std::atomic<int> waiting_{0};
    };

    // Why a failure happened, as far as what to do next is concerned.
    enum class Fault { None, Disk, Damage, Statement };
    static Fault faultOf(int code);

    struct Kept {
        quint64 number;
        Body body;
    };

    // Opening, under the lock.
    bool openLocked();
    void closeForGoodLocked();
    bool readLocked(const std::function<void(Transaction&)>& body, QString* error);
    Fault openFile(QString* reason);
    void closeLocked();
    // The file is damaged: copies what still reads into a new file that takes its place, keeps the
    // damaged one aside, opens the new one.
    bool repairLocked(const QString& reason);
    void noteFailureLocked();
    void initialiseIdsLocked();
    bool retryDueLocked() const;

    // Writing, under the lock.
    enum class Outcome { Committed, Kept, Failed };
    bool writePlain(const Body& body, QString* error, bool alone);
    Outcome writeLocked(const Body* body, Body* keptBody, quint64 number, QString* error, bool alone = false);
    // Runs one body in a savepoint of the open transaction: its fault (None when it stands).
    Fault runInSavepoint(const Body& body, QString* error);
    bool beginLocked(QString* error, Fault* fault);
    // Commits the open transaction; on failure everything in it that may be kept is kept.
    bool commitLocked(QString* error);
    // A write or an open failed for a cause of the disk: the next attempt waits; one line per
    // outage.
    void failedLocked(const QString& line, const QString& reason);
    void rollBackLocked();
    void committedLocked();
    // The numbers of kept changes not yet committed (nor dropped); doneThrough_ follows them.
    void settledLocked(quint64 number);
    void updateDoneLocked();

    // The retrying thread: runs while a change waits, a refused write or give-back waits to be
    // tried again, or the file is not open.
    void startRetrierLocked();
    bool retrierWantedLocked() const;
    void retryLoop();
    void retryLocked();
    // The room the file system has for the database now (bytes this process may still write; -1
    // when unknown), and whether it can be written at all.
    struct Room {
        qint64 free = -1;
        bool readOnly = false;
    };
    Room roomNow() const;
    // Whether room came back since a failure that left `before`: the free space grew, or the file
    // system became writable (never while a test turned the watch off).
    bool roomGrewSince(const Room& before) const;
    // A small write that shows whether the disk takes writes again (after a refused plain write).
    void probeLocked();
    // Copies the log back and empties it (on the writer's connection, after a commit) when the room
    // left beside it is less than its size and the reserve; whether it did.
    bool keepRoomForTheLog(sqlite3* db, const char* name, int pages);
    // Finishes a repair that a kill cut short: a complete copy and no file in its place. False when
    // the copy cannot be put in place now (nothing may be made in its place meanwhile).
    bool finishCutRepair();
    // Calls the listeners when something they wait for happened; never under the lock.
    void notifyIfDue();

    // The idle moment's space check, run by the checkpoint thread with its connection (or by the
    // retrying thread, or a test, without one).
    bool giveSpaceBack(sqlite3* reader);
    // Takes the writer's lock for the give-back without counting as a waiting writer; false when
    // a stop of the checkpoints comes first.
    bool lockForGiveBack(std::unique_lock<CountedMutex>& lock, bool checkpointer);
    // The give-back was refused (for a cause of the disk: tried again), or gave pages back.
    void spaceRefusedLocked(int code, const QString& reason);
    // One statement on the writer's connection, or the fault a test put in its place.
    int execInjected(const char* sql, QString* reason);
    void spaceGivenBackLocked();
    bool spaceBackIsDueLocked() const;

    // The Joint of the calling thread when it joins this database's writes.
    Joint* jointOfThisThread();
    // Commits the joined writes whose transaction is open, whoever's they are.
    void commitJointLocked();

    // The checkpoint thread.
    static int walWritten(void* database, sqlite3* db, const char* name, int pages);
    void startCheckpointsLocked();
    void stopCheckpoints();
    void checkpointLoop();
    // Copies the whole log back on the checkpoint thread's connection without holding writers.
    void copyBackBesideWriters(sqlite3* db);

    const QString path_;
    mutable CountedMutex mutex_;
    sqlite3* db_ = nullptr;
    std::atomic<bool> writerOpen_{false};
    bool closedForGood_ = false;
    std::atomic<quint64> generation_{0};
    QHash<QByteArray, sqlite3_stmt*> statements_;
    const Joint* openJoint_ = nullptr;  // the Joint whose transaction is open
    bool transactionOpen_ = false;

    // Kept writes, oldest first: those that wait for the disk, then those of the open transaction.
    std::deque<Kept> waiting_;
    std::deque<Kept> inTransaction_;
    std::set<quint64> outstanding_;
    quint64 lastNumber_ = 0;
    std::atomic<quint64> doneThrough_{0};
    int failures_ = 0;  // in a row
    std::chrono::steady_clock::time_point retryAt_{};
    Room roomAtFailure_;
    bool watchRoom_ = true;
    bool probeDue_ = false;      // a write was refused: find out when writes are taken again
    bool spaceBackDue_ = false;  // the disk refused the give-back: try it again
    int spaceBackFailures_ = 0;
    std::chrono::steady_clock::time_point spaceBackAt_{};
    Room roomAtSpaceFailure_;
    std::chrono::milliseconds sliceTime_{50};
    std::function<void(int)> sliceHook_;
    qint64 pageSize_ = 4096;
    bool lowRoom_ = false;  // the log is copied back after each change
    double retryWaitForTesting_ = -1;
    bool failureLogged_ = false;

    std::thread retrier_;
    std::condition_variable_any retryWake_;
    bool retrierRunning_ = false;
    std::atomic<bool> notifyDue_{false};
    std::mutex listenersMutex_;
    std::vector<std::weak_ptr<Listener>> listeners_;

    // Ids handed out, per table.
    std::atomic<qint64> nextRequestId_{0};
    std::atomic<qint64> nextCommandId_{0};
    std::atomic<qint64> nextJobId_{0};

    QByteArray faultFragment_;
    int faultCode_ = 0;

    std::mutex checkpointMutex_;
    std::condition_variable checkpointWanted_;
    std::thread checkpointer_;
    bool checkpointDue_ = false;
    int checkpointMark_ = 0;
    bool logDirty_ = false;
    std::chrono::steady_clock::time_point lastCommit_{};
    std::chrono::steady_clock::time_point dirtySince_{};
    bool checkpointStop_ = false;
    std::atomic<bool> checkpointerFailed_{false};
    bool spaceFailureLogged_ = false;  // under the lock

    // The connection for reading, opened at first use and again after each (re)open of the file.
    std::mutex readMutex_;
    sqlite3* reader_ = nullptr;
    quint64 readerGeneration_ = 0;
    QHash<QByteArray, sqlite3_stmt*> readerStatements_;
    void closeReaderLocked();
};
