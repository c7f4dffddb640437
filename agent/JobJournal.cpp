/*
 * Keeps one row per job in the "jobs" table: the command, data and id are sealed in an encrypted
 * archive, while the row id, job id and "started" column stay in plain columns, so a row can be
 * found, moved on or closed without decrypting it. Changes go through writeKept, whose number is
 * then asked whether the change is done. leftovers() reads the rows back and sorts them by the
 * "started" column first and by whether the archive opens second. Every method reaches the
 * database through database(), so each copes with a null one.
 */
#include "agent/JobJournal.h"

#include <QFileInfo>
#include <QVariantMap>

#include "foundation/FileEncryption.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/KeyedArchive.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const QString kCommandKey = QStringLiteral("command");
const QString kDataKey = QStringLiteral("data");
const QString kIdKey = QStringLiteral("id");

// The "started" column: recorded, not run yet; handed to the dispatch; announced and held back
// before it ran.
constexpr int kNotStarted = 0;
constexpr int kStarted = 1;
constexpr int kHeld = 2;

// An empty result means the archive could not be built or encrypted. The data key is left out when
// the job has no data, so that jobOf gives back an absent value and not an empty string.
QByteArray recordOf(const JobJournal::Job& job) {
    QVariantMap dictionary{{kCommandKey, job.command}, {kIdKey, job.jobId}};
    if (job.data) dictionary.insert(kDataKey, *job.data);
    const QByteArray archive = KeyedArchive::archivedData(dictionary);
    if (archive.isEmpty()) return {};
    return FileEncryption::encryptData(archive).value_or(QByteArray());
}

// `ownFault` must not be null and means something only when no job is returned: decryptData sets
// it for a failed decryption, and once the bytes are decrypted every later failure counts as the
// record's own.
std::optional<JobJournal::Job> jobOf(const QByteArray& record, bool* ownFault) {
    const std::optional<QByteArray> archive = FileEncryption::decryptData(record, ownFault);
    if (!archive) return std::nullopt;
    *ownFault = true;
    const std::optional<QVariant> value =
        KeyedArchive::unarchivedObject(*archive, {QStringLiteral("NSDictionary"), QStringLiteral("NSString")});
    if (!value || value->typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariantMap dictionary = value->toMap();
    // The command is the one required field. A missing id merely reads as "", and leftovers()
    // replaces it with the job_id column.
    if (dictionary.value(kCommandKey).typeId() != QMetaType::QString) return std::nullopt;
    JobJournal::Job job;
    job.command = dictionary.value(kCommandKey).toString();
    job.jobId = dictionary.value(kIdKey).toString();
    if (dictionary.value(kDataKey).typeId() == QMetaType::QString) job.data = dictionary.value(kDataKey).toString();
    return job;
}

}  // namespace

JobJournal::JobJournal() = default;
JobJournal::~JobJournal() = default;

// Opens at first use and only once: a null result is kept, and later calls do not try again.
QueueDatabase* JobJournal::database() {
    if (!databaseTried_) {
        databaseTried_ = true;
        database_ = QueueDatabase::open(StateFile::dataFilePath(QueueDatabase::kFileName));
    }
    return database_.get();
}

QueueDatabase::Joint JobJournal::joinedWrites() {
    // Fills database_ first, since the joint is built from the member itself.
    database();
    return QueueDatabase::Joint(database_);
}

bool JobJournal::record(const QList<Job>& jobs) {
    QueueDatabase* db = database();
    if (!db) return false;
    QList<std::pair<QString, QByteArray>> rows;
    bool all = true;
    for (const Job& job : jobs) {
        // A job without an id gets no row, as nothing could find it again, and this does not make
        // the result false.
        if (job.jobId.isEmpty()) continue;
        const QByteArray record = recordOf(job);
        if (!record.isEmpty()) {
            rows.append({job.jobId, record});
            continue;
        }
        logger().error(QStringLiteral("Kelvora: the job %1 cannot be recorded in hand now (it cannot be encrypted); it runs "
                                      "without an entry."),
                       job.jobId);
        all = false;
    }
    // With nothing to write the answer is `all`: true for an empty list or jobs without ids, false
    // when every job with an id failed to encrypt.
    if (rows.isEmpty()) return all;
    // Until the journal has been read whole, what this run recorded is told from what the last left.
    if (!wholeRead_) {
        for (const auto& row : std::as_const(rows)) recordedBeforeRead_.insert(row.first);
    }
    // Kept when the disk refuses it: stored with the next change that can be, before the jobs'
    // own records.
    const quint64 number = db->writeKept([rows](QueueDatabase::Transaction& transaction) {
        // The literal 0 is kNotStarted, so the two must change together. The rows are captured by
        // value because a kept write can run after this method has returned.
        for (const auto& [jobId, record] : rows) transaction.insert("INSERT INTO jobs(job_id, started, job) VALUES(?, 0, ?)", {jobId, record});
        return !transaction.failed();
    });
    return all && db->isDone(number);
}

bool JobJournal::markStarted(const QString& jobId, bool started) {
    QueueDatabase* db = database();
    if (!db || jobId.isEmpty()) return false;
    const quint64 number = db->writeKept([jobId, started](QueueDatabase::Transaction& transaction) {
        // False is stored as kHeld (2), not as kNotStarted (0); that difference is what sets
        // `announced` in leftovers().
        return transaction.exec("UPDATE jobs SET started = ? WHERE job_id = ?", {started ? kStarted : kHeld, jobId});
    });
    return db->isDone(number) && db->allStored();
}

std::optional<QString> JobJournal::whyJobsCannotBeKept() {
    QueueDatabase* db = database();
    if (!db) return QStringLiteral("the queues are closed");
    if (!db->isOpen()) return QStringLiteral("the queues' database cannot be opened now");
    if (db->hasKeptWrites()) return QStringLiteral("changes to the queues wait for the disk");
    const std::optional<FileSystemCalls::Room> room = FileSystemCalls::roomOf(QFileInfo(db->path()).path());
    // An unknown amount of room does not hold jobs back.
    if (!room) return std::nullopt;
    if (room->readOnly) return QStringLiteral("the disk of the queues is mounted read-only");
    // The limit itself is enough: 2097152 free bytes pass, 2097151 do not.
    if (room->freeBytes < kAnswerRoom)
        return QStringLiteral("the disk of the queues has %1 bytes free, less than %2").arg(room->freeBytes).arg(kAnswerRoom);
    return std::nullopt;
}

bool JobJournal::allStored() {
    QueueDatabase* db = database();
    return db && db->allStored();
}

std::shared_ptr<void> JobJournal::onStored(QueueDatabase::Listener listener) {
    QueueDatabase* db = database();
    return db ? db->onStored(std::move(listener)) : nullptr;
}

void JobJournal::finish(const QString& jobId) {
    QueueDatabase* db = database();
    if (!db || jobId.isEmpty()) return;
    db->writeKept([jobId](QueueDatabase::Transaction& transaction) {
        return transaction.exec("DELETE FROM jobs WHERE job_id = ?", {jobId});
    });
}

JobJournal::Leftovers JobJournal::leftovers(bool onlyUnreadable) {
    Leftovers leftovers;
    QueueDatabase* db = database();
    // Until a read of the whole journal succeeds, every call reads it whole.
    const bool whole = !onlyUnreadable || !wholeRead_;
    QList<QueueDatabase::Row> rows;
    const bool read = db && db->readCommitted([&](QueueDatabase::Transaction& transaction) {
        if (whole) {
            rows = transaction.query("SELECT id, job_id, started, job FROM jobs ORDER BY id");
            return;
        }
        // The ids were collected in ascending order, so the jobs still come out in the order they
        // were recorded.
        for (qint64 id : std::as_const(unreadable_)) rows.append(transaction.query("SELECT id, job_id, started, job FROM jobs WHERE id = ?", {id}));
    });
    if (!read) {
        // Nothing is taken: what could not be read is read again by a later call.
        leftovers.unreadable = whole ? 0 : unreadable_.size();
        // After a failed whole read the count is 0 because the number is unknown, so this flag is
        // what tells the caller to come back.
        leftovers.incomplete = true;
        return leftovers;
    }
    // Cleared only after a successful read; the loop below refills it with the rows that still
    // fail. If one of three kept ids fails again, `unreadable` is 1 and `incomplete` stays true.
    unreadable_.clear();
    // The jobs this run recorded before the whole journal could be read are its own.
    const QSet<QString> recordedHere = whole ? std::exchange(recordedBeforeRead_, {}) : QSet<QString>();
    if (whole) wholeRead_ = true;
    for (const QueueDatabase::Row& row : std::as_const(rows)) {
        const QString jobId = row.value(1).toString();
        if (recordedHere.contains(jobId)) continue;
        const qint64 started = row.value(2).toLongLong();
        // Tested before decrypting, so a started job is reported even when its archive cannot be
        // opened. Any value other than 0 and 2 counts as started.
        if (started != kNotStarted && started != kHeld) {
            if (!leftovers.unfinished.contains(jobId)) leftovers.unfinished.append(jobId);
            continue;
        }
        bool ownFault = false;
        if (std::optional<Job> job = jobOf(row.value(3).toByteArray(), &ownFault)) {
            job->jobId = jobId;
            job->announced = started == kHeld;
            leftovers.notStarted.append(*job);
        } else if (!ownFault) {
            logger().error(QStringLiteral("Kelvora: the recorded job %1 cannot be read now; it is read again later."), row.value(0));
            unreadable_.append(row.value(0).toLongLong());
        } else {
            logger().error(QStringLiteral("Kelvora: the recorded job %1 cannot be read; it is reported failed."), row.value(0));
            if (!leftovers.unfinished.contains(jobId)) leftovers.unfinished.append(jobId);
        }
    }
    leftovers.unreadable = unreadable_.size();
    leftovers.incomplete = !unreadable_.isEmpty();
    return leftovers;
}

void JobJournal::close() {
    database_.reset();
    // Set even if the database was never opened, so that a call after closing gets null instead of
    // opening it again.
    databaseTried_ = true;
}
