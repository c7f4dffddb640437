// The built daemon with a backlog of 1,000,000 queued results of 2 KiB, the console refusing them
// with 503: its start to the first sync answered, and its resident memory, each beside the same
// daemon with an empty queue, measured in turn in the same run.
#include <QDir>
#include <QFile>

#include "Bench.h"
#include "BenchConsole.h"
#include "BenchDaemon.h"
#include "BenchMachine.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"

namespace {

constexpr int kBacklog = 1000000;
constexpr int kRuns = 3;

Bench::Figure failure(const QString& what) { return Bench::Figure("backlog rows: " + what, 0, "").withTarget("done", false); }

struct Start {
    double toFirstSync = -1;  // seconds
    qint64 resident = 0;      // KiB, settled
    qint64 peak = 0;          // KiB
};

// One start of the daemon over the database that is in place: until its first sync is answered,
// then settled for a few seconds. A start that did not get there has a negative time.
Start startOnce(const QString& root) {
    Bench::Daemon daemon(root);
    Start start;
    const double started = Bench::now();
    if (!daemon.start()) return start;
    daemon.readUntil(
        [&](const QByteArray& line) {
            if (!line.contains("Kelvora: Parsing sync response")) return false;
            start.toFirstSync = Bench::now() - started;
            return true;
        },
        120);
    Bench::pause(3000);
    start.resident = daemon.residentKiB();
    start.peak = daemon.peakKiB();
    daemon.stop();
    return start;
}

const Bench::Rows backlog("8 backlog", [](Bench::Context& context) {
    Bench::Console console({{"GET /api/v1/machine/sync", QVariantList{QVariantMap{{"status", 200}, {"body", "{}"}}}},
                            {"POST /api/v1/machine/results", QVariantList{QVariantMap{{"status", 503}}}}});
    if (const std::optional<QString> failed = Bench::prepareRegisteredMachine(console.port())) {
        context.add(failure(*failed));
        return;
    }
    const QString databasePath = StateFile::dataFilePath(QueueDatabase::kFileName);
    const QString emptyDatabase = databasePath + ".empty";
    const QString fullDatabase = databasePath + ".backlog";
    // Both databases are made once; each run puts one of them in place.
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(databasePath + suffix);
    if (!Bench::queueResults(databasePath, 0) || !QFile::rename(databasePath, emptyDatabase) ||
        !Bench::queueResults(databasePath, kBacklog) || !QFile::rename(databasePath, fullDatabase)) {
        context.add(failure("the databases could not be written"));
        return;
    }
    // A run moves one of them in place and back (the few records a start adds stay with it).
    const auto startWith = [&](const QString& source) {
        if (!QFile::rename(source, databasePath)) return Start{};
        const Start start = startOnce(context.scratch());
        for (const char* suffix : {"-wal", "-shm"}) QFile::remove(databasePath + suffix);
        QFile::rename(databasePath, source);
        return start;
    };
    std::vector<double> emptyStarts, backlogStarts;
    std::vector<double> emptyResident, backlogResident, emptyPeak, backlogPeak;
    for (int run = 0; run < kRuns; ++run) {
        const Start empty = startWith(emptyDatabase);
        const Start full = startWith(fullDatabase);
        if (empty.toFirstSync < 0 || full.toFirstSync < 0) {
            context.add(failure("a start did not reach its first sync"));
            return;
        }
        emptyStarts.push_back(empty.toFirstSync * 1000);
        backlogStarts.push_back(full.toFirstSync * 1000);
        emptyResident.push_back(empty.resident / 1024.0);
        backlogResident.push_back(full.resident / 1024.0);
        emptyPeak.push_back(empty.peak / 1024.0);
        backlogPeak.push_back(full.peak / 1024.0);
    }
    QFile::remove(emptyDatabase);
    QFile::remove(fullDatabase);

    const double emptyStart = Bench::median(emptyStarts);
    const double backlogStart = Bench::median(backlogStarts);
    context.add(Bench::Figure("floor: the daemon's start to its first sync answered, empty queue", emptyStart, "ms"));
    Bench::Figure start("the daemon's start to its first sync answered, 1,000,000 queued", backlogStart, "ms");
    start.ratio = backlogStart / emptyStart;
    start.reference = "empty queue";
    start.withTarget("<= 2 s", backlogStart <= 2000);
    context.add(start);
    for (const auto& [what, emptyFigures, backlogFigures] :
         {std::tuple{"resident", &emptyResident, &backlogResident}, std::tuple{"peak resident", &emptyPeak, &backlogPeak}}) {
        const double floor = Bench::median(*emptyFigures);
        const double grown = Bench::median(*backlogFigures) - floor;
        context.add(Bench::Figure(QStringLiteral("floor: the daemon's %1 memory, empty queue").arg(what), floor, "MB"));
        context.add(Bench::Figure(QStringLiteral("the daemon's %1 memory with 1,000,000 queued, beyond the empty queue's").arg(what),
                                  grown, "MB")
                        .withTarget("<= 16 MB", grown <= 16));
    }
});

}  // namespace
