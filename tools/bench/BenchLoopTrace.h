// The built daemon's main thread traced with strace (its waits for events only): how long it is
// away from its event loop at the most.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace Bench {

// The wrapper that traces every thread's waits for events into "<prefix>.<thread id>"; empty when
// strace is not installed.
QStringList loopTraceWrapper(const QString& prefix);
// The traced daemon's process id: its main thread's, the lowest thread id traced.
qint64 tracedDaemon(const QString& prefix);
// The longest time, in ms, that the main thread spent between two of its waits for events (from
// the end of one poll to the start of the next) within [from, to]; -1 when nothing was traced.
double longestAway(const QString& prefix, const QDateTime& from, const QDateTime& to);

}  // namespace Bench
