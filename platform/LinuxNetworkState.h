// The network state of a Linux machine, watched through a NETLINK_ROUTE socket subscribed to the
// link, IPv4 and IPv6 address and route groups. A message is only a trigger, and only one that the
// kernel sent counts: once the socket is drained, a snapshot is taken through the system probe and
// compared with the last one. A lost-messages error (ENOBUFS) also calls for a snapshot.
#pragma once

#include <QSocketNotifier>
#include <memory>
#include <mutex>

#include "platform/NetworkState.h"

class LinuxNetworkState : public NetworkState {
    Q_OBJECT

public:
    LinuxNetworkState();
    ~LinuxNetworkState() override;

    bool start() override;
    NetworkSnapshot snapshot() const override;

    // The socket's netlink port; 0 before it is watching.
    quint32 portId() const { return portId_; }

    LinuxNetworkState(const LinuxNetworkState&) = delete;
    LinuxNetworkState& operator=(const LinuxNetworkState&) = delete;

private:
    void drain();

    int fd_ = -1;
    quint32 portId_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    // Set by a kernel message or lost messages; cleared by the snapshot once the socket is drained.
    bool snapshotDue_ = false;

    mutable std::mutex mutex_;
    bool watching_ = false;
    NetworkSnapshot last_;
};
