// A test peer in a process of its own (the python3 console, the node push-channel server, ...):
// started with QProcess on loopback, it prints "port N" once it listens and then one line per
// thing it saw. The object collects those lines while the main thread's event loop turns, and
// stops the process by its pid when it is stopped or destroyed. Main thread only.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QVariantMap>
#include <functional>

namespace TestSupport {

class PeerProcess {
public:
    PeerProcess();
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts the program and turns the event loop until it prints "port N"; false when it ends,
    // cannot start or the deadline passes first. Its standard error goes to the test's own.
    bool start(const QString& program, const QStringList& arguments, int timeoutMs = 15000);
    // The same for a peer that listens on no port: it is ready once it prints the line.
    bool startUntilLine(const QString& program, const QStringList& arguments, const QByteArray& readyLine,
                        int timeoutMs = 15000);
    // SIGTERM to its pid, then SIGKILL when it has not ended within a second or two.
    void stop();

    // The python3 that runs the python peers: the system's own when there is one, since a
    // version manager's shim found first on the PATH can take seconds to start each peer.
    static QString python3();

    bool isRunning() const;
    qint64 pid() const;
    // The port it printed; 0 before.
    int port() const { return port_; }

    // The lines it printed after the port line, so far.
    QStringList lines();
    // Those lines that are JSON objects, parsed.
    QList<QVariantMap> jsonLines();
    // Turns the event loop until the predicate holds for the lines printed so far.
    bool waitForLines(const std::function<bool(const QStringList&)>& predicate, int timeoutMs = 5000);
    // Writes one line to its standard input; it is sent while the event loop turns.
    bool writeLine(const QByteArray& line);

private:
    void readOutput();

    QProcess process_;
    QByteArray partial_;
    QStringList lines_;
    qsizetype parsedLines_ = 0;
    QList<QVariantMap> jsonLines_;
    int port_ = 0;
    QByteArray readyLine_;  // empty: ready at the port line
    bool ready_ = false;
};

}  // namespace TestSupport
