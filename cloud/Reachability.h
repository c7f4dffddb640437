// Watches whether one host, or the internet at large (the IPv4 any-address), can be reached, and
// emits `reachabilityChanged` each time that status changes.
//
// A host or address is reachable while the machine has a route to it (its name resolved anew
// each time); the IPv4 any-address while an IPv4 default route exists. The check runs on a worker
// thread when the notifier starts and after every burst of network changes, one at a time per
// watcher (the watchers' workers, once started, wait for the next check rather than ending, so a
// burst starts no thread): changes during a check call for one more after it. Its result comes
// back to the main thread, where the status is compared; a watcher gone by then gets nothing.
// The status getters never block: they read the flags of the last check.
#pragma once

#include <QHostAddress>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class NetworkState;

// The name of the notice that `Reachability::reachabilityChanged` gives.
extern const char kReachabilityChangedNotification[];

class Reachability : public QObject {
    Q_OBJECT

public:
    // The reachability flags.
    static constexpr quint32 kReachable = 0x2;
    static constexpr quint32 kConnectionRequired = 0x4;
    static constexpr quint32 kConnectionOnTraffic = 0x8;
    static constexpr quint32 kInterventionRequired = 0x10;
    static constexpr quint32 kConnectionOnDemand = 0x20;

    // Whether the machine has a route to a host (a name or an address text). Blocks: it runs on
    // a worker.
    using RouteSource = std::function<bool(const QString& host)>;

    ~Reachability() override;

    // A watcher of the host name; nullptr for an empty name.
    static std::unique_ptr<Reachability> reachabilityWithHostName(const QString& hostName);
    // A watcher of an IPv4 or IPv6 address; nullptr for any other.
    static std::unique_ptr<Reachability> reachabilityWithAddress(const QHostAddress& address);
    // The watcher of the IPv4 any-address 0.0.0.0.
    static std::unique_ptr<Reachability> reachabilityForInternetConnection();

    // Main thread. Starts following the network state and checks at once; false (and nothing
    // started) when the network state cannot be watched.
    bool startNotifier();
    // Main thread. No more checks start; a result still to come only sets the flags.
    void stopNotifier();

    // 0 without Reachable; 1 when no connection is required, or when one would be made on demand
    // or on traffic without intervention; 0 otherwise.
    static qint64 networkStatusForFlags(quint32 flags);
    bool connectionRequired() const;
    qint64 currentReachabilityStatus() const;
    bool isReachable() const;

    QString name() const;
    void setName(const QString& name);
    // The status last seen after a check; -1 until the first.
    qint64 lastStatus() const;
    void setLastStatus(qint64 status);

    // The route source of the watchers made from now on: RouteCheck unless a test sets another
    // (an empty function brings RouteCheck back).
    static void setRouteSourceForTesting(RouteSource source);
    // Blocks until every check under way has ended (its result may still be on its way to the
    // main thread).
    static void waitForChecks();

signals:
    // On the main thread, when the status differs from the last one seen (never at the first
    // check after the notifier started, which only sets the starting point).
    void reachabilityChanged(Reachability* watcher);

private:
    Reachability(std::function<bool()> check, std::shared_ptr<NetworkState> state);
    void requestCheck();
    void checkFinished(bool routed);
    void statusMayHaveChanged();

    const std::function<bool()> check_;
    const std::shared_ptr<NetworkState> state_;
    QMetaObject::Connection stateConnection_;
    bool notifying_ = false;
    bool checkRunning_ = false;
    bool checkAgain_ = false;
    std::atomic<quint32> flags_{0};
    std::atomic<qint64> lastStatus_{-1};
    mutable std::mutex nameMutex_;
    QString name_;
};
