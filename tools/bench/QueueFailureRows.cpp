// The queues after their bad days, with the built daemon: its start to the first sync answered over
// 100,000 stored records that the clean-up drops (results of type 0), beside the same daemon with
// an empty queue, in turn in the same run; and "queues.db" after the daemon has drained 100,000
// queued results, beside the size of a fresh file made by the same daemon.
#include <QFile>
#include <QFileInfo>

#include "Bench.h"
#include "BenchConsole.h"
#include "BenchDaemon.h"
#include "BenchMachine.h"
#include "cloud/RequestEntry.h"
#include "foundation/KeyedArchive.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"

namespace {

constexpr int kDropped = 100000;
constexpr int kDrained = 100000;
constexpr int kRuns = 3;
constexpr double kMiB = 1024.0 * 1024.0;

Bench::Figure failure(const QString& what) { return Bench::Figure("queue failure rows: " + what, 0, "").withTarget("done", false); }

QVariantList answer(int status) { return QVariantList{QVariantMap{{"status", status}, {"body", "{}"}}}; }

// Writes `count` results of type 0 (the clean-up drops every one) into the database at the path.
bool queueDroppedResults(const QString& databasePath, int count) {
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath);
    const bool written = database->write([&](QueueDatabase::Transaction& transaction) {
        QByteArray archive;
        for (int i = 0; i < count; ++i) {
            const std::shared_ptr<RequestEntry> record = Bench::resultRecord(i);
            record->setResultType(0);
            // One archive for all: the clean-up reads each row alike.
            if (archive.isEmpty()) archive = KeyedArchive::archivedData(QVariant::fromValue(record->encodedRecord()));
            if (!transaction.insert("INSERT INTO requests(guid, record) VALUES(?, ?)", {*record->guid(), archive})) return false;
        }
        return true;
    });
    database->close();
    return written;
}

// One start over the database in place: the seconds to its first sync answered; negative when it
// did not come.
double toFirstSync(const QString& root) {
    Bench::Daemon daemon(root);
    double answered = -1;
    const double started = Bench::now();
    if (!daemon.start()) return answered;
    daemon.readUntil(
        [&](const QByteArray& line) {
            if (!line.contains("Kelvora: Parsing sync response")) return false;
            answered = Bench::now() - started;
            return true;
        },
        120);
    daemon.stop();
    return answered;
}

const Bench::Rows dropped("9 dropped rows", [](Bench::Context& context) {
    Bench::Console console({{"GET /api/v1/machine/sync", answer(200)}, {"POST /api/v1/machine/results", answer(503)}});
    if (const std::optional<QString> failed = Bench::prepareRegisteredMachine(console.port())) {
        context.add(failure(*failed));
        return;
    }
    const QString databasePath = StateFile::dataFilePath(QueueDatabase::kFileName);
    const auto clear = [&] {
        for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(databasePath + suffix);
    };
    std::vector<double> empty, full;
    for (int run = 0; run < kRuns; ++run) {
        // Each start finds its queue as written: the clean-up drops the rows it judges.
        clear();
        const double emptyStart = toFirstSync(context.scratch());
        clear();
        if (!queueDroppedResults(databasePath, kDropped)) {
            context.add(failure("the dropped rows could not be written"));
            return;
        }
        const double fullStart = toFirstSync(context.scratch());
        if (emptyStart < 0 || fullStart < 0) {
            context.add(failure("a start did not reach its first sync"));
            return;
        }
        empty.push_back(emptyStart * 1000);
        full.push_back(fullStart * 1000);
    }
    clear();
    const double floor = Bench::median(empty);
    const double figure = Bench::median(full);
    context.add(Bench::Figure("floor: the daemon's start to its first sync answered, empty queue", floor, "ms"));
    Bench::Figure start("the daemon's start to its first sync answered, 100,000 rows the clean-up drops", figure, "ms");
    start.ratio = figure / floor;
    start.reference = "empty queue";
    start.withTarget("<= empty queue + 2 s", figure <= floor + 2000);
    context.add(start);
});

const Bench::Rows drained("9 space after a drain", [](Bench::Context& context) {
    Bench::Console console({{"GET /api/v1/machine/sync", answer(200)}, {"POST /api/v1/machine/results", answer(200)}});
    if (const std::optional<QString> failed = Bench::prepareRegisteredMachine(console.port())) {
        context.add(failure(*failed));
        return;
    }
    const QString databasePath = StateFile::dataFilePath(QueueDatabase::kFileName);
    const auto emptied = [](const QByteArray& line) { return line.contains("Kelvora: There are no queued items to post."); };
    // A fresh file, as the daemon makes it and leaves it once its start's own posts are done.
    Bench::clearQueues();
    qint64 fresh = 0;
    {
        Bench::Daemon daemon(context.scratch());
        if (!daemon.start() || !daemon.readUntil(emptied, 60)) {
            context.add(failure("the daemon with an empty queue did not settle"));
            return;
        }
        Bench::pause(3000);
        fresh = QFileInfo(databasePath).size();
        daemon.stop();
    }
    if (!Bench::queueResults(databasePath, kDrained)) {
        context.add(failure("the queue could not be written"));
        return;
    }
    const qint64 before = QFileInfo(databasePath).size();
    Bench::Daemon daemon(context.scratch());
    const int posted = console.requests();
    if (!daemon.start()) {
        context.add(failure("the daemon did not start"));
        return;
    }
    const double deadline = Bench::now() + 1800;
    while (console.requests() < posted + kDrained && Bench::now() < deadline) Bench::pause(50);
    if (console.requests() < posted + kDrained || !daemon.readUntil(emptied, 60)) {
        context.add(failure("the daemon did not drain the queue"));
        return;
    }
    // The drain's end; the file as it is a minute later at most, looked at twice a second.
    const double end = Bench::now();
    qint64 size = QFileInfo(databasePath).size();
    while (size > fresh + 8 * 1024 * 1024 && Bench::now() < end + 60) {
        Bench::pause(500);
        size = QFileInfo(databasePath).size();
    }
    const double took = Bench::now() - end;
    daemon.stop();

    context.add(Bench::Figure("floor: \"queues.db\" as the daemon makes it, fresh", fresh / kMiB, "MB"));
    context.add(Bench::Figure("\"queues.db\" holding 100,000 queued results, before the drain", before / kMiB, "MB"));
    Bench::Figure after("\"queues.db\" after the daemon drained 100,000 queued results, beyond a fresh file's", (size - fresh) / kMiB, "MB");
    after.withTarget("<= 8 MB within a minute", size <= fresh + 8 * 1024 * 1024);
    context.add(after);
    context.add(Bench::Figure("the time from the drain's end until then", took, "s"));
});

}  // namespace
