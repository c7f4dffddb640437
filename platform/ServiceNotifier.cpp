/*
 * Keeps one notify address with its open datagram socket and sends messages to it.
 * takeSocketFromEnvironment fills this shared target; ready, stopping and status all go through
 * send, which does nothing while the target is empty. One mutex guards every access to the target.
 */
#include "platform/ServiceNotifier.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct Target {
    sockaddr_un address {};
    socklen_t length = 0;
    int fd = -1;
};

std::mutex& targetMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::optional<Target>& targetStorage() {
    static auto* target = new std::optional<Target>;
    return *target;
}

std::optional<Target> targetOf(const char* name) {
    if (!name) return std::nullopt;
    const size_t size = std::strlen(name);
    Target target;
    target.address.sun_family = AF_UNIX;
    // A lone "/" or "@" names nothing, and the upper bound leaves room for a path's closing NUL.
    if (size < 2 || size >= sizeof target.address.sun_path || (name[0] != '/' && name[0] != '@')) return std::nullopt;
    std::memcpy(target.address.sun_path, name, size);
    // An abstract name starts with a NUL byte in place of the "@"; its length is counted exactly.
    if (name[0] == '@') target.address.sun_path[0] = '\0';
    // A path counts its closing NUL, an abstract name does not, since there an extra NUL would be
    // part of the name. "/run/n" adds 7 bytes to the offset, "@run/n" adds 6.
    target.length = socklen_t(offsetof(sockaddr_un, sun_path) + size + (name[0] == '@' ? 0 : 1));
    return target;
}

}  // namespace

void ServiceNotifier::takeSocketFromEnvironment() {
    // targetOf copies the name, so the result does not depend on the variable removed next.
    std::optional<Target> target = targetOf(std::getenv("NOTIFY_SOCKET"));
    ::unsetenv("NOTIFY_SOCKET");
    std::lock_guard lock(targetMutex());
    if (target) target->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (target && target->fd < 0) target.reset();
    // The stored target owns its descriptor, so a repeated call must close the old one before
    // overwriting it.
    if (std::optional<Target>& stored = targetStorage(); stored && stored->fd >= 0) ::close(stored->fd);
    targetStorage() = target;
}

bool ServiceNotifier::active() {
    std::lock_guard lock(targetMutex());
    return targetStorage().has_value();
}

bool ServiceNotifier::send(const QByteArray& message) {
    std::lock_guard lock(targetMutex());
    const std::optional<Target>& target = targetStorage();
    if (!target) return false;
    const ssize_t sent = ::sendto(target->fd, message.constData(), size_t(message.size()), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&target->address), target->length);
    return sent == message.size();
}

void ServiceNotifier::ready() { send(QByteArrayLiteral("READY=1")); }

void ServiceNotifier::stopping() { send(QByteArrayLiteral("STOPPING=1")); }

void ServiceNotifier::status(const QString& text) {
    QString line = text;
    for (QChar& c : line) {
        // A line break separates assignments in the notify protocol, so one left in the text would
        // start another.
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) c = QLatin1Char(' ');
    }
    send(QByteArrayLiteral("STATUS=") + line.toUtf8());
}
