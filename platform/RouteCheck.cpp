/*
 * Answers whether the kernel finds a route to any address of a host, stopping at the first that
 * succeeds.
 */
#include "platform/RouteCheck.h"

#include <QHostAddress>
#include <QUrl>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace RouteCheck {

bool hasRouteToHost(const QString& host) {
    if (host.isEmpty()) return false;
    // An address stays as it is; an international name goes to the resolver in its ASCII form.
    const QByteArray name = QHostAddress(host).isNull() ? QUrl::toAce(host) : host.toLatin1();
    // toAce returns nothing for a name it cannot encode.
    if (name.isEmpty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type also keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* addresses = nullptr;
    if (::getaddrinfo(name.constData(), "443", &hints, &addresses) != 0) return false;
    bool routed = false;
    for (const addrinfo* entry = addresses; entry && !routed; entry = entry->ai_next) {
        const int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
        // A family the kernel does not support fails here; the next address may still work.
        if (fd < 0) continue;
        routed = ::connect(fd, entry->ai_addr, entry->ai_addrlen) == 0;
        ::close(fd);
    }
    ::freeaddrinfo(addresses);
    return routed;
}

}  // namespace RouteCheck
