// The listening end of the local socket: the daemon's server for the user agents of the machine.
//
// It binds a UNIX-domain stream socket at the path of its file URL (what was there is removed
// first; the socket is made world-writable, since any user's agent connects), accepts connections
// on the event loop of the thread that started it, and holds one CommSocketClient per connection.
// A peer may stay only while it is root or the console user: a connection from anyone else is
// closed without a connect notice, and a message of a peer that is no longer the console user is
// dropped. The console user comes from a ConsoleUserWatch, so the event loop never waits for the
// system's answer: while the kept answer does not hold, a new connection of a user other than root
// waits unread for the next answer, and so does the reading of a connected one.
//
// The socket is open to every local user, so connections are bounded: at most
// kMaxConnectionsPerUser for one peer user and kMaxConnections in all, connected or waiting; a
// connection beyond either is closed at once. Refusals are logged at most once per peer user in
// kRefusalLogSecs; the line after such a span counts the connections refused meanwhile. A message
// must arrive whole within CommSocketClient::kUnfinishedMessageSecs.
//
// What a peer other than root sends cannot fill the log: every line written while its connection,
// its messages (down to the delegate's handling of them) or its leaving are dealt with is a line
// of that peer user. Each is cut to LogLineLimit::kMaxLineCharacters, and one peer user's lines
// are held to kPeerLinesPerSpan in each kPeerLineSpanSecs; the line after such a span counts the
// lines left out. The lines that tell what a request changed (SystemLogger::OutcomeScope: a
// restart answered, the log level set, protection switched) have a budget of their own of the same
// size, so that a flood of other requests never hides them. Root's lines are not held: root may
// write the log as it likes anyway.
//
// Clients: the set is never changed in place; each change stores a new immutable list, so whoever
// holds a snapshot holds a whole one. Changes, and the connect and disconnect notices, run under
// one re-entrant lock; broadcasts walk a snapshot without it. Every client that leaves the set
// yields exactly one disconnect notice. Start and stop run on the thread that receives the events;
// broadcasts may come from any thread.
#pragma once

#include <QList>
#include <QUrl>
#include <memory>
#include <mutex>

#include "foundation/AgentClock.h"
#include "foundation/LogLineLimit.h"
#include "foundation/UnownedPointer.h"
#include "useragent/CommSocket.h"
#include "useragent/CommSocketClient.h"
#include "useragent/CommSocketClientDelegate.h"
#include "useragent/CommSocketServerDelegate.h"

class ConsoleUserWatch;

class CommSocketServer : public CommSocket, public CommSocketClientDelegate {
public:
    using ClientList = QList<std::shared_ptr<CommSocketClient>>;

    // A stopped server for the path of the file URL, with no clients; its time limits run on the
    // clock.
    explicit CommSocketServer(const QUrl& url, std::shared_ptr<AgentClock> clock = AgentClock::systemClock());
    // A server for the URL, started; whatever the start gave.
    static std::unique_ptr<CommSocketServer> initAndStartServer(const QUrl& url);
    // Stops first, unless stopped.
    ~CommSocketServer() override;

    // Listens at the path; YES at once when running. On failure (no socket, a path that does not
    // fit, a folder that is missing, a bind that fails) it stops (the delegate hears it), logs an
    // error line and answers NO.
    bool startServer();
    // Drops every client (one disconnect notice each), closes the socket, removes the socket file,
    // tells the delegate; always YES.
    bool stopServer();
    bool socketServerCreate();
    bool socketServerBind();
    bool startServerCleanup();
    bool isSockConnected() const;

    SockStatus sockStatus() const { return SockStatus(sockStatus_.load()); }
    CommSocketServerDelegate* delegate() const { return delegate_.get(); }
    void setDelegate(CommSocketServerDelegate* delegate) { delegate_ = delegate; }
    // A snapshot of the connected clients.
    std::shared_ptr<const ClientList> sockClients() const;

    // Wraps an accepted connection and keeps it when its peer may stay.
    void addConnectedClient(int socket);
    void disconnectClient(CommSocketClient* client);
    void disconnectClients();
    // Whether a peer of that user id may talk to the daemon: root, or the console user as last
    // known.
    bool isPeerAllowed(uid_t uid) const;
    // Who the console user is, as the server knows it.
    ConsoleUserWatch& consoleUser() { return *consoleUser_; }

    static constexpr int kMaxConnectionsPerUser = 4;
    static constexpr int kMaxConnections = 16;
    static constexpr double kRefusalLogSecs = 10;
    static constexpr int kPeerLinesPerSpan = 32;
    static constexpr double kPeerLineSpanSecs = 10;

    // The filter of the lines that the peer user causes (SystemLogger::LineFilterScope).
    std::shared_ptr<SystemLogger::LineFilter> peerLineFilter(uid_t uid) {
        return peerLines_->filterFor(qint64(uid), peerOutcomeLines_);
    }
    // Writes now the lines that count what the budgets of the peers' lines left out (the process
    // is about to end), and closes their spans.
    void flushPeerLines();

    // What the clients report: messages go on to the delegate while their peer may talk.
    void handleSocketClientDisconnect(CommSocketClient* client) override;
    void handleSocketClientMsgURL(const QUrl& url, CommSocketClient* client) override;
    void handleSocketClientMsgString(const QString& string, CommSocketClient* client) override;
    void handleSocketClientMsgNumber(const QVariant& number, CommSocketClient* client) override;
    void handleSocketClientMsgArray(const QVariantList& array, CommSocketClient* client) override;
    void handleSocketClientMsgDict(const QVariantMap& dict, CommSocketClient* client) override;
    void handleSocketClientMsgCommand(const QString& command, const QVariant& data, CommSocketClient* client) override;

    // Broadcasts to every client of a snapshot.
    void messageClientsURL(const QUrl& url);
    void messageClientsString(const QString& string);
    void messageClientsNumber(const QVariant& number);
    void messageClientsArray(const QVariantList& array);
    // Adds "seq", the next number of a counter of the process (0 first), and logs the dictionary.
    void messageClientsDict(const QVariantMap& dict);
    void messageClientsCommand(const QString& command, const QVariant& data);

private:
    void acceptConnections();
    // Takes a client in: into the set, reading, with its connect notice.
    void admitClient(const std::shared_ptr<CommSocketClient>& client);
    // Logs the refusal's line unless one of the user's was logged within the span; counts it then.
    void logRefusal(uid_t uid, const QString& line);
    // Whether a client may read now; when the console user must be asked first, it pauses.
    bool mayRead(CommSocketClient* client);
    // The console user's answer is in: waiting connections are decided, paused readers resume.
    void consoleUserAnswered();
    // Connections of the user, and in all, connected or waiting.
    int connectionCount(std::optional<uid_t> uid) const;
    void setClients(std::shared_ptr<const ClientList> clients);
    void messageClientsArchive(const QVariant& value);
    // The delegate, when the client's peer may talk now.
    CommSocketServerDelegate* delegateFor(const CommSocketClient* client) const;

    std::atomic<qint32> sockStatus_{SockStatusStopped};
    UnownedPointer<CommSocketServerDelegate> delegate_;
    std::recursive_mutex clientsMutex_;
    mutable std::mutex snapshotMutex_;
    std::shared_ptr<const ClientList> clients_;

    // Main thread only: the console user, the connections waiting for its answer, the clients
    // whose reading waits for it, the refusals logged and the peers' lines.
    const std::shared_ptr<AgentClock> clock_;
    std::unique_ptr<ConsoleUserWatch> consoleUser_;
    ClientList waiting_;
    QList<std::weak_ptr<CommSocketClient>> paused_;
    const std::shared_ptr<LogLineLimit> refusals_;
    const std::shared_ptr<LogLineLimit> peerLines_;
    const std::shared_ptr<LogLineLimit> peerOutcomeLines_;
};
