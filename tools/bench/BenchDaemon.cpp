#include "BenchDaemon.h"

#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <QUuid>
#include <csignal>

#include "Bench.h"
#include "cloud/RequestEntry.h"
#include "foundation/FolderPaths.h"
#include "foundation/KeyedArchive.h"
#include "foundation/QueueDatabase.h"

bool Bench::DaemonProcess::start() {
    stop();
    output_.clear();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString root = FolderPaths::systemPath(QStringLiteral("/"));
    environment.insert("KELVORA_ROOT", root);
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root + "/no-system-bus");
    process_.setProcessEnvironment(environment);
    process_.setProgram(QStringLiteral(KELVORA_DAEMON_PATH));
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setStandardOutputFile(QProcess::nullDevice());
    QObject::connect(&process_, &QProcess::readyReadStandardError, [this] { output_ += process_.readAllStandardError(); });
    started_ = Bench::now();
    process_.start();
    return process_.waitForStarted(10000);
}

double Bench::DaemonProcess::waitForLine(const QByteArray& text, int timeoutMs) {
    const double deadline = Bench::now() + timeoutMs / 1000.0;
    while (!output_.contains(text)) {
        if (Bench::now() >= deadline || process_.state() != QProcess::Running) return -1;
        pause(5);
    }
    return Bench::now() - started_;
}

void Bench::DaemonProcess::pause(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

qint64 Bench::DaemonProcess::statusKiB(const QByteArray& field) const {
    if (process_.state() != QProcess::Running) return -1;
    QFile status(QStringLiteral("/proc/%1/status").arg(process_.processId()));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) return line.mid(field.size()).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

void Bench::DaemonProcess::stop() {
    if (process_.state() == QProcess::NotRunning) return;
    ::kill(pid_t(process_.processId()), SIGTERM);
    if (!process_.waitForFinished(10000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
    process_.disconnect();
}

std::shared_ptr<RequestEntry> Bench::resultRecord(int i) {
    const std::shared_ptr<RequestEntry> record = RequestEntry::requestEntry();
    record->setApiURL(QStringLiteral("https://console.test/api/v1/machine/results"));
    record->setResultType(7);
    record->setEventName(QStringLiteral("event.command.success"));
    record->setJobId(QUuid::createUuid().toString(QUuid::WithoutBraces));
    record->setQv_trace(QUuid::createUuid().toString(QUuid::WithoutBraces));
    record->setDuration(i);
    record->setStartedAtLocal(QDateTime::currentDateTimeUtc());
    const QString head = QStringLiteral("{\"event_name\":\"event.command.success\",\"n\":%1,\"details\":\"").arg(i);
    record->setData(head + QString(2048 - head.size() - 2, QLatin1Char('x')) + QStringLiteral("\"}"));
    return record;
}

bool Bench::queueResults(const QString& databasePath, int count) {
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath);
    QByteArray shared;
    const bool written = database->write([&](QueueDatabase::Transaction& transaction) {
        for (int i = 0; i < count; ++i) {
            const std::shared_ptr<RequestEntry> record = resultRecord(i);
            QByteArray archive = shared;
            if (i < 10000 || archive.isEmpty()) archive = KeyedArchive::archivedData(QVariant::fromValue(record->encodedRecord()));
            if (i == 10000) shared = archive;
            if (!transaction.insert("INSERT INTO requests(guid, record) VALUES(?, ?)", {*record->guid(), archive})) return false;
        }
        return true;
    });
    database->close();
    return written;
}
