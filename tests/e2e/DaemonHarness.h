// The built daemon (KelvoraDaemon) run for one end-to-end test: a temporary root folder, fixtures
// written into it through the classes the daemon reads them with, the test console on loopback,
// and the daemon started as a process of its own with KELVORA_ROOT naming the root and
// DBUS_SYSTEM_BUS_ADDRESS always set (by default a bus address where nothing listens, so that no
// test reaches the machine's own services). Its standard error is collected line by line; tests
// wait on lines, recorded requests and files with a deadline. Main thread only.
#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "support/TestConsole.h"
#include "support/TestSupport.h"

class AgentSettings;
class CommandQueue;

namespace TestSupport {

class DaemonHarness {
public:
    // The root and the console (answering from the script; run by `consoleWrapper`, such as
    // nsenter and its arguments, when one is given) are made at once; the daemon is not started.
    // `consoleArguments` are console.py's own (TestConsole::tokenArguments).
    explicit DaemonHarness(const QVariantMap& consoleScript = {}, const QStringList& consoleWrapper = {},
                           const QStringList& consoleArguments = {});
    ~DaemonHarness();
    DaemonHarness(const DaemonHarness&) = delete;
    DaemonHarness& operator=(const DaemonHarness&) = delete;

    // Why the daemon cannot be run here (it must run as root), or nothing.
    static std::optional<QString> skipReason();
    // The built daemon.
    static QString daemonPath();

    const QString& root() const { return root_.path(); }
    // An absolute system path under the root.
    QString path(const QString& absolutePath) const { return root_.under(absolutePath); }
    TestConsole& console() { return console_; }

    // The stored settings, loaded, changed and saved again; the console URL is the test
    // console's unless the change sets another. Unless the test named an update service, the
    // daemon is then given one where nothing listens.
    void writeSettings(const std::function<void(AgentSettings&)>& change);
    // The stored settings as the daemon left them.
    std::unique_ptr<AgentSettings> readSettings() const;
    // Stores a console auth token and machine id, as after a registration.
    void storeRegistration();
    // The stored command queue, loaded, changed and saved again.
    void writeCommandQueue(const std::function<void(CommandQueue&)>& change);

    // The system bus the daemon is given (a private bus of the test); by default an address where
    // nothing listens.
    void setSystemBusAddress(const QString& address);
    // The update service the daemon asks: writes its "update_service.txt" (without one the
    // daemon asks the build's own endpoint; see writeSettings).
    void setUpdateService(const QString& endpoint);
    // The program start() runs in place of the built daemon (an installed copy of it).
    void setProgram(const QString& path) { program_ = path; }
    // scripts/install into the root, with this console and the account token on its standard
    // input; its exit code (-1 when it did not run or end).
    int install(const QByteArray& accountToken);
    // Starts the daemon with the arguments; `wrapper` (such as setpriv and its arguments) runs
    // it. False when it cannot start.
    bool start(const QStringList& arguments = {}, const QStringList& wrapper = {});
    // SIGTERM, then SIGKILL when it has not ended within a few seconds.
    void stop();
    // SIGKILL at once; returns when the daemon has ended.
    void kill();
    bool waitForExit(int timeoutMs = 15000);
    // Another run of the daemon with the arguments, beside the one started (as an administrator
    // runs a command-line setter), waited for until it ends.
    struct Run {
        bool finished = false;  // it ended within the time
        QProcess::ExitStatus exitStatus = QProcess::CrashExit;
        int exitCode = -1;
        QByteArray standardOutput;
        QByteArray standardError;
    };
    Run runOnce(const QStringList& arguments, int timeoutMs = 15000, const QStringList& wrapper = {});
    bool isRunning() const;
    // The daemon's peak resident memory so far in KiB ("VmHWM" of its /proc status), and its
    // resident memory now ("VmRSS"); nothing when it does not run.
    std::optional<qint64> peakResidentKiB() const { return statusKiB("VmHWM:"); }
    std::optional<qint64> residentKiB() const { return statusKiB("VmRSS:"); }
    // The started daemon's process id; 0 when none runs.
    qint64 processId() const { return process_.processId(); }
    // A variable of the daemon's environment besides the root and the bus.
    void setEnvironmentVariable(const QString& name, const QString& value) { extraEnvironment_.insert(name, value); }
    int exitCode() const { return process_.exitCode(); }
    QProcess::ExitStatus exitStatus() const { return process_.exitStatus(); }

    // Standard error so far, whole and as lines (each without its time stamp).
    QByteArray standardError();
    QStringList lines();
    // The output's lines, each without its time stamp.
    static QStringList logMessages(const QByteArray& output);
    // Turns the event loop until a line contains the text (true), or the time runs out; with
    // `from`, only a line written after that much output (outputSize) counts.
    bool waitForLine(const QString& text, int timeoutMs = 15000, qsizetype from = 0);
    // How much the daemon has written to standard error so far, over all its runs.
    qsizetype outputSize() { return standardError().size(); }
    // The lines that contain the text.
    QStringList linesWith(const QString& text);

    // The event documents of the job that the console received as results, in order.
    QList<QVariantMap> postedEventsOfJob(const QString& jobId);
    // One result post as the console received it: its "qv_trace" header, its type, its job id and
    // the event name of its data ("" for a result that is not an event).
    struct PostedEvent {
        QString trace;
        QString type;
        QString jobId;
        QString name;
    };
    // Every result post the console received, in order.
    QList<PostedEvent> postedEvents();
    // The request store's records, oldest first, each its archived fields; empty when there is
    // no store file or it cannot be read.
    QList<QVariantMap> queuedRequests();
    // Writes `count` results straight into the daemon's queues' database, in one transaction, as
    // records of its request store: events named `eventName` of that result type, with a data
    // document of about `padBytes` bytes ("n" its number); their trace ids, in order (none when
    // they could not be written). Call it while the daemon does not run.
    static QStringList queueResults(int count, int padBytes = 1900, int resultType = 7,
                                    const QString& eventName = QStringLiteral("event.backlog"));
    // Every file under the folder (a system path), recursively; their bytes joined.
    QByteArray filesUnder(const QString& absolutePath) const;

private:
    std::optional<qint64> statusKiB(const QByteArray& field) const;
    void readStandardError();
    // The daemon's environment: the root and the system bus.
    QProcessEnvironment environment() const;

    ScopedRoot root_;
    TestConsole console_;
    QProcess process_;
    QByteArray standardError_;
    std::optional<QString> busAddress_;
    std::optional<QString> program_;
    bool updateServiceSet_ = false;
    QProcessEnvironment extraEnvironment_;
};

}  // namespace TestSupport

// Skips the test where the daemon cannot be run, naming why.
#define SKIP_UNLESS_DAEMON_CAN_RUN()                                                         \
    if (const std::optional<QString> reason = TestSupport::DaemonHarness::skipReason()) {   \
        GTEST_SKIP() << reason->toStdString();                                               \
    }
