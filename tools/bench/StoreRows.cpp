// The keyed archive at 100, 1,000 and 10,000 commands; the command queue at 100, 10,000 and
// 1,000,000 queued commands: one add and one remove, each committing its change, beside a bare
// SQLite insert-and-commit on the same disk sampled in the same run.
#include <QLocale>
#include <QUuid>
#include <algorithm>
#include <map>
#include <memory>

#include "Bench.h"
#include "BenchFloor.h"
#include "agent/shared/CommandQueue.h"
#include "foundation/FileEncryption.h"
#include "foundation/KeyedArchive.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"

namespace {

// The archive rows alone use these sizes; the command queue has its own, up to 1,000,000.
const int kSizes[] = {100, 1000, 10000};
constexpr int kRuns = 9;

// A console job as the queue keeps it.
std::shared_ptr<Command> job(int i) {
    // Each call makes a new job id, so two jobs are different commands even for the same number.
    // Even numbers are pending and odd ones processing, which gives the archive rows both states.
    auto context = std::make_shared<CommandContext>();
    context->setJobId(QUuid::createUuid().toString(QUuid::WithoutBraces));
    context->setCommand(QStringLiteral("command.threat.scan"));
    return std::make_shared<Command>(QStringLiteral("command.threat.scan"), context,
                                     QStringLiteral("{\"scan_type\":\"quick\",\"paths\":[\"/Users\"],\"n\":%1}").arg(i),
                                     i % 2 ? CommandStateProcessing : CommandStatePending);
}

QVariantList dictionaries(int count) {
    QVariantList list;
    for (int i = 0; i < count; ++i) list.append(job(i)->dictionary());
    return list;
}

QString commands(int count) { return QLocale(QLocale::English).toString(count) + " commands"; }

// Milliseconds per call of `body`, as the median of the runs; each run repeats it `repeat` times.
double msPerCall(int repeat, const std::function<void()>& body) {
    // The clock is read once around all repeats of a run, so a short call is not lost in the
    // clock's own cost: 20 calls in 50 ms make 2.5 ms per call.
    std::vector<double> runs;
    for (int run = 0; run < kRuns; ++run) {
        const double start = Bench::now();
        for (int i = 0; i < repeat; ++i) body();
        runs.push_back((Bench::now() - start) * 1000 / repeat);
    }
    return Bench::median(runs);
}

const Bench::Rows archive("1 keyed archive", [](Bench::Context& context) {
    for (const int size : kSizes) {
        // The list and its archive are made once, outside the timed calls, so that encode and
        // decode are measured over the same commands and without the cost of building them.
        const QVariantList list = dictionaries(size);
        const QByteArray bytes = KeyedArchive::archivedData(list);
        // Small lists are repeated to make a run long enough to time: 20 calls at 100 commands and
        // 2 at 1,000. At 10,000 the whole-number division gives 0, which is raised to 1, or the
        // time would be divided by zero.
        const int repeat = std::max(1, 2000 / size);
        context.add(Bench::Figure("keyed archive encode, " + commands(size),
                                  msPerCall(repeat, [&] { (void)KeyedArchive::archivedData(list); }), "ms"));
        KeyedArchiveLimits limits;
        // The limits are raised to the archive's own size where the defaults are lower, and are
        // never lowered, so that a large list is not turned away for its length. The byte count
        // serves as the limit on nodes too.
        limits.maxBytes = std::max<qint64>(limits.maxBytes, bytes.size());
        limits.maxNodes = std::max<qint64>(limits.maxNodes, bytes.size());
        const QSet<QString> classes = KeyedArchive::valueClasses();
        context.add(Bench::Figure("keyed archive decode, " + commands(size),
                                  msPerCall(repeat, [&] { (void)KeyedArchive::unarchivedObject(bytes, classes, limits); }),
                                  "ms"));
    }
});

// A database of `count` pending console jobs of the controller's queue, in one transaction: one
// command's row under `count` job ids (a change costs the same whatever the other rows hold).
bool fillQueue(int count) {
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(StateFile::dataFilePath(QueueDatabase::kFileName));
    // The record is archived and encrypted once and then stored in each row, so filling 1,000,000
    // rows does not take 1,000,000 encryptions. Without a record nothing has been written yet.
    const std::optional<QByteArray> record = FileEncryption::encryptData(KeyedArchive::archivedData(job(0)->dictionary()));
    if (!record) return false;
    const bool written = database->write([&](QueueDatabase::Transaction& transaction) {
        // The old rows go in the same transaction that writes the new ones, so the table ends with
        // exactly the count asked for. A count of 0 therefore just empties it.
        transaction.exec("DELETE FROM commands");
        for (int i = 0; i < count; ++i) {
            // Ids such as "job-0" differ from row to row and cannot equal the UUIDs that job()
            // makes, so a command added later is a new one to the queue.
            if (!transaction.insert("INSERT INTO commands(queue, job_id, state, record) VALUES('', ?, 0, ?)",
                                    {QStringLiteral("job-%1").arg(i), *record}))
                return false;
        }
        return true;
    });
    database->close();
    return written;
}

const Bench::Rows queue("2 command queue", [](Bench::Context& context) {
    std::map<int, std::pair<double, double>> perSize;
    for (const int size : {100, 10000, 1000000}) {
        if (!fillQueue(size)) {
            context.add(Bench::Figure("queue rows: the queue of " + commands(size) + " could not be written", 0, "")
                            .withTarget("written", false));
            return;
        }
        // The queue is given no path, so it has to find the database that was just filled at the
        // daemon's data path. The count after the load shows whether it did.
        auto queue = std::make_unique<CommandQueue>();
        queue->load();
        if (queue->count() != size) {
            context.add(Bench::Figure("queue rows: the queue of " + commands(size) + " did not load", 0, "")
                            .withTarget("loaded", false));
            return;
        }
        const int repeat = 41;
        std::vector<double> adds, removes;
        for (int i = 0; i < repeat; ++i) {
            // Made before the clock starts. The sizes are all even, so the 41 samples are 21
            // pending and 20 processing commands.
            const std::shared_ptr<Command> command = job(size + i);
            double start = Bench::now();
            const bool added = queue->addCommand(command);
            adds.push_back((Bench::now() - start) * 1000);
            start = Bench::now();
            // The remove restores the queue's size before the next sample, so the adds do not pile
            // up.
            const bool removed = queue->removeCommand(command);
            removes.push_back((Bench::now() - start) * 1000);
            // Checked after both clocks have stopped. A refused add or remove may cost far less
            // than a real one, so a single refusal ends the set and its times are not reported.
            if (!added || !removed) {
                context.add(Bench::Figure("queue rows: a command could not be added and removed at " + commands(size), 0, "")
                                .withTarget("done", false));
                return;
            }
        }
        // The timed queue is destroyed first, so the second one has to read its count from the
        // database.
        queue.reset();
        // Every change reached the database.
        CommandQueue reloaded;
        reloaded.load();
        if (reloaded.count() != size) {
            context.add(Bench::Figure("queue rows: the changes at " + commands(size) + " did not reach the database", 0, "")
                            .withTarget("saved", false));
            return;
        }
        const double add = Bench::median(adds);
        const double remove = Bench::median(removes);
        perSize[size] = {add, remove};
        // The bare commits are as many as the timed pairs, and are sampled again for each size, so
        // that a disk that slows during the run shows in the floor too.
        Bench::addPerChangeFigures(context, "command queue", commands(size), Bench::median(Bench::bareCommits(context.scratch(), repeat)),
                                   {{"add", add}, {"remove", remove}});
    }
    // Leaves the commands table empty, so that nothing which opens this database afterwards has to
    // load the last 1,000,000 rows.
    fillQueue(0);
    for (const auto& [operation, index] : {std::pair{"add", 0}, std::pair{"remove", 1}}) {
        const auto pick = [&](int size) { return index == 0 ? perSize[size].first : perSize[size].second; };
        // A change that commits just its own row should cost about the same at both sizes: 0.5 ms
        // against 0.4 ms gives 1.25x, while a cost that grew with the rows would come out far
        // above 2x.
        const double growth = pick(1000000) / pick(100);
        context.add(Bench::Figure(QStringLiteral("command queue %1 at 1,000,000 against 100 commands").arg(operation), growth, "x")
                        .withTarget("<= 2x", growth <= 2));
    }
});

}  // namespace
