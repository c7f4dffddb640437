#include "useragent/CommSocket.h"

#include <QSocketNotifier>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/PathCodec.h"

CommSocket::~CommSocket() { invalidateSockRef(); }

std::optional<sockaddr_un> CommSocket::sockAddress() const {
    const QByteArray path = PathCodec::encode(sockURL_.toLocalFile());
    sockaddr_un address {};
    if (path.isEmpty() || path.contains('\0') || size_t(path.size()) >= sizeof address.sun_path) return std::nullopt;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    return address;
}

QString CommSocket::sockLastError(int error) {
    return QStringLiteral("%1 (%2)").arg(QString::fromLocal8Bit(std::strerror(error))).arg(error);
}

void CommSocket::watchSockRef(const std::function<void()>& onReadable, bool enabled) {
    notifier_ = new QSocketNotifier(sockRef(), QSocketNotifier::Read);
    notifier_->setEnabled(enabled);
    QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [onReadable] { onReadable(); });
}

void CommSocket::enableWatch() {
    if (notifier_) notifier_->setEnabled(true);
}

void CommSocket::disableWatch() {
    if (notifier_) notifier_->setEnabled(false);
}

QObject* CommSocket::watchContext() const { return notifier_; }

void CommSocket::invalidateSockRef() {
    if (notifier_) {
        // The stop may run inside the notifier's own report: it is deleted once that is over, and
        // hears nothing more meanwhile.
        QObject::disconnect(notifier_, nullptr, nullptr, nullptr);
        if (notifier_->thread() == QThread::currentThread()) notifier_->setEnabled(false);
        notifier_->deleteLater();
        notifier_ = nullptr;
    }
    const int socket = sockRef();
    if (socket < 0) return;
    // Wakes a send that waits on the peer; the descriptor stays open until no send holds it.
    ::shutdown(socket, SHUT_RDWR);
    std::lock_guard lock(sendMutex_);
    ::close(socket);
    sockRef_.store(-1);
}

bool CommSocket::sendAll(const QByteArray& bytes) {
    std::lock_guard lock(sendMutex_);
    const int socket = sockRef();
    if (socket < 0) {
        errno = EBADF;
        return false;
    }
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        // A peer that has gone raises no signal: the send fails instead.
        const ssize_t n = ::send(socket, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        sent += n;
    }
    return true;
}
