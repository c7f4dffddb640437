// A sync answer of 2,000 jobs of an unknown command, run by the built daemon under the bench's root
// against the test console: the time from the answer to the last job's failure event stored, beside
// 2,000 bare SQLite commits on the same disk, and the longest single job; then the same answer with
// the daemon's main thread traced (strace, its waits for events only): the longest time the thread
// spends away from its event loop while the answer runs, beside one bare commit.
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <optional>

#include "Bench.h"
#include "BenchConsole.h"
#include "BenchDaemon.h"
#include "BenchFloor.h"
#include "BenchLoopTrace.h"
#include "BenchMachine.h"

namespace {

constexpr int kJobs = 2000;

Bench::Figure failure(const QString& what) { return Bench::Figure("job dispatch rows: " + what, 0, "").withTarget("done", false); }

QString answer(const QVariant& body) { return QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)); }

// The median of bare inserts-and-commits of 2 KiB, in ms, as the request store rows measure it.
double bareCommit(const QString& folder) { return Bench::median(Bench::bareCommits(folder, 201)); }

// Where strace writes the main thread's calls: one file per thread, "<prefix>.<thread id>".
QString tracePrefix(Bench::Context& context) { return context.scratch() + "/loop-trace"; }

// One run of the daemon on the answer: the times (the bench's clock) of the answer and of the
// last job's failure, the longest single job, and the daemon's own log times of both.
struct AnswerRun {
    std::optional<QString> failure;
    double answered = 0, last = 0, longest = 0;
    QDateTime answeredAt, lastAt;
};

AnswerRun runAnswer(Bench::Context& context, const QStringList& wrapper) {
    AnswerRun run;
    QVariantList list;
    for (int i = 0; i < kJobs; ++i)
        // Short names: the console's script travels as one argument of its command line.
        list.append(QVariantMap{{"command", "c.u"}, {"id", QString("j%1").arg(i)}});
    const QVariantMap script{
        {"GET /api/v1/machine/sync",
         QVariantList{QVariantMap{{"status", 200}, {"body", answer(QVariantMap{{"policy_etag", "pe-0"}, {"jobs", list}})}},
                      QVariantMap{{"status", 200}, {"body", answer(QVariantMap{{"policy_etag", "pe-0"}})}}}},
        {"POST /api/v1/machine/results", QVariantList{QVariantMap{{"status", 503}}}}};
    Bench::Console console(script);
    Bench::clearQueues();
    if (const std::optional<QString> why = Bench::prepareRegisteredMachine(console.port())) {
        run.failure = *why;
        return run;
    }
    Bench::Daemon daemon(context.scratch(), wrapper);
    if (!daemon.start()) {
        run.failure = QStringLiteral("the daemon did not start");
        return run;
    }
    double previous = 0;
    int failed = 0;
    daemon.readUntil(
        [&](const QByteArray& line) {
            const double now = Bench::now();
            if (line.contains("Kelvora: Processing 2000 jobs from Orvesta.")) {
                run.answered = previous = now;
                run.answeredAt = Bench::Daemon::loggedAt(line);
            } else if (run.answered > 0 && line.contains("Kelvora: Command failed to execute: c.u")) {
                run.longest = std::max(run.longest, now - previous);
                previous = now;
                if (++failed == kJobs) {
                    run.last = now;
                    run.lastAt = Bench::Daemon::loggedAt(line);
                    return true;
                }
            }
            return false;
        },
        600);
    daemon.stop(wrapper.isEmpty() ? 0 : Bench::tracedDaemon(tracePrefix(context)));
    if (failed != kJobs) run.failure = QStringLiteral("the daemon ran %1 of the %2 jobs").arg(failed).arg(kJobs);
    return run;
}

const Bench::Rows jobs("6 job dispatch", [](Bench::Context& context) {
    const AnswerRun plain = runAnswer(context, {});
    if (plain.failure) {
        context.add(failure(*plain.failure));
        return;
    }
    const double floor = bareCommit(context.scratch());
    const double seconds = plain.last - plain.answered;
    Bench::Figure figure("sync answer of 2,000 unknown jobs: every failure stored", seconds, "s");
    figure.reference = "2,000 bare commits";
    figure.ratio = seconds * 1000 / (kJobs * floor);
    figure.withTarget("<= 3x", *figure.ratio <= 3);
    context.add(figure);
    context.add(Bench::Figure("the longest single job of those, against one bare commit", plain.longest * 1000 / floor, "x"));

    // The same answer with the main thread's waits for events traced: how long it is away from its
    // event loop at the most while the answer's jobs run (the answer's own turn included).
    const QStringList strace = Bench::loopTraceWrapper(tracePrefix(context));
    if (strace.isEmpty()) {
        context.add(failure("strace is not installed: the main thread's time away from its loop is not measured"));
        return;
    }
    // The disk's commits vary with what else writes to it: the floor is sampled just before and
    // just after the run, and their mean taken.
    const double floorBefore = bareCommit(context.scratch());
    const AnswerRun traced = runAnswer(context, strace);
    const double away = traced.failure ? -1 : Bench::longestAway(tracePrefix(context), traced.answeredAt, traced.lastAt);
    const double tracedFloor = (floorBefore + bareCommit(context.scratch())) / 2;
    if (away < 0) {
        context.add(failure(traced.failure.value_or(QStringLiteral("the main thread's waits were not traced"))));
        return;
    }
    Bench::Figure loop("the longest time the main thread is away from its event loop during those", away, "ms");
    loop.reference = "one bare commit";
    loop.ratio = away / tracedFloor;
    loop.withTarget("<= 10x", *loop.ratio <= 10);
    context.add(loop);
});

}  // namespace
