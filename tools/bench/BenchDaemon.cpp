#include "BenchDaemon.h"

#include <QFile>
#include <QTimer>
#include <csignal>

#include "foundation/FolderPaths.h"
#include "foundation/QueueDatabase.h"

namespace Bench {

Daemon::Daemon(const QString& root, const QStringList& wrapper) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KELVORA_ROOT", root);
    environment.insert("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + root + "/no-system-bus");
    process_.setProcessEnvironment(environment);
    const QString daemon = QStringLiteral(KELVORA_DAEMON_PATH);
    if (wrapper.isEmpty()) {
        process_.setProgram(daemon);
    } else {
        process_.setProgram(wrapper.first());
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
    read();
    if (!done && process_.state() != QProcess::NotRunning) loop.exec();
    QObject::disconnect(readable);
    QObject::disconnect(finished);
    return done;
}

void Daemon::stop(qint64 pid) {
    ::kill(pid_t(pid > 0 ? pid : process_.processId()), SIGTERM);
    if (!process_.waitForFinished(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QDateTime Daemon::loggedAt(const QByteArray& line) {
    return QDateTime::fromString(QString::fromLatin1(line.left(24)), Qt::ISODateWithMs);
}

void clearQueues() {
    const QString database = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentData) + "/" + QueueDatabase::kFileName;
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(database + suffix);
}

}  // namespace Bench
