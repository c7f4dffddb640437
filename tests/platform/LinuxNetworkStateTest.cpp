#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud/IPAddressMonitor.h"
#include "cloud/Reachability.h"
#include "platform/LinuxNetworkState.h"
#include "support/TestSupport.h"

using TestSupport::waitUntil;

namespace {

// Set in the copy of the test program that runs inside the network namespace.
constexpr char kInsideVariable[] = "KELVORA_TEST_INSIDE_NETWORK_NAMESPACE";
constexpr char kTestName[] = "LinuxNetworkState.WatchersFollowTheKernelInANetworkNamespace";

// Runs ip; its standard output, or nullopt (and a failure) when it fails.
std::optional<QByteArray> ip(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << "ip " << arguments.join(' ').toStdString() << ": "
                      << process.readAllStandardError().toStdString();
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

class RecordingDelegate : public IPAddressMonitorDelegate {
public:
    void notifyNetworkAddressChange(const std::optional<QString>& address) override { addresses.append(address); }
    QList<std::optional<QString>> addresses;
};

// The statuses each watcher posted.
struct Notices {
    QObject context;
    QMap<Reachability*, QList<qint64>> statuses;

    void follow(Reachability* watcher) {
        statuses[watcher];
        QObject::connect(watcher, &Reachability::reachabilityChanged, &context,
                         [this](Reachability* sender) { statuses[sender].append(sender->currentReachabilityStatus()); });
    }
    bool startAndSettle(Reachability* watcher) {
        follow(watcher);
        return watcher->startNotifier() && waitUntil([watcher] { return watcher->lastStatus() != -1; });
    }
};

// A route change message sent to the watcher's port from a socket of this process.
bool sendForgedMessage(quint32 port) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct {
        nlmsghdr header;
        rtmsg route;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = RTM_NEWROUTE;
    message.route.rtm_family = AF_INET;
    sockaddr_nl target{};
    target.nl_family = AF_NETLINK;
    target.nl_pid = port;
    const ssize_t sent =
        ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    ::close(fd);
    return sent == static_cast<ssize_t>(sizeof message);
}

void watchInsideTheNamespace() {
    // A pair of linked interfaces without IPv6 link-local addresses, whose arrival would come as
    // messages of its own; the link is up before the watching starts.
    ASSERT_TRUE(ip({"link", "set", "lo", "up"}));
    ASSERT_TRUE(ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
    ASSERT_TRUE(ip({"link", "set", "v0", "addrgenmode", "none"}));
    ASSERT_TRUE(ip({"link", "set", "v1", "addrgenmode", "none"}));
    ASSERT_TRUE(ip({"link", "set", "v1", "up"}));
    ASSERT_TRUE(ip({"link", "set", "v0", "up"}));
    ASSERT_TRUE(waitUntil([] { return ip({"-o", "link", "show", "v0"}).value_or("").contains("state UP"); }, 10000));

    const auto state = std::dynamic_pointer_cast<LinuxNetworkState>(NetworkState::current());
    ASSERT_TRUE(state);
    int bursts = 0;
    QObject context;
    QObject::connect(state.get(), &NetworkState::changed, &context, [&bursts] { ++bursts; });
    IPAddressMonitor monitor(state);
    RecordingDelegate delegate;
    monitor.start(&delegate);
    ASSERT_NE(state->portId(), 0u);
    const QList<std::optional<QString>>& addresses = delegate.addresses;

    Notices notices;
    const std::unique_ptr<Reachability> internet = Reachability::reachabilityForInternetConnection();
    const std::unique_ptr<Reachability> host = Reachability::reachabilityWithAddress(QHostAddress("192.0.2.1"));
    ASSERT_TRUE(notices.startAndSettle(internet.get()));
    ASSERT_TRUE(notices.startAndSettle(host.get()));
    EXPECT_FALSE(internet->isReachable());
    EXPECT_FALSE(host->isReachable());

    // An address and a default route: both reachable, one notice each, one address change.
    ASSERT_TRUE(ip({"address", "add", "203.0.113.2/24", "dev", "v0"}));
    ASSERT_TRUE(ip({"route", "add", "default", "via", "203.0.113.1", "dev", "v0"}));
    ASSERT_TRUE(waitUntil([&] {
        return notices.statuses[internet.get()].size() == 1 && notices.statuses[host.get()].size() == 1 &&
               addresses.size() == 1;
    }));
    EXPECT_EQ(notices.statuses[internet.get()], QList<qint64>{1});
    EXPECT_EQ(notices.statuses[host.get()], QList<qint64>{1});
    EXPECT_EQ(addresses, QList<std::optional<QString>>{"203.0.113.2"});

    // Without the default route both go back, and the primary address is gone.
    ASSERT_TRUE(ip({"route", "del", "default"}));
    ASSERT_TRUE(waitUntil([&] {
        return notices.statuses[internet.get()].size() == 2 && notices.statuses[host.get()].size() == 2 &&
               addresses.size() == 2;
    }));
    EXPECT_EQ(notices.statuses[internet.get()], (QList<qint64>{1, 0}));
    EXPECT_EQ(notices.statuses[host.get()], (QList<qint64>{1, 0}));
    EXPECT_EQ(addresses.last(), std::nullopt);

    // A route towards one network: only its watcher hears of it, and no key changed.
    const std::unique_ptr<Reachability> network = Reachability::reachabilityWithAddress(QHostAddress("198.51.100.1"));
    ASSERT_TRUE(notices.startAndSettle(network.get()));
    EXPECT_FALSE(network->isReachable());
    ASSERT_TRUE(ip({"route", "add", "198.51.100.0/24", "via", "203.0.113.1", "dev", "v0"}));
    ASSERT_TRUE(waitUntil([&] { return notices.statuses[network.get()].size() == 1; }));
    EXPECT_TRUE(network->isReachable());
    EXPECT_EQ(addresses.size(), 2);
    EXPECT_EQ(notices.statuses[internet.get()].size(), 2);
    EXPECT_EQ(notices.statuses[host.get()].size(), 2);

    // One more address on the primary interface: one IPv4 change carrying the primary address.
    ASSERT_TRUE(ip({"route", "add", "default", "via", "203.0.113.1", "dev", "v0"}));
    ASSERT_TRUE(waitUntil([&] { return addresses.size() == 3; }));
    ASSERT_TRUE(ip({"address", "add", "203.0.113.3/24", "dev", "v0"}));
    ASSERT_TRUE(waitUntil([&] { return addresses.size() == 4; }));
    EXPECT_EQ(addresses.last(), "203.0.113.2");
    EXPECT_FALSE(waitUntil([&] { return addresses.size() > 4; }, 1000));

    // A message from a process's socket is no trigger.
    const int before = bursts;
    ASSERT_TRUE(sendForgedMessage(state->portId()));
    EXPECT_FALSE(waitUntil([&] { return bursts > before; }, 1000));
    // The kernel's are, still.
    ASSERT_TRUE(ip({"route", "add", "198.18.0.0/15", "via", "203.0.113.1", "dev", "v0"}));
    ASSERT_TRUE(waitUntil([&] { return bursts == before + 1; }));
    EXPECT_EQ(addresses.size(), 4);
}

}  // namespace

// The test program runs itself again in a network namespace of its own (unshare), where it adds
// and removes addresses and routes with ip.
TEST(LinuxNetworkState, WatchersFollowTheKernelInANetworkNamespace) {
    if (qEnvironmentVariableIsSet(kInsideVariable)) {
        watchInsideTheNamespace();
        return;
    }
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty()) GTEST_SKIP() << "no unshare program to make a network namespace with";
    QProcess trial;
    trial.start(unshare, {"-rn", "true"});
    if (!trial.waitForFinished(10000) || trial.exitStatus() != QProcess::NormalExit || trial.exitCode() != 0)
        GTEST_SKIP() << "a network namespace cannot be made here: "
                     << trial.readAllStandardError().trimmed().toStdString();
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        << "ip is missing (scripts/bootstrap installs iproute2)";

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kInsideVariable, "1");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(unshare, {"-rn", QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_filter=") + kTestName});
    const bool finished = child.waitForFinished(120000);
    const std::string output = child.readAll().toStdString();
    ASSERT_TRUE(finished) << output;
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(child.exitCode(), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
