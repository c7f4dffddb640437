// The system's notifications (sleep, wake, power-off, clock change), the three reachability
// watchers and the 5 s network check with its connected and disconnected handlers, the address
// change, the update timer and the sync polling timer. Every timer and delayed call runs on the
// controller's clock; every handler runs on the main thread.
#include <QUrl>
#include <algorithm>
#include <limits>

#include "agent/shared/AgentSettings.h"
#include "agent/controller/OrvestaAgent.h"
#include "foundation/DateExtensions.h"
#include "foundation/SystemLogger.h"
#include "inventory/AgentInfoState.h"
#include "platform/SystemEvents.h"
#include "plugins/OrvestaPalomirWebService.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

constexpr double kNetworkCheckSeconds = 5.0;
constexpr qint64 kDefaultPollingSeconds = 300;
constexpr double kWendrakeConnectDelaySeconds = 2.0;

// Without a URL the result is a null string. Otherwise it is the host alone, since the scheme,
// port and path are dropped, and text without a host part gives an empty one.
QString hostOf(const std::optional<QString>& url) { return url ? QUrl(*url).host() : QString(); }

// The date that many seconds later, beyond any date when the seconds are beyond any count.
QDateTime secondsAfter(const QDateTime& date, double seconds) {
    constexpr double kLongestMs = 1e17;  // about three million years
    // The clamp comes before the conversion because casting a double beyond the range of qint64 is
    // undefined. 1e17 fits well inside it (about 9.2e18). An ordinary value passes through: 1.5 s
    // becomes 1500 ms.
    const double ms = std::clamp(seconds * 1000, -kLongestMs, kLongestMs);
    return date.addMSecs(qint64(ms));
}

// The seconds as a whole number for a log line, as an unsigned conversion shows them.
quint64 wholeSeconds(double seconds) {
    // Written as a negated comparison so that NaN ends here too, along with zero and negative
    // values.
    if (!(seconds > 0)) return 0;
    // As a double, the largest quint64 rounds up to 2^64, so >= stops each value that the cast
    // below could not hold. Below that the fraction is cut off: 90.7 gives 90.
    if (seconds >= double(std::numeric_limits<quint64>::max())) return std::numeric_limits<quint64>::max();
    return quint64(seconds);
}

}  // namespace

// ---- Notifications and watchers -------------------------------------------------------------------

void OrvestaAgent::addNotifications() {
    logger().debug(QStringLiteral("Kelvora: addNotifications"));
    // Dropping the old connections first makes a repeated call harmless. Otherwise each notice
    // would run its handler twice.
    removeNotifications();
    if (SystemEvents* events = services_.systemEvents.get()) {
        // Ties one signal of the system events to one handler. The connection is kept for
        // removeNotifications, and the handler runs through runGuarded.
        const auto observe = [this, events](void (SystemEvents::*notice)(), void (OrvestaAgent::*handler)()) {
            notificationConnections_.append(
                connect(events, notice, this, [this, handler] { runGuarded([this, handler] { (this->*handler)(); }); }));
        };
        observe(&SystemEvents::willSleep, &OrvestaAgent::sleepNotification);
        observe(&SystemEvents::didWake, &OrvestaAgent::wakeNotification);
        observe(&SystemEvents::willPowerOff, &OrvestaAgent::powerOffNotification);
        observe(&SystemEvents::clockChanged, &OrvestaAgent::clockDidChangeNotification);
        // Started after the four connections, so that a notice raised right away already has its
        // handler.
        events->start();
    }
    observeWatcher(orvestaHostReachability_, Reachability::reachabilityWithHostName(hostOf(settings_.orvestaURL())),
                   QStringLiteral("Orvesta server"));
    observeWatcher(palomirHostReachability_,
                   Reachability::reachabilityWithHostName(hostOf(OrvestaPalomirWebService::instance().endpoint())),
                   QStringLiteral("Palomir server"));
    observeWatcher(internetReachability_, Reachability::reachabilityForInternetConnection(), QStringLiteral("Internet"));
    // Comes after the watchers are set, because it runs a check at once and that check reads
    // orvestaHostReachability_.
    startNetworkStateMonitor();
}

// Puts the new watcher in the field, which destroys the one it held. A null watcher leaves the
// field empty. The name and the connection are set before startNotifier, so the first report is
// handled and logged under its name.
void OrvestaAgent::observeWatcher(std::unique_ptr<Reachability>& field, std::unique_ptr<Reachability> watcher,
                                  const QString& name) {
    field = std::move(watcher);
    if (!field) return;
    field->setName(name);
    notificationConnections_.append(connect(field.get(), &Reachability::reachabilityChanged, this,
                                            [this](Reachability* changed) {
                                                runGuarded([this, changed] { reachabilityChangedNotification(changed); });
                                            }));
    field->startNotifier();
}

// Ends the connections only. The watchers stay in their fields, and the network check timer keeps
// running.
void OrvestaAgent::removeNotifications() {
    for (const QMetaObject::Connection& connection : std::as_const(notificationConnections_)) disconnect(connection);
    notificationConnections_.clear();
}

// ---- Network check --------------------------------------------------------------------------------

void OrvestaAgent::startNetworkStateMonitor() {
    // One timer at most: a second addNotifications finds it active and leaves it alone, and none
    // is started during a stop.
    if (networkCheckTimer_.isActive() || stopping_) return;
    networkCheckTimer_ = clock_->repeatingTimer(kNetworkCheckSeconds, guarded([this] { checkNetworkConnectedState(); }), this);
    checkNetworkConnectedState();
}

// Turns the polled reachability into changes. networkConnected_ is -1 until a first result, then 0
// or 1, and a handler runs only when the result differs from it.
void OrvestaAgent::checkNetworkConnectedState() {
    Reachability* watcher = orvestaHostReachability_.get();
    // The watcher's first check runs on a worker: until it has come back, the host's reachability
    // is not known, and nothing is recorded.
    if (watcher && watcher->lastStatus() == -1) return;
    // Having no watcher at all counts as not reachable.
    const qint32 reachable = watcher && watcher->isReachable() ? 1 : 0;
    // The first known result is recorded without calling a handler, as the next line then finds no
    // difference. For example, -1 followed by 1 only stores 1, and a later 0 runs the disconnected
    // handler.
    if (networkConnected_ == -1) networkConnected_ = reachable;
    if (networkConnected_ == reachable) return;
    if (reachable == 1) {
        handleNetworkConnected();
    } else {
        handleNetworkDisconnected();
    }
}

void OrvestaAgent::handleNetworkConnected() {
    logger().debug(QStringLiteral("Kelvora: handleNetworkConnected"));
    // Recorded before the work below, so that the next 5 s check does not take the same reconnect
    // for a new change.
    networkConnected_ = 1;
    // When checkRefreshTokens returns true, neither a registration nor a sync is started here. The
    // queued request and the pending update check below go ahead in either case.
    if (!checkRefreshTokens(true)) {
        const std::optional<QString> authToken = settings_.authToken();
        if (!authToken || authToken->isEmpty()) {
            logger().info(QStringLiteral("Kelvora: Needs a valid token - registering..."));
            registerAgent();
        } else {
            forcedSyncAfterReconnect();
        }
    }
    postNextQueuedOrvestaRequest(false);
    checkPendingUpdate();
}

void OrvestaAgent::forcedSyncAfterReconnect() {
    if (!gettingSync_) {
        getSync(true);
        return;
    }
    // One sync at a time: the sync in flight is left alone, and a forced one follows it once it
    // has completed. Both reports of one reconnect (the network check and the console host's
    // watcher) ask for it; one follow-up is enough.
    if (gettingSync_.hasAfterClear()) return;
    logger().info(QStringLiteral("Kelvora: A sync is in flight: syncing again once it has completed."));
    // The zero delay gives the follow-up sync a timer call of its own, so it does not run inside
    // the hook that reports the end of the previous one.
    gettingSync_.setAfterClear([this] { syncFollowUpTimer_ = later(0, [this] { getSync(true); }); });
}

void OrvestaAgent::handleNetworkDisconnected() {
    logger().debug(QStringLiteral("Kelvora: handleNetworkDisconnected"));
    networkConnected_ = 0;
    disconnectWendrake();
}

// ---- System events --------------------------------------------------------------------------------

void OrvestaAgent::sleepNotification() {
    logger().info(QStringLiteral("Kelvora: sleepNotification:"));
    // Kept for wakeNotification, which passes it to the scheduler as the start of the span to
    // search for missed tasks.
    sleepTime_ = clock_->now();
    disconnectWendrake();
}

void OrvestaAgent::wakeNotification() {
    logger().info(QStringLiteral("Kelvora: wakeNotification:"));
    wakeTime_ = clock_->now();
    if (wendrake_) wendrake_->connect();
    getSync(true);
    services_.scheduler->checkMissedTasks(sleepTime_, wakeTime_);
    prepNextUpdateCheck();
}

void OrvestaAgent::powerOffNotification() {
    logger().info(QStringLiteral("Kelvora: powerOffNotification:"));
    orvestaEvent(QStringLiteral("event.machine.shutdown"), nullptr);
}

void OrvestaAgent::clockDidChangeNotification() {
    logger().debug(QStringLiteral("clockDidChangeNotification:"));
    getSync(true);
    const QDateTime now = clock_->now();
    // The new time is already past the planned check, so a pass starts now. That pass sets the
    // timer again itself, and no remainder is needed.
    if (nextUpdateCheck_ && *nextUpdateCheck_ < now) {
        checkUpdates(false);
        return;
    }
    // No update check has begun yet: there is no timer to move.
    if (!lastUpdateCheck_) return;
    const double remainder = updateCheckRemainder(services_.policy->updateInterval(), *lastUpdateCheck_, now);
    // The timer repeats at the remainder only until it fires, because checkUpdates then forces the
    // full interval back. A negative remainder is turned away by setCheckUpdateTimerInterval.
    if (remainder != 0) setCheckUpdateTimerInterval(remainder);
}

void OrvestaAgent::reachabilityChangedNotification(Reachability* watcher) {
    if (!watcher) return;
    const bool reachable = watcher->currentReachabilityStatus() != 0;
    logger().debug(QStringLiteral("%1 is %2"), watcher->name(),
                   reachable ? QStringLiteral("Reachable") : QStringLiteral("Not reachable"));
    // Reports of the other two watchers are logged and go no further.
    if (watcher != orvestaHostReachability_.get()) return;
    if (reachable) {
        logger().info(QStringLiteral("Kelvora: Network connected."));
        showDebugNotification(QStringLiteral("Network connected"));
        handleNetworkConnected();
    } else {
        logger().info(QStringLiteral("Kelvora: Network disconnected."));
        showDebugNotification(QStringLiteral("Network disconnected"));
        handleNetworkDisconnected();
    }
}

void OrvestaAgent::notifyNetworkAddressChange(const std::optional<QString>& address) {
    runGuarded([&] {
        logger().info(QStringLiteral("Kelvora: Network interface or address changed: %1"), address);
        disconnectWendrake();
        getSync(true);
        checkAgentInfoThroughOpenGate();
        // Each change has its own delayed connect; none is cancelled.
        wendrakeConnectTimers_.remove_if([](const AgentClock::Timer& timer) { return !timer.isActive(); });
        // With changes at 0 s and 1 s, the connects run at 2 s and 3 s. Timers that are no longer
        // active have just been dropped, which keeps the list from growing.
        wendrakeConnectTimers_.push_back(later(kWendrakeConnectDelaySeconds, [this] { connectWendrake(); }));
        checkPendingUpdate();
        postNextQueuedOrvestaRequest(false);
    });
}

// ---- Update timer -----------------------------------------------------------------------------------

double OrvestaAgent::effectiveUpdateInterval(double policySeconds, double defaultSeconds) {
    return policySeconds > 0 ? policySeconds : defaultSeconds;
}

double OrvestaAgent::updateCheckRemainder(double intervalSeconds, const QDateTime& lastUpdateCheck, const QDateTime& now) {
    // With an interval of 3600 s and a last check 1000 s ago, 2600 s remain. If the clock was set
    // back so that the last check lies 600 s ahead, the result is 4200 s.
    return intervalSeconds - double(lastUpdateCheck.msecsTo(now)) / 1000;
}

void OrvestaAgent::setCheckUpdateTimer(bool force) {
    const double interval =
        effectiveUpdateInterval(services_.policy->updateInterval(), services_.policy->defaultUpdateInterval());
    // An unchanged interval leaves the running timer alone, so its wait is not started over.
    // checkUpdates passes force to count the next interval from its own pass.
    if (interval == lastUpdateTimerInterval_ && !force) return;
    setCheckUpdateTimerInterval(interval);
    lastUpdateTimerInterval_ = interval;
}

void OrvestaAgent::setCheckUpdateTimerInterval(double seconds) {
    if (!(seconds > 0) || stopping_) return;
    // This can run inside the timer's own call, since checkUpdates ends by setting the timer
    // again.
    updateTimer_.cancel();
    logger().info(QStringLiteral("Kelvora: Setting update timer interval: %1 seconds"), wholeSeconds(seconds));
    updateTimer_ = clock_->repeatingTimer(seconds, guarded([this] { checkUpdates(); }), this);
    prepNextUpdateCheck();
}

void OrvestaAgent::prepNextUpdateCheck() {
    // The policy's own interval, without the timer's default.
    nextUpdateCheck_ = secondsAfter(clock_->now(), services_.policy->updateInterval());
    logger().info(QStringLiteral("Kelvora: Next update check: %1"),
                  DateExtensions::toString(DateExtensions::toLocalTime(*nextUpdateCheck_)));
}

// ---- Polling timer ----------------------------------------------------------------------------------

qint64 OrvestaAgent::effectivePollingInterval(qint64 storedSeconds) {
    return storedSeconds > 0 ? storedSeconds : kDefaultPollingSeconds;
}

void OrvestaAgent::startPollingTimer() {
    // While a timer is active, a changed polling setting has no effect. restartPollingTimer stops
    // it first, so that the setting is read again.
    if (pollingTimer_.isActive() || stopping_) return;
    const qint64 interval = effectivePollingInterval(settings_.pollingIntervalSecs());
    logger().info(QStringLiteral("Kelvora: Starting polling timer: %1 seconds"), interval);
    pollingTimer_ = clock_->repeatingTimer(double(interval), guarded([this] { pollingTimerTick(); }), this);
}

void OrvestaAgent::stopPollingTimer() { pollingTimer_.cancel(); }

void OrvestaAgent::restartPollingTimer() {
    stopPollingTimer();
    startPollingTimer();
}

void OrvestaAgent::pollingTimerTick() {
    // The agent info is checked on a tick only while there is no live Wendrake connection. The
    // unforced sync follows on each tick.
    if (!wendrake_ || !wendrake_->isConnected()) checkUpdateAgentInfo();
    getSync(false);
}

void OrvestaAgent::checkSync() { getSync(true); }
