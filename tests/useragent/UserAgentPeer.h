// The user agent's end of the local socket for tests: tests/peers/ua_client.py in a process of its
// own, as root or, through setpriv, as another user. Values are given as the JSON the peer reads
// ({"$url": ...}, {"$date": ...}, {"$data": ...}, {"$null": null}, {"$real": ...} for the kinds
// JSON lacks). Main thread only.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <sys/types.h>

#include "support/PeerProcess.h"

namespace UserAgentPeers {

// Makes the folder and each of its parents up to the root reachable by every user (0755).
bool openToEveryone(const QString& folder, const QString& root);

// One part of what the peer writes: the archive of a JSON value, or raw bytes.
QByteArray archivePart(const QByteArray& valueJson);
QByteArray rawPart(const QByteArray& bytes);

class UserAgentPeer {
public:
    // Connects to the socket as this process's user, or as the user through setpriv on a copy of
    // the peer in `copyFolder` (which every user must be able to reach).
    bool connect(const QString& socketPath, std::optional<uid_t> uid = std::nullopt, const QString& copyFolder = QString());
    // Listens at the path until one client connects.
    bool listen(const QString& socketPath);
    // Makes `count` connections one after another, each closed at once unless `keep`, as in
    // connect(); true once all are made.
    bool connectMany(const QString& socketPath, int count, bool keep, std::optional<uid_t> uid = std::nullopt,
                     const QString& copyFolder = QString());
    // How many of the kept connections the other end has closed.
    int closedCount();

    // Writes the parts joined, cut at the offsets with the pause between the pieces; waits until
    // the peer has written them all.
    bool send(const QList<QByteArray>& parts, const QList<int>& split = {}, int pauseMs = 0);
    bool send(const QByteArray& part) { return send(QList<QByteArray>{part}); }
    // Whether the other end has closed the connection.
    bool isClosed();
    bool waitClosed(int timeoutMs = 5000);
    // The values a listening peer has read so far.
    QList<QVariant> messages();
    bool waitForMessages(int count, int timeoutMs = 5000);
    // A listening peer closes its connection.
    bool closeConnection() { return process_.writeLine(R"({"close":true})"); }
    // Ends the peer (its end of the connection closes).
    void stop() { process_.stop(); }
    TestSupport::PeerProcess& process() { return process_; }

    static QString script();

private:
    bool start(const QString& mode, const QString& socketPath, std::optional<uid_t> uid, const QString& copyFolder,
               const QStringList& more = {});

    TestSupport::PeerProcess process_;
    int sends_ = 0;
};

}  // namespace UserAgentPeers
