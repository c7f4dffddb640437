// The built daemon run by the rows that measure it as a whole, under the bench's root: its
// standard error watched for lines, its memory read from /proc.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <memory>

namespace Bench {

class DaemonProcess {
public:
    DaemonProcess() = default;
    ~DaemonProcess() { stop(); }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // Starts the daemon; false when it cannot start.
    bool start();
    // Turns the event loop until a line written since the start holds the text: the seconds from the
    // start, negative when it did not come within the time.
    double waitForLine(const QByteArray& text, int timeoutMs);
    // Turns the event loop for that long.
    static void pause(int ms);
    // Resident memory now and at its peak, in KiB; -1 when it does not run.
    qint64 residentKiB() const { return statusKiB("VmRSS:"); }
    qint64 peakKiB() const { return statusKiB("VmHWM:"); }
    // SIGTERM, then SIGKILL when it has not ended within 10 s.
    void stop();

private:
    qint64 statusKiB(const QByteArray& field) const;

    QProcess process_;
    QByteArray output_;
    double started_ = 0;
};

}  // namespace Bench

class RequestEntry;

namespace Bench {

// An event result of 2 KiB, as the push channel's and the plugins' results are queued.
std::shared_ptr<RequestEntry> resultRecord(int i);

// Writes `count` event results of 2 KiB into the queues' database at the path, in one transaction,
// as the request store keeps them (up to 10,000 each its own record; past that one record's row
// under many guids, which costs the same to keep and to change); false when it failed.
bool queueResults(const QString& databasePath, int count);

}  // namespace Bench
