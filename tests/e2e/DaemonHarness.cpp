/*
 * Runs the daemon as a child process with a root folder and a scripted console of the test's own,
 * and reads back what it logged, stored and posted. Settings and queues are written to disk with
 * the daemon's own classes; start() and runOnce() launch the program with an environment that
 * names the root. The waits turn the event loop, through which the daemon's standard error gathers
 * in standardError_ and its exit is noticed. Log searches work on that buffer, while posted events
 * come from the console's recorded requests.
 */
#include "e2e/DaemonHarness.h"

#include <QJsonDocument>

#include <QDirIterator>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QUuid>
#include <signal.h>
#include <unistd.h>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "cloud/WebServiceStore.h"
#include "foundation/FolderPaths.h"
#include "foundation/KeyedArchive.h"
#include "foundation/KeyedRecord.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"
#include "support/LogCapture.h"
#include "support/ProcessTie.h"

namespace TestSupport {

DaemonHarness::DaemonHarness(const QVariantMap& consoleScript, const QStringList& consoleWrapper,
                             const QStringList& consoleArguments)
    : console_(consoleScript, TestConsole::Tls::None, consoleWrapper, consoleArguments) {
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    endWithTest(process_);
    QObject::connect(&process_, &QProcess::readyReadStandardError, [this] { readStandardError(); });
}

// Ends the process while the members that its read handler uses still exist.
DaemonHarness::~DaemonHarness() { stop(); }

std::optional<QString> DaemonHarness::skipReason() {
    if (geteuid() != 0) return QStringLiteral("the daemon runs only as root, and these tests do not run as root");
    if (!QFile::exists(daemonPath())) return QStringLiteral("the daemon program is not built");
    return std::nullopt;
}

QString DaemonHarness::daemonPath() { return binaryDir() + QStringLiteral("/KelvoraDaemon"); }

void DaemonHarness::setSystemBusAddress(const QString& address) { busAddress_ = address; }

// The flag keeps a later writeSettings() from replacing this address with a closed port's.
// writeSettings() itself comes through here, so the port it picks the first time stays.
void DaemonHarness::setUpdateService(const QString& endpoint) {
    updateServiceSet_ = true;
    writeFile(FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + QStringLiteral("/update_service.txt"),
              QStringLiteral("url=%1\n").arg(endpoint).toUtf8());
}

void DaemonHarness::writeSettings(const std::function<void(AgentSettings&)>& change) {
    AgentSettings settings;
    settings.load();
    // Set before change() runs, so that a test can still put another address.
    settings.setOrvestaURL(console_.url(QStringLiteral("/")));
    change(settings);
    settings.save();
    // A loopback port where nothing listens answers at once; the build's own endpoint would be
    // looked up first, which takes its time where no name server answers (a network namespace).
    if (!updateServiceSet_) setUpdateService(QStringLiteral("http://127.0.0.1:%1").arg(closedLoopbackPort()));
}

void DaemonHarness::storeRegistration() {
    writeSettings([](AgentSettings& settings) {
        settings.setAuthToken(QString("auth-token"));
        settings.setOrvestaMachineID(QString("orv-machine-e2e"));
    });
}

std::unique_ptr<AgentSettings> DaemonHarness::readSettings() const {
    auto settings = std::make_unique<AgentSettings>();
    settings->load();
    return settings;
}

void DaemonHarness::writeCommandQueue(const std::function<void(CommandQueue&)>& change) {
    CommandQueue queue;
    queue.load();
    change(queue);
    queue.save();
}

QProcessEnvironment DaemonHarness::environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KELVORA_ROOT"), root());
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
                       busAddress_.value_or(QStringLiteral("unix:path=%1/no-system-bus").arg(root())));
    // Inserted last, so that a test's own variables win over the root and the bus address above.
    // Where no bus address was set, the path under the test's root keeps the daemon off the
    // machine's own bus.
    environment.insert(extraEnvironment_);
    return environment;
}

// A wrapper goes in front: with {"nice", "-n", "5"} the command is nice -n 5, then the program and
// its arguments. process_ is then the wrapper, and its process id is the one that stop() and
// statusKiB() use. True means that the process has started, not that the daemon is ready, so tests
// go on to wait for a line or a request.
bool DaemonHarness::start(const QStringList& arguments, const QStringList& wrapper) {
    process_.setProcessEnvironment(environment());
    QStringList command = wrapper;
    command << program_.value_or(daemonPath()) << arguments;
    process_.start(command.takeFirst(), command);
    return process_.waitForStarted(10000);
}

void DaemonHarness::stop() {
    // More than a shortcut: a process that is not running has the id 0, and kill(0, SIGTERM) would
    // signal the test's own process group.
    if (process_.state() == QProcess::NotRunning) return;
    ::kill(pid_t(process_.processId()), SIGTERM);
    // The daemon gets 5 s to end in order, its output still being read, before it is killed
    // outright.
    if (!waitForExit(5000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

// Unlike stop(), gives the daemon no chance to finish or save anything, as in a crash.
void DaemonHarness::kill() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(5000);
}

bool DaemonHarness::waitForExit(int timeoutMs) {
    return waitUntil([this] { return process_.state() == QProcess::NotRunning; }, timeoutMs);
}

// Gives the script's exit code, or -1 when it did not start, did not end within 60 s or crashed.
// The root goes in as an argument here, not through environment().
int DaemonHarness::install(const QByteArray& accountToken) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KELVORA_BUILD_DIR"), binaryDir());
    process.setProcessEnvironment(environment);
    process.start(sourceDir() + QStringLiteral("/scripts/install"),
                  {QStringLiteral("--root"), root(), QStringLiteral("--console-url"), console_.url(QStringLiteral("/"))});
    if (!process.waitForStarted(10000)) return -1;
    // Standard input keeps the token out of the process listing, where arguments would show it.
    // Closing the channel then ends the input, without which a script that reads to the end would
    // wait.
    process.write(accountToken + '\n');
    process.closeWriteChannel();
    if (!process.waitForFinished(60000)) return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

DaemonHarness::Run DaemonHarness::runOnce(const QStringList& arguments, int timeoutMs, const QStringList& wrapper) {
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    endWithTest(process);
    process.setProcessEnvironment(environment());
    QStringList command = wrapper;
    command << program_.value_or(daemonPath()) << arguments;
    process.start(command.takeFirst(), command);
    Run run;
    if (!process.waitForStarted(10000)) return run;
    // The event loop turns meanwhile, so that the running daemon's output is still read.
    run.finished = waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    // After a timeout the exit code and the output keep Run's initial values, so a caller looks at
    // finished first.
    if (!run.finished) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    run.exitStatus = process.exitStatus();
    run.exitCode = process.exitCode();
    run.standardOutput = process.readAllStandardOutput();
    run.standardError = process.readAllStandardError();
    return run;
}

bool DaemonHarness::isRunning() const { return process_.state() != QProcess::NotRunning; }

// The field is given with its colon: for "VmHWM:" the line "VmHWM:   51200 kB" leaves "51200 kB",
// whose first part gives 51200. Without the colon the first part would be ":", which is no number,
// and the result would be empty.
std::optional<qint64> DaemonHarness::statusKiB(const QByteArray& field) const {
    if (!isRunning()) return std::nullopt;
    QFile status(QStringLiteral("/proc/%1/status").arg(process_.processId()));
    if (!status.open(QIODevice::ReadOnly)) return std::nullopt;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith(field)) continue;
        const QList<QByteArray> parts = line.mid(field.size()).simplified().split(' ');
        bool ok = false;
        const qint64 kib = parts.value(0).toLongLong(&ok);
        if (ok) return kib;
    }
    return std::nullopt;
}

// Reading takes the bytes out of QProcess, so each is appended once, whether the signal or
// standardError() gets to them first. start() does not clear the buffer: after a restart the
// earlier run's lines are still there, and waitForLine() needs a from past them.
void DaemonHarness::readStandardError() { standardError_.append(process_.readAllStandardError()); }

QByteArray DaemonHarness::standardError() {
    readStandardError();
    return standardError_;
}

QStringList DaemonHarness::lines() { return logMessages(standardError()); }

QStringList DaemonHarness::logMessages(const QByteArray& output) {
    QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'));
    // Output that ends in a line break splits into one empty piece too many: "a\nb\n" gives "a",
    // "b" and "". Empty output gives a single empty piece, and so no lines at all.
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    for (QString& line : lines) line = logMessage(line);
    return lines;
}

bool DaemonHarness::waitForLine(const QString& text, int timeoutMs, qsizetype from) {
    // The output so far is searched once, then only what came since: a long run's output is not
    // read again at each look (the daemon would wait on its full pipe meanwhile). No message holds
    // a line break, so a match in the bytes is a match in one line's message.
    const QByteArray wanted = text.toUtf8();
    qsizetype searched = from;
    return waitUntil(
        [&] {
            const QByteArray& output = standardError();
            // Steps back by the length of the text, for a match that was cut in two by the last
            // look. With 10 bytes wanted and 100 searched, the search begins at 90 and finds a
            // match that starts at 96. The maximum keeps it from reaching back before from.
            const qsizetype start = std::max<qsizetype>(from, searched - wanted.size());
            searched = output.size();
            return output.indexOf(wanted, start) >= 0;
        },
        timeoutMs);
}

QStringList DaemonHarness::linesWith(const QString& text) { return lines().filter(text); }

// An event is JSON text inside the JSON body, so it is parsed twice: a body with job_id "job-1"
// and data "{\"n\":1}" gives a map where n is 1. Data that does not parse gives an empty map,
// which still counts as an event.
QList<QVariantMap> DaemonHarness::postedEventsOfJob(const QString& jobId) {
    QList<QVariantMap> events;
    for (const RecordedRequest& request : console_.requests()) {
        if (request.method != QLatin1String("POST") || request.path != QLatin1String("/api/v1/machine/results")) continue;
        const QVariantMap body = QJsonDocument::fromJson(request.body).toVariant().toMap();
        if (body.value(QStringLiteral("job_id")).toString() != jobId) continue;
        events.append(QJsonDocument::fromJson(body.value(QStringLiteral("data")).toString().toUtf8()).toVariant().toMap());
    }
    return events;
}

// Each results post gives one entry, in the order of the recorded requests, so a post sent again
// shows up again. A missing header or field becomes an empty text.
QList<DaemonHarness::PostedEvent> DaemonHarness::postedEvents() {
    QList<PostedEvent> posted;
    for (const RecordedRequest& request : console_.requests()) {
        if (request.method != QLatin1String("POST") || request.path != QLatin1String("/api/v1/machine/results")) continue;
        const QVariantMap body = QJsonDocument::fromJson(request.body).toVariant().toMap();
        const QVariantMap data =
            QJsonDocument::fromJson(body.value(QStringLiteral("data")).toString().toUtf8()).toVariant().toMap();
        posted.append({request.header(QStringLiteral("qv_trace")).value_or(QString()), body.value(QStringLiteral("type")).toString(),
                       body.value(QStringLiteral("job_id")).toString(), data.value(QStringLiteral("event_name")).toString()});
    }
    return posted;
}

QList<QVariantMap> DaemonHarness::queuedRequests() {
    // The daemon's queue as a diagnostic package carries it: its file form, written from the
    // database.
    const QString database = StateFile::dataFilePath(QueueDatabase::kFileName);
    // An empty list can mean no database, a failed export or an empty queue.
    if (!QFile::exists(database)) return {};
    QTemporaryDir scratch;
    const QString exported = scratch.path() + QStringLiteral("/queuedRequests.dat");
    if (!WebServiceStore::writeFileForm(database, exported)) return {};
    QFile file(exported);
    if (!file.open(QIODevice::ReadOnly)) return {};
    QSet<QString> classes = KeyedArchive::valueClasses();
    classes << QStringLiteral("RequestEntry") << QStringLiteral("WebServiceEntry");
    const std::optional<QVariant> root = KeyedArchive::unarchivedObject(file.readAll(), classes);
    QList<QVariantMap> records;
    if (!root) return records;
    for (const QVariant& item : root->toList()) {
        if (item.canConvert<KeyedRecord>()) records.append(item.value<KeyedRecord>().fields);
    }
    return records;
}

// Puts records straight into the queue database and gives their traces in the order of insertion.
// A count of 3 with 10 pad bytes makes records whose n is 0, 1 and 2, each with ten x's. The list
// is empty when the write failed, and also for a count of 0.
QStringList DaemonHarness::queueResults(int count, int padBytes, int resultType, const QString& eventName) {
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(StateFile::dataFilePath(QueueDatabase::kFileName));
    QStringList traces;
    const bool written = database->write([&](QueueDatabase::Transaction& transaction) {
        for (int i = 0; i < count; ++i) {
            const std::shared_ptr<RequestEntry> record = RequestEntry::requestEntry();
            record->setResultType(resultType);
            record->setEventName(eventName);
            // Chosen here so that the test knows each trace beforehand and can look for it among
            // postedEvents().
            record->setQv_trace(QUuid::createUuid().toString(QUuid::WithoutBraces));
            const QVariantMap data{{"event_name", eventName}, {"n", i}, {"pad", QString(padBytes, QLatin1Char('x'))}};
            record->setData(QString::fromUtf8(QJsonDocument::fromVariant(data).toJson(QJsonDocument::Compact)));
            const QByteArray archive = KeyedArchive::archivedData(QVariant::fromValue(record->encodedRecord()));
            if (!transaction.insert("INSERT INTO requests(guid, record) VALUES(?, ?)", {*record->guid(), archive})) return false;
            traces.append(*record->qv_trace());
        }
        return true;
    });
    database->close();
    return written ? traces : QStringList();
}

// Joins the contents of all readable files below the folder, with nothing between them and in no
// set order, which suits a search for a text that must not be there. A folder that does not exist
// gives empty bytes too, so such a search proves something only where files are known to be.
QByteArray DaemonHarness::filesUnder(const QString& absolutePath) const {
    QByteArray bytes;
    QDirIterator files(path(absolutePath), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly)) bytes.append(file.readAll());
    }
    return bytes;
}

}  // namespace TestSupport
