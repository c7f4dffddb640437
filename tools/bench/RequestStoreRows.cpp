// The request store at 100, 10,000 and 100,000 queued records of 2 KiB: one add and one remove,
// each committing its one row, beside a bare SQLite insert-and-commit on the same disk; and the
// drain of 100 and of 1,000 queued records to the test console, one post at a time as the posting
// loop sends them, beside the console's own answer rate.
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
#include "agent/shared/AgentSettings.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/RequestEntry.h"
#include "cloud/WebServiceStore.h"
#include "foundation/KeyedArchive.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"

namespace {

using Record = std::shared_ptr<RequestEntry>;

// An event of 2 KiB, as the push channel's and the plugins' results are queued.
Record event(int i) {
    const Record record = RequestEntry::requestEntry();
    record->setApiURL(QStringLiteral("https://console.test/api/v1/machine/results"));
    record->setResultType(7);
    record->setEventName(QStringLiteral("event.command.success"));
    record->setJobId(QUuid::createUuid().toString(QUuid::WithoutBraces));
    record->setQv_trace(QUuid::createUuid().toString(QUuid::WithoutBraces));
    record->setDuration(i);
    record->setStartedAtLocal(QDateTime::currentDateTimeUtc());
    const QString head = QStringLiteral("{\"n\":%1,\"details\":\"").arg(i);
    record->setData(head + QString(2048 - head.size() - 2, QLatin1Char('x')) + QStringLiteral("\"}"));
    return record;
}

// A store over a database of `count` queued records, written in one transaction (as a taken-over
// file is), then loaded by the store.
std::unique_ptr<WebServiceStore> storeOf(const QString& path, int count) {
    const QString databasePath = QFileInfo(path).path() + "/" + QueueDatabase::kFileName;
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(databasePath + suffix);
    {
        const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath);
        const bool written = database->write([&](QueueDatabase::Transaction& transaction) {
            for (int i = 0; i < count; ++i) {
                const Record record = event(i);
                transaction.insert("INSERT INTO requests(guid, record) VALUES(?, ?)",
                                   {*record->guid(), KeyedArchive::archivedData(QVariant::fromValue(record->encodedRecord()))});
            }
            return true;
        });
        if (!written) return nullptr;
    }
    auto store = std::make_unique<WebServiceStore>(path);
    if (store->count() != count) return nullptr;
    return store;
}

// A bare insert of a 2 KiB blob and its commit, in a database of its own beside the store's, with
// the store's journal and sync settings: what any durable add costs at least. Milliseconds each.
std::vector<double> bareCommits(const QString& folder, int repeat) {
    const QByteArray path = QFile::encodeName(folder + "/floor.db");
    std::vector<double> times;
    sqlite3* db = nullptr;
    if (sqlite3_open(path.constData(), &db) != SQLITE_OK) return times;
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, b BLOB)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(b) VALUES(?)", -1, &insert, nullptr);
    const QByteArray blob(2048, 'x');
    for (int i = 0; i < repeat; ++i) {
        const double start = Bench::now();
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_blob(insert, 1, blob.constData(), int(blob.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        times.push_back((Bench::now() - start) * 1000);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(QFile::decodeName(path) + suffix);
    return times;
}

QString records(int count) { return QLocale(QLocale::English).toString(count) + " records"; }

Bench::Figure failure(const QString& what) { return Bench::Figure("request store rows: " + what, 0, "").withTarget("done", false); }

const Bench::Rows store("4 request store", [](Bench::Context& context) {
    const QString path = context.scratch() + "/queuedRequests.dat";
    std::map<int, std::pair<double, double>> perSize;
    for (const int size : {100, 10000, 100000}) {
        std::unique_ptr<WebServiceStore> queue = storeOf(path, size);
        if (!queue) {
            context.add(failure("the queue of " + records(size) + " did not load"));
            return;
        }
        const int repeat = 41;
        std::vector<double> adds, removes;
        for (int i = 0; i < repeat; ++i) {
            const Record record = event(size + i);
            double start = Bench::now();
            queue->add(record);
            adds.push_back((Bench::now() - start) * 1000);
            start = Bench::now();
            const bool removed = queue->remove(record);
            removes.push_back((Bench::now() - start) * 1000);
            if (!removed) {
                context.add(failure("a record added to " + records(size) + " could not be removed"));
                return;
            }
        }
        queue.reset();
        // Every change reached the database.
        if (WebServiceStore(path).count() != size) {
            context.add(failure("the changes at " + records(size) + " did not reach the database"));
            return;
        }
        const double floor = Bench::median(bareCommits(context.scratch(), repeat));
        context.add(Bench::Figure("floor: a bare SQLite insert and commit of 2 KiB, same disk", floor, "ms"));
        const double add = Bench::median(adds);
        const double remove = Bench::median(removes);
        perSize[size] = {add, remove};
        for (const auto& [operation, ms] : {std::pair{"add", add}, std::pair{"remove", remove}}) {
            Bench::Figure figure(QStringLiteral("request store %1 at %2 queued, per record").arg(operation, records(size)), ms, "ms");
            figure.ratio = ms / floor;
            figure.reference = "bare commit";
            figure.withTarget("<= 2x the bare commit", ms <= 2 * floor);
            context.add(figure);
        }
    }
    for (const auto& [operation, index] : {std::pair{"add", 0}, std::pair{"remove", 1}}) {
        const auto pick = [&](int size) { return index == 0 ? perSize[size].first : perSize[size].second; };
        const double growth = pick(100000) / pick(100);
        context.add(Bench::Figure(QStringLiteral("request store %1 at 100,000 against 100 records").arg(operation), growth, "x")
                        .withTarget("<= 2x", growth <= 2));
    }
    QFile::remove(path);
});

// Posts the queue's first record until the queue is empty, each after the last one's answer, and
// removes each on its 200, as the posting loop does. Posts per second; 0 when one failed.
double drain(WebServiceStore& queue, OrvestaWebService& client) {
    const int count = int(queue.count());
    QEventLoop loop;
    bool failed = false;
    std::function<void()> next = [&] {
        const Record record = queue.front();
        if (!record) {
            loop.quit();
            return;
        }
        queue.setProcessing(true);
        record->setOtherHeaders(QVariantMap{{"qv_trace", record->qv_trace().value_or(QString())},
                                            {"qv_machine", "M-1"},
                                            {"qv_orv_machine", "O-1"}});
        client.postResultsToOrvesta(record, record->resultType(), record->otherHeaders(),
                                    [&, record](qint64 status, const std::optional<QVariant>&, const std::optional<QVariantMap>&) {
                                        if (status != 200 || !queue.remove(record)) {
                                            failed = true;
                                            loop.quit();
                                            return;
                                        }
                                        next();
                                    });
    };
    QTimer::singleShot(300000, &loop, [&] {
        failed = true;
        loop.quit();
    });
    const double start = Bench::now();
    QTimer::singleShot(0, &loop, next);
    loop.exec();
    const double seconds = Bench::now() - start;
    return failed || queue.count() != 0 ? 0 : count / seconds;
}

const Bench::Rows posts("5 request store drain", [](Bench::Context& context) {
    Bench::Console console({{"POST /api/v1/machine/results", QVariantList{QVariantMap{{"status", 200}, {"body", "{}"}}}}});
    if (console.port() == 0) {
        context.add(failure("the test console did not start"));
        return;
    }
    AgentSettings settings;
    settings.setOrvestaURL(QStringLiteral("http://127.0.0.1:%1/").arg(console.port()));
    settings.setAuthToken(QStringLiteral("auth-1"));
    OrvestaWebService client(settings);
    const QString path = context.scratch() + "/queuedRequests.dat";
    int posted = 0;
    for (const int size : {100, 1000}) {
        std::vector<double> rates;
        for (int run = 0; run < (size >= 1000 ? 3 : 7); ++run) {
            const std::unique_ptr<WebServiceStore> queue = storeOf(path, size);
            const double rate = queue ? drain(*queue, client) : 0;
            if (rate <= 0) {
                context.add(failure("the drain of " + records(size) + " to the test console failed"));
                return;
            }
            posted += size;
            rates.push_back(rate);
        }
        const double rate = Bench::median(rates);
        Bench::Figure figure("request store drain of " + records(size) + " to the test console", rate, "posts/s");
        if (size == 1000) figure.withTarget(">= 300 posts/s", rate >= 300);
        context.add(figure);
    }
    // The console's own rate: the same posts, one after another, with no store.
    {
        const Record record = event(0);
        record->setOtherHeaders(QVariantMap{{"qv_trace", "T"}, {"qv_machine", "M-1"}, {"qv_orv_machine", "O-1"}});
        const int count = 1000;
        int answered = 0;
        QEventLoop loop;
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
        QTimer::singleShot(300000, &loop, &QEventLoop::quit);
        const double start = Bench::now();
        QTimer::singleShot(0, &loop, next);
        loop.exec();
        posted += answered;
        context.add(Bench::Figure("the test console's own answer rate, the same posts without a store", answered / (Bench::now() - start),
                                  "posts/s"));
    }
    // Every post reached the console.
    QEventLoop loop;
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (console.requests() >= posted) loop.quit();
    });
    poll.start(10);
    if (console.requests() < posted) loop.exec();
    if (console.requests() != posted) context.add(failure("the console did not receive every post"));
});

}  // namespace
