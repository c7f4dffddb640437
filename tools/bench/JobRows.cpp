// A sync answer of 2,000 jobs of an unknown command, run by the built daemon under the bench's root
// against the test console: the time from the answer to the last job's failure event stored, beside
// 2,000 bare SQLite commits on the same disk, and the longest single job.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <csignal>
#include <sqlite3.h>

#include "Bench.h"
#include "BenchConsole.h"
#include "BenchMachine.h"

namespace {

constexpr int kJobs = 2000;

Bench::Figure failure(const QString& what) { return Bench::Figure("job dispatch rows: " + what, 0, "").withTarget("done", false); }

QString answer(const QVariant& body) { return QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)); }

// The median of bare inserts-and-commits of 2 KiB, in ms, as the request store rows measure it.
double bareCommit(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder + "/jobs-floor.db");
    sqlite3* db = nullptr;
    if (sqlite3_open(path.constData(), &db) != SQLITE_OK) return 0;
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t(id INTEGER PRIMARY KEY, b BLOB)", nullptr,
                 nullptr, nullptr);
    const QByteArray blob(2048, 'x');
    std::vector<double> times;
    for (int i = 0; i < 201; ++i) {
        const double start = Bench::now();
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO t(b) VALUES(?)", -1, &insert, nullptr);
        sqlite3_bind_blob(insert, 1, blob.constData(), int(blob.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        times.push_back((Bench::now() - start) * 1000);
    }
    sqlite3_close(db);
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(QFile::decodeName(path) + suffix);
    return Bench::median(times);
}

const Bench::Rows jobs("6 job dispatch", [](Bench::Context& context) {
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
    if (const std::optional<QString> why = Bench::prepareRegisteredMachine(console.port())) {
        context.add(failure(*why));
        return;
    }

    QProcess daemon;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KELVORA_ROOT", context.scratch());
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + context.scratch() + "/no-system-bus");
    daemon.setProcessEnvironment(environment);
    daemon.setProgram(QStringLiteral(KELVORA_DAEMON_PATH));
    double answered = 0, last = 0, previous = 0, longest = 0;
    int failed = 0;
    QByteArray partial;
    QEventLoop loop;
    QObject::connect(&daemon, &QProcess::readyReadStandardError, [&] {
        partial += daemon.readAllStandardError();
        for (qsizetype end; (end = partial.indexOf('\n')) >= 0; partial.remove(0, end + 1)) {
            const QByteArray line = partial.left(end);
            const double now = Bench::now();
            if (line.contains("Kelvora: Processing 2000 jobs from Orvesta.")) {
                answered = previous = now;
            } else if (answered > 0 && line.contains("Kelvora: Command failed to execute: c.u")) {
                longest = std::max(longest, now - previous);
                previous = now;
                if (++failed == kJobs) {
                    last = now;
                    loop.quit();
                }
            }
        }
    });
    QObject::connect(&daemon, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(600000, &loop, &QEventLoop::quit);
    daemon.start();
    if (!daemon.waitForStarted(10000)) {
        context.add(failure("the daemon did not start"));
        return;
    }
    loop.exec();
    ::kill(pid_t(daemon.processId()), SIGTERM);
    if (!daemon.waitForFinished(5000)) {
        daemon.kill();
        daemon.waitForFinished(5000);
    }
    if (failed != kJobs) {
        context.add(failure(QStringLiteral("the daemon ran %1 of the %2 jobs").arg(failed).arg(kJobs)));
        return;
    }
    const double floor = bareCommit(context.scratch());
    const double seconds = last - answered;
    Bench::Figure figure("sync answer of 2,000 unknown jobs: every failure stored", seconds, "s");
    figure.reference = "2,000 bare commits";
    figure.ratio = seconds * 1000 / (kJobs * floor);
    figure.withTarget("<= 3x", *figure.ratio <= 3);
    context.add(figure);
    context.add(Bench::Figure("the longest single job of those, against one bare commit", longest * 1000 / floor, "x"));
});

}  // namespace
