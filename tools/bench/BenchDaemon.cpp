/*
 * Starts the daemon as a child process, follows its log on standard error, reads its memory from
 * /proc and prepares the queue database it starts with. A measurement calls start(), then
 * readUntil() for the line it waits for, then the memory readers while the process still runs, and
 * stop() last. Log text not yet handed out stays in partial_ between calls of readUntil(). The
 * queue functions work on the database file directly, without the daemon.
 */
#include "BenchDaemon.h"

#include <QFile>
#include <QTimer>
#include <QUuid>
#include <csignal>

#include "cloud/RequestEntry.h"
#include "foundation/FolderPaths.h"
#include "foundation/KeyedArchive.h"
#include "foundation/QueueDatabase.h"

namespace Bench {

Daemon::Daemon(const QString& root, const QStringList& wrapper) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KELVORA_ROOT", root);
    // Points the daemon at a socket path under the bench's root, in place of the machine's own
    // system bus.
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root + "/no-system-bus");
    process_.setProcessEnvironment(environment);
    const QString daemon = QStringLiteral(KELVORA_DAEMON_PATH);
    if (wrapper.isEmpty()) {
        process_.setProgram(daemon);
    } else {
        process_.setProgram(wrapper.first());
        // With the wrapper {"strace", "-f"} the command becomes strace -f followed by the daemon's
        // path.
        process_.setArguments(wrapper.mid(1) + QStringList{daemon});
    }
}

Daemon::~Daemon() {
    if (process_.state() != QProcess::NotRunning) stop();
}

bool Daemon::start() {
    process_.start();
    return process_.waitForStarted(10000);
}

bool Daemon::readUntil(const std::function<bool(const QByteArray& line)>& line, double seconds) {
    bool done = false;
    QEventLoop loop;
    const auto read = [&] {
        partial_ += process_.readAllStandardError();
        // Stops at the accepted line, so the lines after it stay in partial_ for the next call, as
        // does a last line still without its newline.
        for (qsizetype end; !done && (end = partial_.indexOf('\n')) >= 0;) {
            const QByteArray text = partial_.left(end);
            partial_.remove(0, end + 1);
            if (line(text)) {
                done = true;
                loop.quit();
            }
        }
    };
    const QMetaObject::Connection readable = QObject::connect(&process_, &QProcess::readyReadStandardError, read);
    const QMetaObject::Connection finished = QObject::connect(&process_, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    // Text may already wait from an earlier call, and no new signal would announce it. The loop
    // below is entered only if this finds no match and the process still runs, since a quit()
    // before exec() has no effect.
    read();
    if (!done && process_.state() != QProcess::NotRunning) loop.exec();
    // The read handler refers to locals of this call, so it must be disconnected before they go.
    QObject::disconnect(readable);
    QObject::disconnect(finished);
    return done;
}

// With a wrapper, `pid` lets the signal reach the daemon itself; the wait and the later kill still
// concern the started process.
void Daemon::stop(qint64 pid) {
    ::kill(pid_t(pid > 0 ? pid : process_.processId()), SIGTERM);
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QDateTime Daemon::loggedAt(const QByteArray& line) {
    // The first 24 characters hold a time such as 2024-01-02T03:04:05.678Z.
    return QDateTime::fromString(QString::fromLatin1(line.left(24)), Qt::ISODateWithMs);
}

qint64 Daemon::statusKiB(const QByteArray& field) const {
    if (process_.state() != QProcess::Running) return -1;
    QFile status(QStringLiteral("/proc/%1/status").arg(process_.processId()));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // A line "VmRSS:   20480 kB" loses its label, is reduced to "20480 kB" and gives 20480.
        if (line.startsWith(field)) return line.mid(field.size()).simplified().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Unlike a sleep, this keeps the output of child processes being read while time passes.
void pause(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

std::shared_ptr<RequestEntry> resultRecord(int i) {
    const std::shared_ptr<RequestEntry> record = RequestEntry::requestEntry();
    record->setApiURL(QStringLiteral("https://console.test/api/v1/machine/results"));
    record->setResultType(7);
    record->setEventName(QStringLiteral("event.command.success"));
    record->setJobId(QUuid::createUuid().toString(QUuid::WithoutBraces));
    record->setQv_trace(QUuid::createUuid().toString(QUuid::WithoutBraces));
    record->setDuration(i);
    record->setStartedAtLocal(QDateTime::currentDateTimeUtc());
    const QString head = QStringLiteral("{\"event_name\":\"event.command.success\",\"n\":%1,\"details\":\"").arg(i);
    // Fills up to 2048 characters in all: for i = 0 the head has 55, the filler 1991 and the
    // closing quote and brace 2.
    record->setData(head + QString(2048 - head.size() - 2, QLatin1Char('x')) + QStringLiteral("\"}"));
    return record;
}

bool queueResults(const QString& databasePath, int count) {
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath);
    QByteArray shared;
    const bool written = database->write([&](QueueDatabase::Transaction& transaction) {
        for (int i = 0; i < count; ++i) {
            const std::shared_ptr<RequestEntry> record = resultRecord(i);
            QByteArray archive = shared;
            // Records 0 to 9,999 are each encoded. Record 10,000 is encoded too, as `shared` is
            // still empty, and its archive then serves all later rows. A record is still made for
            // each row to supply its guid.
            if (i < 10000 || archive.isEmpty()) archive = KeyedArchive::archivedData(QVariant::fromValue(record->encodedRecord()));
            if (i == 10000) shared = archive;
            if (!transaction.insert("INSERT INTO requests(guid, record) VALUES(?, ?)", {*record->guid(), archive})) return false;
        }
        return true;
    });
    // Closed before returning, because callers rename the file next.
    database->close();
    return written;
}

void clearQueues() {
    const QString database = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentData) + "/" + QueueDatabase::kFileName;
    // The -wal and -shm files go with the database, since a leftover log belongs to the removed
    // file. No daemon should have it open at this point.
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(database + suffix);
}

}  // namespace Bench
