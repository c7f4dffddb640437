/*
 * Flushes the registered spdlog loggers, then stdout and stderr, because _exit writes out no
 * buffers.
 */
#include "foundation/ProcessExit.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <unistd.h>

void ProcessExit::exitProcess(int status) {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}
