// The one way the process ends. Worker threads (the file watcher, the thread pool, plugins) may
// still be running when the process decides to end; static destructors must not run under them,
// so the logs are flushed and the process leaves with _exit.
#pragma once

namespace ProcessExit {

[[noreturn]] void exitProcess(int status);

}  // namespace ProcessExit
