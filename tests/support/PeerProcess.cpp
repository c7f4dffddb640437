/*
 * Runs a helper process and turns its standard output into lines a test can wait for. Output goes
 * through readOutput(), which first looks for the ready line and afterwards collects what follows.
 * The start methods wait on that ready state; lines() and jsonLines() read the collected result.
 */
#include "support/PeerProcess.h"

#include <QCoreApplication>
#include <QFileInfo>

#include "foundation/JSONSerialization.h"
#include "support/ProcessTie.h"
#include "support/TestSupport.h"

namespace TestSupport {

PeerProcess::PeerProcess() {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Has to be set before a start, as the tie runs in the child between fork and exec.
    endWithTest(process_);
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_, [this] { readOutput(); });
}

PeerProcess::~PeerProcess() { stop(); }

bool PeerProcess::start(const QString& program, const QStringList& arguments, int timeoutMs) {
    return startUntilLine(program, arguments, QByteArray(), timeoutMs);
}

bool PeerProcess::startUntilLine(const QString& program, const QStringList& arguments, const QByteArray& readyLine,
                                 int timeoutMs) {
    stop();
    // Nothing of an earlier run may stay: an old parsedLines_ would make jsonLines() skip the new
    // peer's first lines.
    partial_.clear();
    lines_.clear();
    parsedLines_ = 0;
    jsonLines_.clear();
    port_ = 0;
    readyLine_ = readyLine;
    ready_ = false;
    process_.start(program, arguments);
    if (!process_.waitForStarted(timeoutMs)) return false;
    // Also ends when the peer exits, so a failed launch doesn't use up the whole timeout. After a
    // timeout the peer keeps running until stop() or the destructor.
    waitUntil([this] { return ready_ || process_.state() == QProcess::NotRunning; }, timeoutMs);
    return ready_;
}

void PeerProcess::stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(2000)) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QString PeerProcess::python3() {
    const QFileInfo system(QStringLiteral("/usr/bin/python3"));
    return system.isExecutable() ? system.filePath() : QStringLiteral("python3");
}

bool PeerProcess::isRunning() const { return process_.state() != QProcess::NotRunning; }

qint64 PeerProcess::pid() const { return process_.processId(); }

void PeerProcess::readOutput() {
    partial_ += process_.readAllStandardOutput();
    qsizetype end;
    // A read can end in mid-line. "port 80" followed by "80\n" stays in partial_ until the newline
    // comes, so the port is read as 8080, not 80.
    while ((end = partial_.indexOf('\n')) >= 0) {
        const QByteArray line = partial_.left(end).trimmed();
        partial_.remove(0, end + 1);
        if (!ready_) {
            if (readyLine_.isEmpty() && line.startsWith("port ")) {
                port_ = line.mid(5).toInt();
                ready_ = port_ > 0;
            } else if (!readyLine_.isEmpty() && line == readyLine_) {
                ready_ = true;
            }
            // Drops the ready line and whatever came before it; later lines of the same chunk are
            // still collected.
            continue;
        }
        lines_.append(QString::fromUtf8(line));
    }
}

QStringList PeerProcess::lines() {
    QCoreApplication::processEvents();
    readOutput();
    return lines_;
}

QList<QVariantMap> PeerProcess::jsonLines() {
    // Each line is parsed once, as it comes: a peer that prints thousands of lines is polled often.
    const QStringList all = lines();
    // With 3 of 5 lines parsed, this handles indexes 3 and 4. Lines that aren't JSON objects are
    // counted as parsed but not kept.
    for (; parsedLines_ < all.size(); ++parsedLines_) {
        const std::optional<QVariant> value = JSONSerialization::JSONObjectWithData(all.at(parsedLines_).toUtf8());
        if (value && value->typeId() == QMetaType::QVariantMap) jsonLines_.append(value->toMap());
    }
    return jsonLines_;
}

bool PeerProcess::waitForLines(const std::function<bool(const QStringList&)>& predicate, int timeoutMs) {
    return waitUntil([&] { return predicate(lines()); }, timeoutMs);
}

bool PeerProcess::writeLine(const QByteArray& line) {
    if (!isRunning()) return false;
    // The extra 1 is the newline. True means QProcess accepted the bytes, not that the peer has
    // read them.
    return process_.write(line + '\n') == line.size() + 1;
}

}  // namespace TestSupport
