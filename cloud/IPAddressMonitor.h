// The process-wide watcher of the global IPv4 and IPv6 network state. For each key of the state
// that changed ("State:/Network/Global/IPv4", "State:/Network/Global/IPv6") it calls its delegate
// once, on the main thread, with the primary IPv4 address read at that moment (nullopt when there
// is none): a change of both keys gives two calls.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

class NetworkState;

class IPAddressMonitorDelegate {
public:
    virtual ~IPAddressMonitorDelegate() = default;
    // On the main thread: the primary IPv4 address, nullopt when there is none. Optional.
    virtual void notifyNetworkAddressChange(const std::optional<QString>& address) { (void)address; }
};

class IPAddressMonitor : public QObject {
    Q_OBJECT

public:
    // The shared monitor over the process's network state, made on first use and never destroyed.
    static IPAddressMonitor& instance();
    // A monitor of its own over a network state (tests).
    explicit IPAddressMonitor(std::shared_ptr<NetworkState> store);

    // Main thread. Sets the delegate, then start().
    void start(IPAddressMonitorDelegate* delegate);
    // Main thread. Starts watching the first time; later calls change nothing. When the state
    // cannot be watched, the monitor never notifies.
    void start();

    // The interface of the IPv4 default route; nullopt when there is none.
    std::optional<QString> primaryInterface() const;
    // The primary interface's first IPv4 address; nullopt when there is no primary interface or
    // it has no address.
    std::optional<QString> primaryIPAddress() const;
    // Queues one call of the delegate on the main thread.
    void notifyAddressChange();

    std::shared_ptr<NetworkState> store() const { return store_; }
    // The delegate is not owned: one that is a QObject is skipped once it is gone; any other must
    // outlive the monitor's calls.
    IPAddressMonitorDelegate* delegate() const;
    void setDelegate(IPAddressMonitorDelegate* delegate);

private:
    void deliverAddressChange();

    const std::shared_ptr<NetworkState> store_;
    bool started_ = false;
    mutable std::mutex mutex_;
    IPAddressMonitorDelegate* delegate_ = nullptr;
    bool delegateIsObject_ = false;
    QPointer<QObject> delegateObject_;
};
