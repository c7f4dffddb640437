// One connection of the push channel as its owner drives it: made with its options and the
// handlers of its reports, told to connect once and to disconnect. SocketIOClient is the real
// one; tests drive the owner with a fake.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>

class AgentClock;

class SocketIOConnection {
public:
    enum class Status { NotConnected, Connecting, Connected, Disconnected };

    struct Options {
        // The channel's endpoint: https or wss; http or ws for a loopback host only.
        QUrl url;
        // Extra header fields of the upgrade request (texts).
        QVariantMap headers;
        // The connection's own log lines (debug level); they never show the header fields.
        bool log = false;
        // How long the WebSocket and Socket.IO handshakes may take together.
        int handshakeTimeoutMs = 20000;
        // The reports run on this object's thread and are dropped once it is gone; on the main
        // thread when there is none.
        QObject* context = nullptr;
        // The clock of the handshake and ping timers; the system clock when there is none.
        std::shared_ptr<AgentClock> clock;
    };

    // Each report runs on a later turn of the context's event loop, never inside a call of the
    // connection, and may outlive the connection object. An attempt ends in `connected` or in
    // `disconnected`; after `connected`, any number of `error` and `event` reports and at most
    // one `disconnected`.
    struct Handlers {
        std::function<void()> connected;
        // The error's data items (an error packet's data, or the transport's error text).
        std::function<void(const QVariantList& data)> error;
        // A pushed event's name and its data items.
        std::function<void(const QString& name, const QVariantList& items)> event;
        std::function<void()> disconnected;
    };

    virtual ~SocketIOConnection() = default;

    // Opens the connection; a second call does nothing.
    virtual void connect() = 0;
    // Closes the connection; reports `disconnected` unless it was reported already.
    virtual void disconnect() = 0;
    virtual Status status() const = 0;
};
