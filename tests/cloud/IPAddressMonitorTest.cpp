/*
 * Checks which delegate calls an IPAddressMonitor makes when the network state changes, on which
 * thread, and with what address. A FakeNetworkState plays the system: burst() reports a new
 * snapshot, while setSnapshot() just swaps the data. The calls are queued for the main thread, so
 * a test has to let events run, through waitUntil or sendPostedEvents, before it looks at what the
 * RecordingDelegate holds.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include "cloud/IPAddressMonitor.h"
#include "platform/NetworkState.h"
#include "support/FakeNetworkState.h"
#include "support/TestSupport.h"

using TestSupport::FakeNetworkState;
using TestSupport::networkSnapshot;
using TestSupport::waitUntil;

namespace {

// Records every call with the thread it came on.
class RecordingDelegate : public IPAddressMonitorDelegate {
public:
    void notifyNetworkAddressChange(const std::optional<QString>& address) override {
        addresses.append(address);
        // The flag can go from true to false but not back, so one call on another thread stays
        // visible after later ones.
        allOnMainThread = allOnMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    }
    QList<std::optional<QString>> addresses;
    bool allOnMainThread = true;
};

// Qt can tell when a QObject has been deleted, which the last test needs for its delegate.
class ObjectDelegate : public QObject, public RecordingDelegate {};

}  // namespace

TEST(IPAddressMonitor, OneCallPerChangedKeyOnTheMainThreadWithTheAddressOfThatMoment) {
    auto state = std::make_shared<FakeNetworkState>();
    state->setSnapshot(networkSnapshot("eth0", {"192.168.1.20"}, {"2001:db8::10"}));
    IPAddressMonitor monitor(state);
    RecordingDelegate delegate;
    monitor.start(&delegate);
    EXPECT_EQ(monitor.primaryInterface(), "eth0");
    EXPECT_EQ(monitor.primaryIPAddress(), "192.168.1.20");

    // Both keys change, reported from another thread; by the time the calls come, the primary
    // address has changed once more.
    QThread* reporter = QThread::create(
        [&] { state->burst(networkSnapshot("wlan0", {"10.0.0.7", "10.0.0.8"}, {"2001:db8::20"})); });
    reporter->start();
    // Waiting here blocks the main thread without running its events, so the calls queued by the
    // burst are still pending when the snapshot changes again below.
    reporter->wait();
    delete reporter;
    state->setSnapshot(networkSnapshot("wlan0", {"10.0.0.9"}, {"2001:db8::20"}));
    ASSERT_TRUE(waitUntil([&] { return delegate.addresses.size() == 2; }));
    // Delivers whatever is still queued, so that a surplus third call would show in the list.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(delegate.addresses, (QList<std::optional<QString>>{"10.0.0.9", "10.0.0.9"}));
    EXPECT_TRUE(delegate.allOnMainThread);

    // A burst that changed no key calls nothing.
    state->burst(state->snapshot());
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(delegate.addresses.size(), 2);
}

TEST(IPAddressMonitor, NoIPv4GivesNoAddress) {
    auto state = std::make_shared<FakeNetworkState>();
    state->setSnapshot(networkSnapshot("eth0", {"192.168.1.20"}, {"2001:db8::10"}));
    IPAddressMonitor monitor(state);
    RecordingDelegate delegate;
    monitor.start(&delegate);

    NetworkSnapshot ipv6Only = state->snapshot();
    // Just the IPv4 key goes. The IPv6 key that remains supplies neither an address nor a primary
    // interface.
    ipv6Only.ipv4.reset();
    state->burst(ipv6Only);
    ASSERT_TRUE(waitUntil([&] { return !delegate.addresses.isEmpty(); }));
    EXPECT_EQ(delegate.addresses, QList<std::optional<QString>>{std::nullopt});
    EXPECT_EQ(monitor.primaryInterface(), std::nullopt);

    // A default route through an interface without an IPv4 address.
    NetworkSnapshot tunnel = state->snapshot();
    // The key is back with an interface but an empty address list. That is a change of its own, so
    // a second call comes although the address is nullopt both times.
    tunnel.ipv4 = NetworkKeyState{"tun0", {}, ""};
    state->burst(tunnel);
    ASSERT_TRUE(waitUntil([&] { return delegate.addresses.size() == 2; }));
    EXPECT_EQ(delegate.addresses.last(), std::nullopt);
    EXPECT_EQ(monitor.primaryInterface(), "tun0");
}

TEST(IPAddressMonitor, StartedTwiceItStillCallsOncePerChange) {
    auto state = std::make_shared<FakeNetworkState>();
    IPAddressMonitor monitor(state);
    RecordingDelegate first;
    RecordingDelegate second;
    monitor.start(&first);
    monitor.start(&second);
    // Without an argument, start() keeps the delegate given last.
    monitor.start();
    EXPECT_EQ(state->starts, 1);
    EXPECT_EQ(monitor.delegate(), &second);

    state->burst(networkSnapshot("eth0", {"192.168.1.20"}));
    ASSERT_TRUE(waitUntil([&] { return !second.addresses.isEmpty(); }));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(second.addresses, QList<std::optional<QString>>{"192.168.1.20"});
    EXPECT_TRUE(first.addresses.isEmpty());
}

TEST(IPAddressMonitor, NothingWhenTheStateCannotBeWatchedOrTheDelegateIsGone) {
    auto unwatchable = std::make_shared<FakeNetworkState>();
    unwatchable->canStart = false;
    IPAddressMonitor quiet(unwatchable);
    RecordingDelegate delegate;
    quiet.start(&delegate);
    unwatchable->burst(networkSnapshot("eth0", {"192.168.1.20"}));
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(delegate.addresses.isEmpty());

    auto state = std::make_shared<FakeNetworkState>();
    IPAddressMonitor monitor(state);
    auto* gone = new ObjectDelegate;
    monitor.start(gone);
    state->burst(networkSnapshot("eth0", {"192.168.1.20"}));
    delete gone;  // after the call was queued, before it runs
    QCoreApplication::sendPostedEvents();
    // The queued call has run by now without reaching the deleted object, and the monitor reports
    // no delegate.
    EXPECT_EQ(monitor.delegate(), nullptr);
}
