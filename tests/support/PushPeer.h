// The push channel's test peer (tests/peers/socketio/server.js) for one test: a Socket.IO server
// on loopback that prints what it saw (connections with their headers, pings, disconnects) and
// carries out commands (emit, kick, refuse, refuseNamespace, close). Main thread only.
#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include "support/PeerProcess.h"

namespace TestSupport {

class PushPeer {
public:
    enum class Tls { None, Trusted, Untrusted };

    // Starts the peer with these ping settings (milliseconds), on the port (0: the system's
    // choice).
    explicit PushPeer(Tls tls = Tls::None, int pingIntervalMs = 300, int pingTimeoutMs = 300, int port = 0);

    bool ok() const { return process_.port() > 0; }
    // "http://127.0.0.1:<port>" (https with TLS) followed by the path and query.
    QUrl endpoint(const QString& pathAndQuery = QStringLiteral("/")) const;
    qint64 pid() const { return process_.pid(); }
    int port() const { return process_.port(); }
    // Ends the peer, as a server that goes away: its connections end with it.
    void stop() { process_.stop(); }

    // The lines it printed with that "event".
    QList<QVariantMap> seen(const QString& event);
    // Turns the event loop until it has printed `count` lines of that event.
    bool waitFor(const QString& event, int count = 1, int timeoutMs = 10000);
    // Carries out one command and waits until it is done.
    bool command(const QVariantMap& command);

private:
    PeerProcess process_;
    bool https_;
};

}  // namespace TestSupport
