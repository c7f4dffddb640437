/*
 * Carries typed messages over one local stream socket, in both directions. A report of the watch
 * leads to socketReadable, whose reads go through messageReceived into the buffer; each message
 * cut from it is decoded and handed by dispatchMessage to the delegate method for its kind.
 * Sending runs the other way: the value is archived and goes out through messageData while the
 * client is running. Failed starts, a closed peer and an overdue message end in stopClient, which
 * resets the shared state: status, timer, socket and buffer. Delegate calls may stop the client,
 * so the reading loops test the connection again after each one.
 */
#include "useragent/CommSocketClient.h"

#include <cerrno>
#include <sys/socket.h>
#include <sys/time.h>

#include "agent/shared/RecordFields.h"
#include "foundation/KeyedArchive.h"
#include "foundation/SystemLogger.h"
#include "foundation/ValueReading.h"

namespace {

// messageCommand writes these keys and dispatchMessage looks for them, so both ends of the
// connection must use the same texts.
const QString kCommandKey = QStringLiteral("command");
const QString kDataKey = QStringLiteral("data");
// Reads of one report of the socket; a peer that never stops writing still lets the event loop turn.
constexpr int kReadsPerReport = 16;

// Zero seconds takes the limit off again: the socket then waits without end.
void setTimeout(int socket, int option, int seconds) {
    timeval timeout {};
    timeout.tv_sec = seconds;
    ::setsockopt(socket, SOL_SOCKET, option, &timeout, sizeof timeout);
}

}  // namespace

CommSocketClient::CommSocketClient() = default;

CommSocketClient::CommSocketClient(const QUrl& url) { setSockURL(url); }

CommSocketClient::~CommSocketClient() {
    // A client that never started, or has already stopped, is skipped, so its delegate hears no
    // extra disconnect.
    if (sockStatus() != SockStatusStopped || isSockRefValid()) stopClient();
}

std::shared_ptr<CommSocketClient> CommSocketClient::initWithSocket(int socket) {
    // make_shared cannot reach the private default constructor.
    std::shared_ptr<CommSocketClient> client(new CommSocketClient());
    client->sockStatus_ = SockStatusStarting;
    // Without a socket of its own it would make a new one.
    if (socket < 0 || !client->socketClientCreate(socket)) {
        // stopClient closes only a socket the client has taken, so a refused one is closed here.
        if (socket >= 0) ::close(socket);
        client->stopClient();
        return client;
    }
    client->peerUid_ = peerUidOf(socket);
    client->peerPid_ = peerPidOf(socket);
    // The watch belongs to the client, so a shared pointer in its handler would keep the client
    // alive for as long as it is watched. The lock holds the client only during a report, even if
    // the delegate drops the last other reference.
    const std::weak_ptr<CommSocketClient> weak = client;
    client->watchSockRef([weak] {
        if (const std::shared_ptr<CommSocketClient> held = weak.lock()) held->socketReadable();
    });
    client->sockStatus_ = SockStatusRunning;
    return client;
}

namespace {

std::optional<ucred> peerCredentials(int socket) {
    ucred credentials {};
    socklen_t size = sizeof credentials;
    // An answer of another size counts as unknown, as a failed call does.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && size == sizeof credentials)
        return credentials;
    return std::nullopt;
}

}  // namespace

uid_t CommSocketClient::peerUidOf(int socket) {
    const std::optional<ucred> credentials = peerCredentials(socket);
    // The fallback must not be 0, which is root's id.
    return credentials ? credentials->uid : uid_t(-1);
}

pid_t CommSocketClient::peerPidOf(int socket) {
    const std::optional<ucred> credentials = peerCredentials(socket);
    return credentials ? credentials->pid : 0;
}

std::shared_ptr<CommSocketClient> CommSocketClient::initAndStartClient(const QUrl& url) {
    auto client = std::make_shared<CommSocketClient>(url);
    client->startClient();
    return client;
}

bool CommSocketClient::startClient() {
    if (sockStatus() == SockStatusRunning) return true;
    sockStatus_ = SockStatusStarting;
    // A failure at either step goes through stopClient, so the delegate hears a disconnect without
    // a connect before it.
    if (!socketClientCreate(-1) || !socketClientBind()) return startClientCleanup();
    // A client that no shared pointer holds lives as long as its owner keeps it, which outlives
    // the watch.
    const std::weak_ptr<CommSocketClient> weak = weak_from_this();
    // Unlike the handler in initWithSocket, this one reads even when the lock gives null, since a
    // client without a shared owner has nothing to lock. For a shared one, held keeps it alive
    // until the read is over.
    watchSockRef([this, weak] {
        const std::shared_ptr<CommSocketClient> held = weak.lock();
        socketReadable();
    });
    // Set before the delegate is told, so that it can already send from its connect handler:
    // messageData refuses unless the status is running.
    sockStatus_ = SockStatusRunning;
    if (CommSocketClientDelegate* target = delegate()) target->handleSocketClientConnect(this);
    return true;
}

bool CommSocketClient::stopClient() {
    // Leaving the running state first makes new sends fail at once and ends the loop in
    // messageReceived when the stop comes from a delegate call.
    sockStatus_ = SockStatusStopping;
    unfinishedTimer_.cancel();
    invalidateSockRef();
    // The beginning of a message must not be joined to the bytes of a later connection.
    received_.clear();
    if (CommSocketClientDelegate* target = delegate()) target->handleSocketClientDisconnect(this);
    sockStatus_ = SockStatusStopped;
    return true;
}

bool CommSocketClient::startClientCleanup() {
    stopClient();
    return false;
}

bool CommSocketClient::socketClientCreate(int socket) {
    // Taking a second socket would lose the descriptor already held. When this answers false, a
    // socket passed in still belongs to the caller.
    if (isSockRefValid()) return false;
    if (socket < 0) socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return false;
    const int bufferBytes = kBufferBytes;
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    setSockRef(socket);
    return true;
}

bool CommSocketClient::socketClientBind() {
    const std::optional<sockaddr_un> address = sockAddress();
    if (!address || !isSockRefValid()) return false;
    // The connect waits at most this long for room in the server's queue; later sends wait as
    // long as the server takes.
    setTimeout(sockRef(), SO_SNDTIMEO, kConnectTimeoutSecs);
    if (::connect(sockRef(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return false;
    setTimeout(sockRef(), SO_SNDTIMEO, 0);
    return true;
}

bool CommSocketClient::isSockConnected() const { return sockStatus() == SockStatusRunning && isSockRefValid(); }

void CommSocketClient::socketReadable() {
    const SystemLogger::LineFilterScope peerLines(lineFilter_);
    // While paused, unread bytes stay in the system's socket buffer; the notifier reports them
    // once reading is resumed.
    if (readGate_ && !readGate_(this)) {
        pauseReading();
        return;
    }
    char buffer[kBufferBytes];
    // One report takes at most 16 reads of 16384 bytes, 262144 in all; the notifier reports again
    // for what is left. The socket is tested each time because a message just delivered may have
    // stopped the client.
    for (int reads = 0; reads < kReadsPerReport && isSockRefValid(); ++reads) {
        // A connecting client's socket is a blocking one: without MSG_DONTWAIT, the read after the
        // last byte would hold up the event loop.
        const ssize_t got = ::recv(sockRef(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            messageReceived(QByteArray(buffer, got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // The peer closed its end; a failed read counts as that too.
        stopClient();
        return;
    }
}

void CommSocketClient::messageReceived(const QByteArray& bytes) {
    static const KeyedArchiveLimits limits{kMaxMessageDepth, kMaxMessageNodes, CommSocketMessageBuffer::kMaxMessageBytes};
    received_.append(bytes);
    bool progressed = false;
    // One read may bring two and a half messages: two are handed on and the half waits in the
    // buffer for the next read.
    while (isSockConnected()) {
        const std::optional<CommSocketMessageBuffer::Piece> piece = received_.next();
        if (!piece) break;
        // A message cut out whole counts even if it then fails to decode; dropped bytes do not, so
        // they never renew the time limit.
        progressed = progressed || !piece->message.isEmpty();
        QString reason = piece->reason;
        std::optional<QVariant> root;
        if (!piece->message.isEmpty()) root = KeyedArchive::unarchivedObject(piece->message, messageClasses(), limits, &reason);
        if (!root) {
            SystemLogger::instance().error(QStringLiteral("CommSocketClient: Dropped undecodable message: %1"), reason);
            continue;
        }
        dispatchMessage(*root);
    }
    // After a stop the timer is cancelled and must not be armed again.
    if (isSockConnected()) limitUnfinishedMessage(progressed);
}

void CommSocketClient::limitUnfinishedMessage(bool progressed) {
    if (received_.pending() == 0) {
        unfinishedTimer_.cancel();
        return;
    }
    // A message begun at 0 s is due by 10 s, and more of its bytes at 4 s change nothing. If it is
    // completed at 4 s and another has begun, the limit starts afresh and runs to 14 s.
    if (unfinishedTimer_.isActive() && !progressed) return;
    // The timer is this client's own and is cancelled when it stops, so it never outlives it; a
    // shared client is held until its stop is over.
    unfinishedTimer_ = clock_->singleShot(
        kUnfinishedMessageSecs,
        [this, weak = weak_from_this()] {
            const std::shared_ptr<CommSocketClient> held = weak.lock();
            // The timer fires outside socketReadable, so its filter scope does not reach here.
            const SystemLogger::LineFilterScope peerLines(lineFilter_);
            SystemLogger::instance().error(
                QStringLiteral("CommSocketClient: Closing the connection: a message stayed unfinished for %1 seconds."),
                int(kUnfinishedMessageSecs));
            stopClient();
        },
        watchContext());
}

void CommSocketClient::dispatchMessage(const QVariant& root) {
    CommSocketClientDelegate* target = delegate();
    if (!target) return;
    const int type = root.typeId();
    if (type == QMetaType::QUrl) {
        target->handleSocketClientMsgURL(root.toUrl(), this);
    } else if (type == QMetaType::QString) {
        target->handleSocketClientMsgString(root.toString(), this);
    } else if (ValueReading::numberKind(root) != ValueReading::NumberKind::None) {
        target->handleSocketClientMsgNumber(root, this);
    } else if (type == QMetaType::QVariantList) {
        target->handleSocketClientMsgArray(root.toList(), this);
    } else if (type == QMetaType::QVariantMap) {
        const QVariantMap dict = root.toMap();
        // Both keys are needed: a dictionary with only "command" goes to
        // handleSocketClientMsgDict. Further keys beside the two are not passed on with a command.
        if (dict.contains(kCommandKey) && dict.contains(kDataKey)) {
            // A command's name is a text; a number stands for its text, anything else for "".
            const QString command = RecordFields::textForKey(dict, kCommandKey).value_or(QString());
            target->handleSocketClientMsgCommand(command, dict.value(kDataKey), this);
        } else {
            target->handleSocketClientMsgDict(dict, this);
        }
    }
    // A date reaches nobody.
}

bool CommSocketClient::messageData(const QByteArray& data) {
    if (!isSockConnected()) return false;
    if (sendAll(data)) return true;
    // Kept at once, since logging may change errno.
    const int error = errno;
    SystemLogger::instance().error(QStringLiteral("CommSocketClient:messageData: could not send data: error=%1"), error);
    SystemLogger::instance().error(QStringLiteral("Error: %1"), sockLastError(error));
    return false;
}

bool CommSocketClient::messageArchive(const QVariant& value) {
    const QByteArray data = KeyedArchive::archivedData(value);
    // An empty archive means that the value could not be archived; nothing is sent then.
    return !data.isEmpty() && messageData(data);
}

// The receiver goes by the type of the value, not by the method that sent it: a dictionary with
// both command keys sent by messageDict arrives as a command.
bool CommSocketClient::messageURL(const QUrl& url) { return messageArchive(url); }
bool CommSocketClient::messageString(const QString& string) { return messageArchive(string); }
bool CommSocketClient::messageNumber(const QVariant& number) { return messageArchive(number); }
bool CommSocketClient::messageArray(const QVariantList& array) { return messageArchive(array); }
bool CommSocketClient::messageDict(const QVariantMap& dict) { return messageArchive(dict); }

bool CommSocketClient::messageCommand(const QString& command, const QVariant& data) {
    return messageDict({{kCommandKey, command}, {kDataKey, data}});
}

const QSet<QString>& CommSocketClient::messageClasses() {
    // Dates are allowed for the sake of containers that hold them, though a date as the root is
    // not delivered.
    static const QSet<QString> classes = {QStringLiteral("NSDictionary"), QStringLiteral("NSArray"),
                                          QStringLiteral("NSString"),     QStringLiteral("NSNumber"),
                                          QStringLiteral("NSDate"),       QStringLiteral("NSURL")};
    return classes;
}
