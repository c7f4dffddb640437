/*
 * Runs route checks on a small shared worker pool and turns their results into a status whose
 * changes are signalled. A factory picks the check to run; startNotifier() ties it to the network
 * state's change signal and asks for a first check. Each result is posted to the application's
 * thread, where checkFinished() stores the flags, starts a check that was asked for meanwhile and
 * compares the status. The notifier and check booleans have no lock, so they must be touched on
 * that thread only, while the flags and the last status are atomic.
 */
#include "cloud/Reachability.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include "platform/NetworkState.h"
#include "platform/RouteCheck.h"

const char kReachabilityChangedNotification[] = "kNetworkReachabilityChangedNotification";

namespace {

std::mutex& routeSourceMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

Reachability::RouteSource& routeSourceForTesting() {
    static auto* source = new Reachability::RouteSource;
    return *source;
}

// The workers of the checks: one per watcher the daemon keeps, kept for the process once started.
QThreadPool& checkWorkers() {
    // At most three checks run at once; with a fourth watcher its check queues until a worker is
    // free, since a route check blocks its thread.
    static QThreadPool* const pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(3);
        made->setExpiryTimeout(-1);
        return made;
    }();
    return *pool;
}

Reachability::RouteSource currentRouteSource() {
    std::lock_guard lock(routeSourceMutex());
    // The source is copied out under the lock, so a watcher keeps the one it was made with even if
    // a test sets another later.
    if (routeSourceForTesting()) return routeSourceForTesting();
    return &RouteCheck::hasRouteToHost;
}

}  // namespace

Reachability::Reachability(std::function<bool()> check, std::shared_ptr<NetworkState> state)
    : check_(std::move(check)), state_(std::move(state)) {}

// A check may still be running here; it holds its own copy of the function and a QPointer that
// turns null, so its result is dropped.
Reachability::~Reachability() { stopNotifier(); }

std::unique_ptr<Reachability> Reachability::reachabilityWithHostName(const QString& hostName) {
    if (hostName.isEmpty()) return nullptr;
    RouteSource source = currentRouteSource();
    return std::unique_ptr<Reachability>(
        new Reachability([source, hostName] { return source(hostName); }, NetworkState::current()));
}

std::unique_ptr<Reachability> Reachability::reachabilityWithAddress(const QHostAddress& address) {
    const std::shared_ptr<NetworkState> state = NetworkState::current();
    std::function<bool()> check;
    if (address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::AnyIPv6)) {
        // Any address out there: reachable while a default route of that family leads to it.
        const bool ipv6 = address.protocol() == QAbstractSocket::IPv6Protocol;
        // The check holds the state weakly and so does not prolong its life between runs; once the
        // state is gone the check answers unreachable.
        check = [weak = std::weak_ptr<NetworkState>(state), ipv6] {
            const std::shared_ptr<NetworkState> current = weak.lock();
            if (!current) return false;
            const NetworkSnapshot snapshot = current->snapshot();
            return (ipv6 ? snapshot.ipv6 : snapshot.ipv4).has_value();
        };
    } else if (address.protocol() == QAbstractSocket::IPv4Protocol ||
               address.protocol() == QAbstractSocket::IPv6Protocol) {
        RouteSource source = currentRouteSource();
        check = [source, text = address.toString()] { return source(text); };
    } else {
        return nullptr;
    }
    return std::unique_ptr<Reachability>(new Reachability(std::move(check), state));
}

std::unique_ptr<Reachability> Reachability::reachabilityForInternetConnection() {
    return reachabilityWithAddress(QHostAddress(QHostAddress::AnyIPv4));
}

bool Reachability::startNotifier() {
    if (notifying_) return true;
    // Nothing has been changed at this point, so a failed start can simply be tried again.
    if (!state_ || !state_->start()) return false;
    notifying_ = true;
    // The connection is made before the first check is asked for, so a change during that check is
    // not missed: it sets checkAgain_.
    stateConnection_ = connect(state_.get(), &NetworkState::changed, this, [this] { requestCheck(); });
    requestCheck();
    return true;
}

void Reachability::stopNotifier() {
    if (!notifying_) return;
    // checkRunning_ is left alone, because the worker may still be busy. If the notifier is
    // restarted before that result arrives, requestCheck() only sets checkAgain_, and the old
    // result then starts the new check.
    notifying_ = false;
    checkAgain_ = false;
    disconnect(stateConnection_);
}

// The pool is shared, so this waits for the checks of all watchers, not just one.
void Reachability::waitForChecks() { checkWorkers().waitForDone(); }

void Reachability::requestCheck() {
    // Five changes during one check set the same flag five times and so cost a single further
    // check.
    if (checkRunning_) {
        checkAgain_ = true;
        return;
    }
    checkRunning_ = true;
    // The worker gets a copy of the check and never follows the QPointer itself; it is tested and
    // used only in the queued call, on the thread where the watcher lives.
    checkWorkers().start([self = QPointer<Reachability>(this), check = check_]() mutable {
        const bool routed = check();
        QCoreApplication* application = QCoreApplication::instance();
        if (!application) return;
        QMetaObject::invokeMethod(
            application,
            [self = std::move(self), routed] {
                if (self) self->checkFinished(routed);
            },
            Qt::QueuedConnection);
    });
}

void Reachability::checkFinished(bool routed) {
    checkRunning_ = false;
    // Only kReachable or nothing is ever stored here, so after a check the status is 1 or 0 and
    // connectionRequired() is false.
    flags_.store(routed ? kReachable : 0);
    if (!notifying_) return;
    // The next check starts before the observers hear of this one, so that an observer may drop
    // the watcher.
    if (checkAgain_) {
        // Cleared before the new request, so that a change arriving during the next check can set
        // it again.
        checkAgain_ = false;
        requestCheck();
    }
    statusMayHaveChanged();
}

void Reachability::statusMayHaveChanged() {
    // The first result after the notifier started is only the starting point.
    if (lastStatus_.load() == -1) lastStatus_.store(currentReachabilityStatus());
    const qint64 status = currentReachabilityStatus();
    if (status == lastStatus_.load()) return;
    // Stored before the signal, so a slot that asks lastStatus() sees the new value; nothing is
    // touched after the signal, since a slot may delete the watcher.
    lastStatus_.store(status);
    emit reachabilityChanged(this);
}

// Worked values: 0x2 gives 1; 0x6 (connection required) gives 0; 0x26 (required, but on demand)
// gives 1; 0x36 (on demand, but with intervention) gives 0. Intervention only blocks the on-demand
// and on-traffic exception, so 0x12 still gives 1.
qint64 Reachability::networkStatusForFlags(quint32 flags) {
    if (!(flags & kReachable)) return 0;
    qint64 status = (flags & kConnectionRequired) ? 0 : 1;
    if ((flags & (kConnectionOnDemand | kConnectionOnTraffic)) && !(flags & kInterventionRequired)) status = 1;
    return status;
}

bool Reachability::connectionRequired() const { return (flags_.load() & kConnectionRequired) != 0; }

qint64 Reachability::currentReachabilityStatus() const { return networkStatusForFlags(flags_.load()); }

bool Reachability::isReachable() const { return currentReachabilityStatus() != 0; }

QString Reachability::name() const {
    std::lock_guard lock(nameMutex_);
    return name_;
}

void Reachability::setName(const QString& name) {
    std::lock_guard lock(nameMutex_);
    name_ = name;
}

qint64 Reachability::lastStatus() const { return lastStatus_.load(); }

void Reachability::setLastStatus(qint64 status) { lastStatus_.store(status); }

void Reachability::setRouteSourceForTesting(RouteSource source) {
    std::lock_guard lock(routeSourceMutex());
    routeSourceForTesting() = std::move(source);
}
