#include "platform/LinuxNetworkState.h"

#include <QCoreApplication>
#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/SystemProbe.h"

namespace {

// Messages read in one turn of the event loop; a longer stream is read on the next turns, and the
// snapshot waits until it has ended.
constexpr int kReadsPerTurn = 512;

constexpr unsigned kGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

}  // namespace

LinuxNetworkState::LinuxNetworkState() {
    // Its socket notifier and its signal belong to the main thread, whichever thread made it.
    if (QCoreApplication* application = QCoreApplication::instance()) moveToThread(application->thread());
}

LinuxNetworkState::~LinuxNetworkState() {
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
}

bool LinuxNetworkState::start() {
    if (notifier_) return true;
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = kGroups;
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    portId_ = local.nl_pid;
    // Taken once the socket listens, so that a change from now on comes as a burst after it.
    NetworkSnapshot first = takeSnapshot(*SystemProbe::current());
    {
        std::lock_guard lock(mutex_);
        last_ = std::move(first);
        watching_ = true;
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { drain(); });
    return true;
}

NetworkSnapshot LinuxNetworkState::snapshot() const {
    {
        std::lock_guard lock(mutex_);
        if (watching_) return last_;
    }
    return takeSnapshot(*SystemProbe::current());
}

void LinuxNetworkState::drain() {
    // The contents are never read: the snapshot says what the state is.
    char buffer[8192];
    bool drained = false;
    for (int reads = 0; reads < kReadsPerTurn && !drained; ++reads) {
        sockaddr_nl sender{};
        iovec part{buffer, sizeof buffer};
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (::recvmsg(fd_, &message, MSG_DONTWAIT) >= 0) {
            // Port 0 is the kernel's alone: any other process sends from a port of its own.
            if (message.msg_namelen == sizeof sender && sender.nl_family == AF_NETLINK && sender.nl_pid == 0)
                snapshotDue_ = true;
        } else if (errno == ENOBUFS) {
            snapshotDue_ = true;  // the kernel dropped messages: anything may have changed
        } else if (errno != EINTR) {
            drained = true;  // EAGAIN; any other error ends this turn the same way
        }
    }
    if (!drained || !snapshotDue_) return;
    snapshotDue_ = false;
    NetworkSnapshot next = takeSnapshot(*SystemProbe::current());
    QStringList keys;
    {
        std::lock_guard lock(mutex_);
        keys = changedKeys(last_, next);
        last_ = std::move(next);
    }
    emit changed(keys);
}
