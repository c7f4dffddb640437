// The signals that ask the daemon to stop, and those that must not end it. SIGTERM (what the
// service manager sends for a stop or a restart) and SIGINT (Ctrl-C) run the daemon's own stop:
// the first one is handed to a callback on the main thread, which runs the shutdown; a second one
// ends the process at once, as the signal's default would; and a stop that has not ended the
// process by the deadline ends it from a watcher thread with the given status. SIGHUP is caught
// and does nothing; SIGPIPE is ignored (a write to a closed peer fails with EPIPE instead).
//
// The signal handler only writes the signal's number to a pipe: a watcher thread, blocked on the
// pipe while nothing happens, forwards it. A program the daemon starts gets the default actions
// back at exec (SIGPIPE included where the starter resets it, as DetachedProcess does).
#pragma once

#include <QObject>
#include <functional>

namespace TerminationSignals {

// Installs the handlers once per process; later calls do nothing. `onStop` runs on the thread of
// `context` (the main thread; the object must live until the process ends) with the signal's name ("SIGTERM", "SIGINT"). When the process still
// runs `deadlineSeconds` after the first signal, `onDeadline` runs on the watcher thread (it should
// write its line) and the process ends with `deadlineStatus`.
void install(QObject* context, std::function<void(const char* signalName)> onStop, double deadlineSeconds,
             std::function<void()> onDeadline, int deadlineStatus);

}  // namespace TerminationSignals
