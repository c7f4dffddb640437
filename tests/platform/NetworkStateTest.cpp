/*
 * Feeds made-up kernel tables and interface lists to a fake probe and compares the network
 * snapshots taken from them. A snapshot has an IPv4 and an IPv6 part, each naming the interface of
 * the best default route, its addresses and the gateway, or nothing when there is no such route.
 * The second half takes one snapshot before and one after a change, and expects just the keys
 * whose part differs. The table constants are shared, so an edit to one reaches several cases.
 */
#include <gtest/gtest.h>

#include "platform/NetworkState.h"
#include "support/FakeNetworkState.h"
#include "support/FakeSystemProbe.h"

using TestSupport::FakeSystemProbe;
using TestSupport::probedInterface;

namespace {

// /proc/net/route as the kernel writes it on a little-endian machine (addresses as the number
// their bytes make: 0101A8C0 is 192.168.1.1).
const QByteArray kRouteHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
const QByteArray kEthSubnet = "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
// Destination and mask are both zero, which makes this a default route. Flags 0003 mean up and
// through a gateway.
const QByteArray kEthDefault = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
// The gateway 0100000A is 10.0.0.1. Metric 600 loses to the 100 of eth0.
const QByteArray kWlanDefault = "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n";
// Flags 0201 are up plus reject. Its metric 0 would beat the other routes here, so it has to be
// left out before metrics are compared.
const QByteArray kUnreachableDefault = "*\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n";
// Flag 0001 without the gateway bit: traffic goes straight into the interface. Metric 50 beats
// eth0's 100.
const QByteArray kTunnelDefault = "tun0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n";
const QByteArray kHostRoute = "eth0\t0A0A0A0A\t0101A8C0\t0007\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n";

// /proc/net/ipv6_route: the kernel's unreachable entry (always there), a link-local prefix and
// two default routes learnt from routers (metric 0x400 on eth0, 0x800 on wlan0).
const QByteArray kNullRoute6 = "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                               "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
// The prefix length 40 is hexadecimal, so this is fe80::/64. Its metric 0x100 is below that of
// both default routes, so a choice by metric alone would go wrong.
const QByteArray kLinkRoute6 = "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
                               "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n";
const QByteArray kEthDefault6 = "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                                "fe800000000000000000000000000001 00000400 00000001 00000000 00450003     eth0\n";
const QByteArray kWlanDefault6 = "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
                                 "fe800000000000000000000000000002 00000800 00000001 00000000 00450003    wlan0\n";

// /proc/net/if_inet6: eth0's global, temporary, link-local and failed addresses, loopback, wlan0.
const QByteArray kAddresses6 = "20010db800000000000000000000abcd 02 40 00 01     eth0\n"
                               "fe80000000000000021122fffe334455 02 40 20 80     eth0\n"
                               "00000000000000000000000000000001 01 80 10 80       lo\n"
                               "20010db8000000000000000000000bad 02 40 00 08     eth0\n"
                               "20010db8000000000000000000000010 02 40 00 80     eth0\n"
                               "20010db8000000000000000000000020 03 40 00 80    wlan0\n";
// 2001:db8::11, a further address on the primary interface, which must change the IPv6 part.
const QByteArray kOneMoreAddress6 = "20010db8000000000000000000000011 02 40 00 80     eth0\n";

// IPv4 addresses in a snapshot come from this list, whereas IPv6 addresses come from the if_inet6
// text. A case that changes an IPv4 address therefore edits the list, and one that changes an IPv6
// address rewrites the table.
QList<ProbedInterface> machineInterfaces() {
    return {probedInterface("lo", 1, "", {"127.0.0.1"}, false),
            probedInterface("eth0", 2, "00:11:22:33:44:55", {"192.168.1.20", "192.168.1.21"}),
            probedInterface("wlan0", 3, "00:11:22:33:44:66", {"10.0.0.7"}),
            probedInterface("tun0", 4, "", {"172.16.5.2"}, false)};
}

// Rewrites all three tables together, so a caller that changes one must pass the others again.
// Only the IPv4 table has a header line; empty routes leave just that header.
void writeTables(const FakeSystemProbe& probe, const QByteArray& routes, const QByteArray& routes6,
                 const QByteArray& addresses6) {
    probe.writeFile("/proc/net/route", kRouteHeader + routes);
    probe.writeFile("/proc/net/ipv6_route", routes6);
    probe.writeFile("/proc/net/if_inet6", addresses6);
}

}  // namespace

TEST(NetworkState, SnapshotOfTheRoutesAndAddresses) {
    const NetworkKeyState eth4{"eth0", {"192.168.1.20", "192.168.1.21"}, "192.168.1.1"};
    // The link-local address, the one with failed flag 08 and wlan0's address are left out, while
    // the temporary one stays. The table lists abcd before 10, but the expected order is 10 first.
    const NetworkKeyState eth6{"eth0", {"2001:db8::10", "2001:db8::abcd"}, "fe80::1"};
    // In the equal-metric row a copy of the wlan0 line gets 100 in place of 600, so eth0 wins only
    // by being listed first. The tunnel row expects an empty gateway string, which is not the same
    // as a part that is missing.
    const struct {
        const char* name;
        QByteArray routes;
        QByteArray routes6;
        NetworkSnapshot expected;
    } cases[] = {
        {"no default route, only the kernel's unreachable IPv6 entry", kEthSubnet + kUnreachableDefault,
         kNullRoute6 + kLinkRoute6, {}},
        {"two default routes: the lower metric wins, whichever comes first",
         kWlanDefault + kEthSubnet + kEthDefault, kNullRoute6 + kWlanDefault6 + kEthDefault6, {eth4, eth6}},
        {"equal metrics: the first listed", kEthDefault + QByteArray(kWlanDefault).replace("600", "100"), {},
         {eth4, std::nullopt}},
        {"a default route without a gateway", kTunnelDefault + kEthDefault, {},
         {NetworkKeyState{"tun0", {"172.16.5.2"}, ""}, std::nullopt}},
        {"IPv6 only", kEthSubnet, kNullRoute6 + kLinkRoute6 + kEthDefault6, {std::nullopt, eth6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystemProbe probe;
        probe.interfaceList = machineInterfaces();
        writeTables(probe, c.routes, c.routes6, kAddresses6);
        EXPECT_EQ(NetworkState::takeSnapshot(probe), c.expected);
    }

    // Tables that cannot be read, or hold nothing but noise, give no keys.
    FakeSystemProbe empty;
    // Interfaces with addresses but no route tables: addresses alone must not produce a key.
    empty.interfaceList = machineInterfaces();
    EXPECT_EQ(NetworkState::takeSnapshot(empty), NetworkSnapshot{});
    // The last IPv4 line resembles a default route, but it is separated by spaces instead of tabs
    // and stops after the flags.
    writeTables(empty, "eth0\tzz\n\n\t\t\neth0 00000000 0101A8C0 0003\n", "garbage line\n", "x\n");
    EXPECT_EQ(NetworkState::takeSnapshot(empty), NetworkSnapshot{});
}

TEST(NetworkState, OnlyTheKeysWhosePartChanged) {
    const QString v4 = NetworkState::kIPv4Key;
    const QString v6 = NetworkState::kIPv6Key;
    EXPECT_EQ(v4, "State:/Network/Global/IPv4");
    EXPECT_EQ(v6, "State:/Network/Global/IPv6");
    // Changes nothing when no interface has the name, so a misspelt one would make a case
    // expecting no keys pass for the wrong reason.
    const auto addAddress = [](FakeSystemProbe& probe, const QString& interface, const QString& address) {
        for (ProbedInterface& entry : probe.interfaceList)
            if (entry.name == interface) entry.ipv4Addresses.append(address);
    };
    const struct {
        const char* name;
        std::function<void(FakeSystemProbe&)> change;
        QStringList expected;
    } cases[] = {
        {"nothing", [](FakeSystemProbe&) {}, {}},
        {"an address on the primary interface",
         [&](FakeSystemProbe& p) { addAddress(p, "eth0", "192.168.1.22"); }, {v4}},
        {"an address on another interface", [&](FakeSystemProbe& p) { addAddress(p, "wlan0", "10.0.0.8"); }, {}},
        {"a route towards one host",
         [](FakeSystemProbe& p) { writeTables(p, kEthDefault + kHostRoute, kEthDefault6, kAddresses6); }, {}},
        {"an IPv6 address",
         [](FakeSystemProbe& p) { writeTables(p, kEthDefault, kEthDefault6, kAddresses6 + kOneMoreAddress6); },
         {v6}},
        {"both",
         [&](FakeSystemProbe& p) {
             addAddress(p, "eth0", "192.168.1.22");
             writeTables(p, kEthDefault, kEthDefault6, kAddresses6 + kOneMoreAddress6);
         },
         {v4, v6}},
        {"the IPv4 default route goes", [](FakeSystemProbe& p) { writeTables(p, {}, kEthDefault6, kAddresses6); },
         {v4}},
        {"the default route moves to another interface",
         [](FakeSystemProbe& p) { writeTables(p, kWlanDefault, kWlanDefault6, kAddresses6); }, {v4, v6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSystemProbe probe;
        probe.interfaceList = machineInterfaces();
        writeTables(probe, kEthDefault, kEthDefault6, kAddresses6);
        // Must be taken before the change, because the change alters this same probe.
        const NetworkSnapshot before = NetworkState::takeSnapshot(probe);
        c.change(probe);
        EXPECT_EQ(NetworkState::changedKeys(before, NetworkState::takeSnapshot(probe)), c.expected);
    }
}
