/*
 * Hands out one process-wide table, made on first use.
 */
#include "platform/ProcessTable.h"

#include "platform/LinuxProcessTable.h"

const ProcessTable& ProcessTable::current() {
    static const auto* table = new LinuxProcessTable;
    return *table;
}
