// The process table over /proc, read through the current system probe: "stat" for the name,
// times and sizes, "status" for the effective user, the "exe" link for the executable. Signals
// go through a pidfd, so that one checked process is the one signalled.
#pragma once

#include "platform/ProcessTable.h"

class SystemProbe;

class LinuxProcessTable : public ProcessTable {
public:
    std::optional<QList<ProcessRecord>> processes() const override;
    std::optional<ProcessRecord> process(pid_t pid) const override;
    std::optional<quint64> mainThreadCpuTime(pid_t pid) const override;
    bool terminate(pid_t pid, quint64 startTime) const override;
    bool terminateGroupOf(pid_t pid) const override;

private:
    static std::optional<ProcessRecord> read(const SystemProbe& probe, pid_t pid, quint64 uptime);
};
