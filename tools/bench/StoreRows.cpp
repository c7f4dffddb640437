// The keyed archive and the command queue at 100, 1,000 and 10,000 queued commands.
#include <QLocale>
#include <QUuid>
#include <algorithm>
#include <map>

#include "Bench.h"
#include "agent/shared/CommandQueue.h"
#include "foundation/KeyedArchive.h"
#include "foundation/StateFile.h"

namespace {

const int kSizes[] = {100, 1000, 10000};
constexpr int kRuns = 9;

// A console job as the queue keeps it.
std::shared_ptr<Command> job(int i) {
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
        const QVariantList list = dictionaries(size);
        const QByteArray bytes = KeyedArchive::archivedData(list);
        const int repeat = std::max(1, 2000 / size);
        context.add(Bench::Figure("keyed archive encode, " + commands(size),
                                  msPerCall(repeat, [&] { (void)KeyedArchive::archivedData(list); }), "ms"));
        KeyedArchiveLimits limits;
        limits.maxBytes = std::max<qint64>(limits.maxBytes, bytes.size());
        limits.maxNodes = std::max<qint64>(limits.maxNodes, bytes.size());
        const QSet<QString> classes = KeyedArchive::valueClasses();
        context.add(Bench::Figure("keyed archive decode, " + commands(size),
                                  msPerCall(repeat, [&] { (void)KeyedArchive::unarchivedObject(bytes, classes, limits); }),
                                  "ms"));
    }
});

const Bench::Rows queue("2 command queue", [](Bench::Context& context) {
    std::map<int, double> perOperation;
    for (const int size : kSizes) {
        // The queue is filled through its file, then each add and each remove saves it whole.
        CommandQueue queue;
        StateFile::write(queue.commandQueueFilePath(), dictionaries(size));
        queue.load();
        if (queue.count() != size) {
            context.add(Bench::Figure("queue rows: the queue of " + commands(size) + " did not load", 0, "")
                            .withTarget("loaded", false));
            return;
        }
        const int repeat = size >= 10000 ? 5 : 40;
        int next = size;
        const double pair = msPerCall(repeat, [&] {
            const std::shared_ptr<Command> command = job(next++);
            queue.addCommand(command);
            queue.removeCommand(command);
        });
        perOperation[size] = pair / 2;
        // Every save reached the file.
        CommandQueue reloaded;
        reloaded.load();
        if (reloaded.count() != size) {
            context.add(Bench::Figure("queue rows: the saves of " + commands(size) + " did not reach the file", 0, "")
                            .withTarget("saved", false));
            return;
        }
        Bench::Figure figure("queue add or remove at " + commands(size) + ", per operation", pair / 2, "ms");
        if (size == 10000) figure.withTarget("< 60 ms", pair / 2 < 60);
        context.add(figure);
        queue.removeAllCommands();
        queue.save();
    }
    const double growth = perOperation[10000] / perOperation[1000];
    context.add(Bench::Figure("queue operation at 10,000 against 1,000 commands", growth, "x").withTarget("<= 12x", growth <= 12));
});

}  // namespace
