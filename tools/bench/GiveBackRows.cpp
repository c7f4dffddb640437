// A drained "queues.db" of 1,000,000 rows' free pages (about 4 GB, made as the daemon makes its
// files) under the built daemon, while the console keeps it busy with jobs: the time from the
// daemon's start until the file is within 8 MB of a fresh one, beside a bare VACUUM (and the copy
// back that shrinks the file) of a copy of the same file; and the longest time the daemon's main
// thread is away from its event loop meanwhile (strace, its waits for events only), beside one bare
// commit, both floors sampled in the same run.
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <sqlite3.h>

#include "Bench.h"
#include "BenchConsole.h"
#include "BenchDaemon.h"
#include "BenchFloor.h"
#include "BenchLoopTrace.h"
#include "BenchMachine.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"

namespace {

constexpr int kRows = 1000000;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr qint64 kWithin = 8 * 1024 * 1024;

Bench::Figure failure(const QString& what) { return Bench::Figure("give-back rows: " + what, 0, "").withTarget("done", false); }

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The file as the daemon makes it (its schema; free pages given back a slice at a time), then
// 1,000,000 rows of about a page each written and deleted again: a drained queue. Written without a
// journal: only its end state counts.
bool writeDrainedFile(const QString& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path + suffix);
    {
        const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(path);
        if (!database->isOpen()) return false;
        database->close();
    }
    sqlite3* db = nullptr;
    bool written = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK && exec(db, "PRAGMA journal_mode=DELETE") &&
                   exec(db, "PRAGMA journal_mode=OFF") && exec(db, "PRAGMA synchronous=OFF") &&
                   exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
                            "INSERT INTO requests(guid, record) SELECT i, zeroblob(3500) FROM n") &&
                   exec(db, "DELETE FROM requests") && exec(db, "PRAGMA journal_mode=WAL");
    sqlite3_close(db);
    return written;
}

qint64 freshSize(const QString& folder) {
    const QString path = folder + "/fresh.db";
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path + suffix);
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(path);
    database->close();
    const qint64 size = QFileInfo(path).size();
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(path + suffix);
    return size;
}

// A bare VACUUM of a copy of the file, and the copy back that shrinks it: seconds; negative when
// it failed.
double bareVacuum(const QString& path, const QString& copy) {
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(copy + suffix);
    if (!QFile::copy(path, copy)) return -1;
    sqlite3* db = nullptr;
    const double started = Bench::now();
    const bool done = sqlite3_open(QFile::encodeName(copy).constData(), &db) == SQLITE_OK && exec(db, "PRAGMA synchronous=FULL") &&
                      exec(db, "VACUUM") && exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    const double took = Bench::now() - started;
    sqlite3_close(db);
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(copy + suffix);
    return done ? took : -1;
}

QString answer(const QVariant& body) { return QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)); }

const Bench::Rows giveBack("9 give-back of a drained file", [](Bench::Context& context) {
    // Every sync (each second) hands out a few jobs of an unknown command: the main thread writes
    // their records while the file gives its space back.
    QVariantList jobs;
    for (int i = 0; i < 5; ++i) jobs.append(QVariantMap{{"command", "c.u"}, {"id", QString("j%1").arg(i)}});
    Bench::Console console({{"GET /api/v1/machine/sync",
                             QVariantList{QVariantMap{{"status", 200}, {"body", answer(QVariantMap{{"polling_interval_seconds", 1}, {"jobs", jobs}})}}}},
                            {"POST /api/v1/machine/results", QVariantList{QVariantMap{{"status", 200}, {"body", "{}"}}}}});
    if (const std::optional<QString> failed = Bench::prepareRegisteredMachine(console.port())) {
        context.add(failure(*failed));
        return;
    }
    const QStringList strace = Bench::loopTraceWrapper(context.scratch() + "/give-back-trace");
    if (strace.isEmpty()) {
        context.add(failure("strace is not installed: the main thread's time away from its loop is not measured"));
        return;
    }
    const QString path = StateFile::dataFilePath(QueueDatabase::kFileName);
    Bench::clearQueues();
    if (!writeDrainedFile(path)) {
        context.add(failure("the drained file could not be written"));
        return;
    }
    const qint64 drained = QFileInfo(path).size();
    const qint64 fresh = freshSize(context.scratch());
    const double vacuum = bareVacuum(path, context.scratch() + "/copy.db");
    const double commitBefore = Bench::median(Bench::bareCommits(context.scratch(), 201));
    if (vacuum < 0) {
        context.add(failure("the bare VACUUM failed"));
        return;
    }

    Bench::Daemon daemon(context.scratch(), strace);
    const QDateTime startedAt = QDateTime::currentDateTimeUtc();
    const double started = Bench::now();
    if (!daemon.start()) {
        context.add(failure("the daemon did not start"));
        return;
    }
    qint64 size = QFileInfo(path).size();
    while (size > fresh + kWithin && Bench::now() < started + 900) {
        Bench::pause(100);
        size = QFileInfo(path).size();
    }
    const double took = Bench::now() - started;
    const QDateTime endedAt = QDateTime::currentDateTimeUtc();
    // A few seconds more with the jobs, the copy back's end included.
    Bench::pause(3000);
    daemon.stop(Bench::tracedDaemon(context.scratch() + "/give-back-trace"));
    const double away = Bench::longestAway(context.scratch() + "/give-back-trace", startedAt, endedAt.addSecs(3));
    const double commit = (commitBefore + Bench::median(Bench::bareCommits(context.scratch(), 201))) / 2;
    Bench::clearQueues();
    if (size > fresh + kWithin) {
        context.add(failure(QStringLiteral("the file was still %1 MB after 900 s").arg(size / kMiB)));
        return;
    }
    if (away < 0) {
        context.add(failure("the main thread's waits were not traced"));
        return;
    }
    context.add(Bench::Figure("the drained file: 1,000,000 rows' free pages", drained / kMiB, "MB"));
    context.add(Bench::Figure("floor: a bare VACUUM of a copy of it, and the copy back", vacuum, "s"));
    Bench::Figure given("the daemon's start until the file is within 8 MB of a fresh one, jobs coming meanwhile", took, "s");
    given.reference = "bare VACUUM";
    given.ratio = took / vacuum;
    given.withTarget("<= 180 s", took <= 180);
    context.add(given);
    context.add(Bench::Figure("floor: a bare SQLite insert and commit of 2 KiB, same disk", commit, "ms"));
    Bench::Figure loop("the longest time the main thread is away from its event loop meanwhile", away, "ms");
    loop.reference = "one bare commit";
    loop.ratio = away / commit;
    loop.withTarget("<= 1000 ms", away <= 1000);
    context.add(loop);
});

}  // namespace
