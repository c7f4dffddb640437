#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>
#include <condition_variable>
#include <mutex>

#include "cloud/Reachability.h"
#include "support/FakeNetworkState.h"
#include "support/TestSupport.h"

using TestSupport::waitUntil;

namespace {

// A route source whose answer the test sets, and which the test can hold inside a check.
class FakeRoutes {
public:
    bool ask(const QString& host) {
        std::unique_lock lock(mutex_);
        hosts_.append(host);
        ++calls_;
        ++waiting_;
        wake_.wait(lock, [this] { return !blocked_; });
        --waiting_;
        return routed_;
    }
    void setRouted(bool routed) {
        std::lock_guard lock(mutex_);
        routed_ = routed;
    }
    void block() {
        std::lock_guard lock(mutex_);
        blocked_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            blocked_ = false;
        }
        wake_.notify_all();
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Checks held inside the source right now.
    int waiting() const {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    QStringList hosts() const {
        std::lock_guard lock(mutex_);
        return hosts_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool routed_ = true;
    bool blocked_ = false;
    int calls_ = 0;
    int waiting_ = 0;
    QStringList hosts_;
};

// A fake network state and a fake route source for the watchers made while it lives.
struct Harness {
    std::shared_ptr<TestSupport::FakeNetworkState> state = std::make_shared<TestSupport::FakeNetworkState>();
    std::shared_ptr<FakeRoutes> routes = std::make_shared<FakeRoutes>();
    TestSupport::ScopedNetworkState scopedState{state};

    Harness() {
        Reachability::setRouteSourceForTesting([routes = routes](const QString& host) { return routes->ask(host); });
    }
    ~Harness() {
        routes->release();
        settle();
        Reachability::setRouteSourceForTesting(nullptr);
    }
    // A burst of kernel messages that changed no key.
    void burst() { state->burst(state->snapshot()); }
    // Starts the watcher, lets its first check find a route, and holds the next check (after a
    // burst) inside the route source, to find none once released.
    bool holdTheSecondCheck(Reachability* watcher) {
        if (!watcher || !watcher->startNotifier() || !waitUntil([&] { return watcher->lastStatus() == 1; }))
            return false;
        routes->block();
        routes->setRouted(false);
        burst();
        return waitUntil([&] { return routes->waiting() == 1; });
    }
    // Every check has ended and its result has reached the main thread.
    static void settle() {
        Reachability::waitForChecks();
        QCoreApplication::sendPostedEvents();
    }
};

// The statuses a watcher posted, with the thread each notice came on.
struct Notices {
    QObject context;
    QList<qint64> statuses;
    bool allOnMainThread = true;

    void follow(Reachability* watcher) {
        QObject::connect(watcher, &Reachability::reachabilityChanged, &context, [this, watcher](Reachability* sender) {
            EXPECT_EQ(sender, watcher);
            statuses.append(sender->currentReachabilityStatus());
            allOnMainThread = allOnMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        });
    }
};

}  // namespace

TEST(Reachability, StatusFromTheFlags) {
    const quint32 reachable = Reachability::kReachable;
    const quint32 required = Reachability::kConnectionRequired;
    const quint32 onTraffic = Reachability::kConnectionOnTraffic;
    const quint32 intervention = Reachability::kInterventionRequired;
    const quint32 onDemand = Reachability::kConnectionOnDemand;
    const struct {
        quint32 flags;
        qint64 status;
    } cases[] = {
        {0, 0},
        {reachable, 1},
        {reachable | intervention, 1},
        {reachable | required, 0},
        {reachable | required | onDemand, 1},
        {reachable | required | onTraffic, 1},
        {reachable | required | onDemand | intervention, 0},
        {reachable | required | onTraffic | intervention, 0},
        {required | onDemand | onTraffic, 0},
        {0xFFFFFFFFu & ~reachable, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Reachability::networkStatusForFlags(c.flags), c.status) << c.flags;
}

TEST(Reachability, TheFirstResultIsTheStartingPointThenEachChangeIsPostedOnce) {
    Harness h;
    std::unique_ptr<Reachability> watcher = Reachability::reachabilityWithHostName("console.invalid");
    ASSERT_TRUE(watcher);
    watcher->setName("Orvesta server");
    EXPECT_EQ(watcher->name(), "Orvesta server");
    EXPECT_EQ(watcher->lastStatus(), -1);
    EXPECT_EQ(watcher->currentReachabilityStatus(), 0);  // no check yet
    Notices notices;
    notices.follow(watcher.get());

    ASSERT_TRUE(watcher->startNotifier());
    ASSERT_TRUE(waitUntil([&] { return watcher->lastStatus() != -1; }));
    EXPECT_EQ(watcher->lastStatus(), 1);
    EXPECT_TRUE(watcher->isReachable());
    EXPECT_FALSE(watcher->connectionRequired());
    EXPECT_TRUE(notices.statuses.isEmpty());

    h.routes->setRouted(false);
    h.burst();
    ASSERT_TRUE(waitUntil([&] { return notices.statuses.size() == 1; }));
    EXPECT_EQ(watcher->lastStatus(), 0);
    EXPECT_FALSE(watcher->isReachable());

    // The same status once more posts nothing.
    const int calls = h.routes->calls();
    h.burst();
    ASSERT_TRUE(waitUntil([&] { return h.routes->calls() == calls + 1; }));

    h.routes->setRouted(true);
    h.burst();
    ASSERT_TRUE(waitUntil([&] { return notices.statuses.size() == 2; }));
    Harness::settle();
    EXPECT_EQ(notices.statuses, (QList<qint64>{0, 1}));
    EXPECT_TRUE(notices.allOnMainThread);
    // The name is resolved at every check, never kept.
    EXPECT_EQ(h.routes->hosts(), QStringList(h.routes->calls(), "console.invalid"));

    // Stopped, it follows the network no more.
    watcher->stopNotifier();
    h.routes->setRouted(false);
    h.burst();
    Harness::settle();
    EXPECT_EQ(h.routes->calls(), calls + 2);
    EXPECT_EQ(notices.statuses.size(), 2);
}

TEST(Reachability, ChecksNeverPileUpAndTheStatusNeverWaitsForOne) {
    Harness h;
    std::unique_ptr<Reachability> watcher = Reachability::reachabilityWithHostName("console.invalid");
    Notices notices;
    notices.follow(watcher.get());
    ASSERT_TRUE(h.holdTheSecondCheck(watcher.get()));
    // While the check is held, the getters answer at once from the last result.
    EXPECT_EQ(watcher->currentReachabilityStatus(), 1);
    EXPECT_TRUE(watcher->isReachable());
    // Three more bursts during the check call for one more check after it.
    h.burst();
    h.burst();
    h.burst();
    QCoreApplication::processEvents();
    EXPECT_EQ(h.routes->calls(), 2);

    h.routes->release();
    ASSERT_TRUE(waitUntil([&] { return h.routes->calls() == 3 && notices.statuses.size() == 1; }));
    Harness::settle();
    EXPECT_EQ(h.routes->calls(), 3);
    EXPECT_EQ(notices.statuses, QList<qint64>{0});
}

TEST(Reachability, AWatcherGoneWhileItsCheckRunsGetsNothing) {
    Harness h;
    std::unique_ptr<Reachability> watcher = Reachability::reachabilityWithHostName("console.invalid");
    Notices notices;
    notices.follow(watcher.get());
    ASSERT_TRUE(h.holdTheSecondCheck(watcher.get()));
    h.burst();  // asks for a check after this one
    watcher.reset();
    h.routes->release();
    Harness::settle();
    h.burst();
    Harness::settle();
    EXPECT_EQ(h.routes->calls(), 2);
    EXPECT_TRUE(notices.statuses.isEmpty());
}

TEST(Reachability, TheInternetIsReachableWhileAnIPv4DefaultRouteExists) {
    Harness h;
    h.state->setSnapshot(TestSupport::networkSnapshot("", {}, {"2001:db8::5"}));  // IPv6 only
    std::unique_ptr<Reachability> internet = Reachability::reachabilityForInternetConnection();
    ASSERT_TRUE(internet);
    Notices notices;
    notices.follow(internet.get());
    ASSERT_TRUE(internet->startNotifier());
    ASSERT_TRUE(waitUntil([&] { return internet->lastStatus() == 0; }));

    h.state->burst(TestSupport::networkSnapshot("eth0", {"192.168.1.20"}));
    ASSERT_TRUE(waitUntil([&] { return notices.statuses.size() == 1; }));
    h.state->burst(TestSupport::networkSnapshot("", {}));
    ASSERT_TRUE(waitUntil([&] { return notices.statuses.size() == 2; }));
    EXPECT_EQ(notices.statuses, (QList<qint64>{1, 0}));
    EXPECT_EQ(h.routes->calls(), 0);  // the any-address is no host to route to
}

TEST(Reachability, WatchersOfNamesAndAddresses) {
    Harness h;
    EXPECT_FALSE(Reachability::reachabilityWithHostName(""));
    EXPECT_FALSE(Reachability::reachabilityWithAddress(QHostAddress()));

    const struct {
        std::unique_ptr<Reachability> watcher;
        QString asked;
    } cases[] = {
        {Reachability::reachabilityWithHostName("update.invalid"), "update.invalid"},
        {Reachability::reachabilityWithAddress(QHostAddress("192.0.2.1")), "192.0.2.1"},
        {Reachability::reachabilityWithAddress(QHostAddress("2001:db8::1")), "2001:db8::1"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.watcher);
        const int calls = h.routes->calls();
        ASSERT_TRUE(c.watcher->startNotifier());
        ASSERT_TRUE(waitUntil([&] { return c.watcher->lastStatus() == 1; }));
        EXPECT_EQ(h.routes->calls(), calls + 1);
        EXPECT_EQ(h.routes->hosts().last(), c.asked);
    }

    // Where the network cannot be watched, the notifier does not start and nothing is checked.
    h.state->canStart = false;
    std::unique_ptr<Reachability> unwatched = Reachability::reachabilityWithHostName("console.invalid");
    const int calls = h.routes->calls();
    EXPECT_FALSE(unwatched->startNotifier());
    Harness::settle();
    EXPECT_EQ(h.routes->calls(), calls);
    EXPECT_EQ(unwatched->lastStatus(), -1);
}
