/*
 * Checks the probe partly against a temporary root folder and partly against the running machine.
 * File reads resolve under the root, so the test lays down its own files there, while the
 * interface list comes from the real system. The physical flag mixes the two: the interface is
 * real, but the evidence for it lies under the root.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "platform/LinuxSystemProbe.h"
#include "support/TestSupport.h"

TEST(LinuxSystemProbe, FilesUnderItsRootAndTheMachinesInterfaces) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // The trailing slash must not double up in the joined paths.
    const LinuxSystemProbe probe(root.path() + "/");
    EXPECT_EQ(probe.path("/etc/os-release"), root.path() + "/etc/os-release");
    EXPECT_EQ(LinuxSystemProbe("/").path("/etc/os-release"), "/etc/os-release");

    // A file larger than one read, and a /proc file that reports no size.
    const QByteArray big(100000, 'x');
    TestSupport::writeFile(root.path() + "/etc/big", big + "\n");
    EXPECT_EQ(probe.readFile("/etc/big"), big + "\n");
    EXPECT_EQ(probe.readFile("/etc/big", 10), QByteArray(10, 'x'));
    // Text loses the final newline that readFile keeps.
    EXPECT_EQ(probe.readText("/etc/big"), QString(big));
    EXPECT_FALSE(probe.readFile("/etc/missing").has_value());
    EXPECT_FALSE(LinuxSystemProbe("/").readFile("/proc/self/mountinfo").value_or("").isEmpty());

    // The loopback interface is there, with its address; it is physical only when the root says so.
    auto loopback = [](const LinuxSystemProbe& p) -> std::optional<ProbedInterface> {
        for (const ProbedInterface& entry : p.interfaces())
            if (entry.name == "lo") return entry;
        return std::nullopt;
    };
    const std::optional<ProbedInterface> lo = loopback(probe);
    ASSERT_TRUE(lo.has_value());
    EXPECT_GT(lo->index, 0u);
    EXPECT_EQ(lo->hardwareAddress, QByteArray(6, '\0'));
    EXPECT_TRUE(lo->ipv4Addresses.contains("127.0.0.1"));
    EXPECT_FALSE(lo->physical);
    // An empty file is enough, as only the entry's presence counts.
    TestSupport::writeFile(root.path() + "/sys/class/net/lo/device", "");
    EXPECT_TRUE(loopback(probe)->physical);

    // Starting at 0 with a strict comparison demands rising indexes without duplicates.
    unsigned previous = 0;
    for (const ProbedInterface& entry : probe.interfaces()) {
        EXPECT_GT(entry.index, previous) << entry.name.toStdString();
        previous = entry.index;
    }
    EXPECT_TRUE(probe.hostName().has_value());
    EXPECT_FALSE(probe.machine().isEmpty());
    EXPECT_FALSE(probe.canonicalName("").has_value());
}
