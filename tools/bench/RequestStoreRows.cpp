// The request store at 100, 1,000 and 10,000 queued records of 2 KiB: one add and one remove,
// each saving the queue whole; and the drain of 100 and of 1,000 queued records to the test
// console, one post at a time as the posting loop sends them.
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocale>
#include <QProcess>
#include <QTimer>
#include <QUuid>
#include <memory>
#include <sys/stat.h>

#include "Bench.h"
#include "agent/AgentSettings.h"
#include "cloud/OrvestaWebService.h"
#include "cloud/RequestEntry.h"
#include "cloud/WebServiceStore.h"
#include "foundation/FileSystemCalls.h"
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

// A file of `count` queued records, loaded by a store of its own.
std::unique_ptr<WebServiceStore> storeOf(const QString& path, int count) {
    QVariantList array;
    for (int i = 0; i < count; ++i) array.append(QVariant::fromValue(event(i)->encodedRecord()));
    if (!StateFile::writePlain(path, array)) return nullptr;
    auto store = std::make_unique<WebServiceStore>(path);
    if (store->count() != count) return nullptr;
    return store;
}

QString records(int count) { return QLocale(QLocale::English).toString(count) + " records"; }

Bench::Figure failure(const QString& what) { return Bench::Figure("request store rows: " + what, 0, "").withTarget("done", false); }

const Bench::Rows store("4 request store", [](Bench::Context& context) {
    const QString path = context.scratch() + "/queuedRequests.dat";
    for (const int size : {100, 1000, 10000}) {
        const std::unique_ptr<WebServiceStore> queue = storeOf(path, size);
        if (!queue) {
            context.add(failure("the queue of " + records(size) + " did not load"));
            return;
        }
        const int repeat = size >= 10000 ? 11 : 41;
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
        // Every save reached the file.
        if (WebServiceStore(path).count() != size) {
            context.add(failure("the saves of " + records(size) + " did not reach the file"));
            return;
        }
        for (const auto& [operation, times] : {std::pair{"add", adds}, std::pair{"remove", removes}}) {
            const double ms = Bench::median(times);
            Bench::Figure figure(QStringLiteral("request store %1 at %2 queued, per record").arg(operation, records(size)), ms, "ms");
            if (size == 10000) figure.withTarget("< 60 ms", ms < 60);
            context.add(figure);
        }
        // What any save of that file costs at least: its bytes written beside it, flushed to the
        // disk and renamed over it, with no archiving.
        QFile file(path);
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        file.close();
        std::vector<double> floors;
        for (int i = 0; i < repeat; ++i) {
            const double start = Bench::now();
            FileSystemCalls::ReplacementFile replacement(path, S_IRUSR | S_IWUSR);
            if (!replacement.write(bytes) || !replacement.commit()) break;
            floors.push_back((Bench::now() - start) * 1000);
        }
        context.add(Bench::Figure("floor: the same file replaced durably, not archived (" + QString::number(bytes.size() / 1024) + " KiB)",
                                  Bench::median(floors), "ms"));
    }
    QFile::remove(path);
});

// The test console of the unit tests, answering every result post with 200 and "{}".
class Console {
public:
    Console() {
        process_.setProgram(QFileInfo::exists("/usr/bin/python3") ? QStringLiteral("/usr/bin/python3") : QStringLiteral("python3"));
        const QVariantMap script{{"POST /api/v1/machine/results", QVariantList{QVariantMap{{"status", 200}, {"body", "{}"}}}}};
        process_.setArguments({QStringLiteral(KELVORA_SOURCE_DIR "/tests/peers/console.py"), "--script",
                               QString::fromUtf8(QJsonDocument::fromVariant(script).toJson(QJsonDocument::Compact))});
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Every request is one line; read as they come, so the console never blocks on its output.
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            partial_ += process_.readAllStandardOutput();
            for (qsizetype end; (end = partial_.indexOf('\n')) >= 0; partial_.remove(0, end + 1)) {
                const QByteArray line = partial_.left(end);
                if (line.startsWith("port ")) port_ = line.mid(5).toInt();
                else if (line.startsWith("{\"method\"")) ++requests_;
            }
        });
        process_.start();
        QEventLoop loop;
        QTimer::singleShot(15000, &loop, &QEventLoop::quit);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, &loop, [&] {
            if (port_ > 0) loop.quit();
        });
        QObject::connect(&process_, &QProcess::finished, &loop, &QEventLoop::quit);
        if (port_ == 0) loop.exec();
    }
    ~Console() {
        // The console ends when its standard input closes.
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    int port() const { return port_; }
    int requests() const { return requests_; }

private:
    QProcess process_;
    QByteArray partial_;
    int port_ = 0;
    int requests_ = 0;
};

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
    Console console;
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
        if (size == 100) figure.withTarget(">= 200 posts/s", rate >= 200);
        context.add(figure);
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
