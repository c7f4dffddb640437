/*
 * Keeps a network state that a test replaces by hand. setSnapshot() swaps it silently, while
 * burst() also emits changed() with the differing keys. A mutex guards the snapshot, so other
 * threads may read it meanwhile.
 */
#include "support/FakeNetworkState.h"

void PrintTo(const NetworkSnapshot& snapshot, std::ostream* out) {
    const auto part = [out](const char* name, const std::optional<NetworkKeyState>& key) {
        *out << name << ": ";
        if (!key) {
            *out << "none";
            return;
        }
        *out << key->interface.toStdString() << " [" << key->addresses.join(", ").toStdString() << "] via \""
             << key->router.toStdString() << '"';
    };
    part("IPv4", snapshot.ipv4);
    *out << "; ";
    part("IPv6", snapshot.ipv6);
}

namespace TestSupport {

bool FakeNetworkState::start() {
    ++starts;
    return canStart;
}

NetworkSnapshot FakeNetworkState::snapshot() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void FakeNetworkState::setSnapshot(const NetworkSnapshot& next) {
    std::lock_guard lock(mutex_);
    current_ = next;
}

void FakeNetworkState::burst(const NetworkSnapshot& next) {
    QStringList keys;
    {
        std::lock_guard lock(mutex_);
        keys = changedKeys(current_, next);
        current_ = next;
    }
    // Emitted once the lock is released: a directly connected slot that calls snapshot() would
    // otherwise lock the same non-recursive mutex again and deadlock.
    emit changed(keys);
}

NetworkSnapshot networkSnapshot(const QString& interface, const QStringList& ipv4, const QStringList& ipv6) {
    NetworkSnapshot snapshot;
    if (!interface.isEmpty()) snapshot.ipv4 = NetworkKeyState{interface, ipv4, QStringLiteral("192.0.2.1")};
    // Depends on the addresses alone, so an empty interface with IPv6 addresses still yields an
    // IPv6 key.
    if (!ipv6.isEmpty()) snapshot.ipv6 = NetworkKeyState{interface, ipv6, QStringLiteral("fe80::1")};
    return snapshot;
}

}  // namespace TestSupport
