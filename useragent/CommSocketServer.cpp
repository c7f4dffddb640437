#include "useragent/CommSocketServer.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/KeyedArchive.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "platform/ConsoleUser.h"

namespace {
std::atomic<qint64> broadcastSequence{0};
}  // namespace

CommSocketServer::CommSocketServer(const QUrl& url) : clients_(std::make_shared<const ClientList>()) { setSockURL(url); }

std::unique_ptr<CommSocketServer> CommSocketServer::initAndStartServer(const QUrl& url) {
    auto server = std::make_unique<CommSocketServer>(url);
    server->startServer();
    return server;
}

CommSocketServer::~CommSocketServer() {
    if (sockStatus() != SockStatusStopped || isSockRefValid()) stopServer();
}

bool CommSocketServer::startServer() {
    if (sockStatus() == SockStatusRunning) return true;
    sockStatus_ = SockStatusStarting;
    if (!socketServerCreate() || !socketServerBind()) return startServerCleanup();
    enableWatch();
    sockStatus_ = SockStatusRunning;
    return true;
}

bool CommSocketServer::socketServerCreate() {
    if (isSockRefValid()) return false;
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0) {
        SystemLogger::instance().error(QStringLiteral("CommSocketServer: Could not make the socket: %1"), sockLastError());
        return false;
    }
    const int on = 1;
    const int bufferBytes = kBufferBytes;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    setSockRef(socket);
    watchSockRef([this] { acceptConnections(); }, false);
    return true;
}

bool CommSocketServer::socketServerBind() {
    const QString path = sockURL().toLocalFile();
    const std::optional<sockaddr_un> address = sockAddress();
    if (!address) {
        SystemLogger::instance().error(QStringLiteral("CommSocketServer: The socket path does not fit a socket address: %1"),
                                       PathCodec::display(path));
        return false;
    }
    ::unlink(address->sun_path);
    if (::bind(sockRef(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(sockRef(), SOMAXCONN) != 0) {
        SystemLogger::instance().error(QStringLiteral("CommSocketServer: Could not listen at %1: %2"), PathCodec::display(path),
                                       sockLastError());
        return false;
    }
    // Every user's agent connects; who may stay is decided per connection.
    ::chmod(address->sun_path, 0777);
    return true;
}

bool CommSocketServer::startServerCleanup() {
    stopServer();
    return false;
}

bool CommSocketServer::stopServer() {
    sockStatus_ = SockStatusStopping;
    disconnectClients();
    const bool bound = isWatched();
    invalidateSockRef();
    if (bound) {
        if (const std::optional<sockaddr_un> address = sockAddress()) ::unlink(address->sun_path);
    }
    if (CommSocketServerDelegate* target = delegate()) target->handleSocketServerStopped(this);
    sockStatus_ = SockStatusStopped;
    return true;
}

bool CommSocketServer::isSockConnected() const { return sockStatus() == SockStatusRunning && isSockRefValid(); }

std::shared_ptr<const CommSocketServer::ClientList> CommSocketServer::sockClients() const {
    std::lock_guard lock(snapshotMutex_);
    return clients_;
}

void CommSocketServer::setClients(std::shared_ptr<const ClientList> clients) {
    std::lock_guard lock(snapshotMutex_);
    clients_ = std::move(clients);
}

void CommSocketServer::acceptConnections() {
    // Each report takes the connections waiting then; more wake the event loop again.
    for (;;) {
        const int socket = ::accept4(sockRef(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket >= 0) {
            addConnectedClient(socket);
            if (!isSockRefValid()) return;
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
    }
}

bool CommSocketServer::isPeerAllowed(uid_t uid) {
    if (uid == 0) return true;
    const std::optional<ConsoleUser::User> console = ConsoleUser::current()->user();
    return console && console->uid == uid;
}

void CommSocketServer::addConnectedClient(int socket) {
    std::lock_guard lock(clientsMutex_);
    const std::shared_ptr<CommSocketClient> client = CommSocketClient::initWithSocket(socket);
    client->setDelegate(this);
    if (!client->isSockConnected()) return;
    if (!isPeerAllowed(client->peerUid())) {
        SystemLogger::instance().info(QStringLiteral("CommSocketServer: Refused connection from uid %1."), qint64(client->peerUid()));
        // Not in the set: its disconnect reaches no one.
        client->stopClient();
        return;
    }
    auto clients = std::make_shared<ClientList>(*sockClients());
    clients->append(client);
    setClients(std::move(clients));
    if (CommSocketServerDelegate* target = delegate()) target->handleSocketClientConnect(client.get());
}

void CommSocketServer::disconnectClient(CommSocketClient* client) {
    std::lock_guard lock(clientsMutex_);
    const auto holds = [this](const CommSocketClient* wanted) {
        const std::shared_ptr<const ClientList> clients = sockClients();
        for (const std::shared_ptr<CommSocketClient>& held : *clients) {
            if (held.get() == wanted) return held;
        }
        return std::shared_ptr<CommSocketClient>();
    };
    // Held until its notice is over.
    const std::shared_ptr<CommSocketClient> held = holds(client);
    if (!held) return;
    if (held->isSockRefValid()) {
        // Its stop reports back here, which takes it out of the set with its notice.
        held->stopClient();
        if (!holds(client)) return;
    }
    auto clients = std::make_shared<ClientList>(*sockClients());
    clients->removeAll(held);
    setClients(std::move(clients));
    if (CommSocketServerDelegate* target = delegate()) target->handleSocketClientDisconnect(client);
}

void CommSocketServer::disconnectClients() {
    std::lock_guard lock(clientsMutex_);
    const std::shared_ptr<const ClientList> snapshot = sockClients();
    for (const std::shared_ptr<CommSocketClient>& client : *snapshot) disconnectClient(client.get());
    setClients(std::make_shared<const ClientList>());
}

void CommSocketServer::handleSocketClientDisconnect(CommSocketClient* client) { disconnectClient(client); }

CommSocketServerDelegate* CommSocketServer::delegateFor(const CommSocketClient* client) const {
    CommSocketServerDelegate* target = delegate();
    return target && isPeerAllowed(client->peerUid()) ? target : nullptr;
}

void CommSocketServer::handleSocketClientMsgURL(const QUrl& url, CommSocketClient* client) {
    if (CommSocketServerDelegate* target = delegateFor(client)) target->handleSocketServerMsgURL(url, client);
}

void CommSocketServer::handleSocketClientMsgString(const QString& string, CommSocketClient* client) {
    if (CommSocketServerDelegate* target = delegateFor(client)) target->handleSocketServerMsgString(string, client);
}

void CommSocketServer::handleSocketClientMsgNumber(const QVariant& number, CommSocketClient* client) {
    if (CommSocketServerDelegate* target = delegateFor(client)) target->handleSocketServerMsgNumber(number, client);
}

void CommSocketServer::handleSocketClientMsgArray(const QVariantList& array, CommSocketClient* client) {
    if (CommSocketServerDelegate* target = delegateFor(client)) target->handleSocketServerMsgArray(array, client);
}

void CommSocketServer::handleSocketClientMsgDict(const QVariantMap& dict, CommSocketClient* client) {
    if (CommSocketServerDelegate* target = delegateFor(client)) target->handleSocketServerMsgDict(dict, client);
}

void CommSocketServer::handleSocketClientMsgCommand(const QString& command, const QVariant& data, CommSocketClient* client) {
    if (CommSocketServerDelegate* target = delegateFor(client)) target->handleSocketServerMsgCommand(command, data, client);
}

void CommSocketServer::messageClientsArchive(const QVariant& value) {
    const QByteArray data = KeyedArchive::archivedData(value);
    if (data.isEmpty()) return;
    const std::shared_ptr<const ClientList> snapshot = sockClients();
    for (const std::shared_ptr<CommSocketClient>& client : *snapshot) client->messageData(data);
}

void CommSocketServer::messageClientsURL(const QUrl& url) { messageClientsArchive(url); }
void CommSocketServer::messageClientsString(const QString& string) { messageClientsArchive(string); }
void CommSocketServer::messageClientsNumber(const QVariant& number) { messageClientsArchive(number); }
void CommSocketServer::messageClientsArray(const QVariantList& array) { messageClientsArchive(array); }

void CommSocketServer::messageClientsDict(const QVariantMap& dict) {
    QVariantMap numbered = dict;
    numbered.insert(QStringLiteral("seq"), broadcastSequence.fetch_add(1));
    SystemLogger::instance().info(QStringLiteral("CommSocketServer: Posting message data to clients: %1"), numbered);
    messageClientsArchive(numbered);
}

void CommSocketServer::messageClientsCommand(const QString& command, const QVariant& data) {
    messageClientsArchive(QVariantMap{{QStringLiteral("command"), command}, {QStringLiteral("data"), data}});
}
