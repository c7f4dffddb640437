/*
 * Speaks Socket.IO over one WebSocket, from the handshake through events to the close. Frames are
 * unwrapped in two layers: onTextFrame() handles the engine's open, ping, pong and close, and
 * passes messages to handlePacket(), which handles connects, events and errors. An event with
 * binary attachments is held back until onBinaryFrame() has collected them. Status moves from
 * NotConnected through Connecting to Connected, and every way out goes through end(), except
 * destruction, which reports nothing. Handlers are called through report(), queued on the context
 * object, so they never run inside the client's own methods.
 */
#include "cloud/SocketIOClient.h"

#include <QCoreApplication>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include "cloud/WebService.h"
#include "foundation/SystemLogger.h"

using namespace SocketIOPacket;

namespace {

// How long a closed connection's WebSocket may take over its closing handshake before it is cut.
constexpr int kClosingGraceMs = 2000;

// A line break inside a name or value would end the header early and turn the rest into another
// header, so such text is refused.
bool isHeaderText(const QByteArray& text) {
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

// The "message" frame that closes the "/" namespace.
QString namespaceCloseFrame() {
    Packet packet;
    packet.type = Disconnect;
    const std::optional<Encoded> encoded = encode(packet);
    return encodeEngineText({EngineMessage, encoded ? encoded->text : QString()});
}

}  // namespace

// The clock and context are taken from options_, not from the parameter, which has been moved from
// by then. Members are initialised in declaration order, so options_ must be declared before both.
SocketIOClient::SocketIOClient(Options options, Handlers handlers)
    : options_(std::move(options)),
      handlers_(std::move(handlers)),
      clock_(options_.clock ? options_.clock : AgentClock::systemClock()),
      context_(options_.context ? options_.context : QCoreApplication::instance()) {}

SocketIOClient::~SocketIOClient() {
    // The timers' callbacks capture this, so they must be cancelled before the object goes.
    handshakeTimer_.cancel();
    pingTimer_.cancel();
    pongTimer_.cancel();
    if (!socket_) return;
    QWebSocket* socket = socket_;
    socket_ = nullptr;
    // Drops the socket's connections to the lambdas that capture this; the closing handshake below
    // then cannot call into a destroyed client.
    socket->disconnect();
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    // Let its closing handshake finish on its own, within a grace time.
    if (socket->state() == QAbstractSocket::ConnectedState) socket->close();
    socket->flush();
    // Whichever comes first frees the socket: the end of the handshake or the timer. The timer has
    // the socket as its context, so it does not fire once the socket is gone.
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kClosingGraceMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
}

std::optional<QUrl> SocketIOClient::webSocketURL(const QUrl& endpoint) {
    const QString scheme = endpoint.scheme().toLower();
    const bool secure = scheme == QLatin1String("https") || scheme == QLatin1String("wss");
    if (!secure && scheme != QLatin1String("http") && scheme != QLatin1String("ws")) return std::nullopt;
    // The address rule is asked about the http or https form, so ws and wss endpoints are judged
    // by the same rule as ordinary requests.
    QUrl asked = endpoint;
    asked.setScheme(secure ? QStringLiteral("https") : QStringLiteral("http"));
    if (!WebService::isAllowedURL(asked)) return std::nullopt;
    QUrl url;
    url.setScheme(secure ? QStringLiteral("wss") : QStringLiteral("ws"));
    url.setHost(endpoint.host());
    url.setPort(endpoint.port());
    // Only host, port and query are taken over; the endpoint's own path is replaced. A query of
    // "a=1" becomes "a=1&EIO=3&transport=websocket", and an endpoint without a port (-1) leaves
    // the port unset.
    url.setPath(QStringLiteral("/socket.io/"));
    const QString query = endpoint.query(QUrl::FullyEncoded);
    url.setQuery((query.isEmpty() ? QString() : query + '&') + QStringLiteral("EIO=3&transport=websocket"),
                 QUrl::StrictMode);
    return url;
}

void SocketIOClient::connect() {
    // A client connects once: end() leaves it Disconnected, never NotConnected, so connecting
    // again takes a new object.
    if (status_ != Status::NotConnected) return;
    status_ = Status::Connecting;
    const std::optional<QUrl> url = webSocketURL(options_.url);
    if (!url) {
        // Posted before end() posts its own call, so the error handler runs before the
        // disconnected one.
        report([handlers = handlers_] {
            if (handlers.error) handlers.error({QStringLiteral("The channel's address is not allowed.")});
        });
        end(QStringLiteral("address not allowed"));
        return;
    }
    note(QStringLiteral("Connecting to %1"), WebService::displayURL(*url));

    QNetworkRequest request(*url);
    for (auto it = options_.headers.cbegin(); it != options_.headers.cend(); ++it) {
        const QByteArray name = it.key().toUtf8();
        const QByteArray value = it.value().toString().toUtf8();
        // A header that cannot be sent as it stands is skipped without a notice, and the
        // connection goes on without it.
        if (!name.isEmpty() && isHeaderText(name) && isHeaderText(value)) request.setRawHeader(name, value);
    }
    socket_ = new QWebSocket;
    socket_->setSslConfiguration(WebService::sslConfiguration());
    // The signals are wired before open(), so none can be missed.
    QObject::connect(socket_, &QWebSocket::textMessageReceived, socket_, [this](const QString& frame) { onTextFrame(frame); });
    QObject::connect(socket_, &QWebSocket::binaryMessageReceived, socket_,
                     [this](const QByteArray& frame) { onBinaryFrame(frame); });
    QObject::connect(socket_, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), socket_,
                     [this](QAbstractSocket::SocketError) { onSocketError(); });
    QObject::connect(socket_, &QWebSocket::disconnected, socket_, [this] { end(QStringLiteral("WebSocket closed")); });
    // The limit runs until the namespace's Connect packet arrives, not just until the WebSocket
    // opens. The clock takes seconds, so 5000 ms is passed as 5.0.
    handshakeTimer_ = clock_->singleShot(options_.handshakeTimeoutMs / 1000.0, [this] { end(QStringLiteral("handshake timeout")); });
    socket_->open(request);
}

void SocketIOClient::disconnect() {
    if (status_ == Status::Disconnected) return;
    // The close frame has to go out before end(), which closes the socket. Called before
    // connect(), this still ends the client and reports a disconnect.
    if (socket_ && socket_->state() == QAbstractSocket::ConnectedState) sendText(namespaceCloseFrame());
    end(QStringLiteral("disconnect"));
}

void SocketIOClient::onTextFrame(const QString& frame) {
    // The socket outlives end(), so frames may still arrive during its closing handshake and are
    // ignored.
    if (status_ == Status::Disconnected) return;
    const std::optional<EnginePacket> packet = decodeEngineText(frame);
    if (!packet) {
        note(QStringLiteral("Dropped a malformed frame"));
        return;
    }
    switch (packet->type) {
    case EngineOpen:
        // Only the first valid open packet counts; a malformed one leaves session_ empty, so a
        // later one can still be accepted.
        if (session_) return;
        session_ = decodeOpen(packet->data);
        if (!session_) {
            note(QStringLiteral("Dropped a malformed open packet"));
            return;
        }
        note(QStringLiteral("Session open: ping interval %1 ms, ping timeout %2 ms"), session_->pingIntervalMs,
             session_->pingTimeoutMs);
        schedulePing();
        return;
    case EngineClose: end(QStringLiteral("session closed by the server")); return;
    case EnginePing: sendText(encodeEngineText({EnginePong, packet->data})); return;
    case EnginePong:
        // A pong that no ping is waiting for must not restart the interval and so put off the next
        // ping.
        if (!pongTimer_.isActive()) return;
        pongTimer_.cancel();
        schedulePing();
        return;
    case EngineMessage: handlePacket(packet->data); return;
    default: return;
    }
}

void SocketIOClient::onBinaryFrame(const QByteArray& frame) {
    if (status_ == Status::Disconnected || !pendingBinary_) return;
    const std::optional<QByteArray> bytes = decodeEngineBinary(frame);
    if (!bytes) {
        note(QStringLiteral("Dropped a malformed binary frame"));
        return;
    }
    pendingAttachments_.append(*bytes);
    // With two attachments the first frame returns here and the second goes on to rebuild the
    // event.
    if (pendingAttachments_.size() < pendingBinary_->attachments) return;
    // Both pending members are emptied as they are read, so the next binary event starts with no
    // attachments left over.
    const Packet packet = *std::exchange(pendingBinary_, std::nullopt);
    const std::optional<QVariant> data = reconstruct(*packet.data, std::exchange(pendingAttachments_, {}));
    if (data && packet.type == BinaryEvent) deliverEvent(*data);
}

void SocketIOClient::onSocketError() {
    // A socket can also report an error while it closes; after end() that is no longer news.
    if (status_ == Status::Disconnected || !socket_) return;
    const QString text = socket_->errorString();
    note(QStringLiteral("Transport error: %1"), text);
    report([handlers = handlers_, text] {
        if (handlers.error) handlers.error({text});
    });
    end(QStringLiteral("transport error"));
}

void SocketIOClient::handlePacket(const QString& text) {
    const std::optional<Packet> packet = decode(text);
    // A text packet in the middle of a binary one's attachments ends that one.
    pendingBinary_.reset();
    pendingAttachments_.clear();
    if (!packet) {
        note(QStringLiteral("Dropped a malformed packet"));
        return;
    }
    // The check comes after the reset above, so a packet for another namespace also drops a
    // half-received binary event.
    if (packet->nsp != QLatin1String("/")) return;
    switch (packet->type) {
    case Connect:
        // A repeated Connect changes nothing, so the connected handler is called once at most.
        if (status_ != Status::Connecting) return;
        status_ = Status::Connected;
        handshakeTimer_.cancel();
        note(QStringLiteral("Connected"));
        report([handlers = handlers_] {
            if (handlers.connected) handlers.connected();
        });
        return;
    case Disconnect: end(QStringLiteral("namespace closed by the server")); return;
    case Event: deliverEvent(*packet->data); return;
    case BinaryEvent:
        // Without attachments no binary frame would follow to complete the event, so it is
        // delivered at once.
        if (packet->attachments == 0) return deliverEvent(*packet->data);
        pendingBinary_ = packet;
        return;
    case Error: {
        note(QStringLiteral("Error packet"));
        const QVariantList data = packet->data ? QVariantList{*packet->data} : QVariantList{};
        report([handlers = handlers_, data] {
            if (handlers.error) handlers.error(data);
        });
        // The server refused the namespace: the attempt is over, though the session stays open.
        if (status_ == Status::Connecting) end(QStringLiteral("namespace refused"));
        return;
    }
    default: return;
    }
}

void SocketIOClient::deliverEvent(const QVariant& data) {
    // Events that arrive before the namespace is connected are dropped, not kept for later.
    if (status_ != Status::Connected) return;
    const QVariantList list = data.toList();
    // The first element is the name and the rest are the arguments: ["job", 5] gives "job" and
    // [5]. An empty list gives an empty name and no arguments.
    const QString name = list.value(0).toString();
    note(QStringLiteral("Event: %1"), name);
    report([handlers = handlers_, name, items = list.mid(1)] {
        if (handlers.event) handlers.event(name, items);
    });
}

void SocketIOClient::schedulePing() {
    if (!session_) return;
    // With an interval of 25000 ms and a timeout of 5000 ms, the ping goes out after 25 s and the
    // connection ends at 30 s without a pong. A pong starts the next interval, so at most one ping
    // is waiting for its answer.
    pingTimer_ = clock_->singleShot(session_->pingIntervalMs / 1000.0, [this] {
        sendText(encodeEngineText({EnginePing, QString()}));
        pongTimer_ = clock_->singleShot(session_->pingTimeoutMs / 1000.0, [this] { end(QStringLiteral("ping timeout")); });
    });
}

void SocketIOClient::sendText(const QString& frame) {
    if (socket_) socket_->sendTextMessage(frame);
}

void SocketIOClient::end(const QString& reason) {
    if (status_ == Status::Disconnected) return;
    // Set before the socket is closed, because close() can lead to the disconnected signal, which
    // calls end() again; the check above then returns, and the handler hears of one disconnect
    // only.
    status_ = Status::Disconnected;
    handshakeTimer_.cancel();
    pingTimer_.cancel();
    pongTimer_.cancel();
    pendingBinary_.reset();
    pendingAttachments_.clear();
    // The socket is closed but not deleted, since end() may be running inside one of its signals;
    // the destructor disposes of it.
    if (socket_ && socket_->state() != QAbstractSocket::UnconnectedState) socket_->close();
    note(QStringLiteral("Disconnected: %1"), reason);
    report([handlers = handlers_] {
        if (handlers.disconnected) handlers.disconnected();
    });
}

void SocketIOClient::report(std::function<void()> call) {
    if (!context_) return;
    // Callers capture a copy of the handlers, not this, so a queued call still works if the client
    // is destroyed first. Once the context object is gone, calls are dropped.
    QMetaObject::invokeMethod(context_.data(), std::move(call), Qt::QueuedConnection);
}
