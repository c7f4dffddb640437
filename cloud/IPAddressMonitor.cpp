/*
 * Passes network state changes on to one delegate. Each change is queued to the monitor's own
 * thread and the address is read only when the queued call runs, so the delegate gets the current
 * value, not the one at the time of the signal. The mutex guards the delegate fields but not
 * started_.
 */
#include "cloud/IPAddressMonitor.h"

#include <QCoreApplication>

#include "platform/NetworkState.h"

IPAddressMonitor& IPAddressMonitor::instance() {
    // Never destroyed: queued calls and the network state's signal may still reach it while the
    // process ends.
    static auto* monitor = new IPAddressMonitor(NetworkState::current());
    return *monitor;
}

IPAddressMonitor::IPAddressMonitor(std::shared_ptr<NetworkState> store) : store_(std::move(store)) {
    // Queued calls run on the thread the object belongs to, so a monitor first made on a worker
    // must move. Without an application object it stays on the thread that made it.
    if (QCoreApplication* application = QCoreApplication::instance()) moveToThread(application->thread());
}

void IPAddressMonitor::start(IPAddressMonitorDelegate* delegate) {
    setDelegate(delegate);
    start();
}

void IPAddressMonitor::start() {
    // Watching once: a second watch would double every call.
    if (started_) return;
    // Set before the store is tried, so a failed start is not attempted again.
    started_ = true;
    if (!store_ || !store_->start()) return;
    connect(store_.get(), &NetworkState::changed, this, [this](const QStringList& keys) {
        for (qsizetype i = 0; i < keys.size(); ++i) notifyAddressChange();
    });
}

std::optional<QString> IPAddressMonitor::primaryInterface() const {
    if (!store_) return std::nullopt;
    const NetworkSnapshot snapshot = store_->snapshot();
    if (!snapshot.ipv4 || snapshot.ipv4->interface.isEmpty()) return std::nullopt;
    return snapshot.ipv4->interface;
}

std::optional<QString> IPAddressMonitor::primaryIPAddress() const {
    if (!store_) return std::nullopt;
    const NetworkSnapshot snapshot = store_->snapshot();
    if (!snapshot.ipv4 || snapshot.ipv4->interface.isEmpty() || snapshot.ipv4->addresses.isEmpty())
        return std::nullopt;
    return snapshot.ipv4->addresses.first();
}

void IPAddressMonitor::notifyAddressChange() {
    QMetaObject::invokeMethod(this, [this] { deliverAddressChange(); }, Qt::QueuedConnection);
}

IPAddressMonitorDelegate* IPAddressMonitor::delegate() const {
    std::lock_guard lock(mutex_);
    // A QPointer turns null when its object is destroyed; the flag tells that case from a delegate
    // that was never a QObject, whose raw pointer is still returned.
    if (delegateIsObject_ && !delegateObject_) return nullptr;
    return delegate_;
}

void IPAddressMonitor::setDelegate(IPAddressMonitorDelegate* delegate) {
    QObject* object = dynamic_cast<QObject*>(delegate);
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
    delegateIsObject_ = object != nullptr;
    delegateObject_ = object;
}

void IPAddressMonitor::deliverAddressChange() {
    // delegate() has released the lock by the time it returns, so the callback may call
    // setDelegate() without a deadlock.
    IPAddressMonitorDelegate* target = delegate();
    if (!target) return;
    target->notifyNetworkAddressChange(primaryIPAddress());
}
