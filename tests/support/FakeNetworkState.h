// A network state for tests: the snapshot the test sets, and bursts the test reports. While a
// ScopedNetworkState lives, the watchers made in that time follow it.
#pragma once

#include <QSet>
#include <QString>
#include <memory>
#include <mutex>
#include <ostream>

#include "cloud/Reachability.h"
#include "platform/NetworkState.h"

// GoogleTest shows snapshots in its failure messages by their keys' parts.
void PrintTo(const NetworkSnapshot& snapshot, std::ostream* out);

namespace TestSupport {

class FakeNetworkState : public NetworkState {
    Q_OBJECT

public:
    bool start() override;
    NetworkSnapshot snapshot() const override;

    // Makes the snapshot the current one and reports a burst with the keys that changed.
    void burst(const NetworkSnapshot& next);
    void setSnapshot(const NetworkSnapshot& next);

    // What start() answers, and how often it was called.
    bool canStart = true;
    int starts = 0;

private:
    mutable std::mutex mutex_;
    NetworkSnapshot current_;
};

// A snapshot whose IPv4 key names the interface and addresses (no key for an empty interface),
// and whose IPv6 key holds the IPv6 addresses when there are any.
NetworkSnapshot networkSnapshot(const QString& interface, const QStringList& ipv4,
                                const QStringList& ipv6 = {});

// Puts a network state in place for one test; the Linux one comes back afterwards.
class ScopedNetworkState {
public:
    explicit ScopedNetworkState(std::shared_ptr<NetworkState> state) {
        NetworkState::setCurrentForTesting(std::move(state));
    }
    ~ScopedNetworkState() { NetworkState::setCurrentForTesting(nullptr); }
    ScopedNetworkState(const ScopedNetworkState&) = delete;
    ScopedNetworkState& operator=(const ScopedNetworkState&) = delete;
};

// Routes for the reachability watchers of a test: every host has one unless the test takes it
// away. Any thread.
class FakeRoutes {
public:
    bool hasRoute(const QString& host) const {
        std::lock_guard lock(mutex_);
        return !unrouted_.contains(host);
    }
    void setRouted(const QString& host, bool routed) {
        std::lock_guard lock(mutex_);
        if (routed) {
            unrouted_.remove(host);
        } else {
            unrouted_.insert(host);
        }
    }

private:
    mutable std::mutex mutex_;
    QSet<QString> unrouted_;
};

// The watchers made while the object lives ask the routes; RouteCheck comes back afterwards.
class ScopedRoutes {
public:
    explicit ScopedRoutes(std::shared_ptr<FakeRoutes> routes) {
        Reachability::setRouteSourceForTesting([routes](const QString& host) { return routes->hasRoute(host); });
    }
    ~ScopedRoutes() { Reachability::setRouteSourceForTesting(nullptr); }
    ScopedRoutes(const ScopedRoutes&) = delete;
    ScopedRoutes& operator=(const ScopedRoutes&) = delete;
};

}  // namespace TestSupport
