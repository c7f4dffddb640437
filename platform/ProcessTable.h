// The machine's processes: what each one is, and the two ways of stopping one that the inventory
// offers. Every call looks afresh; nothing is kept between calls.
#pragma once

#include <QList>
#include <QString>
#include <optional>
#include <sys/types.h>

// One process as the kernel describes it.
struct ProcessRecord {
    pid_t pid = 0;
    QString name;                 // the kernel's command name (at most 15 bytes)
    quint64 startTime = 0;        // clock ticks after boot: with the pid, what names this process
    quint64 age = 0;              // clock ticks since it started
    uid_t effectiveUid = 0;
    quint64 cpuTime = 0;          // clock ticks of user and system time, all its threads together
    quint64 virtualSize = 0;      // bytes
    quint64 residentSize = 0;     // bytes
    std::optional<QString> executablePath;  // nil when it has none or it cannot be read
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;

    // Every process in pid order; one that ends while it is read is left out. Nil when the
    // table cannot be listed.
    virtual std::optional<QList<ProcessRecord>> processes() const = 0;
    // One process; nil when it does not exist or cannot be read.
    virtual std::optional<ProcessRecord> process(pid_t pid) const = 0;
    // Clock ticks of user and system time of the process's main thread; nil when unreadable.
    virtual std::optional<quint64> mainThreadCpuTime(pid_t pid) const = 0;

    // Sends SIGTERM to the process only while the pid still names the process that started at
    // `startTime`, never to pid 1 or below; true when it was sent.
    virtual bool terminate(pid_t pid, quint64 startTime) const = 0;
    // Sends SIGTERM to the process group of the process; never to a pid or group of 1 or below,
    // nor to the caller's own group. True when it was sent; false when the process does not exist.
    virtual bool terminateGroupOf(pid_t pid) const = 0;

    // The Linux table, read through the current system probe.
    static const ProcessTable& current();
    // The executable this process runs, from this machine's own /proc (never a probe's): its path
    // without the " (deleted)" the kernel adds once the file was replaced; "" when unreadable.
    static QString ownExecutablePath();
};
