// A datagram socket standing for the service manager's notify socket, bound to a path or, for a
// name starting with "@", to an abstract name; the messages it got, in order.
#pragma once

#include <QByteArray>
#include <QList>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace TestSupport {

class NotifyReceiver {
public:
    explicit NotifyReceiver(const QByteArray& name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || size_t(name.size()) >= sizeof address.sun_path) return;
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        if (name.startsWith('@')) address.sun_path[0] = '\0';
        const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()));
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~NotifyReceiver() {
        if (fd_ >= 0) ::close(fd_);
        if (!name_.startsWith('@')) ::unlink(name_.constData());
    }
    NotifyReceiver(const NotifyReceiver&) = delete;
    NotifyReceiver& operator=(const NotifyReceiver&) = delete;

    bool bound() const { return bound_; }
    // Every message so far.
    QList<QByteArray> messages() {
        char buffer[4096];
        ssize_t size;
        while ((size = ::recv(fd_, buffer, sizeof buffer, 0)) >= 0) messages_ << QByteArray(buffer, qsizetype(size));
        return messages_;
    }

private:
    QByteArray name_;
    int fd_ = -1;
    bool bound_ = false;
    QList<QByteArray> messages_;
};

}  // namespace TestSupport
