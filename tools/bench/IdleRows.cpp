// The built daemon at rest: once its start-up is over, with the console's 300-s polling, over
// 120 s: its CPU time, its main thread's wakes (voluntary context switches) and the threads it
// starts, beside a process whose only work is a 5-s timer on a Qt event loop (the daemon's own
// 5-s look), sampled over the same 120 s.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSet>
#include <QTimer>

#include "Bench.h"
#include "BenchConsole.h"
#include "BenchDaemon.h"
#include "BenchMachine.h"

namespace {

constexpr double kIdleSeconds = 120;

Bench::Figure failure(const QString& what) { return Bench::Figure("idle daemon rows: " + what, 0, "").withTarget("done", false); }

// The reference: a Qt event loop whose one timer fires every 5 s, doing nothing else.
const Bench::Task idleLoop("idle-loop", [](const QStringList&) {
    int argc = 1;
    char name[] = "idle-loop";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [] {});
    look.start(5000);
    return application.exec();
});

// What a process has used so far.
struct Usage {
    double cpuSeconds = 0;         // run time of its threads alive now
    qint64 mainThreadWakes = 0;    // voluntary context switches of its main thread
    QSet<qint64> threads;          // its threads alive now
};

QByteArray readProc(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Usage usageOf(qint64 pid) {
    Usage usage;
    const QString folder = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& thread : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        usage.threads.insert(thread.toLongLong());
        // "<run time in ns> <wait time in ns> <slices>"
        usage.cpuSeconds += readProc(folder + "/" + thread + "/schedstat").split(' ').value(0).toDouble() / 1e9;
    }
    for (const QByteArray& line : readProc(QStringLiteral("%1/%2/status").arg(folder).arg(pid)).split('\n'))
        if (line.startsWith("voluntary_ctxt_switches:")) usage.mainThreadWakes = line.mid(24).trimmed().toLongLong();
    return usage;
}

QString answer(const QVariant& body) { return QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)); }

const Bench::Rows idle("7 idle daemon", [](Bench::Context& context) {
    const QVariantMap script{
        {"GET /api/v1/machine/sync", QVariantList{QVariantMap{
                                         {"status", 200},
                                         {"body", answer(QVariantMap{{"policy_etag", "pe-0"}, {"polling_interval_seconds", 300}})}}}},
        {"POST /api/v1/machine/results", QVariantList{QVariantMap{{"status", 200}}}}};
    Bench::Console console(script);
    Bench::clearQueues();
    if (const std::optional<QString> why = Bench::prepareRegisteredMachine(console.port())) {
        context.add(failure(*why));
        return;
    }
    Bench::Daemon daemon(context.scratch());
    if (!daemon.start()) {
        context.add(failure("the daemon did not start"));
        return;
    }
    // The last step of the start-up's last stage looks at the command queue.
    const bool settled = daemon.readUntil(
        [](const QByteArray& line) { return line.contains("Kelvora: There are no failed jobs in the command queue."); }, 60);
    QProcess reference;
    reference.start(context.self(), {"task", "idle-loop"});
    if (!settled || !reference.waitForStarted(10000)) {
        context.add(failure(settled ? "the reference loop did not start" : "the daemon's start-up did not end"));
        return;
    }
    // What the start-up left running settles first (its last answers, the workers it used).
    daemon.readUntil([](const QByteArray&) { return false; }, 10);

    const qint64 pid = daemon.processId();
    const Usage daemonBefore = usageOf(pid), referenceBefore = usageOf(reference.processId());
    QSet<qint64> started;
    for (int second = 0; second < int(kIdleSeconds); ++second) {
        daemon.readUntil([](const QByteArray&) { return false; }, 1);
        for (const qint64 thread : usageOf(pid).threads)
            if (!daemonBefore.threads.contains(thread)) started.insert(thread);
    }
    const Usage daemonAfter = usageOf(pid), referenceAfter = usageOf(reference.processId());
    daemon.stop();
    reference.terminate();
    reference.waitForFinished(5000);

    const double cpu = (daemonAfter.cpuSeconds - daemonBefore.cpuSeconds) / kIdleSeconds * 100;
    const double referenceCpu = (referenceAfter.cpuSeconds - referenceBefore.cpuSeconds) / kIdleSeconds * 100;
    Bench::Figure cpuFigure("idle daemon at 300-s polling, 120 s: CPU", cpu, "%");
    cpuFigure.reference = QStringLiteral("a 5-s timer loop: %1 %").arg(referenceCpu, 0, 'g', 3);
    cpuFigure.withTarget("< 0.02 %", cpu < 0.02);
    context.add(cpuFigure);

    const qint64 wakes = daemonAfter.mainThreadWakes - daemonBefore.mainThreadWakes;
    const qint64 referenceWakes = referenceAfter.mainThreadWakes - referenceBefore.mainThreadWakes;
    Bench::Figure wakeFigure("its main thread's wakes in those 120 s (24 from a 5-s look)", double(wakes), "");
    wakeFigure.reference = QStringLiteral("a 5-s timer loop: %1").arg(referenceWakes);
    wakeFigure.ratio = referenceWakes > 0 ? std::optional(double(wakes) / double(referenceWakes)) : std::nullopt;
    wakeFigure.withTarget("<= the loop's + 2", wakes <= referenceWakes + 2);
    context.add(wakeFigure);

    context.add(Bench::Figure("threads it started in those 120 s", double(started.size()), "").withTarget("0", started.isEmpty()));
});

}  // namespace
