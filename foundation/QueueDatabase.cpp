#include "foundation/QueueDatabase.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"

const QString QueueDatabase::kFileName = QStringLiteral("queues.db");

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS requests(id INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL, record BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS requests_by_guid ON requests(guid)",
    "CREATE TABLE IF NOT EXISTS commands(id INTEGER PRIMARY KEY AUTOINCREMENT, queue TEXT NOT NULL, "
    "job_id TEXT NOT NULL, state INTEGER NOT NULL, record BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS commands_by_job ON commands(job_id)",
    "CREATE INDEX IF NOT EXISTS commands_by_state ON commands(queue, state)",
    "CREATE TABLE IF NOT EXISTS jobs(id INTEGER PRIMARY KEY AUTOINCREMENT, job_id TEXT NOT NULL, "
    "started INTEGER NOT NULL DEFAULT 0, job BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS jobs_by_job ON jobs(job_id)",
};

// The tables whose rows are copied out of a damaged file, their columns, and an index of each whose
// entries carry the ids of its rows (none for the few rows of "meta").
struct CopiedTable {
    const char* name;
    const char* columns;
    int count;
    const char* index;
};
const CopiedTable kTables[] = {
    {"meta", "key, value", 2, nullptr},
    {"requests", "id, guid, record", 3, "requests_by_guid"},
    {"commands", "id, queue, job_id, state, record", 5, "commands_by_job"},
    {"jobs", "id, job_id, started, job", 4, "jobs_by_job"},
};

// WAL pages (4 KiB each) past which the log is copied back in the background, and past which the
// copy holds the writer until it is done.
constexpr int kCheckpointPages = 1000;
constexpr int kRestartPages = 4000;
// What the log file is cut back to whenever it starts over.
constexpr qint64 kLogSizeLimit = 4 * 1024 * 1024;
// The idle time after which the log is copied back whole and emptied (and the file's free space
// looked at), and the longest time a log that keeps being written waits for such a moment.
constexpr auto kIdleCheckpoint = std::chrono::seconds(1);
constexpr auto kLongestWithoutIdle = std::chrono::seconds(10);
// Files up to this size are checked whole at open.
std::atomic<qint64> gWholeCheckBytes{32 * 1024 * 1024};
// Room kept free beside the log for its copy back, beyond the log's own size: twice a large change
// (a sync answer's jobs), so that the change after a check cannot take the room the copy back needs.
constexpr qint64 kLogReserve = 4 * 1024 * 1024;
// Free space grown by this much since a failure counts as room come back; how often the retrying
// thread looks.
constexpr qint64 kRoomBack = 256 * 1024;
constexpr auto kRoomLook = std::chrono::milliseconds(250);
// The waits after a failed attempt.
constexpr double kFirstRetryWait = 0.5;
constexpr double kLongestRetryWait = 30;
// Set-aside damaged files kept.
constexpr int kSetAsidesKept = 3;
// The retrying thread's shortest pause between two attempts, and between two tries of the
// give-back.
constexpr auto kShortestRetryPause = std::chrono::milliseconds(10);
constexpr auto kShortestSpacePause = std::chrono::milliseconds(100);
// Space given back at an idle moment: when at least this many pages (4 KiB each) are free and they
// are at least half of the file.
constexpr qint64 kFreePagesWorthReturning = 256;
// A file whose pages that are not free are at most this many is rewritten whole (quickly, whatever
// the size of what is free); a larger one gives its free pages back a slice at a time, the slices
// sized by the time they take.
constexpr qint64 kRewrittenPagesAtMost = 2048;
constexpr qint64 kFirstSlicePages = 64;
constexpr qint64 kLargestSlicePages = 4096;
// How long the give-back lets waiting writers in before its next slice, at most.
constexpr auto kLetWritersIn = std::chrono::milliseconds(100);
// Rows read and seeks made by a repair, at most: per page of the damaged file (a page of 4 KiB
// holds fewer rows than this), and at least.
constexpr qint64 kRepairStepsPerPage = 64;
constexpr qint64 kRepairStepsAtLeast = 100000;

thread_local QueueDatabase::Joint* tJoint = nullptr;

std::mutex& repairHookMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::function<void(int)>& repairHook() {
    static auto* hook = new std::function<void(int)>;
    return *hook;
}

void repairStep(int step) {
    std::function<void(int)> hook;
    {
        std::lock_guard lock(repairHookMutex());
        hook = repairHook();
    }
    if (hook) hook(step);
}

const QString kCannotStore = QStringLiteral("QueueDatabase: %1: changes cannot be stored now (%2); they are kept in memory and "
                                            "stored with the next change that can be.");

std::mutex& registryMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

QHash<QString, std::weak_ptr<QueueDatabase>>& registry() {
    static auto* databases = new QHash<QString, std::weak_ptr<QueueDatabase>>;
    return *databases;
}

QString errorText(sqlite3* db, int code) {
    const QString text = QString::fromUtf8(sqlite3_errstr(code));
    if (!db) return text;
    const QString message = QString::fromUtf8(sqlite3_errmsg(db));
    return message == text || message == QLatin1String("not an error") ? text : message;
}

int extendedCode(sqlite3* db, int code) { return db ? sqlite3_extended_errcode(db) : code; }

// Runs one statement that needs no values; the first column of its first row, if any. SQLite's
// extended code of a failure, SQLITE_OK otherwise.
int execSimple(sqlite3* db, const char* sql, QString* reason, QString* firstValue = nullptr) {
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
    if (!ok) code = extendedCode(db, code);
    if (!ok && reason) *reason = errorText(db, code);
    sqlite3_finalize(statement);
    return ok ? SQLITE_OK : code;
}

bool exists(const QString& path) { return ::access(PathCodec::encode(path).constData(), F_OK) == 0; }

bool renameIfPresent(const QString& from, const QString& to) {
    if (!exists(from)) return true;
    return ::rename(PathCodec::encode(from).constData(), PathCodec::encode(to).constData()) == 0;
}

void removeSet(const QString& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink(PathCodec::encode(path + QLatin1String(suffix)).constData());
}

// Makes the renames and new names of the file's folder durable.
void syncFolderOf(const QString& path) {
    const int fd = ::open(PathCodec::encode(QFileInfo(path).path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A name for a damaged file set aside beside `path`, used by no file yet.
QString newAsideName(const QString& path) {
    QString aside = path + QStringLiteral(".corrupt-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'"));
    const QString base = aside;
    for (int n = 2; exists(aside) || exists(aside + QStringLiteral("-wal")); ++n) aside = base + QStringLiteral("~%1").arg(n);
    return aside;
}

std::atomic<qint64>* counterOf(std::atomic<qint64>& requests, std::atomic<qint64>& commands, std::atomic<qint64>& jobs,
                               QByteArrayView table) {
    if (table == "requests") return &requests;
    if (table == "commands") return &commands;
    if (table == "jobs") return &jobs;
    return nullptr;
}

void raiseTo(std::atomic<qint64>& counter, qint64 value) {
    qint64 current = counter.load();
    while (current < value && !counter.compare_exchange_weak(current, value)) {
    }
}

// The table an insert statement writes, read from its text.
QByteArrayView insertedTable(const char* sql) {
    static constexpr QByteArrayView kPrefix("INSERT INTO ");
    const QByteArrayView text(sql);
    if (!text.startsWith(kPrefix)) return {};
    const QByteArrayView rest = text.sliced(kPrefix.size());
    qsizetype end = 0;
    while (end < rest.size() && rest.at(end) != '(' && rest.at(end) != ' ') ++end;
    return rest.first(end);
}

}  // namespace

std::shared_ptr<QueueDatabase> QueueDatabase::open(const QString& givenPath) {
    // One object per file, whatever spelling of its path a store was given.
    const QString path = QDir::cleanPath(givenPath);
    std::lock_guard lock(registryMutex());
    if (std::shared_ptr<QueueDatabase> existing = registry().value(path).lock()) {
        std::lock_guard held(existing->mutex_);
        if (!existing->closedForGood_) return existing;
    }
    std::shared_ptr<QueueDatabase> database(new QueueDatabase(path));
    registry().insert(path, database);
    return database;
}

std::shared_ptr<QueueDatabase> QueueDatabase::openInFolder(const QString& folder) {
    return open(folder + QLatin1Char('/') + kFileName);
}

QueueDatabase::QueueDatabase(const QString& path) : path_(path) {
    std::lock_guard lock(mutex_);
    openLocked();
}

QueueDatabase::~QueueDatabase() { close(); }

QueueDatabase::Fault QueueDatabase::faultOf(int code) {
    switch (code & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return Fault::None;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return Fault::Damage;
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
    case SQLITE_PERM:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
    case SQLITE_INTERRUPT:
    case SQLITE_ABORT: return Fault::Disk;
    default: return Fault::Statement;
    }
}

bool QueueDatabase::isOpen() const {
    std::lock_guard lock(mutex_);
    return db_ != nullptr;
}

bool QueueDatabase::ensureOpen() {
    bool open = false;
    {
        std::lock_guard lock(mutex_);
        open = db_ || (!closedForGood_ && retryDueLocked() && openLocked());
    }
    notifyIfDue();
    return open;
}

bool QueueDatabase::hasKeptWrites() const {
    std::lock_guard lock(mutex_);
    return !waiting_.empty();
}

bool QueueDatabase::allStored() const {
    std::lock_guard lock(mutex_);
    return db_ && waiting_.empty() && inTransaction_.empty();
}

std::shared_ptr<void> QueueDatabase::onStored(Listener listener) {
    auto handle = std::make_shared<Listener>(std::move(listener));
    std::lock_guard lock(listenersMutex_);
    listeners_.push_back(handle);
    return handle;
}

void QueueDatabase::notifyIfDue() {
    if (!notifyDue_.exchange(false)) return;
    std::vector<std::shared_ptr<Listener>> live;
    {
        std::lock_guard lock(listenersMutex_);
        listeners_.erase(std::remove_if(listeners_.begin(), listeners_.end(), [](const std::weak_ptr<Listener>& l) { return l.expired(); }),
                         listeners_.end());
        for (const std::weak_ptr<Listener>& listener : listeners_) {
            if (std::shared_ptr<Listener> held = listener.lock()) live.push_back(std::move(held));
        }
    }
    for (const std::shared_ptr<Listener>& listener : live) (*listener)();
}

// ---- opening ---------------------------------------------------------------------------------

bool QueueDatabase::openLocked() {
    QString reason;
    const Fault fault = openFile(&reason);
    if (fault == Fault::Damage) return repairLocked(reason);
    if (fault != Fault::None) {
        closeLocked();
        failedLocked(QStringLiteral("QueueDatabase: %1 cannot be opened now (%2); it is kept as it is, the queues are kept in "
                                    "memory, and it is opened again once a change can be stored."),
                     reason);
        return false;
    }
    initialiseIdsLocked();
    if (generation_.load() > 0 || failures_ > 0) {
        logger().info(QStringLiteral("QueueDatabase: %1 is open again."), PathCodec::display(path_));
        notifyDue_ = true;
    }
    ++generation_;
    // The kept changes go with the next write, at once.
    failures_ = 0;
    return true;
}

QueueDatabase::Fault QueueDatabase::openFile(QString* reason) {
    closeLocked();
    if (!finishCutRepair()) {
        *reason = QStringLiteral("the copy of a repair cut short cannot be put in its place: ") +
                  QString::fromLocal8Bit(std::strerror(errno));
        return Fault::Disk;
    }
    const QByteArray file = PathCodec::encode(path_);
    struct stat status {};
    const bool existed = ::stat(file.constData(), &status) == 0;
    // A file that is not a database at all is damaged; SQLite would take a journal left beside
    // it for its own.
    if (existed && status.st_size > 0) {
        QFile header(path_);
        if (!header.open(QIODevice::ReadOnly)) {
            *reason = header.errorString();
            return Fault::Disk;
        }
        if (header.read(16) != QByteArray("SQLite format 3\0", 16)) {
            *reason = QStringLiteral("it is not a database");
            return Fault::Damage;
        }
    }
    // Made by us with owner-only access; SQLite gives its -wal and -shm files the same mode.
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *reason = QString::fromLocal8Bit(std::strerror(errno));
        return Fault::Disk;
    }
    ::close(fd);
    int code = sqlite3_open_v2(file.constData(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (code != SQLITE_OK) {
        code = extendedCode(db_, code);
        *reason = errorText(db_, code);
        closeLocked();
        return faultOf(code) == Fault::None ? Fault::Disk : faultOf(code);
    }
    sqlite3_busy_timeout(db_, 5000);
    // The log is copied back when it is meant to be (at close, when idle), never by a close that
    // ends a connection: a damaged file is set aside with its log as it was.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    const auto step = [&](const char* sql, QString* value = nullptr) {
        int failure = faultCode_ && QByteArrayView(sql).contains(faultFragment_) ? faultCode_ : SQLITE_OK;
        if (failure != SQLITE_OK)
            *reason = QString::fromUtf8(sqlite3_errstr(failure));
        else
            failure = execSimple(db_, sql, reason, value);
        return failure;
    };
    const auto failed = [&](int failure) {
        closeLocked();
        const Fault kind = faultOf(failure);
        return kind == Fault::Statement ? Fault::Damage : kind;
    };
    // The header and the schema read. A new file gives its free pages back a slice at a time: set
    // before its first table, and before the log's mode writes its header.
    QString tables;
    if (int failure = step("SELECT count(*) FROM sqlite_master", &tables)) return failed(failure);
    if (tables == QLatin1String("0")) {
        if (int failure = step("PRAGMA auto_vacuum=INCREMENTAL")) return failed(failure);
    }
    QString mode;
    if (int failure = step("PRAGMA journal_mode=WAL", &mode)) return failed(failure);
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
        *reason = QStringLiteral("the journal cannot be put in WAL mode");
        closeLocked();
        return Fault::Disk;
    }
    if (int failure = step("PRAGMA synchronous=FULL")) return failed(failure);
    const QByteArray sizeLimit = "PRAGMA journal_size_limit=" + QByteArray::number(kLogSizeLimit);
    if (int failure = step(sizeLimit.constData())) return failed(failure);
    // A rewrite's temporary copy (no larger than what the file holds that is live) stays in memory:
    // it needs no room on a disk that may be nearly full, nor a shared temporary folder.
    if (int failure = step("PRAGMA temp_store=MEMORY")) return failed(failure);
    QString pageSize;
    if (int failure = step("PRAGMA page_size", &pageSize)) return failed(failure);
    pageSize_ = std::max<qint64>(512, pageSize.toLongLong());
    // A file small enough is checked whole.
    if (QFileInfo(path_).size() <= gWholeCheckBytes.load()) {
        QString check;
        if (int failure = step("PRAGMA quick_check", &check)) return failed(failure);
        if (check != QLatin1String("ok")) {
            *reason = QStringLiteral("it fails its integrity check: %1").arg(check);
            closeLocked();
            return Fault::Damage;
        }
    }
    for (const char* sql : kSchema) {
        if (int failure = step(sql)) return failed(failure);
    }
    if (existed && status.st_size == 0 && QFileInfo(path_ + QStringLiteral("-wal")).size() == 0)
        logger().warn(QStringLiteral("QueueDatabase: %1 was empty (0 bytes): the queues start empty."), PathCodec::display(path_));
    // A log left by a kill is copied back and emptied now, while nothing else writes: its room is
    // the disk's again before the first change.
    if (QFileInfo(path_ + QStringLiteral("-wal")).size() > 0) execSimple(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr);
    sqlite3_wal_autocheckpoint(db_, 0);
    sqlite3_wal_hook(db_, &QueueDatabase::walWritten, this);
    writerOpen_ = true;
    return Fault::None;
}

void QueueDatabase::initialiseIdsLocked() {
    for (const char* table : {"requests", "commands", "jobs"}) {
        std::atomic<qint64>* counter = counterOf(nextRequestId_, nextCommandId_, nextJobId_, table);
        qint64 next = 1;
        Transaction transaction(*this);
        const QByteArray largest = QByteArray("SELECT max(id) FROM ") + table;
        for (const Row& row : transaction.query(largest.constData())) next = std::max(next, row.value(0).toLongLong() + 1);
        for (const Row& row : transaction.query("SELECT seq FROM sqlite_sequence WHERE name = ?", {QString::fromLatin1(table)}))
            next = std::max(next, row.value(0).toLongLong() + 1);
        raiseTo(*counter, next);
    }
}

QueueDatabase::Body QueueDatabase::deletion(const char* table, const QList<qint64>& ids) {
    const QByteArray sql = QByteArray("DELETE FROM ") + table + " WHERE id = ?";
    return [sql, ids](Transaction& transaction) {
        for (qint64 id : ids) transaction.exec(sql.constData(), {id});
        return !transaction.failed();
    };
}

bool QueueDatabase::viewIsStale(quint64 generation) {
    if (generation == 0) ensureOpen();
    return generation_.load() != generation;
}

bool QueueDatabase::committedSince(quint64& doneThrough) const {
    const quint64 done = doneThrough_.load();
    if (done == doneThrough) return false;
    doneThrough = done;
    return true;
}

qint64 QueueDatabase::allocateId(const char* table) {
    std::atomic<qint64>* counter = counterOf(nextRequestId_, nextCommandId_, nextJobId_, table);
    if (!counter || counter->load() == 0) return 0;
    return counter->fetch_add(1);
}

void QueueDatabase::closeReaderLocked() {
    for (sqlite3_stmt* statement : std::as_const(readerStatements_)) sqlite3_finalize(statement);
    readerStatements_.clear();
    if (reader_) sqlite3_close_v2(reader_);
    reader_ = nullptr;
}

void QueueDatabase::closeLocked() {
    {
        std::lock_guard reading(readMutex_);
        closeReaderLocked();
    }
    for (sqlite3_stmt* statement : std::as_const(statements_)) sqlite3_finalize(statement);
    statements_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    writerOpen_ = false;
    transactionOpen_ = false;
    openJoint_ = nullptr;
}

namespace {

std::chrono::steady_clock::time_point nextAttempt(int failures, double waitForTesting) {
    double wait = kFirstRetryWait;
    for (int i = 1; i < failures && wait < kLongestRetryWait; ++i) wait *= 2;
    wait = std::min(wait, kLongestRetryWait);
    if (waitForTesting >= 0) wait = waitForTesting;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(qint64(wait * 1000));
}

}  // namespace

void QueueDatabase::noteFailureLocked() {
    ++failures_;
    retryAt_ = nextAttempt(failures_, retryWaitForTesting_);
    roomAtFailure_ = roomNow();
    startRetrierLocked();
}

QueueDatabase::Room QueueDatabase::roomNow() const {
    const std::optional<FileSystemCalls::Room> room = FileSystemCalls::roomOf(QFileInfo(path_).path());
    if (!room) return {};
    return {room->freeBytes, room->readOnly};
}

bool QueueDatabase::roomGrewSince(const Room& before) const {
    if (!watchRoom_) return false;
    const Room now = roomNow();
    if (before.readOnly && !now.readOnly) return true;
    return before.free >= 0 && now.free >= before.free + kRoomBack;
}

bool QueueDatabase::retryDueLocked() const {
    return failures_ == 0 || std::chrono::steady_clock::now() >= retryAt_ || roomGrewSince(roomAtFailure_);
}

// ---- repair ------------------------------------------------------------------------------------

namespace {

struct Copied {
    qint64 kept = 0;
    qint64 lost = 0;
};

// The ids the table's index lists, in order; nothing when the index does not read whole (or the
// table has none).
std::optional<std::vector<qint64>> indexedIds(sqlite3* from, const CopiedTable& table) {
    if (!table.index) return std::nullopt;
    const QByteArray sql = QByteArray("SELECT rowid FROM ") + table.name + " INDEXED BY " + table.index;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(from, sql.constData(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return std::nullopt;
    }
    std::vector<qint64> ids;
    int code;
    while ((code = sqlite3_step(statement)) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    if (code != SQLITE_DONE) return std::nullopt;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Copies the rows of one table that still read, in the order of their row ids, from `from` to
// `to`, each id at most once. A scan goes as far as it reads; a damaged part ends it, and so does a
// row whose id is not past the last one copied (a damaged page can point back into the table).
// Past such a part each following id is looked up where it would be (from the id itself, so that
// the lookup never passes through the damaged page before it), until one finds its row; the scan
// goes on from there. The ids looked up are those the table's index lists when it reads (the rows
// that did exist: the ones whose lookup fails are the rows that could not be read, however sparse
// the ids), then every id past the last one it lists (an index left from an older state of the
// file lists fewer rows than the table holds); else every id in turn. Ids are tried in turn up to
// the largest the table ever held or, when that does not read, until many in a row find nothing,
// only the failed lookups counted as not read. The rows taken and the lookups are bounded by
// `budget`, which the caller gives in proportion to the file's size, so that a repair ends
// whatever the damage.
void copyTable(sqlite3* from, sqlite3* to, const CopiedTable& table, Copied& copied, qint64 budget) {
    const QByteArray scanSql = QByteArray("SELECT rowid, ") + table.columns + " FROM " + table.name + " WHERE rowid > ? ORDER BY rowid";
    const QByteArray seekSql =
        QByteArray("SELECT rowid, ") + table.columns + " FROM " + table.name + " WHERE rowid >= ? ORDER BY rowid LIMIT 1";
    QByteArray marks;
    for (int i = 0; i < table.count; ++i) marks += i ? ", ?" : "?";
    const QByteArray insertSql = QByteArray("INSERT OR REPLACE INTO ") + table.name + "(" + table.columns + ") VALUES(" + marks + ")";
    sqlite3_stmt* scan = nullptr;
    sqlite3_stmt* seek = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(from, scanSql.constData(), -1, &scan, nullptr);
    sqlite3_prepare_v2(from, seekSql.constData(), -1, &seek, nullptr);
    sqlite3_prepare_v2(to, insertSql.constData(), -1, &insert, nullptr);
    const auto finish = [&] {
        sqlite3_finalize(scan);
        sqlite3_finalize(seek);
        sqlite3_finalize(insert);
    };
    if (!scan || !seek || !insert) {
        finish();
        return;
    }
    // The largest id the table ever held: the autoincrement's mark, else the largest row's.
    qint64 largest = 0;
    {
        QString value;
        const QByteArray sequence = QByteArray("SELECT seq FROM sqlite_sequence WHERE name = '") + table.name + "'";
        if (execSimple(from, sequence.constData(), nullptr, &value) == SQLITE_OK) largest = value.toLongLong();
        const QByteArray sql = QByteArray("SELECT max(rowid) FROM ") + table.name;
        if (largest <= 0 && execSimple(from, sql.constData(), nullptr, &value) == SQLITE_OK) largest = value.toLongLong();
    }
    qint64 last = 0;  // the last id copied; ids start at 1
    std::vector<qint64> copiedIds;  // in order
    const auto copyRow = [&](sqlite3_stmt* statement) {
        sqlite3_reset(insert);
        for (int c = 0; c < table.count; ++c) sqlite3_bind_value(insert, c + 1, sqlite3_column_value(statement, c + 1));
        last = sqlite3_column_int64(statement, 0);
        if (sqlite3_step(insert) != SQLITE_DONE) return;
        ++copied.kept;
        copiedIds.push_back(last);
    };
    // Scans the rows past `last`: SQLITE_DONE at the table's end (or the budget's), SQLITE_ROW when
    // it stopped at a row not past `last`, or the failure that stopped it.
    const auto scanOn = [&] {
        sqlite3_reset(scan);
        sqlite3_bind_int64(scan, 1, last);
        int code = SQLITE_DONE;
        while (budget > 0 && (code = sqlite3_step(scan)) == SQLITE_ROW) {
            --budget;
            if (sqlite3_column_int64(scan, 0) <= last) return SQLITE_ROW;
            copyRow(scan);
        }
        return budget > 0 ? code : SQLITE_DONE;
    };
    // Looks the id up: SQLITE_ROW when it found a row past `last` (and copied it), SQLITE_DONE when
    // nothing lies past it, SQLITE_NOTFOUND when the row it found is not past `last` (a stale
    // page's), or the failure.
    const auto lookUp = [&](qint64 id) {
        sqlite3_reset(seek);
        sqlite3_bind_int64(seek, 1, id);
        const int code = sqlite3_step(seek);
        if (code != SQLITE_ROW) return code;
        if (sqlite3_column_int64(seek, 0) <= last) return SQLITE_NOTFOUND;
        copyRow(seek);
        return SQLITE_ROW;
    };
    std::optional<std::vector<qint64>> listed;
    bool indexLooked = false;
    while (scanOn() != SQLITE_DONE && budget > 0) {
        if (!std::exchange(indexLooked, true)) listed = indexedIds(from, table);
        bool found = false;
        bool probe = true;
        qint64 probedFrom = last;
        if (listed) {
            // The rows that existed past the last one copied, in turn, until one comes back.
            auto id = std::upper_bound(listed->begin(), listed->end(), last);
            for (; budget > 0 && id != listed->end(); ++id, --budget) {
                const int code = lookUp(*id);
                if (code == SQLITE_ROW) found = true;
                if (code == SQLITE_ROW || code == SQLITE_DONE) break;
            }
            // Past the last id it lists (an index left from an older state of the file lists fewer
            // rows than the table holds), each id is tried in turn.
            probe = !found && id == listed->end();
            if (!listed->empty()) probedFrom = std::max(probedFrom, listed->back());
        }
        if (probe) {
            qint64 misses = 0;
            for (qint64 id = probedFrom + 1; budget > 0 && (largest > 0 ? id <= largest : misses < 10000); ++id, --budget) {
                const int code = lookUp(id);
                if (code == SQLITE_ROW) {
                    found = true;
                    break;
                }
                if (code == SQLITE_DONE) break;
                ++misses;
                // A row not past the last one copied is a stale page's: the id itself did not fail.
                if (code != SQLITE_NOTFOUND) ++copied.lost;
            }
        }
        if (!found) break;
    }
    // With the index's list, the rows lost are those it lists that were not copied.
    if (listed) {
        std::vector<qint64> lost;
        std::set_difference(listed->begin(), listed->end(), copiedIds.begin(), copiedIds.end(), std::back_inserter(lost));
        copied.lost += qint64(lost.size());
    }
    sqlite3_reset(scan);
    sqlite3_reset(seek);
    finish();
}

// The set-aside copies of a damaged file beside `path`, oldest first.
QStringList setAsides(const QString& path) {
    const QFileInfo info(path);
    QStringList names = QDir(info.path()).entryList({info.fileName() + QStringLiteral(".corrupt-*")}, QDir::Files | QDir::System);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const QString& name) { return name.endsWith(QLatin1String("-wal")) || name.endsWith(QLatin1String("-shm")); }),
                names.end());
    names.sort();
    for (QString& name : names) name = info.path() + QLatin1Char('/') + name;
    return names;
}

}  // namespace

bool QueueDatabase::repairLocked(const QString& reason) {
    closeLocked();
    stopCheckpoints();
    const QString fresh = path_ + QStringLiteral(".new");
    removeSet(fresh);
    Copied copied;
    sqlite3* to = nullptr;
    bool made = sqlite3_open_v2(PathCodec::encode(fresh).constData(), &to,
                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK;
    QString failure;
    if (made) {
        ::chmod(PathCodec::encode(fresh).constData(), 0600);
        // A rollback journal: once committed, the whole copy is in this one file, on the disk, and
        // can be moved into place; the open after it puts it in WAL mode.
        made = execSimple(to, "PRAGMA auto_vacuum=INCREMENTAL", &failure) == SQLITE_OK &&
               execSimple(to, "PRAGMA journal_mode=DELETE", &failure) == SQLITE_OK &&
               execSimple(to, "PRAGMA synchronous=FULL", &failure) == SQLITE_OK;
        for (const char* sql : kSchema) made = made && execSimple(to, sql, &failure) == SQLITE_OK;
        made = made && execSimple(to, "BEGIN IMMEDIATE", &failure) == SQLITE_OK;
    }
    if (made) {
        sqlite3* from = nullptr;
        // A file that is not a database gives nothing to copy.
        QFile header(path_);
        const bool isDatabase = header.open(QIODevice::ReadOnly) && header.read(16) == QByteArray("SQLite format 3\0", 16);
        if (isDatabase && sqlite3_open_v2(PathCodec::encode(path_).constData(), &from,
                                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(from, 5000);
            // The damaged file and its log are set aside as they were: nothing is copied back at
            // the close.
            sqlite3_db_config(from, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            const qint64 pages = std::max<qint64>(1, QFileInfo(path_).size() / 4096);
            for (const CopiedTable& table : kTables)
                copyTable(from, to, table, copied, std::max(kRepairStepsAtLeast, pages * kRepairStepsPerPage));
        }
        sqlite3_close_v2(from);
        made = execSimple(to, "COMMIT", &failure) == SQLITE_OK;
    }
    if (to && sqlite3_close(to) != SQLITE_OK) {
        made = false;
        sqlite3_close_v2(to);
    }
    // The copy is whole on the disk before anything of the damaged file moves: from here on a kill
    // leaves either the damaged file in its place (repaired again) or no file beside the copy.
    if (made) {
        syncFolderOf(fresh);
        repairStep(1);
    }
    const QString aside = newAsideName(path_);
    bool movedAside = false;
    bool replaced = false;
    if (made && ::rename(PathCodec::encode(path_).constData(), PathCodec::encode(aside).constData()) == 0) {
        movedAside = true;
        repairStep(2);
        // The -wal and -shm files follow the database's new name, so the set still opens together.
        replaced = renameIfPresent(path_ + QStringLiteral("-wal"), aside + QStringLiteral("-wal"));
        if (replaced) repairStep(3);
        replaced = replaced && renameIfPresent(path_ + QStringLiteral("-shm"), aside + QStringLiteral("-shm"));
        if (replaced) repairStep(4);
        replaced = replaced && ::rename(PathCodec::encode(fresh).constData(), PathCodec::encode(path_).constData()) == 0;
        if (replaced) {
            syncFolderOf(path_);
            repairStep(5);
        }
    }
    if (!replaced) {
        if (failure.isEmpty()) failure = QString::fromLocal8Bit(std::strerror(errno));
        // Once the damaged file has moved, the copy is all there is: the next open puts it in place.
        if (!movedAside) removeSet(fresh);
        failedLocked(QStringLiteral("QueueDatabase: %1 is damaged and cannot be replaced now (%2); the queues are kept in memory."),
                     reason + QStringLiteral("; ") + failure);
        return false;
    }
    logger().error(QStringLiteral("QueueDatabase: %1 is damaged (%2): %3 rows were kept, %4 could not be read; it is kept as %5."),
                   PathCodec::display(path_), reason, copied.kept, copied.lost, PathCodec::display(aside));
    QStringList older = setAsides(path_);
    while (older.size() > kSetAsidesKept) removeSet(older.takeFirst());
    QString again;
    if (openFile(&again) != Fault::None) {
        closeLocked();
        failedLocked(QStringLiteral("QueueDatabase: %1 cannot be opened after its repair (%2); the queues are kept in memory."),
                     again);
        return false;
    }
    initialiseIdsLocked();
    ++generation_;
    failures_ = 0;
    notifyDue_ = true;
    return true;
}

bool QueueDatabase::finishCutRepair() {
    const QString fresh = path_ + QStringLiteral(".new");
    if (!exists(fresh)) return true;
    if (exists(path_)) {
        // The damaged file is still in its place (or the copy is not one of a repair that moved
        // it): it is repaired again from that file if need be.
        removeSet(fresh);
        return true;
    }
    // The repair had moved the damaged file aside, as the newest set-aside: its -wal and -shm
    // follow it, and the copy takes its place.
    const QStringList asides = setAsides(path_);
    const QString aside = asides.isEmpty() ? newAsideName(path_) : asides.last();
    if (!renameIfPresent(path_ + QStringLiteral("-wal"), aside + QStringLiteral("-wal")) ||
        !renameIfPresent(path_ + QStringLiteral("-shm"), aside + QStringLiteral("-shm")) ||
        ::rename(PathCodec::encode(fresh).constData(), PathCodec::encode(path_).constData()) != 0)
        return false;
    ::unlink(PathCodec::encode(fresh + QStringLiteral("-journal")).constData());
    syncFolderOf(path_);
    logger().warn(QStringLiteral("QueueDatabase: %1: a repair was cut short; its copy of the rows that read takes the file's place "
                                 "(the damaged file is kept as %2)."),
                  PathCodec::display(path_), PathCodec::display(aside));
    return true;
}

// ---- checkpoints -------------------------------------------------------------------------------

int QueueDatabase::walWritten(void* database, sqlite3* db, const char* name, int pages) {
    auto* self = static_cast<QueueDatabase*>(database);
    // A log past its bound is copied back by the writer itself, which holds every other write
    // meanwhile, so that the log starts over: a writer that never pauses cannot be caught up with
    // from beside it. The idle moment after it still comes. Without a thread of its own, the writer
    // copies the log back at every mark. On a nearly full disk it is copied back and emptied now.
    bool restarted = self->keepRoomForTheLog(db, name, pages);
    if (!restarted && pages >= kRestartPages) {
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        restarted = true;
    }
    if (self->checkpointerFailed_.load()) {
        if (!restarted && pages >= kCheckpointPages) sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
    }
    std::lock_guard lock(self->checkpointMutex_);
    if (self->checkpointStop_) return SQLITE_OK;
    // A log that was started over counts from its start again; a log that keeps growing while
    // writers never pause is copied again each time it has grown by the mark.
    if (restarted || pages < self->checkpointMark_) self->checkpointMark_ = 0;
    bool wake = !self->logDirty_;
    self->lastCommit_ = std::chrono::steady_clock::now();
    if (!self->logDirty_) self->dirtySince_ = self->lastCommit_;
    self->logDirty_ = true;
    if (!restarted && pages - self->checkpointMark_ >= kCheckpointPages) {
        self->checkpointMark_ = pages;
        self->checkpointDue_ = true;
        wake = true;
    }
    if (!self->checkpointer_.joinable())
        self->checkpointer_ = std::thread([self] { self->checkpointLoop(); });
    else if (wake)
        self->checkpointWanted_.notify_one();
    return SQLITE_OK;
}

bool QueueDatabase::keepRoomForTheLog(sqlite3* db, const char* name, int pages) {
    // What the copy back may add to the file is at most the log's pages; the room left must hold
    // them, and the next change besides.
    const qint64 logBytes = 32 + qint64(pages) * (pageSize_ + 24);
    const Room room = roomNow();
    // Low below the log and the reserve; room again only past twice the reserve, so that a disk
    // near the mark does not turn it back and forth.
    const bool low = room.free >= 0 && (room.free < logBytes + kLogReserve || (lowRoom_ && room.free < logBytes + 2 * kLogReserve));
    if (low != lowRoom_) {
        if (low)
            logger().warn(QStringLiteral("QueueDatabase: %1: the disk has %2 bytes free: the log is copied back after each change, "
                                         "so that it never takes the room its copy back needs."),
                          PathCodec::display(path_), room.free);
        else
            logger().info(QStringLiteral("QueueDatabase: %1: the disk has room again (%2 bytes free)."), PathCodec::display(path_), room.free);
        lowRoom_ = low;
    }
    if (!low) return false;
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    return true;
}

void QueueDatabase::copyBackBesideWriters(sqlite3* db) {
    // The copy that takes the whole log also cuts the file down to the size its last commit left,
    // which for a file that has just given gigabytes back takes a while. Passive copies let writers
    // go on meanwhile; a write that comes during one leaves it short of the whole log, so it is made
    // again a few times. The emptying copy after it then holds writers only for a moment.
    for (int attempt = 0; attempt < 10; ++attempt) {
        int inLog = 0;
        int copied = 0;
        if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &inLog, &copied) != SQLITE_OK || copied >= inLog) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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
        checkpointerFailed_ = true;
        return;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    execSimple(db, "PRAGMA synchronous=FULL", nullptr);
    const QByteArray sizeLimit = "PRAGMA journal_size_limit=" + QByteArray::number(kLogSizeLimit);
    execSimple(db, sizeLimit.constData(), nullptr);
    std::unique_lock lock(checkpointMutex_);
    while (!checkpointStop_) {
        if (checkpointDue_) {
            // Passive: it copies what no reader still needs and never holds up a writer.
            checkpointDue_ = false;
            lock.unlock();
            copyBackBesideWriters(db);
            lock.lock();
            continue;
        }
        if (logDirty_) {
            // A second without a commit; or, for writers that never pause that long (a job every
            // second), a while after the log's first change: the moment comes all the same.
            const auto idleAt = std::min(lastCommit_ + kIdleCheckpoint, dirtySince_ + kLongestWithoutIdle);
            if (std::chrono::steady_clock::now() < idleAt) {
                checkpointWanted_.wait_until(lock, idleAt);
                continue;
            }
            // Idle: the whole log goes into the database and the log file is emptied; a file that is
            // mostly free pages gives them back (its commits bring the next idle moment, whose
            // copy shrinks the file).
            logDirty_ = false;
            checkpointMark_ = 0;
            lock.unlock();
            copyBackBesideWriters(db);
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
            giveSpaceBack(db);
            lock.lock();
            continue;
        }
        checkpointWanted_.wait(lock);
    }
    lock.unlock();
    sqlite3_close_v2(db);
}

namespace {

// One number a pragma gives; -1 when it does not read.
qint64 pragmaNumber(sqlite3* db, const char* sql) {
    QString value;
    return execSimple(db, sql, nullptr, &value) == SQLITE_OK ? value.toLongLong() : -1;
}

bool mostlyFree(qint64 pages, qint64 free) { return free >= kFreePagesWorthReturning && free * 2 >= pages; }

}  // namespace

bool QueueDatabase::lockForGiveBack(std::unique_lock<CountedMutex>& lock, bool checkpointer) {
    // Not counted as a waiting writer; a stop of the checkpoints (which holds the lock while it
    // waits for the checkpoint thread) comes first.
    while (!lock.try_lock()) {
        if (checkpointer) {
            std::lock_guard checkpoint(checkpointMutex_);
            if (checkpointStop_) return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool QueueDatabase::giveSpaceBack(sqlite3* reader) {
    // A look from beside the writer first: most idle moments find nothing to give back.
    if (reader && !mostlyFree(pragmaNumber(reader, "PRAGMA page_count"), pragmaNumber(reader, "PRAGMA freelist_count")))
        return false;
    bool gave = false;
    qint64 slicePages = kFirstSlicePages;
    int slices = 0;
    while (true) {
        std::unique_lock lock(mutex_, std::defer_lock);
        if (!lockForGiveBack(lock, reader != nullptr)) return gave;
        // Not while changes wait or are joined: they come first.
        if (!db_ || closedForGood_ || transactionOpen_ || !waiting_.empty()) return gave;
        const qint64 pages = pragmaNumber(db_, "PRAGMA page_count");
        const qint64 free = pragmaNumber(db_, "PRAGMA freelist_count");
        if (!mostlyFree(pages, free)) {
            spaceBackDue_ = false;
            return gave;
        }
        const bool sliced = pragmaNumber(db_, "PRAGMA auto_vacuum") == 2;
        QString reason;
        if (pages - free <= kRewrittenPagesAtMost) {
            // Rewritten whole: its cost is what it still holds. A file made before it could give
            // pages back a slice at a time is made so now.
            int code = sliced ? SQLITE_OK : execInjected("PRAGMA auto_vacuum=2", &reason);
            if (code == SQLITE_OK) code = execInjected("VACUUM", &reason);
            if (code != SQLITE_OK) {
                spaceRefusedLocked(code, reason);
                return gave;
            }
            spaceGivenBackLocked();
            logger().info(QStringLiteral("QueueDatabase: %1 was rewritten to give back %2 free pages."), PathCodec::display(path_), free);
            return true;
        }
        // Too much is live for a quick rewrite, and an older file cannot give slices back: nothing is
        // due until an idle moment finds it small enough.
        if (!sliced) {
            spaceBackDue_ = false;
            return gave;
        }
        if (sliceHook_) sliceHook_(++slices);
        const auto started = std::chrono::steady_clock::now();
        const QByteArray slice = "PRAGMA incremental_vacuum(" + QByteArray::number(slicePages) + ")";
        if (const int code = execInjected(slice.constData(), &reason); code != SQLITE_OK) {
            spaceRefusedLocked(code, reason);
            return gave;
        }
        spaceGivenBackLocked();
        gave = true;
        // The next slice is sized to take the slice time, as this one went: at most twice as large.
        const double took = double(std::max<qint64>(
            1, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count()));
        const double aim = double(std::chrono::duration_cast<std::chrono::microseconds>(sliceTime_).count());
        slicePages = std::clamp<qint64>(qint64(double(slicePages) * aim / took), 1, std::min(2 * slicePages, kLargestSlicePages));
        lock.unlock();
        // The writers that waited for this slice go before the next one.
        const auto until = std::chrono::steady_clock::now() + kLetWritersIn;
        while (mutex_.waiting() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

int QueueDatabase::execInjected(const char* sql, QString* reason) {
    if (faultCode_ && QByteArrayView(sql).contains(faultFragment_)) {
        *reason = QString::fromUtf8(sqlite3_errstr(faultCode_));
        return faultCode_;
    }
    return execSimple(db_, sql, reason);
}

void QueueDatabase::spaceRefusedLocked(int code, const QString& reason) {
    // Tried again at the next idle moment, and by the retrying thread once the wait has passed or
    // the disk has room again; one line until it succeeds.
    if (!spaceFailureLogged_)
        logger().warn(QStringLiteral("QueueDatabase: %1: its free space cannot be given back now (%2)."), PathCodec::display(path_), reason);
    spaceFailureLogged_ = true;
    if (faultOf(code) != Fault::Disk) return;
    ++spaceBackFailures_;
    spaceBackAt_ = nextAttempt(spaceBackFailures_, retryWaitForTesting_);
    roomAtSpaceFailure_ = roomNow();
    spaceBackDue_ = true;
    startRetrierLocked();
}

void QueueDatabase::spaceGivenBackLocked() {
    spaceFailureLogged_ = false;
    spaceBackDue_ = false;
    spaceBackFailures_ = 0;
    // The file shrinks when the log is copied back: soon, by the checkpoint thread, beside writers.
    std::lock_guard checkpoint(checkpointMutex_);
    checkpointDue_ = true;
    checkpointWanted_.notify_one();
}

bool QueueDatabase::spaceBackIsDueLocked() const {
    return spaceBackDue_ && (std::chrono::steady_clock::now() >= spaceBackAt_ || roomGrewSince(roomAtSpaceFailure_));
}

bool QueueDatabase::giveSpaceBackForTesting() { return giveSpaceBack(nullptr); }

void QueueDatabase::stopCheckpoints() {
    {
        std::lock_guard lock(checkpointMutex_);
        checkpointStop_ = true;
        checkpointWanted_.notify_one();
    }
    if (checkpointer_.joinable()) checkpointer_.join();
    std::lock_guard lock(checkpointMutex_);
    checkpointer_ = std::thread();
    checkpointStop_ = false;
    checkpointDue_ = false;
    checkpointMark_ = 0;
    logDirty_ = false;
}

void QueueDatabase::close() {
    {
        std::lock_guard lock(mutex_);
        closeForGoodLocked();
        retryWake_.notify_all();
    }
    // The retrying thread ends at once once the database is closed.
    if (!retrier_.joinable()) return;
    if (retrier_.get_id() != std::this_thread::get_id())
        retrier_.join();
    else
        retrier_.detach();
}

void QueueDatabase::closeForGoodLocked() {
    if (closedForGood_) return;
    stopCheckpoints();
    {
        std::lock_guard checkpoint(checkpointMutex_);
        checkpointStop_ = true;  // no thread is started again
    }
    commitJointLocked();
    if (db_ && !waiting_.empty()) {
        QString error;
        Fault fault = Fault::None;
        if (beginLocked(&error, &fault)) commitLocked(&error);
    }
    if (!waiting_.empty())
        logger().error(QStringLiteral("QueueDatabase: %1: %2 changes could not be stored before the close."), PathCodec::display(path_),
                       qint64(waiting_.size()));
    if (db_) execSimple(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr);
    closeLocked();
    closedForGood_ = true;
}

// ---- writing -----------------------------------------------------------------------------------

QueueDatabase::Joint* QueueDatabase::jointOfThisThread() {
    return tJoint && tJoint->database_.get() == this ? tJoint : nullptr;
}

bool QueueDatabase::beginLocked(QString* error, Fault* fault) {
    Transaction begin(*this);
    if (!begin.exec("BEGIN IMMEDIATE")) {
        *fault = faultOf(begin.code());
        if (error) *error = begin.error();
        return false;
    }
    transactionOpen_ = true;
    // The kept changes first, in their order.
    while (!waiting_.empty()) {
        Kept kept = std::move(waiting_.front());
        waiting_.pop_front();
        QString reason;
        const Fault own = runInSavepoint(kept.body, &reason);
        if (own == Fault::None) {
            inTransaction_.push_back(std::move(kept));
            continue;
        }
        if (own == Fault::Statement) {
            logger().error(QStringLiteral("QueueDatabase: a kept change cannot be stored (%1); it is dropped."), reason);
            settledLocked(kept.number);
            continue;
        }
        waiting_.push_front(std::move(kept));
        *fault = own;
        if (error) *error = reason;
        rollBackLocked();
        return false;
    }
    return true;
}

QueueDatabase::Fault QueueDatabase::runInSavepoint(const Body& body, QString* error) {
    Transaction savepoint(*this);
    if (!savepoint.exec("SAVEPOINT kept")) {
        if (error) *error = savepoint.error();
        const Fault fault = faultOf(savepoint.code());
        return fault == Fault::Statement ? Fault::Disk : fault;
    }
    Transaction transaction(*this);
    const bool wanted = body(transaction) && !transaction.failed();
    Transaction end(*this);
    if (wanted && end.exec("RELEASE kept")) return Fault::None;
    int code = transaction.failed() ? transaction.code() : end.code();
    QString reason = transaction.failed() ? transaction.error() : end.error();
    if (sqlite3_get_autocommit(db_)) {
        // The failure (a full disk, an I/O error) ended the whole transaction.
        transactionOpen_ = false;
        if (error) *error = reason.isEmpty() ? QStringLiteral("the transaction was rolled back") : reason;
        const Fault fault = faultOf(code);
        return fault == Fault::Damage ? fault : Fault::Disk;
    }
    Transaction undo(*this);
    undo.exec("ROLLBACK TO kept");
    undo.exec("RELEASE kept");
    if (error) *error = reason.isEmpty() ? QStringLiteral("rolled back") : reason;
    if (code == 0) return Fault::Statement;
    return faultOf(code);
}

bool QueueDatabase::commitLocked(QString* error) {
    openJoint_ = nullptr;
    Transaction commit(*this);
    if (transactionOpen_ && commit.exec("COMMIT")) {
        transactionOpen_ = false;
        committedLocked();
        return true;
    }
    const QString reason = commit.failed() ? commit.error() : QStringLiteral("the transaction was rolled back");
    if (error) *error = reason;
    rollBackLocked();
    failedLocked(kCannotStore, reason);
    return false;
}

void QueueDatabase::failedLocked(const QString& line, const QString& reason) {
    // Whatever the refused change was (a plain write's caller keeps its own), the retrying thread
    // finds out when the disk takes writes again.
    probeDue_ = true;
    noteFailureLocked();
    if (!failureLogged_) logger().error(line, PathCodec::display(path_), reason);
    failureLogged_ = true;
}

void QueueDatabase::rollBackLocked() {
    if (db_ && !sqlite3_get_autocommit(db_)) {
        Transaction rollback(*this);
        rollback.exec("ROLLBACK");
    }
    transactionOpen_ = false;
    openJoint_ = nullptr;
    // What the transaction held waits again, before anything kept since.
    while (!inTransaction_.empty()) {
        waiting_.push_front(std::move(inTransaction_.back()));
        inTransaction_.pop_back();
    }
}

void QueueDatabase::committedLocked() {
    for (const Kept& kept : inTransaction_) outstanding_.erase(kept.number);
    inTransaction_.clear();
    updateDoneLocked();
    failures_ = 0;
    probeDue_ = false;
    if (failureLogged_) {
        logger().info(QStringLiteral("QueueDatabase: %1: changes are stored again."), PathCodec::display(path_));
        notifyDue_ = true;
    }
    failureLogged_ = false;
}

void QueueDatabase::settledLocked(quint64 number) {
    outstanding_.erase(number);
    updateDoneLocked();
}

void QueueDatabase::updateDoneLocked() {
    // Done through the number before the oldest change still on its way: a commit of later changes
    // (another thread's joined writes) never counts an earlier one that the disk refused.
    doneThrough_.store(outstanding_.empty() ? lastNumber_ : *outstanding_.begin() - 1);
}

// ---- retrying ----------------------------------------------------------------------------------

void QueueDatabase::startRetrierLocked() {
    if (retrierRunning_ || closedForGood_) {
        retryWake_.notify_all();
        return;
    }
    // A thread that ended has let go of the lock for good.
    if (retrier_.joinable()) retrier_.join();
    try {
        retrier_ = std::thread([this] { retryLoop(); });
        retrierRunning_ = true;
    } catch (const std::exception& e) {
        logger().error(QStringLiteral("QueueDatabase: %1: kept changes cannot be tried again on their own (%2); the next "
                                      "change takes them."),
                       PathCodec::display(path_), QString::fromLocal8Bit(e.what()));
    }
}

bool QueueDatabase::retrierWantedLocked() const {
    return !closedForGood_ && (!db_ || !waiting_.empty() || probeDue_ || spaceBackDue_);
}

void QueueDatabase::retryLoop() {
    std::unique_lock lock(mutex_);
    auto lastAttempt = std::chrono::steady_clock::time_point{};
    while (retrierWantedLocked()) {
        // Writes first: the give-back waits until they are stored.
        const bool writes = !db_ || !waiting_.empty() || probeDue_;
        const bool due = writes ? retryDueLocked() : spaceBackIsDueLocked();
        const auto now = std::chrono::steady_clock::now();
        const auto earliest = lastAttempt + (writes ? kShortestRetryPause : kShortestSpacePause);
        if (!due || now < earliest) {
            // The wait's end, or a look at the disk's room meanwhile.
            auto at = std::max(earliest, writes ? retryAt_ : spaceBackAt_);
            if (watchRoom_) at = std::min(at, std::max(earliest, now + kRoomLook));
            retryWake_.wait_until(lock, at);
            continue;
        }
        lastAttempt = now;
        if (writes) {
            retryLocked();
        } else {
            lock.unlock();
            giveSpaceBack(nullptr);
            lock.lock();
        }
        if (notifyDue_.load()) {
            lock.unlock();
            notifyIfDue();
            lock.lock();
        }
    }
    retrierRunning_ = false;
}

void QueueDatabase::retryLocked() {
    if (!db_ && !openLocked()) return;
    if (waiting_.empty()) {
        if (probeDue_) probeLocked();
        return;
    }
    if (transactionOpen_) {
        // Joined writes are open: their commit takes nothing of what waits; the next turn does.
        commitJointLocked();
        return;
    }
    QString reason;
    Fault fault = Fault::None;
    if (beginLocked(&reason, &fault)) {
        commitLocked(&reason);
        return;
    }
    if (fault == Fault::Damage && repairLocked(reason)) return;
    failedLocked(kCannotStore, reason);
}

void QueueDatabase::probeLocked() {
    if (transactionOpen_) {
        commitJointLocked();
        return;
    }
    Transaction probe(*this);
    const bool stored = probe.exec("BEGIN IMMEDIATE") &&
                        probe.exec("INSERT OR REPLACE INTO meta(key, value) VALUES('write-check', ?)",
                                   {QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}) &&
                        probe.exec("COMMIT");
    if (!stored) {
        rollBackLocked();
        if (faultOf(probe.code()) == Fault::Damage && repairLocked(probe.error())) return;
        // Still refused: the wait grows, and no new line is written.
        noteFailureLocked();
        return;
    }
    // Writes are taken: the refused ones are made again now (the failures stay counted, so that a
    // change refused again waits longer), and whoever waits for that hears of it.
    probeDue_ = false;
    retryAt_ = std::chrono::steady_clock::now();
    ++lastNumber_;
    updateDoneLocked();
    notifyDue_ = true;
}

QueueDatabase::Outcome QueueDatabase::writeLocked(const Body* body, Body* keptBody, quint64 number, QString* error, bool alone) {
    const auto keep = [&](const QString& reason) {
        if (error) *error = reason;
        if (!keptBody) {
            // Its caller keeps it; the retrying thread tells when it can be written again.
            probeDue_ = true;
            startRetrierLocked();
            return Outcome::Failed;
        }
        waiting_.push_back({number, std::move(*keptBody)});
        return Outcome::Kept;
    };
    if (closedForGood_) {
        if (keptBody) {
            logger().error(QStringLiteral("QueueDatabase: %1 is closed: a change is not stored."), PathCodec::display(path_));
            // Never stored: it stays on its way, so that nobody takes it for done.
        }
        if (error) *error = QStringLiteral("the database is closed");
        return Outcome::Failed;
    }
    Joint* joint = alone ? nullptr : jointOfThisThread();
    // Another thread's joined writes (or, for a write alone, this thread's) are committed before
    // this one: nobody waits for a joint.
    if (openJoint_ && openJoint_ != joint) commitJointLocked();
    const Body& own = keptBody ? *keptBody : *body;
    // A second attempt follows the repair of damage found by the first.
    for (int attempt = 0;; ++attempt) {
        if (!transactionOpen_ && !retryDueLocked()) return keep(QStringLiteral("earlier changes wait for the disk"));
        if (!db_ && !openLocked()) return keep(QStringLiteral("no database"));
        QString reason;
        Fault fault = Fault::None;
        if (transactionOpen_ || beginLocked(&reason, &fault)) {
            if (joint) openJoint_ = joint;
            fault = runInSavepoint(own, &reason);
            if (fault == Fault::Statement) {
                if (keptBody) {
                    logger().error(QStringLiteral("QueueDatabase: a change cannot be stored (%1); it is dropped."), reason);
                    settledLocked(number);
                }
                if (error) *error = reason;
                // What the transaction holds besides goes on without it.
                if (!joint) commitLocked(nullptr);
                return Outcome::Failed;
            }
            if (fault == Fault::None) {
                if (keptBody) inTransaction_.push_back({number, std::move(*keptBody)});
                if (joint || commitLocked(&reason)) return Outcome::Committed;
                if (error) *error = reason;
                return keptBody ? Outcome::Kept : Outcome::Failed;
            }
            rollBackLocked();
        }
        if (fault == Fault::Damage && attempt == 0 && repairLocked(reason)) continue;
        failedLocked(kCannotStore, reason);
        return keep(reason);
    }
}

bool QueueDatabase::write(const Body& body, QString* error) { return writePlain(body, error, false); }

bool QueueDatabase::writeAlone(const Body& body, QString* error) { return writePlain(body, error, true); }

bool QueueDatabase::writePlain(const Body& body, QString* error, bool alone) {
    bool committed = false;
    {
        std::lock_guard lock(mutex_);
        committed = writeLocked(&body, nullptr, ++lastNumber_, error, alone) == Outcome::Committed;
    }
    notifyIfDue();
    return committed;
}

quint64 QueueDatabase::writeKept(Body body) {
    quint64 number = 0;
    {
        std::lock_guard lock(mutex_);
        number = ++lastNumber_;
        outstanding_.insert(number);
        writeLocked(nullptr, &body, number, nullptr);
    }
    notifyIfDue();
    return number;
}

void QueueDatabase::commitJointLocked() {
    if (!openJoint_) return;
    commitLocked(nullptr);
}

void QueueDatabase::commitJoined() {
    {
        std::lock_guard lock(mutex_);
        commitJointLocked();
    }
    notifyIfDue();
}

bool QueueDatabase::read(const std::function<void(Transaction&)>& body, QString* error) {
    const bool read = readLocked(body, error);
    notifyIfDue();
    return read;
}

bool QueueDatabase::readLocked(const std::function<void(Transaction&)>& body, QString* error) {
    std::lock_guard lock(mutex_);
    if (!db_ && (closedForGood_ || !retryDueLocked() || !openLocked())) {
        if (error) *error = QStringLiteral("no database");
        return false;
    }
    // Another thread reads what is committed; the joint's own thread reads what it has joined.
    if (openJoint_ && openJoint_ != jointOfThisThread()) commitJointLocked();
    Transaction transaction(*this);
    body(transaction);
    if (!transaction.failed()) return true;
    if (error) *error = transaction.error();
    // Damage found by reading is repaired now; the caller reads again.
    if (faultOf(transaction.code()) == Fault::Damage && !transactionOpen_) repairLocked(transaction.error());
    return false;
}

bool QueueDatabase::readCommitted(const std::function<void(Transaction&)>& body, QString* error) {
    const quint64 generation = generation_.load();
    int code = SQLITE_OK;
    {
        std::lock_guard reading(readMutex_);
        if (reader_ && readerGeneration_ != generation) closeReaderLocked();
        if (!reader_) {
            if (!writerOpen_.load()) {
                if (error) *error = QStringLiteral("no database");
                return false;
            }
            const QByteArray file = PathCodec::encode(path_);
            if (sqlite3_open_v2(file.constData(), &reader_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                nullptr) != SQLITE_OK) {
                if (error) *error = errorText(reader_, sqlite3_extended_errcode(reader_));
                closeReaderLocked();
                return false;
            }
            sqlite3_busy_timeout(reader_, 5000);
            sqlite3_db_config(reader_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
            execSimple(reader_, "PRAGMA query_only=1", nullptr);
            readerGeneration_ = generation;
        }
        Transaction transaction(*this, reader_, readerStatements_);
        body(transaction);
        if (!transaction.failed()) return true;
        if (error) *error = transaction.error();
        code = transaction.code();
        if (faultOf(code) != Fault::Damage) return false;
    }
    // Damage found by reading is repaired now (unless a repair came first); the caller reads again.
    {
        std::lock_guard lock(mutex_);
        if (generation_.load() == generation && !transactionOpen_) repairLocked(QString::fromUtf8(sqlite3_errstr(code)));
    }
    notifyIfDue();
    return false;
}

void QueueDatabase::reportDamage(quint64 generation, const QString& reason) {
    {
        std::lock_guard lock(mutex_);
        if (closedForGood_ || !db_ || generation_.load() != generation || transactionOpen_) return;
        repairLocked(reason);
    }
    notifyIfDue();
}

std::optional<QString> QueueDatabase::metaValue(const QString& key) {
    std::optional<QString> value;
    read([&](Transaction& transaction) {
        const QList<Row> rows = transaction.query("SELECT value FROM meta WHERE key = ?", {key});
        if (!rows.isEmpty()) value = rows.first().value(0).toString();
    });
    return value;
}

void QueueDatabase::setRetryWaitForTesting(double seconds, bool watchRoom) {
    std::lock_guard lock(mutex_);
    retryWaitForTesting_ = seconds;
    watchRoom_ = watchRoom;
    if (seconds == 0) retryAt_ = spaceBackAt_ = {};
    retryWake_.notify_all();
}

void QueueDatabase::setRepairStepHookForTesting(std::function<void(int step)> hook) {
    std::lock_guard lock(repairHookMutex());
    repairHook() = std::move(hook);
}

void QueueDatabase::setWholeCheckBytesForTesting(qint64 bytes) { gWholeCheckBytes = bytes; }

void QueueDatabase::setSliceTimeForTesting(std::chrono::milliseconds time) {
    std::lock_guard lock(mutex_);
    sliceTime_ = time;
}

void QueueDatabase::setSliceHookForTesting(std::function<void(int slice)> hook) {
    std::lock_guard lock(mutex_);
    sliceHook_ = std::move(hook);
}

void QueueDatabase::setFaultForTesting(const QByteArray& sqlFragment, int code) {
    std::lock_guard lock(mutex_);
    faultFragment_ = sqlFragment;
    faultCode_ = code;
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
    {
        std::lock_guard lock(database_->mutex_);
        if (database_->openJoint_ == this) database_->commitJointLocked();
    }
    database_->notifyIfDue();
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

void QueueDatabase::Transaction::fail(int code) {
    failed_ = true;
    code_ = code;
    error_ = errorText(db_, code);
}

sqlite3_stmt* QueueDatabase::Transaction::prepared(const char* sql, const QVariantList& values) {
    if (!db_) {
        fail(SQLITE_CANTOPEN);
        return nullptr;
    }
    if (database_.faultCode_ && QByteArrayView(sql).contains(database_.faultFragment_)) {
        failed_ = true;
        code_ = database_.faultCode_;
        error_ = QString::fromUtf8(sqlite3_errstr(code_));
        return nullptr;
    }
    const QByteArray key = QByteArray::fromRawData(sql, int(qstrlen(sql)));
    sqlite3_stmt* statement = statements_.value(key);
    if (!statement) {
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
            fail(sqlite3_extended_errcode(db_));
            sqlite3_finalize(statement);
            return nullptr;
        }
        statements_.insert(QByteArray(sql), statement);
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
            fail(code);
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
        fail(sqlite3_extended_errcode(db_));
        sqlite3_reset(statement);
        return false;
    }
    sqlite3_reset(statement);
    return true;
}

std::optional<qint64> QueueDatabase::Transaction::insert(const char* sql, const QVariantList& values) {
    if (!exec(sql, values)) return std::nullopt;
    const qint64 id = sqlite3_last_insert_rowid(db_);
    // Ids handed out later stay past every row, whoever wrote it.
    if (std::atomic<qint64>* counter =
            counterOf(database_.nextRequestId_, database_.nextCommandId_, database_.nextJobId_, insertedTable(sql)))
        raiseTo(*counter, id + 1);
    return id;
}

qint64 QueueDatabase::Transaction::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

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
    if (code != SQLITE_DONE) fail(sqlite3_extended_errcode(db_));
    sqlite3_reset(statement);
    return rows;
}
