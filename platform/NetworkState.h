// The machine's global network state, in two keys: "State:/Network/Global/IPv4" (the interface of
// the IPv4 default route, its IPv4 addresses and the gateway) and "State:/Network/Global/IPv6"
// (the IPv6 default route's interface, that interface's global addresses and the gateway).
//
// A watching state takes a snapshot when it starts and again after every burst of changes the
// system reports, and then emits `changed` with the keys whose part differs from the last
// snapshot (none when a change touched neither, such as a route towards one host). One state
// serves the whole process; it lives on the main thread and is started there.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class SystemProbe;

// One key's part of a snapshot.
struct NetworkKeyState {
    QString interface;    // the default route's interface ("eth0")
    QStringList addresses;  // IPv4: the interface's addresses, the primary first; IPv6: its global ones, sorted
    QString router;       // the default route's gateway; empty when the route has none

    bool operator==(const NetworkKeyState&) const = default;
};

struct NetworkSnapshot {
    std::optional<NetworkKeyState> ipv4;  // nullopt: no IPv4 default route
    std::optional<NetworkKeyState> ipv6;  // nullopt: no IPv6 default route

    bool operator==(const NetworkSnapshot&) const = default;
};

class NetworkState : public QObject {
    Q_OBJECT

public:
    static const QString kIPv4Key;  // "State:/Network/Global/IPv4"
    static const QString kIPv6Key;  // "State:/Network/Global/IPv6"

    // Starts watching, on the main thread; a second call changes nothing. False when the system
    // gives no way to watch (then nothing is ever emitted).
    virtual bool start() = 0;
    // The current state: while watching, the snapshot taken after the last burst; otherwise a
    // new one. Any thread.
    virtual NetworkSnapshot snapshot() const = 0;

    // The snapshot of what the probe shows: the default routes from /proc/net/route and
    // /proc/net/ipv6_route (the lowest metric wins; routes that are down or reject traffic do not
    // count), the IPv4 addresses from the probe's interfaces and the IPv6 ones from
    // /proc/net/if_inet6.
    static NetworkSnapshot takeSnapshot(const SystemProbe& probe);
    // The keys whose part differs between two snapshots, IPv4 first.
    static QStringList changedKeys(const NetworkSnapshot& before, const NetworkSnapshot& after);

    // The state in use: the Linux one unless a test has set another.
    static std::shared_ptr<NetworkState> current();
    // nullptr brings the Linux state back.
    static void setCurrentForTesting(std::shared_ptr<NetworkState> state);

signals:
    // After every burst of changes, with the keys that changed (possibly none). Main thread.
    void changed(const QStringList& keys);
};
