// The push channel's connection: a Socket.IO client of our own on a WebSocket, speaking
// Engine.IO 3 and the Socket.IO protocol of that version, which older Socket.IO servers speak and
// current ones allow. WebSocket transport only, the "/" namespace only, no reconnection: the
// owner makes a new connection for each attempt.
//
// The upgrade request goes to the endpoint's host and port, path "/socket.io/", with the
// endpoint's query and "EIO=3&transport=websocket", carrying the extra header fields; TLS is
// validated as for every request of the daemon. The server opens the Engine.IO session (its ping
// settings held within 100 ms .. 10 min) and then connects the "/" namespace by itself. The
// client pings every ping interval and ends the connection when a pong has not come within the
// ping timeout; it answers a server's ping. Pushed events and binary events (their attachments
// put in place of their placeholders) of the "/" namespace are reported; packets of other
// namespaces, acknowledgements and malformed packets are dropped; acknowledgements asked for are
// not sent (the channel sends nothing but pings and its close).
//
// The connection ends, with one `disconnected` report, when the handshake has not completed in
// time, a pong is missing, the server closes the session, the namespace or the WebSocket, the
// transport fails (reported as an error first, as is a refused upgrade), the server refuses the
// namespace (its error packet is reported as an error first), or disconnect() is called (which
// sends the namespace's close first).
//
// Main thread only.
#pragma once

#include <QList>
#include <QPointer>
#include <QUrl>
#include <memory>
#include <optional>

#include "cloud/SocketIOConnection.h"
#include "cloud/SocketIOPacket.h"
#include "foundation/AgentClock.h"
#include "foundation/SystemLogger.h"

class QWebSocket;

class SocketIOClient : public SocketIOConnection {
public:
    SocketIOClient(Options options, Handlers handlers);
    ~SocketIOClient() override;
    SocketIOClient(const SocketIOClient&) = delete;
    SocketIOClient& operator=(const SocketIOClient&) = delete;

    void connect() override;
    void disconnect() override;
    Status status() const override { return status_; }

    // The WebSocket URL for an endpoint: wss for an https or wss endpoint, ws for an http or ws
    // one on a loopback host, with the endpoint's host, port and query, "EIO=3&transport=websocket"
    // and the path "/socket.io/"; nothing for any other endpoint.
    static std::optional<QUrl> webSocketURL(const QUrl& endpoint);

private:
    void onTextFrame(const QString& frame);
    void onBinaryFrame(const QByteArray& frame);
    void onSocketError();
    void handlePacket(const QString& text);
    void deliverEvent(const QVariant& data);
    void schedulePing();
    void sendText(const QString& frame);
    // Ends the connection once: stops the timers, closes the WebSocket, reports `disconnected`.
    void end(const QString& reason);
    void report(std::function<void()> call);
    // The connection's own log line, when its options ask for them.
    template <typename... Args>
    void note(const QString& format, const Args&... args) const {
        if (options_.log) SystemLogger::instance().debug(QStringLiteral("SocketIOClient: ") + format, args...);
    }

    const Options options_;
    const Handlers handlers_;
    const std::shared_ptr<AgentClock> clock_;
    QPointer<QObject> context_;
    Status status_ = Status::NotConnected;
    QWebSocket* socket_ = nullptr;
    std::optional<SocketIOPacket::OpenParameters> session_;
    // A binary event waiting for its attachments.
    std::optional<SocketIOPacket::Packet> pendingBinary_;
    QList<QByteArray> pendingAttachments_;
    AgentClock::Timer handshakeTimer_;
    AgentClock::Timer pingTimer_;
    AgentClock::Timer pongTimer_;
};
