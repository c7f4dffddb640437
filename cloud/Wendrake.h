// The daemon's client of the console's push channel (the Wendrake channel): one Socket.IO
// connection at a time to the endpoint the console named in its sync answer. The channel only
// receives: pushed messages whose names begin "command." (a job to run now) or "event." (a notice)
// go to the delegate; nothing is ever sent on it. The same class formats every agent event as the
// event JSON document and hands it to the engine, which queues it for the console.
//
// A connection is opened only with an auth token and a valid endpoint (https or wss; http or ws
// for a loopback host only), and not when the endpoint begins "http" while an HTTP proxy is set,
// nor when it begins "https" while an HTTPS proxy is set. Its upgrade request carries
// "Authorization" ("Bearer <token>"), "qv_machine" (the machine ID), "qv_orv_machine" (the
// console's id for this machine, when there is one) and "qv_user_agent" (the console requests'
// "User-Agent"); the token is never logged. There is no automatic reconnection.
//
// Each connection counts as one generation: once it is replaced or closed, its reports no longer
// touch the connecting mark or the current connection, its pushed messages are dropped, and only
// its one disconnect still reaches the delegate.
//
// Threads: connect, disconnect, the state queries and every delegate call are on the main thread;
// orvestaEvent and postResultsToOrvestaAsync run on the caller's thread; the command registry has
// a lock of its own.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "cloud/SocketIOConnection.h"
#include "foundation/UnownedPointer.h"

class AgentSettings;
class CommandContext;
class OrvestaAgentInterface;
class SocketIOClient;

// Header field names of the channel's upgrade request.
inline const QString AuthorizationKey = QStringLiteral("Authorization");
inline const QString MachineKey = QStringLiteral("qv_machine");
inline const QString OrvMachineKey = QStringLiteral("qv_orv_machine");
inline const QString UserAgentKey = QStringLiteral("qv_user_agent");

// What the client tells its delegate, on the main thread. Every operation is optional.
class WendrakeDelegate {
public:
    virtual ~WendrakeDelegate() = default;
    // Never called by the client.
    virtual void wendrakePingReply() {}
    virtual void wendrakeMessageReceived(const QString& message) { (void)message; }
    virtual void wendrakeMessageDataReceived(const QByteArray& data) { (void)data; }
    // A pushed command: its name, a new context carrying the console's job id, and its data as a
    // text (an object or array as compact JSON, a number or boolean as its text).
    virtual void wendrakeCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                 const std::optional<QString>& data) {
        (void)command, (void)context, (void)data;
    }
    // A pushed event's name.
    virtual void wendrakeEvent(const QString& eventName) { (void)eventName; }
    virtual void wendrakeDidConnect() {}
    virtual void wendrakeDidDisconnect() {}
    // Never called by this client, which does not reconnect by itself.
    virtual void wendrakeDidReconnect() {}
    // The error's data items.
    virtual void wendrakeError(const QVariantList& data) { (void)data; }
};

class Wendrake {
public:
    // Makes one connection for one attempt.
    using ConnectionFactory = std::function<std::unique_ptr<SocketIOConnection>(const SocketIOConnection::Options& options,
                                                                                SocketIOConnection::Handlers handlers)>;

    // init: no delegate. initWithDelegate:. Both read the shared settings and make real
    // connections.
    Wendrake();
    explicit Wendrake(WendrakeDelegate* delegate);
    // A client reading the given settings and making its connections with the factory, real ones
    // when it is empty (tests).
    Wendrake(WendrakeDelegate* delegate, AgentSettings& settings, ConnectionFactory factory);
    ~Wendrake();
    Wendrake(const Wendrake&) = delete;
    Wendrake& operator=(const Wendrake&) = delete;

    // Stores the engine's entry "kv.engine" in the command registry when it has none.
    void startup();
    // Logs "Wendrake shutting down." and disconnects.
    void shutdown();
    // Opens the channel when the rules above allow it; returns at once, the outcome comes through
    // the delegate. Nothing while connected or connecting.
    void connect();
    // Closes and drops the current connection, if any, and clears the connecting mark. Its
    // disconnect still reaches the delegate, on a later turn.
    void disconnect();
    bool isConnected() const;
    bool isConnecting() const { return connecting_; }
    // NO: the client sends nothing.
    bool canSendData() const { return false; }
    // No effect.
    void ping() {}

    // The command registry: lists of command and event names under a key. Nothing in the daemon
    // reads it.
    void subscribe(const QString& key, const QVariantList& cmds, bool syncResponse);
    void unsubscribe(const QString& key);
    void unsubscribeAll();

    // Stamps the context (a new one when none is given) with the current time in UTC and the
    // event's name, formats the event JSON document and hands both to the engine as a result of
    // type 7, on the calling thread.
    void orvestaEvent(const QString& eventName, std::shared_ptr<CommandContext> context);
    // The dictionary's "context" (a std::shared_ptr<CommandContext>) and "results" (a text) go to
    // the engine's postResultsToOrvestaAsync with type 7.
    void postResultsToOrvestaAsync(const QVariantMap& info);

    // The current connection's reports; the client and acknowledgement arguments are not used
    // (the client is null, there are no acknowledgements).
    void socketIOClientDidConnectAck(SocketIOClient* client, const QVariantList& data, const QVariant& ack);
    void socketIOClientDidDisconnectAck(SocketIOClient* client, const QVariantList& data, const QVariant& ack);
    void socketIOClientDidReconnectAck(SocketIOClient* client, const QVariantList& data, const QVariant& ack);
    void socketIOClientDidErrorAck(SocketIOClient* client, const QVariantList& data, const QVariant& ack);
    // One pushed message: "command." names go to wendrakeCommand, "event." names to wendrakeEvent,
    // others are ignored.
    void socketIOClientEventData(SocketIOClient* client, const QString& event, const QVariantList& data);

    bool connecting() const { return connecting_; }
    void setConnecting(bool connecting) { connecting_ = connecting; }
    // Always null: the connection is the manager.
    SocketIOClient* socketIOClient() const { return nullptr; }
    // The current connection; null while there is none.
    SocketIOConnection* socketManager() const { return manager_.get(); }
    QVariantMap orvestaCommands() const;
    void setOrvestaCommands(const QVariantMap& commands);
    // Not owned (see UnownedPointer).
    WendrakeDelegate* delegate() const { return delegate_.get(); }
    void setDelegate(WendrakeDelegate* delegate) { delegate_ = delegate; }
    OrvestaAgentInterface* engine() const;
    void setEngine(OrvestaAgentInterface* engine);

private:
    SocketIOConnection::Handlers handlersFor(quint64 generation);

    AgentSettings& settings_;
    const ConnectionFactory factory_;
    // The reports of the connections run in this object's context, and stop with it.
    QObject reportContext_;
    bool connecting_ = false;
    std::unique_ptr<SocketIOConnection> manager_;
    quint64 generation_ = 0;
    UnownedPointer<WendrakeDelegate> delegate_;
    mutable std::mutex engineMutex_;
    UnownedPointer<OrvestaAgentInterface> engine_;
    mutable std::mutex commandsMutex_;
    QVariantMap orvestaCommands_;
};
