// The database that holds the daemon's growing queues: the request store's records, the command
// queue and the jobs of a console answer that are in hand. One SQLite file ("queues.db" in the Data
// folder), one row per record, so that a change costs the same whatever the queue's length.
//
// The file is opened once per process and path (`open` hands out the same connection to every
// store of that file) in WAL mode with synchronous=FULL: a write has reached the disk when its
// commit returns. The connection is used by one thread at a time under the database's own lock;
// every write is one transaction, or joins the others of its thread in one (`Joint`).
//
// A file that cannot be opened or fails its check at open is set aside as "<name>.corrupt" (with
// its -wal and -shm files, named so that the set still opens together), logged with that name, and
// a new empty database takes its place. When no database can be had at all, `isOpen` is false and
// the stores keep their records in memory only.
//
// Tables (made at open): "requests" (id, guid, record: the keyed archive of one RequestEntry),
// "commands" (id, queue, job_id, state, record: the encrypted keyed archive of one command's
// dictionary form), "jobs" (id, job_id, started, job: the encrypted keyed archive of the command's
// dictionary form), and "meta" (key, value) for what the stores note about themselves. Rows are
// read back in the order of their ids, the order in which they were added.
//
// The committing thread never copies the WAL back into the database (that takes a sync of the
// whole file): a thread of the database's own does it, on a connection of its own, whenever the
// log has grown past about 4 MB.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariant>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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
    bool isOpen() const { return db_ != nullptr; }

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

    private:
        friend class QueueDatabase;
        explicit Transaction(QueueDatabase& database) : database_(database) {}
        sqlite3_stmt* prepared(const char* sql, const QVariantList& values);
        void fail();

        QueueDatabase& database_;
        bool failed_ = false;
        QString error_;
    };

    // Runs `body` in one write transaction under the lock and commits when it returns true and no
    // statement failed; otherwise rolls back. False, with the reason, when nothing was committed
    // (no database, a failed statement, a full disk).
    bool write(const std::function<bool(Transaction&)>& body, QString* error = nullptr);
    // Runs `body` under the lock, outside a write transaction: what it reads is one consistent state.
    bool read(const std::function<void(Transaction&)>& body, QString* error = nullptr);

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

    // Closes the connection now (at shutdown); later calls find no database.
    void close();

private:
    explicit QueueDatabase(const QString& path);
    bool openFile(QString* reason);
    void setAside(const QString& reason);
    void closeLocked();
    // The Joint of the calling thread when it joins this database's writes.
    Joint* jointOfThisThread();
    // Commits the joined writes whose transaction is open, whoever's they are.
    void commitJointLocked();
    bool writeJoinedLocked(const std::function<bool(Transaction&)>& body, QString* error);
    // The WAL is copied into the database by a thread of its own, never by the thread that
    // commits: started when the log first grows past its mark.
    static int walWritten(void* database, sqlite3* db, const char* name, int pages);
    void stopCheckpoints();
    void checkpointLoop();

    const QString path_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    QHash<QByteArray, sqlite3_stmt*> statements_;
    const Joint* openJoint_ = nullptr;  // the Joint whose transaction is open

    std::mutex checkpointMutex_;
    std::condition_variable checkpointWanted_;
    std::thread checkpointer_;
    bool checkpointDue_ = false;
    int checkpointMark_ = 0;
    bool checkpointStop_ = false;
};
