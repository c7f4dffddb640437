/*
 * Runs the listening end of a local socket: makes, binds and watches it, takes in connections and
 * passes what their peers send to a delegate. An accepted descriptor meets the connection bounds
 * first and the uid check second, and ends up closed, parked in waiting_ until the console user is
 * known, or in the client set. Messages are checked against the console user once more on their
 * way to the delegate. Broadcasts archive their value once and send the same bytes to a snapshot
 * of the set.
 */
#include "useragent/CommSocketServer.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/KeyedArchive.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "platform/ConsoleUserWatch.h"

namespace {
// Shared by every server of the process, so two servers broadcasting dictionaries draw from one
// series of numbers.
std::atomic<qint64> broadcastSequence{0};
// Connections taken in one report of the listening socket; more wake the event loop again, so a
// flood of connections never holds it.
constexpr int kAcceptsPerReport = 64;

SystemLogger& logger() { return SystemLogger::instance(); }

}  // namespace

// clients_ starts as an empty list, not null, because readers dereference the snapshot unchecked.
// clock_ is declared before the members built from it, so it is already set when they take it.
CommSocketServer::CommSocketServer(const QUrl& url, std::shared_ptr<AgentClock> clock)
    : clients_(std::make_shared<const ClientList>()), clock_(std::move(clock)),
      consoleUser_(std::make_unique<ConsoleUserWatch>(clock_)),
      refusals_(std::make_shared<LogLineLimit>(clock_, 1, kRefusalLogSecs,
                                               [](qint64 uid, int more) {
                                                   logger().info(QStringLiteral("CommSocketServer: Refused %1 more connections from uid %2."),
                                                                 more, uid);
                                               })),
      peerLines_(std::make_shared<LogLineLimit>(clock_, kPeerLinesPerSpan, kPeerLineSpanSecs, [](qint64 uid, int more) {
          logger().info(QStringLiteral("CommSocketServer: %1 more lines caused by the peer of uid %2 were not written."), more,
                        uid);
      })),
      peerOutcomeLines_(std::make_shared<LogLineLimit>(clock_, kPeerLinesPerSpan, kPeerLineSpanSecs, [](qint64 uid, int more) {
          logger().info(QStringLiteral("CommSocketServer: %1 more lines of outcomes of the requests of the peer of uid %2 were "
                                       "not written."),
                        more, uid);
      })) {
    setSockURL(url);
    consoleUser_->setAnswered([this] { consoleUserAnswered(); });
}

std::unique_ptr<CommSocketServer> CommSocketServer::initAndStartServer(const QUrl& url) {
    auto server = std::make_unique<CommSocketServer>(url);
    server->startServer();
    return server;
}

CommSocketServer::~CommSocketServer() {
    // The second test catches a socket made by calling socketServerCreate() directly: the status
    // is still Stopped then, but a descriptor is open.
    if (sockStatus() != SockStatusStopped || isSockRefValid()) stopServer();
}

bool CommSocketServer::startServer() {
    if (sockStatus() == SockStatusRunning) return true;
    sockStatus_ = SockStatusStarting;
    // Either failure ends in stopServer(), so a failed start also reaches the delegate as a stop
    // and leaves the status Stopped, ready for another try.
    if (!socketServerCreate() || !socketServerBind()) return startServerCleanup();
    enableWatch();
    sockStatus_ = SockStatusRunning;
    return true;
}

bool CommSocketServer::socketServerCreate() {
    // A second socket would overwrite the descriptor held and leave the first one open with no
    // owner.
    if (isSockRefValid()) return false;
    // Non-blocking, so that the accept loop gets an error once the queue is empty instead of
    // holding up the event loop.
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
    // Set up but not enabled yet: startServer() enables the watch once the socket listens, since
    // accepting before that can only fail.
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
    // bind fails on a path that exists, even a socket file left by a process that has ended, which
    // is why the path is unlinked just before.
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
    {
        std::lock_guard lock(clientsMutex_);
        // Not in the set: their stops reach no one.
        for (const std::shared_ptr<CommSocketClient>& client : std::exchange(waiting_, {})) client->stopClient();
        paused_.clear();
    }
    // Comes before the flushes, because lines written while clients leave still count against
    // their peers' budgets.
    disconnectClients();
    refusals_->flush();
    flushPeerLines();
    // Asked before the descriptor is invalidated; the answer decides afterwards whether the path
    // is unlinked.
    const bool bound = isWatched();
    invalidateSockRef();
    if (bound) {
        if (const std::optional<sockaddr_un> address = sockAddress()) ::unlink(address->sun_path);
    }
    // The delegate still sees the status Stopping during this call; Stopped is set after it
    // returns.
    if (CommSocketServerDelegate* target = delegate()) target->handleSocketServerStopped(this);
    sockStatus_ = SockStatusStopped;
    return true;
}

void CommSocketServer::flushPeerLines() {
    peerLines_->flush();
    peerOutcomeLines_->flush();
}

bool CommSocketServer::isSockConnected() const { return sockStatus() == SockStatusRunning && isSockRefValid(); }

std::shared_ptr<const CommSocketServer::ClientList> CommSocketServer::sockClients() const {
    std::lock_guard lock(snapshotMutex_);
    return clients_;
}

// Only swaps the pointer under snapshotMutex_. Callers copy the list, change the copy and store
// it, so they must hold clientsMutex_ throughout, or one of two simultaneous changes would be
// lost.
void CommSocketServer::setClients(std::shared_ptr<const ClientList> clients) {
    std::lock_guard lock(snapshotMutex_);
    clients_ = std::move(clients);
}

void CommSocketServer::acceptConnections() {
    for (int accepted = 0; accepted < kAcceptsPerReport; ++accepted) {
        const int socket = ::accept4(sockRef(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (socket >= 0) {
            addConnectedClient(socket);
            // The connect notice runs inside addConnectedClient(), and a delegate may stop the
            // server there; the descriptor must not be used after that.
            if (!isSockRefValid()) return;
            continue;
        }
        // These two concern one call or one connection, so the loop tries the next, still within
        // its 64 turns. Any other error, such as an empty queue, ends this report.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
    }
}

bool CommSocketServer::isPeerAllowed(uid_t uid) const {
    if (uid == 0) return true;
    // Uses the kept answer even when it is no longer current; callers that need a fresh one ask
    // isCurrent() first. With no console user, only root passes.
    const std::optional<ConsoleUser::User>& console = consoleUser_->user();
    return console && console->uid == uid;
}

// Without a uid every connection counts. Two admitted and one waiting connection of uid 501 give 3
// for 501, so waiting does not get around the bounds. Reads waiting_, so the caller holds
// clientsMutex_.
int CommSocketServer::connectionCount(std::optional<uid_t> uid) const {
    int count = 0;
    const std::shared_ptr<const ClientList> clients = sockClients();
    for (const ClientList* list : {clients.get(), &waiting_}) {
        for (const std::shared_ptr<CommSocketClient>& client : *list) count += !uid || client->peerUid() == *uid;
    }
    return count;
}

void CommSocketServer::addConnectedClient(int socket) {
    std::lock_guard lock(clientsMutex_);
    const uid_t uid = CommSocketClient::peerUidOf(socket);
    // The bounds and a known answer decide without wrapping the connection.
    std::optional<QString> refusal;
    // With three connections open the fourth is taken; with four open the fifth is refused. The
    // bound in all is looked at only when this one holds.
    if (const int open = connectionCount(uid); open >= kMaxConnectionsPerUser)
        refusal = LogFormat::format(QStringLiteral("CommSocketServer: Refused connection from uid %1: %2 connections of that user are open already."),
                                    qint64(uid), open);
    else if (const int all = connectionCount(std::nullopt); all >= kMaxConnections)
        refusal = LogFormat::format(QStringLiteral("CommSocketServer: Refused connection from uid %1: %2 connections are open already."),
                                    qint64(uid), all);
    // Root needs no answer about the console user. For others an outdated answer leaves the uid
    // undecided, and only the bounds can refuse them here.
    const bool known = uid == 0 || consoleUser_->isCurrent();
    if (!refusal && known && !isPeerAllowed(uid))
        refusal = LogFormat::format(QStringLiteral("CommSocketServer: Refused connection from uid %1."), qint64(uid));
    if (refusal) {
        logRefusal(uid, *refusal);
        ::close(socket);
        return;
    }

    const std::shared_ptr<CommSocketClient> client = CommSocketClient::initWithSocket(socket);
    client->setDelegate(this);
    if (!client->isSockConnected()) return;
    client->setClock(clock_);
    // Root's lines are the daemon's own: root may write the log as it likes anyway.
    if (uid != 0) client->setLineFilter(peerLineFilter(uid));
    client->setReadGate([this](CommSocketClient* reader) { return mayRead(reader); });
    if (known) {
        admitClient(client);
        return;
    }
    // Unread until the console user's answer decides.
    client->pauseReading();
    // Listed before the refresh, so that the answer finds the connection whenever it comes.
    waiting_.append(client);
    consoleUser_->refresh();
}

// Runs under clientsMutex_, both for a new connection and for one that waited. The client enters
// the set before reading resumes, because disconnectClient() ignores clients it does not find
// there and would give no notice.
void CommSocketServer::admitClient(const std::shared_ptr<CommSocketClient>& client) {
    const SystemLogger::LineFilterScope peerLines(client->lineFilter());
    auto clients = std::make_shared<ClientList>(*sockClients());
    clients->append(client);
    setClients(std::move(clients));
    client->resumeReading();
    if (CommSocketServerDelegate* target = delegate()) target->handleSocketClientConnect(client.get());
}

// The line is already formatted, so it goes in as an argument and not as the format itself.
void CommSocketServer::logRefusal(uid_t uid, const QString& line) {
    if (refusals_->admit(qint64(uid))) logger().info(QStringLiteral("%1"), line);
}

// True means only that the answer is current, not that the peer is the console user; delegateFor()
// decides that for each message. A paused client is held weakly, so waiting here does not keep it
// alive.
bool CommSocketServer::mayRead(CommSocketClient* client) {
    if (client->peerUid() == 0 || consoleUser_->isCurrent()) return true;
    paused_.append(client->weak_from_this());
    consoleUser_->refresh();
    return false;
}

void CommSocketServer::consoleUserAnswered() {
    std::lock_guard lock(clientsMutex_);
    // The list is emptied before the walk, so connections added by a notice during the loop go
    // into a fresh list and do not disturb this one.
    for (const std::shared_ptr<CommSocketClient>& client : std::exchange(waiting_, {})) {
        if (!client->isSockConnected()) continue;
        if (isPeerAllowed(client->peerUid())) {
            admitClient(client);
            continue;
        }
        logRefusal(client->peerUid(),
                   LogFormat::format(QStringLiteral("CommSocketServer: Refused connection from uid %1."), qint64(client->peerUid())));
        client->stopClient();
    }
    for (const std::weak_ptr<CommSocketClient>& reader : std::exchange(paused_, {})) {
        // A client that was destroyed or disconnected while paused is skipped.
        const std::shared_ptr<CommSocketClient> client = reader.lock();
        if (client && client->isSockConnected()) client->resumeReading();
    }
}

void CommSocketServer::disconnectClient(CommSocketClient* client) {
    std::lock_guard lock(clientsMutex_);
    // Compares addresses only and never dereferences the pointer wanted, and returns an owning
    // pointer so that the client outlives its removal from the set.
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
    // stopClient() re-enters this method through handleSocketClientDisconnect(), which is why the
    // mutex is recursive. The inner call removes the client and gives the notice; the outer one
    // then no longer finds it and returns. If the stop reported nothing, the outer call does both
    // itself, so there is one notice either way.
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
    // Walks the old snapshot while each call stores a shorter list.
    for (const std::shared_ptr<CommSocketClient>& client : *snapshot) disconnectClient(client.get());
    setClients(std::make_shared<const ClientList>());
}

void CommSocketServer::handleSocketClientDisconnect(CommSocketClient* client) { disconnectClient(client); }

// Asked per message because the console user can change after admission: if uid 501 was admitted
// and 502 now holds the console, messages from 501 get null here and are dropped.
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
    // An empty archive means there is nothing to send, so no client is contacted.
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
    // Replaces a "seq" the caller put in; the caller's own dictionary stays unchanged.
    numbered.insert(QStringLiteral("seq"), broadcastSequence.fetch_add(1));
    SystemLogger::instance().info(QStringLiteral("CommSocketServer: Posting message data to clients: %1"), numbered);
    messageClientsArchive(numbered);
}

void CommSocketServer::messageClientsCommand(const QString& command, const QVariant& data) {
    // Goes straight to the archive step, so commands get no "seq" and no log line here.
    messageClientsArchive(QVariantMap{{QStringLiteral("command"), command}, {QStringLiteral("data"), data}});
}
