// The built daemon as the rows that measure it run it: under the bench's root, against the test
// console, its log read line by line as it comes.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QEventLoop>
#include <QProcess>
#include <QStringList>
#include <functional>
#include <memory>

class RequestEntry;

namespace Bench {

class Daemon {
public:
    // `wrapper` (such as strace and its arguments) runs the daemon when given.
    explicit Daemon(const QString& root, const QStringList& wrapper = {});
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts it; false when it could not start.
    bool start();
    // Turns the event loop, handing each log line to `line` as it comes, until `line` answers
    // true, the daemon ends or `seconds` pass; whether `line` answered true.
    bool readUntil(const std::function<bool(const QByteArray& line)>& line, double seconds);
    // The started process (the wrapper's, when there is one).
    qint64 processId() const { return process_.processId(); }
    // SIGTERM to the process (or to `pid`), SIGKILL when it has not ended 5 s later.
    void stop(qint64 pid = 0);

    // The UTC time a log line starts with; invalid when it has none.
    static QDateTime loggedAt(const QByteArray& line);
    // Its resident memory now and at its peak, in KiB (of the started process); -1 when it does
    // not run.
    qint64 residentKiB() const { return statusKiB("VmRSS:"); }
    qint64 peakKiB() const { return statusKiB("VmHWM:"); }

private:
    qint64 statusKiB(const QByteArray& field) const;

    QProcess process_;
    QByteArray partial_;
};

// Removes the queues' database of the bench's root, so that a run starts with empty queues.
void clearQueues();

// Turns the event loop for that long.
void pause(int ms);

// An event result of 2 KiB, as the push channel's and the plugins' results are queued.
std::shared_ptr<RequestEntry> resultRecord(int i);

// Writes `count` event results of 2 KiB into the queues' database at the path, in one transaction,
// as the request store keeps them (up to 10,000 each its own record; past that one record's row
// under many guids, which costs the same to keep and to change); false when it failed.
bool queueResults(const QString& databasePath, int count);

}  // namespace Bench
