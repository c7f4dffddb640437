#include "agent/JobJournal.h"

#include <QVariantMap>

#include "foundation/FileEncryption.h"
#include "foundation/KeyedArchive.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const QString kCommandKey = QStringLiteral("command");
const QString kDataKey = QStringLiteral("data");
const QString kIdKey = QStringLiteral("id");

QByteArray recordOf(const JobJournal::Job& job) {
    QVariantMap dictionary{{kCommandKey, job.command}, {kIdKey, job.jobId}};
    if (job.data) dictionary.insert(kDataKey, *job.data);
    const QByteArray archive = KeyedArchive::archivedData(dictionary);
    if (archive.isEmpty()) return {};
    return FileEncryption::encryptData(archive).value_or(QByteArray());
}

std::optional<JobJournal::Job> jobOf(const QByteArray& record) {
    const std::optional<QByteArray> archive = FileEncryption::decryptData(record);
    if (!archive) return std::nullopt;
    const std::optional<QVariant> value =
        KeyedArchive::unarchivedObject(*archive, {QStringLiteral("NSDictionary"), QStringLiteral("NSString")});
    if (!value || value->typeId() != QMetaType::QVariantMap) return std::nullopt;
    const QVariantMap dictionary = value->toMap();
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

QueueDatabase* JobJournal::database() {
    if (!databaseTried_) {
        databaseTried_ = true;
        database_ = QueueDatabase::open(StateFile::dataFilePath(QueueDatabase::kFileName));
    }
    return database_.get();
}

QueueDatabase::Joint JobJournal::joinedWrites() {
    database();
    return QueueDatabase::Joint(database_);
}

bool JobJournal::record(const QList<Job>& jobs) {
    QueueDatabase* db = database();
    if (!db) return false;
    QList<std::pair<QString, QByteArray>> rows;
    for (const Job& job : jobs) {
        if (job.jobId.isEmpty()) continue;
        const QByteArray record = recordOf(job);
        if (!record.isEmpty()) rows.append({job.jobId, record});
    }
    if (rows.isEmpty()) return true;
    // Kept when the disk refuses it: stored with the next change that can be, before the jobs'
    // own records.
    const quint64 number = db->writeKept([rows](QueueDatabase::Transaction& transaction) {
        for (const auto& [jobId, record] : rows) transaction.insert("INSERT INTO jobs(job_id, started, job) VALUES(?, 0, ?)", {jobId, record});
        return !transaction.failed();
    });
    return db->isDone(number);
}

void JobJournal::finish(const QString& jobId) {
    QueueDatabase* db = database();
    if (!db || jobId.isEmpty()) return;
    db->writeKept([jobId](QueueDatabase::Transaction& transaction) {
        return transaction.exec("DELETE FROM jobs WHERE job_id = ?", {jobId});
    });
}

JobJournal::Leftovers JobJournal::leftovers() {
    Leftovers leftovers;
    QueueDatabase* db = database();
    if (!db) return leftovers;
    db->readCommitted([&](QueueDatabase::Transaction& transaction) {
        for (const QueueDatabase::Row& row : transaction.query("SELECT id, job_id, started, job FROM jobs ORDER BY id")) {
            const QString jobId = row.value(1).toString();
            if (row.value(2).toLongLong() != 0) {
                if (!leftovers.unfinished.contains(jobId)) leftovers.unfinished.append(jobId);
                continue;
            }
            if (std::optional<Job> job = jobOf(row.value(3).toByteArray())) {
                job->jobId = jobId;
                leftovers.notStarted.append(*job);
            } else {
                logger().error(QStringLiteral("Kelvora: the recorded job %1 cannot be read; it is reported failed."), row.value(0));
                if (!leftovers.unfinished.contains(jobId)) leftovers.unfinished.append(jobId);
            }
        }
    });
    return leftovers;
}

void JobJournal::close() {
    database_.reset();
    databaseTried_ = true;
}
