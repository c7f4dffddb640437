/*
 * Measures what a plain SQLite commit costs on a given folder's disk, and reports the cost of a
 * store's changes against it. bareCommits gives one time in milliseconds per commit, and
 * addPerChangeFigures takes a single floor value in the same unit.
 */
#include "BenchFloor.h"

#include <QFile>
#include <sqlite3.h>

#include "Bench.h"

std::vector<double> Bench::bareCommits(const QString& folder, int repeat) {
    const QByteArray path = QFile::encodeName(folder + "/floor.db");
    std::vector<double> times;
    sqlite3* db = nullptr;
    if (sqlite3_open(path.constData(), &db) != SQLITE_OK) return times;
    // With synchronous=FULL in WAL mode each commit syncs the log, so the measured time includes
    // the disk.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, b BLOB)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(b) VALUES(?)", -1, &insert, nullptr);
    const QByteArray blob(2048, 'x');
    for (int i = 0; i < repeat; ++i) {
        const double start = Bench::now();
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        // SQLITE_STATIC makes SQLite use the buffer without copying it, so `blob` must outlive the
        // statement.
        sqlite3_bind_blob(insert, 1, blob.constData(), int(blob.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        times.push_back((Bench::now() - start) * 1000);
    }
    // The statement goes first, because sqlite3_close refuses while one is still open.
    sqlite3_finalize(insert);
    sqlite3_close(db);
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(QFile::decodeName(path) + suffix);
    return times;
}

void Bench::addPerChangeFigures(Context& context, const QString& store, const QString& queued, double floor,
                                const std::vector<std::pair<QString, double>>& changes) {
    context.add(Figure("floor: a bare SQLite insert and commit of 2 KiB, same disk", floor, "ms"));
    for (const auto& [change, ms] : changes) {
        Figure figure(QStringLiteral("%1 %2 at %3 queued, each").arg(store, change, queued), ms, "ms");
        // The floor is the divisor, so it must be above zero. With a floor of 0.5 ms, a change of
        // 0.9 ms has ratio 1.8 and meets the target; 1.1 ms has 2.2 and misses it.
        figure.ratio = ms / floor;
        figure.reference = "bare commit";
        figure.withTarget("<= 2x the bare commit", ms <= 2 * floor);
        context.add(figure);
    }
}
