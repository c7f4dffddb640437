// The base of the local socket's server and clients: the socket's path (a file URL), the socket
// itself and the watch that reports its events on the event loop of the thread that made it.
//
// The daemon and the user agent talk over one UNIX-domain stream socket. Each end is a socket
// descriptor (close-on-exec) and, once it runs, a read notifier of the thread that started it;
// all its events arrive on that thread, which also stops it. Sends may come from any thread: a
// send holds the descriptor open, and a stop first shuts the connection down, so a blocked send
// ends and no send ever reaches a descriptor the stop has closed.
#pragma once

#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/un.h>

class QSocketNotifier;

enum SockStatus : qint32 {
    SockStatusRunning = 1,   // a server listens, a client is connected
    SockStatusStopped = 2,   // made, or stopped
    SockStatusStarting = 3,
    SockStatusStopping = 4,
};

class CommSocket {
public:
    virtual ~CommSocket();
    CommSocket(const CommSocket&) = delete;
    CommSocket& operator=(const CommSocket&) = delete;

    const QUrl& sockURL() const { return sockURL_; }
    void setSockURL(const QUrl& url) { sockURL_ = url; }
    // The socket's descriptor; -1 when there is none.
    int sockRef() const { return sockRef_.load(); }
    bool isSockRefValid() const { return sockRef() >= 0; }
    // The UNIX-domain address of the socket's path; nullopt when the path is empty, holds a NUL
    // or does not fit the address with its terminating NUL (107 bytes at most): it is never cut.
    std::optional<sockaddr_un> sockAddress() const;
    // The last system error as "<description> (<number>)".
    static QString sockLastError(int error = errno);

    static constexpr int kBufferBytes = 16384;

protected:
    CommSocket() = default;

    // Takes the descriptor as the socket.
    void setSockRef(int socket) { sockRef_.store(socket); }
    // Watches the socket for reading on the calling thread's event loop, enabled or not.
    void watchSockRef(const std::function<void()>& onReadable, bool enabled = true);
    void enableWatch();
    void disableWatch();
    bool isWatched() const { return notifier_ != nullptr; }
    // The object of the watch, on the thread that watches; null when there is no watch.
    QObject* watchContext() const;
    // Ends the watch and closes the socket; nothing when there is none.
    void invalidateSockRef();
    // Sends all the bytes unless the socket fails; false with errno set then.
    bool sendAll(const QByteArray& bytes);

private:
    QUrl sockURL_;
    std::atomic<int> sockRef_{-1};
    QSocketNotifier* notifier_ = nullptr;
    // Held by a send and by the close, so that a send never meets a closed descriptor.
    std::mutex sendMutex_;
};
