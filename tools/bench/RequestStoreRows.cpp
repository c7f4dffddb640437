// The request store at 100, 10,000 and 1,000,000 queued records of 2 KiB: one add and one remove,
// each committing its one row, beside a bare SQLite insert-and-commit on the same disk sampled in
// the same run; and the built daemon draining 10,000 queued results to the test console, beside the
// console's own answer rate, with its memory after the drain beside the same daemon's with an empty
// queue.
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocale>
#include <QProcess>
#include <QTimer>
#include <QUuid>
#include <map>
#include <memory>
#include <sqlite3.h>

#include "Bench.h"
#include "BenchConsole.h"
#include "BenchDaemon.h"
#include "BenchFloor.h"
#include "BenchMachine.h"
#include "agent/shared/AgentSettings.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/RequestEntry.h"
#include "cloud/WebServiceStore.h"
#include "foundation/KeyedArchive.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"

namespace {

using Record = std::shared_ptr<RequestEntry>;

// The record is the same kind that the queue is filled with, so an added record costs what a
// stored one does.
Record event(int i) { return Bench::resultRecord(i); }

// A store over a database of `count` queued records, written in one transaction (as a taken-over
// file is), then loaded by the store.
std::unique_ptr<WebServiceStore> storeOf(const QString& path, int count) {
    // The store is given only the path of "queuedRequests.dat", while the records are written to
    // the database in the same folder. Both must stay in one folder, or the count below would not
    // match.
    const QString databasePath = QFileInfo(path).path() + "/" + QueueDatabase::kFileName;
    // SQLite's "-wal" and "-shm" files belong to one database file. Left behind from the size
    // before, they could be taken for part of the new database, so all three go together. A file
    // that is not there is no error, as on the first size.
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(databasePath + suffix);
    if (!Bench::queueResults(databasePath, count)) return nullptr;
    auto store = std::make_unique<WebServiceStore>(path);
    // A store that took in fewer or more records than were written would be timed at the wrong
    // size, so it counts as a failure, with the same null as a failed write.
    if (store->count() != count) return nullptr;
    return store;
}

// The fixed locale keeps the label alike on each machine: 10000 gives "10,000 records".
QString records(int count) { return QLocale(QLocale::English).toString(count) + " records"; }

// A failure becomes a row of its own, with a missed target, so that it shows in the table where
// the figures would have been.
Bench::Figure failure(const QString& what) { return Bench::Figure("request store rows: " + what, 0, "").withTarget("done", false); }

const Bench::Rows store("4 request store", [](Bench::Context& context) {
    const QString path = context.scratch() + "/queuedRequests.dat";
    // The median add and remove in milliseconds for each size, kept for the growth rows after the
    // loop.
    std::map<int, std::pair<double, double>> perSize;
    for (const int size : {100, 10000, 1000000}) {
        std::unique_ptr<WebServiceStore> queue = storeOf(path, size);
        if (!queue) {
            context.add(failure("the queue of " + records(size) + " did not load"));
            return;
        }
        // An odd number of samples has one middle value, so a few slow commits do not move the
        // median.
        const int repeat = 41;
        std::vector<double> adds, removes;
        for (int i = 0; i < repeat; ++i) {
            // The record is built before the clock starts, so its making is not part of the add.
            const Record record = event(size + i);
            double start = Bench::now();
            queue->add(record);
            adds.push_back((Bench::now() - start) * 1000);
            start = Bench::now();
            // Removing the record just added brings the queue back to its size, so each of the 41
            // adds meets the same number of records.
            const bool removed = queue->remove(record);
            removes.push_back((Bench::now() - start) * 1000);
            if (!removed) {
                context.add(failure("a record added to " + records(size) + " could not be removed"));
                return;
            }
        }
        // The timed store is gone before another opens the same path, so the count below comes
        // from a new load and not from the first store's memory. An add whose remove was not
        // stored would show as one record too many.
        queue.reset();
        // Every change reached the database.
        if (WebServiceStore(path).count() != size) {
            context.add(failure("the changes at " + records(size) + " did not reach the database"));
            return;
        }
        const double add = Bench::median(adds);
        const double remove = Bench::median(removes);
        perSize[size] = {add, remove};
        // The floor takes as many samples as the store did, right after them and in the same
        // scratch folder, so both meet the disk in a like state.
        Bench::addPerChangeFigures(context, "request store", records(size), Bench::median(Bench::bareCommits(context.scratch(), repeat)),
                                   {{"add", add}, {"remove", remove}});
    }
    for (const auto& [operation, index] : {std::pair{"add", 0}, std::pair{"remove", 1}}) {
        const auto pick = [&](int size) { return index == 0 ? perSize[size].first : perSize[size].second; };
        // Both sizes are in the map by now, since a failed size returns early. With medians of 0.4
        // ms at 100 records and 0.6 ms at 1,000,000 the growth is 1.5x, within the target.
        const double growth = pick(1000000) / pick(100);
        context.add(Bench::Figure(QStringLiteral("request store %1 at 1,000,000 against 100 records").arg(operation), growth, "x")
                        .withTarget("<= 2x", growth <= 2));
    }
    QFile::remove(path);
});

const Bench::Rows posts("5 request store drain", [](Bench::Context& context) {
    constexpr int kDrained = 10000;
    // Both paths answer 200, so the daemon's posts are accepted and its queue can run empty.
    Bench::Console console({{"GET /api/v1/machine/sync", QVariantList{QVariantMap{{"status", 200}, {"body", "{}"}}}},
                            {"POST /api/v1/machine/results", QVariantList{QVariantMap{{"status", 200}, {"body", "{}"}}}}});
    if (const std::optional<QString> failed = Bench::prepareRegisteredMachine(console.port())) {
        context.add(failure(*failed));
        return;
    }
    const QString databasePath = StateFile::dataFilePath(QueueDatabase::kFileName);
    // The daemon's own log line marks an empty queue, for the settled start and for each drain. If
    // its wording changes in the daemon, these waits run out and the set ends in a failure row.
    const auto emptied = [](const QByteArray& line) { return line.contains("Kelvora: There are no queued items to post."); };
    qint64 empty = 0;
    {
        // The same daemon with an empty queue, settled after its start's own posts.
        Bench::clearQueues();
        Bench::Daemon daemon(context.scratch());
        if (!daemon.start() || !daemon.readUntil(emptied, 60)) {
            context.add(failure("the daemon with an empty queue did not settle"));
            return;
        }
        // The same pause comes before the reading after a drain, so the two memory figures are
        // taken at a like moment. The reading must come before the stop, while the process still
        // has memory to measure.
        Bench::pause(2000);
        empty = daemon.residentKiB();
        daemon.stop();
    }
    std::vector<double> rates;
    qint64 drained = 0;
    for (int run = 0; run < 3; ++run) {
        if (!Bench::queueResults(databasePath, kDrained)) {
            context.add(failure("the queue could not be written"));
            return;
        }
        // The console counts on through the settled start and all three runs, so each run is
        // measured from the count it began with.
        const int before = console.requests();
        Bench::Daemon daemon(context.scratch());
        if (!daemon.start()) {
            context.add(failure("the daemon did not start"));
            return;
        }
        // From the first post to the last, as the console counts them.
        double first = -1;
        // Five minutes at most for one run, so a daemon that stalls ends in a failure row and not
        // in an endless wait.
        const double deadline = Bench::now() + 300;
        while (console.requests() < before + kDrained && Bench::now() < deadline) {
            if (first < 0 && console.requests() > before + 2) first = Bench::now();
            Bench::pause(2);
        }
        // Taken before the wait for the log line, so that wait does not lower the rate.
        const double last = Bench::now();
        // The start time stays at -1 when no poll saw the count between the third request and the
        // last. There is then no span to divide by, and the run fails.
        if (console.requests() < before + kDrained || first < 0 || !daemon.readUntil(emptied, 60)) {
            context.add(failure("the daemon did not drain the queue"));
            return;
        }
        // The clock starts once the count is at least 3 above its base, so 3 requests are left
        // out: 9,997 posts in 20 s give about 500 posts/s.
        rates.push_back((kDrained - 3) / (last - first));
        Bench::pause(2000);
        // The highest of the three readings is kept, so the memory target has to hold for the
        // worst run.
        drained = std::max(drained, daemon.residentKiB());
        daemon.stop();
    }
    const double rate = Bench::median(rates);
    context.add(Bench::Figure("the daemon draining 10,000 queued results to the test console", rate, "posts/s")
                    .withTarget(">= 300 posts/s", rate >= 300));

    // The console's own rate: the same posts, one after another, with no store.
    AgentSettings settings;
    settings.setOrvestaURL(QStringLiteral("http://127.0.0.1:%1/").arg(console.port()));
    settings.setAuthToken(QStringLiteral("auth-1"));
    OrvestaWebService client(settings);
    const Record record = RequestEntry::requestEntry();
    record->setResultType(7);
    // 2,048 characters make a body of the 2 KiB that the queued records have.
    record->setData(QString(2048, QLatin1Char('x')));
    record->setOtherHeaders(QVariantMap{{"qv_trace", "T"}, {"qv_machine", "M-1"}, {"qv_orv_machine", "O-1"}});
    const int count = 1000;
    int answered = 0;
    QEventLoop loop;
    // Each answer sends the next post, so one post at a time is under way. The function refers to
    // itself and to the counters by reference; they live in this frame, which stays until the loop
    // has ended.
    std::function<void()> next = [&] {
        if (answered == count) {
            loop.quit();
            return;
        }
        client.postResultsToOrvesta(record, record->resultType(), record->otherHeaders(),
                                    [&](qint64, const std::optional<QVariant>&, const std::optional<QVariantMap>&) {
                                        ++answered;
                                        next();
                                    });
    };
    // The loop ends after five minutes even if answers stop coming. The rate below divides the
    // answers that did come, not the 1,000 planned, so it holds for a run cut short as well.
    QTimer::singleShot(300000, &loop, &QEventLoop::quit);
    const double start = Bench::now();
    // The first post waits until the loop runs, because a quit before exec() would have no effect.
    QTimer::singleShot(0, &loop, next);
    loop.exec();
    context.add(Bench::Figure("floor: the test console's own answer rate, the same posts without a store",
                              answered / (Bench::now() - start), "posts/s"));

    context.add(Bench::Figure("floor: the daemon's resident memory with an empty queue", empty / 1024.0, "MB"));
    // From KiB to MB: 40,960 KiB when empty and 51,200 KiB after the drain give 10 MB.
    const double grown = (drained - empty) / 1024.0;
    context.add(Bench::Figure("the daemon's resident memory after draining 10,000 results, beyond the empty queue's", grown, "MB")
                    .withTarget("<= 16 MB", grown <= 16));
});

}  // namespace
