// A network state for tests: the snapshot the test sets, and bursts the test reports. While a
// ScopedNetworkState lives, the watchers made in that time follow it.
#pragma once

#include <memory>
#include <mutex>
#include <ostream>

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

}  // namespace TestSupport
