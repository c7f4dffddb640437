/*
 * Fills the record from the process table when it is made; a failed lookup returns early with just
 * the pid set.
 */
#include "inventory/ProcessInfo.h"

#include <limits>

#include "platform/ProcessTable.h"

ProcessInfo::ProcessInfo(pid_t pid) : pid_(pid) {
    const ProcessTable& table = ProcessTable::current();
    const std::optional<ProcessRecord> record = table.process(pid);
    if (!record) return;
    userName_ = record->name;
    virtualMemory_ = record->virtualSize;
    physicalMemory_ = record->residentSize;
    const std::optional<quint64> mainThread = table.mainThreadCpuTime(pid);
    if (mainThread && record->age > 0) {
        // With an age of 4000 and 1000 of main-thread time the share is 250; the cap below keeps
        // the conversion in range.
        const double share = double(*mainThread) * 1000.0 / double(record->age);
        cpuUsage_ = qint32(std::min(share, double(std::numeric_limits<qint32>::max())));
    }
}
