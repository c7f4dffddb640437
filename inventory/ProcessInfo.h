// One process's name, memory and CPU figures, read once when the record is made.
#pragma once

#include <QString>
#include <QtGlobal>
#include <sys/types.h>

class ProcessInfo {
public:
    // Reads the process; one that cannot be read keeps "" and zero figures.
    explicit ProcessInfo(pid_t pid);

    pid_t pid() const { return pid_; }
    void setPid(pid_t pid) { pid_ = pid; }
    // The process's own name (the kernel's command name), not a user's; "" when unreadable.
    const QString& userName() const { return userName_; }
    void setUserName(QString name) { userName_ = std::move(name); }
    // The main thread's CPU time over the process's life, 1000 being one CPU.
    qint32 cpuUsage() const { return cpuUsage_; }
    void setCpuUsage(qint32 usage) { cpuUsage_ = usage; }
    // The resident size in bytes.
    quint64 physicalMemory() const { return physicalMemory_; }
    void setPhysicalMemory(quint64 bytes) { physicalMemory_ = bytes; }
    // The virtual size in bytes.
    quint64 virtualMemory() const { return virtualMemory_; }
    void setVirtualMemory(quint64 bytes) { virtualMemory_ = bytes; }
    // Never filled: 0.
    quint64 peakVirtualMemory() const { return peakVirtualMemory_; }
    void setPeakVirtualMemory(quint64 bytes) { peakVirtualMemory_ = bytes; }
    bool responding() const { return responding_; }
    void setResponding(bool responding) { responding_ = responding; }

private:
    pid_t pid_ = 0;
    QString userName_;
    qint32 cpuUsage_ = 0;
    quint64 physicalMemory_ = 0;
    quint64 virtualMemory_ = 0;
    quint64 peakVirtualMemory_ = 0;
    bool responding_ = true;
};
