// One end of a local-socket connection: an accepted connection of the server (the daemon's side)
// or a client that connects to a path (the user agent's side).
//
// Received bytes are cut into messages (CommSocketMessageBuffer), each decoded as a keyed archive
// that may hold dictionaries, arrays, texts, numbers, dates and URLs only, within limits of depth,
// count and size, and handed to the delegate by the root's kind: a URL, a text, a number, an
// array, a dictionary with "command" and "data" as a command, any other dictionary; a date goes to
// nobody. Bytes that are no message are dropped with an error line; the connection stays.
//
// A message may take at most kUnfinishedMessageSecs to arrive whole: a connection that holds the
// beginning of a message for longer (counted from its first byte, or from the last message that
// came out whole) is closed with an error line. Reading may be paused: a read gate, when set, is
// asked before each report of the socket and may pause reading until it is resumed.
//
// The lines a connection's reading writes (its messages down to the delegate's handling of them,
// what is dropped, its closing) pass through its line filter, when one is set.
//
// Sending archives the value and sends it whole, as one message. An accepted connection never
// blocks a send: a peer that does not read makes it fail. A connecting client's sends block.
#pragma once

#include <QByteArray>
#include <QSet>
#include <functional>
#include <memory>
#include <sys/types.h>

#include "foundation/AgentClock.h"
#include "foundation/SystemLogger.h"
#include "foundation/UnownedPointer.h"
#include "useragent/CommSocket.h"
#include "useragent/CommSocketClientDelegate.h"
#include "useragent/CommSocketMessageBuffer.h"

class CommSocketClient : public CommSocket, public std::enable_shared_from_this<CommSocketClient> {
public:
    // A client of an accepted (non-blocking) socket, running and watched on the calling thread;
    // stopped, with the socket closed, when it cannot be watched. It reads the peer's effective
    // user id from the connection.
    static std::shared_ptr<CommSocketClient> initWithSocket(int socket);
    // A stopped client that connects to the path of the file URL when started.
    explicit CommSocketClient(const QUrl& url);
    // A client for the URL, started; whatever the start gave.
    static std::shared_ptr<CommSocketClient> initAndStartClient(const QUrl& url);
    // Stops first.
    ~CommSocketClient() override;

    // Connects (waiting at most 5 s) and watches the socket on the calling thread; the delegate
    // hears the connect. YES at once when running; NO, stopped, when it cannot connect.
    bool startClient();
    // Closes the connection and tells the delegate; always YES.
    bool stopClient();
    bool startClientCleanup();
    // Takes the socket, or makes a new one for -1, with its receive buffer; NO when there is none.
    bool socketClientCreate(int socket);
    // Connects to the address of sockURL.
    bool socketClientBind();
    bool isSockConnected() const;

    SockStatus sockStatus() const { return SockStatus(sockStatus_.load()); }
    CommSocketClientDelegate* delegate() const { return delegate_.get(); }
    void setDelegate(CommSocketClientDelegate* delegate) { delegate_ = delegate; }
    // The peer's effective user id when the connection was accepted; uid_t(-1) when unknown.
    uid_t peerUid() const { return peerUid_; }
    // The peer's process id when it connected; 0 when unknown.
    pid_t peerPid() const { return peerPid_; }
    // The effective user id of a UNIX-domain socket's peer; uid_t(-1) when unknown.
    static uid_t peerUidOf(int socket);
    // The process id of a UNIX-domain socket's peer when it connected; 0 when unknown.
    static pid_t peerPidOf(int socket);

    // The clock of the time limit on an unfinished message (the system's unless set).
    void setClock(std::shared_ptr<AgentClock> clock) { clock_ = std::move(clock); }
    // Asked before reading; when it answers NO, reading pauses until resumeReading().
    void setReadGate(std::function<bool(CommSocketClient*)> gate) { readGate_ = std::move(gate); }
    // The filter of the lines this connection's reading writes; none unless set.
    void setLineFilter(std::shared_ptr<SystemLogger::LineFilter> filter) { lineFilter_ = std::move(filter); }
    const std::shared_ptr<SystemLogger::LineFilter>& lineFilter() const { return lineFilter_; }
    void pauseReading() { disableWatch(); }
    void resumeReading() { enableWatch(); }

    // Takes the bytes of one read: every message they complete goes to the delegate.
    void messageReceived(const QByteArray& bytes);

    // Each answers YES when the whole message was sent. A failed send logs two error lines.
    bool messageData(const QByteArray& data);
    bool messageURL(const QUrl& url);
    bool messageString(const QString& string);
    bool messageNumber(const QVariant& number);
    bool messageArray(const QVariantList& array);
    bool messageDict(const QVariantMap& dict);
    bool messageCommand(const QString& command, const QVariant& data);

    // The classes a message may hold, and its limits.
    static const QSet<QString>& messageClasses();
    static constexpr int kMaxMessageDepth = 16;
    static constexpr qint64 kMaxMessageNodes = 10000;
    static constexpr int kConnectTimeoutSecs = 5;
    static constexpr double kUnfinishedMessageSecs = 10;

private:
    CommSocketClient();
    void socketReadable();
    void dispatchMessage(const QVariant& root);
    // Archives the value and sends it; NO when it cannot be archived or sent.
    bool messageArchive(const QVariant& value);
    // Arms, keeps or clears the time limit on the message held unfinished.
    void limitUnfinishedMessage(bool progressed);

    std::atomic<qint32> sockStatus_{SockStatusStopped};
    UnownedPointer<CommSocketClientDelegate> delegate_;
    uid_t peerUid_ = uid_t(-1);
    pid_t peerPid_ = 0;
    CommSocketMessageBuffer received_;
    std::shared_ptr<AgentClock> clock_ = AgentClock::systemClock();
    std::function<bool(CommSocketClient*)> readGate_;
    AgentClock::Timer unfinishedTimer_;
    std::shared_ptr<SystemLogger::LineFilter> lineFilter_;
};
