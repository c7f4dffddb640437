#include "foundation/QueueDatabase.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"

const QString QueueDatabase::kFileName = QStringLiteral("queues.db");

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS requests(id INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL, record BLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS commands(id INTEGER PRIMARY KEY AUTOINCREMENT, queue TEXT NOT NULL, "
    "job_id TEXT NOT NULL, state INTEGER NOT NULL, record BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS commands_by_job ON commands(job_id)",
    "CREATE TABLE IF NOT EXISTS jobs(id INTEGER PRIMARY KEY AUTOINCREMENT, job_id TEXT NOT NULL, "
    "started INTEGER NOT NULL DEFAULT 0, job BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS jobs_by_job ON jobs(job_id)",
};

// WAL pages (4 KiB each) past which the log is copied back into the database.
constexpr int kCheckpointPages = 1000;

thread_local QueueDatabase::Joint* tJoint = nullptr;

std::mutex& registryMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

QHash<QString, std::weak_ptr<QueueDatabase>>& registry() {
    static auto* databases = new QHash<QString, std::weak_ptr<QueueDatabase>>;
    return *databases;
}

QString errorText(sqlite3* db, int code) {
    return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QString::fromUtf8(sqlite3_errstr(code));
}

// Runs one statement that needs no values; the first column of its first row, if any.
bool execSimple(sqlite3* db, const char* sql, QString* reason, QString* firstValue = nullptr) {
    sqlite3_stmt* statement = nullptr;
    int code = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    if (code == SQLITE_OK) {
        code = sqlite3_step(statement);
        if (code == SQLITE_ROW && firstValue) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            *firstValue = text ? QString::fromUtf8(reinterpret_cast<const char*>(text)) : QString();
        }
        while (code == SQLITE_ROW) code = sqlite3_step(statement);
    }
    const bool ok = code == SQLITE_DONE || code == SQLITE_OK;
    if (!ok && reason) *reason = errorText(db, code);
    sqlite3_finalize(statement);
    return ok;
}

bool renameIfPresent(const QString& from, const QString& to) {
    const QByteArray source = PathCodec::encode(from);
    if (::access(source.constData(), F_OK) != 0) return true;
    return ::rename(source.constData(), PathCodec::encode(to).constData()) == 0;
}

}  // namespace

std::shared_ptr<QueueDatabase> QueueDatabase::open(const QString& givenPath) {
    // One connection per file, whatever spelling of its path a store was given.
    const QString path = QDir::cleanPath(givenPath);
    std::lock_guard lock(registryMutex());
    if (std::shared_ptr<QueueDatabase> existing = registry().value(path).lock()) return existing;
    std::shared_ptr<QueueDatabase> database(new QueueDatabase(path));
    registry().insert(path, database);
    return database;
}

std::shared_ptr<QueueDatabase> QueueDatabase::openInFolder(const QString& folder) {
    return open(folder + QLatin1Char('/') + kFileName);
}

QueueDatabase::QueueDatabase(const QString& path) : path_(path) {
    QString reason;
    if (openFile(&reason)) return;
    setAside(reason);
    if (!openFile(&reason)) {
        closeLocked();
        logger().error(QStringLiteral("QueueDatabase: %1 cannot be opened (%2); the queues are kept in memory only."),
                       PathCodec::display(path_), reason);
    }
}

QueueDatabase::~QueueDatabase() {
    stopCheckpoints();
    std::lock_guard lock(mutex_);
    commitJointLocked();
    closeLocked();
}

bool QueueDatabase::openFile(QString* reason) {
    closeLocked();
    const QByteArray file = PathCodec::encode(path_);
    // A file that is not a database at all is set aside before SQLite opens it, which would take
    // a journal left beside it for its own.
    if (QFile header(path_); header.open(QIODevice::ReadOnly)) {
        const QByteArray start = header.read(16);
        if (!start.isEmpty() && start != QByteArray("SQLite format 3\0", 16)) {
            *reason = QStringLiteral("it is not a database");
            return false;
        }
    }
    // Made by us with owner-only access; SQLite gives its -wal and -shm files the same mode.
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    ::close(fd);
    const int code = sqlite3_open_v2(file.constData(), &db_,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (code != SQLITE_OK) {
        *reason = errorText(db_, code);
        closeLocked();
        return false;
    }
    sqlite3_busy_timeout(db_, 5000);
    QString mode;
    QString check;
    if (!execSimple(db_, "PRAGMA journal_mode=WAL", reason, &mode) || !execSimple(db_, "PRAGMA synchronous=FULL", reason) ||
        !execSimple(db_, "PRAGMA quick_check", reason, &check)) {
        closeLocked();
        return false;
    }
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        *reason = QStringLiteral("the journal cannot be put in WAL mode");
        closeLocked();
        return false;
    }
    if (check != QLatin1String("ok")) {
        *reason = QStringLiteral("it fails its integrity check: %1").arg(check);
        closeLocked();
        return false;
    }
    for (const char* sql : kSchema) {
        if (!execSimple(db_, sql, reason)) {
            closeLocked();
            return false;
        }
    }
    sqlite3_wal_autocheckpoint(db_, 0);
    sqlite3_wal_hook(db_, &QueueDatabase::walWritten, this);
    return true;
}

int QueueDatabase::walWritten(void* database, sqlite3*, const char*, int pages) {
    auto* self = static_cast<QueueDatabase*>(database);
    std::lock_guard lock(self->checkpointMutex_);
    // A log that was started over counts from its start again; a log that keeps growing while
    // writers never pause is copied again each time it has grown by the mark.
    if (pages < self->checkpointMark_) self->checkpointMark_ = 0;
    if (pages - self->checkpointMark_ < kCheckpointPages || self->checkpointStop_) return SQLITE_OK;
    self->checkpointMark_ = pages;
    self->checkpointDue_ = true;
    if (!self->checkpointer_.joinable())
        self->checkpointer_ = std::thread([self] { self->checkpointLoop(); });
    else
        self->checkpointWanted_.notify_one();
    return SQLITE_OK;
}

void QueueDatabase::checkpointLoop() {
    sqlite3* db = nullptr;
    const QByteArray file = PathCodec::encode(path_);
    if (sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
        logger().error(QStringLiteral("QueueDatabase: %1: the log cannot be copied back by a second connection (%2); the "
                                      "committing thread does it."),
                       PathCodec::display(path_), errorText(db, SQLITE_CANTOPEN));
        sqlite3_close_v2(db);
        std::lock_guard lock(mutex_);
        if (db_) sqlite3_wal_autocheckpoint(db_, kCheckpointPages);
        return;
    }
    sqlite3_busy_timeout(db, 5000);
    execSimple(db, "PRAGMA synchronous=FULL", nullptr);
    std::unique_lock lock(checkpointMutex_);
    while (true) {
        checkpointWanted_.wait(lock, [this] { return checkpointDue_ || checkpointStop_; });
        if (checkpointStop_) break;
        checkpointDue_ = false;
        lock.unlock();
        // Passive: it copies what no reader still needs and never holds up a writer.
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        lock.lock();
    }
    lock.unlock();
    sqlite3_close_v2(db);
}

void QueueDatabase::stopCheckpoints() {
    {
        std::lock_guard lock(checkpointMutex_);
        checkpointStop_ = true;
        checkpointWanted_.notify_one();
    }
    if (checkpointer_.joinable()) checkpointer_.join();
}

void QueueDatabase::setAside(const QString& reason) {
    closeLocked();
    const QString kept = path_ + QStringLiteral(".corrupt");
    // The -wal and -shm files follow the database's new name, so the set still opens together.
    const bool moved = renameIfPresent(path_, kept) && renameIfPresent(path_ + QStringLiteral("-wal"), kept + QStringLiteral("-wal")) &&
                       renameIfPresent(path_ + QStringLiteral("-shm"), kept + QStringLiteral("-shm"));
    if (moved)
        logger().error(QStringLiteral("QueueDatabase: %1 cannot be used (%2); it is kept as %3 and the queues start empty."),
                       PathCodec::display(path_), reason, PathCodec::display(kept));
    else
        logger().error(QStringLiteral("QueueDatabase: %1 cannot be used (%2) and cannot be set aside: %3"),
                       PathCodec::display(path_), reason, QString::fromLocal8Bit(std::strerror(errno)));
}

void QueueDatabase::closeLocked() {
    for (sqlite3_stmt* statement : std::as_const(statements_)) sqlite3_finalize(statement);
    statements_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void QueueDatabase::close() {
    stopCheckpoints();
    std::lock_guard lock(mutex_);
    commitJointLocked();
    closeLocked();
}

QueueDatabase::Joint* QueueDatabase::jointOfThisThread() {
    return tJoint && tJoint->database_.get() == this ? tJoint : nullptr;
}

void QueueDatabase::commitJointLocked() {
    if (!openJoint_) return;
    openJoint_ = nullptr;
    if (!db_) return;
    Transaction commit(*this);
    if (commit.exec("COMMIT")) return;
    Transaction rollback(*this);
    rollback.exec("ROLLBACK");
    logger().error(QStringLiteral("QueueDatabase: the records written together cannot be stored (%1); they are posted but "
                                  "kept in memory only."),
                   commit.error());
}

void QueueDatabase::commitJoined() {
    std::lock_guard lock(mutex_);
    commitJointLocked();
}

bool QueueDatabase::writeJoinedLocked(const std::function<bool(Transaction&)>& body, QString* error) {
    Joint* joint = jointOfThisThread();
    if (!openJoint_) {
        Transaction begin(*this);
        if (!begin.exec("BEGIN IMMEDIATE")) {
            if (error) *error = begin.error();
            return false;
        }
        openJoint_ = joint;
    }
    Transaction transaction(*this);
    if (!transaction.exec("SAVEPOINT joined")) {
        if (error) *error = transaction.error();
        return false;
    }
    const bool wanted = body(transaction) && !transaction.failed();
    const QString reason = transaction.error();
    Transaction end(*this);
    if (wanted && end.exec("RELEASE joined")) return true;
    end.exec("ROLLBACK TO joined");
    end.exec("RELEASE joined");
    if (sqlite3_get_autocommit(db_)) {
        // The failure (a full disk, an I/O error) ended the whole transaction: what was joined
        // before it is gone with it, as a single failed commit would have lost it.
        openJoint_ = nullptr;
        logger().error(QStringLiteral("QueueDatabase: the records written together cannot be stored (%1); they are posted but "
                                      "kept in memory only."),
                       reason);
    }
    if (error) *error = reason.isEmpty() ? QStringLiteral("rolled back") : reason;
    return false;
}

bool QueueDatabase::write(const std::function<bool(Transaction&)>& body, QString* error) {
    std::lock_guard lock(mutex_);
    if (!db_) {
        if (error) *error = QStringLiteral("no database");
        return false;
    }
    const Joint* joint = jointOfThisThread();
    // Another thread's joined writes are committed before this one: nobody waits for a joint.
    if (openJoint_ && openJoint_ != joint) commitJointLocked();
    if (joint) return writeJoinedLocked(body, error);
    Transaction transaction(*this);
    if (!transaction.exec("BEGIN IMMEDIATE")) {
        if (error) *error = transaction.error();
        return false;
    }
    const bool wanted = body(transaction) && !transaction.failed();
    QString reason = transaction.error();
    if (wanted) {
        Transaction commit(*this);
        if (commit.exec("COMMIT")) return true;
        reason = commit.error();
    }
    Transaction rollback(*this);
    rollback.exec("ROLLBACK");
    if (error) *error = reason.isEmpty() ? QStringLiteral("rolled back") : reason;
    return false;
}

bool QueueDatabase::read(const std::function<void(Transaction&)>& body, QString* error) {
    std::lock_guard lock(mutex_);
    if (!db_) {
        if (error) *error = QStringLiteral("no database");
        return false;
    }
    // Another thread reads what is committed; the joint's own thread reads what it has joined.
    if (openJoint_ && openJoint_ != jointOfThisThread()) commitJointLocked();
    Transaction transaction(*this);
    body(transaction);
    if (transaction.failed() && error) *error = transaction.error();
    return !transaction.failed();
}

std::optional<QString> QueueDatabase::metaValue(const QString& key) {
    std::optional<QString> value;
    read([&](Transaction& transaction) {
        const QList<Row> rows = transaction.query("SELECT value FROM meta WHERE key = ?", {key});
        if (!rows.isEmpty()) value = rows.first().value(0).toString();
    });
    return value;
}

// ---- Joint ---------------------------------------------------------------------------------------

QueueDatabase::Joint::Joint(std::shared_ptr<QueueDatabase> database) {
    if (!database || tJoint) return;
    database_ = std::move(database);
    tJoint = this;
}

QueueDatabase::Joint::~Joint() { end(); }

void QueueDatabase::Joint::commit() {
    if (!database_) return;
    std::lock_guard lock(database_->mutex_);
    if (database_->openJoint_ == this) database_->commitJointLocked();
}

void QueueDatabase::Joint::end() {
    if (!database_) return;
    commit();
    tJoint = nullptr;
    database_.reset();
}

void QueueDatabase::markJobStarted(Transaction& transaction, const QString& jobId) {
    if (!jobId.isEmpty()) transaction.exec("UPDATE jobs SET started = 1 WHERE job_id = ?", {jobId});
}

void QueueDatabase::closeJob(Transaction& transaction, const QString& jobId) {
    if (jobId.isEmpty()) return;
    transaction.exec("DELETE FROM jobs WHERE job_id = ?", {jobId});
    transaction.exec("DELETE FROM commands WHERE job_id = ? AND state <> 0", {jobId});
}

void QueueDatabase::jobHandedToQueue(Transaction& transaction, const QString& jobId) {
    if (!jobId.isEmpty()) transaction.exec("DELETE FROM jobs WHERE job_id = ?", {jobId});
}

// ---- Transaction ---------------------------------------------------------------------------------

void QueueDatabase::Transaction::fail() {
    failed_ = true;
    error_ = errorText(database_.db_, SQLITE_ERROR);
}

sqlite3_stmt* QueueDatabase::Transaction::prepared(const char* sql, const QVariantList& values) {
    const QByteArray key = QByteArray::fromRawData(sql, int(qstrlen(sql)));
    sqlite3_stmt* statement = database_.statements_.value(key);
    if (!statement) {
        if (sqlite3_prepare_v3(database_.db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
            fail();
            sqlite3_finalize(statement);
            return nullptr;
        }
        database_.statements_.insert(QByteArray(sql), statement);
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    for (int i = 0; i < values.size(); ++i) {
        const QVariant& value = values.at(i);
        int code = SQLITE_OK;
        switch (value.typeId()) {
        case QMetaType::UnknownType:
        case QMetaType::Nullptr: code = sqlite3_bind_null(statement, i + 1); break;
        case QMetaType::QByteArray: {
            const QByteArray bytes = value.toByteArray();
            if (bytes.isEmpty()) {
                code = sqlite3_bind_zeroblob(statement, i + 1, 0);
                break;
            }
            code = sqlite3_bind_blob64(statement, i + 1, bytes.constData(), sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT);
            break;
        }
        case QMetaType::QString: {
            const QByteArray text = value.toString().toUtf8();
            code = sqlite3_bind_text64(statement, i + 1, text.constData(), sqlite3_uint64(text.size()), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
            break;
        }
        default: code = sqlite3_bind_int64(statement, i + 1, value.toLongLong()); break;
        }
        if (code != SQLITE_OK) {
            fail();
            return nullptr;
        }
    }
    return statement;
}

bool QueueDatabase::Transaction::exec(const char* sql, const QVariantList& values) {
    if (failed_) return false;
    sqlite3_stmt* statement = prepared(sql, values);
    if (!statement) return false;
    int code = sqlite3_step(statement);
    while (code == SQLITE_ROW) code = sqlite3_step(statement);
    if (code != SQLITE_DONE) {
        fail();
        sqlite3_reset(statement);
        return false;
    }
    sqlite3_reset(statement);
    return true;
}

std::optional<qint64> QueueDatabase::Transaction::insert(const char* sql, const QVariantList& values) {
    if (!exec(sql, values)) return std::nullopt;
    return qint64(sqlite3_last_insert_rowid(database_.db_));
}

qint64 QueueDatabase::Transaction::changes() const { return sqlite3_changes64(database_.db_); }

QList<QueueDatabase::Row> QueueDatabase::Transaction::query(const char* sql, const QVariantList& values) {
    QList<Row> rows;
    if (failed_) return rows;
    sqlite3_stmt* statement = prepared(sql, values);
    if (!statement) return rows;
    int code;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
        Row row;
        const int columns = sqlite3_column_count(statement);
        row.reserve(columns);
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(statement, c)) {
            case SQLITE_INTEGER: row.append(qint64(sqlite3_column_int64(statement, c))); break;
            case SQLITE_TEXT:
                row.append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, c)),
                                             sqlite3_column_bytes(statement, c)));
                break;
            case SQLITE_BLOB: {
                const void* bytes = sqlite3_column_blob(statement, c);
                row.append(QByteArray(static_cast<const char*>(bytes), sqlite3_column_bytes(statement, c)));
                break;
            }
            case SQLITE_FLOAT: row.append(sqlite3_column_double(statement, c)); break;
            default: row.append(QVariant()); break;
            }
        }
        rows.append(std::move(row));
    }
    if (code != SQLITE_DONE) fail();
    sqlite3_reset(statement);
    return rows;
}
