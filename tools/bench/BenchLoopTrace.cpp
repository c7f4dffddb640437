/*
 * Times the main thread's gaps between polls from strace's output. The prefix given to the wrapper
 * must be passed again afterwards, since it is how the thread's file is found.
 */
#include "BenchLoopTrace.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <algorithm>

QStringList Bench::loopTraceWrapper(const QString& prefix) {
    if (QStandardPaths::findExecutable("strace").isEmpty()) return {};
    // -ttt stamps each call's start in epoch seconds and -T appends its duration, the two numbers
    // longestAway matches.
    return {"strace", "-f", "--seccomp-bpf", "-e", "trace=poll,ppoll", "-ttt", "-T", "-ff", "-o", prefix};
}

qint64 Bench::tracedDaemon(const QString& prefix) {
    qint64 lowest = 0;
    const QFileInfo info(prefix);
    for (const QString& name : QDir(info.path()).entryList({info.fileName() + ".*"}, QDir::Files)) {
        const qint64 id = name.section('.', -1).toLongLong();
        // A suffix that is no number converts to 0 and is skipped, so 0 returned means no trace
        // file.
        if (id > 0 && (lowest == 0 || id < lowest)) lowest = id;
    }
    return lowest;
}

double Bench::longestAway(const QString& prefix, const QDateTime& from, const QDateTime& to) {
    QFile trace(prefix + "." + QString::number(tracedDaemon(prefix)));
    if (!trace.open(QIODevice::ReadOnly)) return -1;
    const double start = double(from.toMSecsSinceEpoch()) / 1000, end = double(to.toMSecsSinceEpoch()) / 1000;
    double longest = -1, lastReturn = -1;
    // "<seconds>.<micro> poll(...) = n ... <duration>"
    static const QRegularExpression call(R"(^(\d+\.\d+) p?poll\(.*<(\d+\.\d+)>\s*$)");
    while (!trace.atEnd()) {
        const QRegularExpressionMatch match = call.match(QString::fromLatin1(trace.readLine()));
        if (!match.hasMatch()) continue;
        const double entered = match.captured(1).toDouble();
        // A gap that only overlaps the window counts in full: with start 10, a return at 9.5 and a
        // poll at 10.2 give 700 ms.
        if (lastReturn >= 0 && entered >= start && lastReturn <= end) longest = std::max(longest, entered - lastReturn);
        lastReturn = entered + match.captured(2).toDouble();
    }
    return longest < 0 ? -1 : longest * 1000;
}
