/*
 * Feeds MachineInfo known inputs and checks the ids, addresses, versions, names and figures it
 * derives from them. A test fills a fake probe with file contents, interfaces or host names,
 * installs it with ScopedProbe for the rest of the block, and calls the static MachineInfo
 * methods, which answer from that probe. Several tests alter the probe while it is installed and
 * so rely on values being read anew at each call. The last test works with a LinuxSystemProbe
 * instead, first on the real root and then on a temporary one.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#include "inventory/MachineInfo.h"
#include "platform/LinuxSystemProbe.h"
#include "support/FakeSystemProbe.h"
#include "support/TestSupport.h"

using TestSupport::FakeSystemProbe;
using TestSupport::probedInterface;
using TestSupport::ScopedProbe;

namespace {

// The upper-case SHA-1 of a text as the sha1sum tool computes it.
QString sha1sum(const QString& text) {
    // An outside tool supplies the expected digest, so a mistake in the SHA1 method cannot hide in
    // both sides of the comparison. If the tool cannot run, the result is empty and the comparison
    // fails.
    QProcess process;
    process.start("sha1sum", {"-"});
    process.write(text.toUtf8());
    // sha1sum reads until the end of its input; without closing the channel it would not finish
    // and the wait would run into its ten seconds.
    process.closeWriteChannel();
    process.waitForFinished(10000);
    // The tool prints the digest, spaces and the file name "-", so the first section is the digest
    // alone.
    return QString::fromLatin1(process.readAllStandardOutput()).section(' ', 0, 0).toUpper();
}

std::shared_ptr<FakeSystemProbe> makeProbe() { return std::make_shared<FakeSystemProbe>(); }

// Gives absent values a visible form, so that a comparison keeps them apart from empty strings and
// a failure message can print them.
std::string text(const std::optional<QString>& value) { return value ? value->toStdString() : "<nil>"; }

}  // namespace

TEST(MachineInfo, MachineIdIsTheSha1OfUuidSerialAndMacJoined) {
    // The well-known digest of "abc" also fixes the output form: upper-case hex without
    // separators.
    EXPECT_EQ(MachineInfo::SHA1("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");

    const auto en0 = probedInterface("en0", 2, "00:1a:2b:3c:4d:5e", {"10.0.0.2"});
    const auto eth0 = probedInterface("eth0", 2, "0a:0b:0c:01:02:03", {});
    // Despite the variable's name this interface is called en0. It has no hardware address, which
    // makes it the case where en0 is found but gives no usable MAC.
    const auto tun0 = probedInterface("en0", 3, "", {"10.8.0.1"}, false);
    const auto lo = probedInterface("lo", 1, "00:00:00:00:00:00", {"127.0.0.1"}, false);
    // The joined text is UUID, serial and MAC without separators. A missing serial adds "(null)"
    // but an empty one adds nothing, and a missing UUID adds nothing either: with UUID and serial
    // both absent the text starts with "(null)". When no MAC can be had, a failure text takes its
    // place. These texts are part of what is hashed, so changing one changes the id of such
    // machines.
    const struct {
        const char* name;
        std::optional<QByteArray> uuid;       // product_uuid as the kernel writes it
        std::optional<QByteArray> machineId;  // /etc/machine-id
        std::optional<QByteArray> serial;     // product_serial
        QList<ProbedInterface> interfaces;
        QString joined;
    } cases[] = {
        {"all three", "4c4c4544-0042-3510-8051-b7c04f4e3232\n", std::nullopt, "C02XK1ZZJG5H\n", {lo, en0},
         "4C4C4544-0042-3510-8051-B7C04F4E3232C02XK1ZZJG5H00:1A:2B:3C:4D:5E"},
        {"no serial", "4c4c4544-0042-3510-8051-b7c04f4e3232", std::nullopt, std::nullopt, {en0},
         "4C4C4544-0042-3510-8051-B7C04F4E3232(null)00:1A:2B:3C:4D:5E"},
        {"empty serial", "4c4c4544-0042-3510-8051-b7c04f4e3232", std::nullopt, "\n", {en0},
         "4C4C4544-0042-3510-8051-B7C04F4E323200:1A:2B:3C:4D:5E"},
        {"no uuid at all", std::nullopt, std::nullopt, "SER1", {en0}, "SER100:1A:2B:3C:4D:5E"},
        {"uuid from machine-id", std::nullopt, "0123456789abcdef0123456789abcdef\n", "SER1", {en0},
         "3C5E2EE3-990F-476F-A45D-C51E8C816896SER100:1A:2B:3C:4D:5E"},
        {"unset DMI uuid gives way to machine-id", "00000000-0000-0000-0000-000000000000",
         "0123456789abcdef0123456789abcdef", "SER1", {en0},
         "3C5E2EE3-990F-476F-A45D-C51E8C816896SER100:1A:2B:3C:4D:5E"},
        {"DMI uuid wins over machine-id", "4c4c4544-0042-3510-8051-b7c04f4e3232", "0123456789abcdef0123456789abcdef",
         "SER1", {en0}, "4C4C4544-0042-3510-8051-B7C04F4E3232SER100:1A:2B:3C:4D:5E"},
        {"no en0", "4c4c4544-0042-3510-8051-b7c04f4e3232", std::nullopt, "SER1", {lo},
         "4C4C4544-0042-3510-8051-B7C04F4E3232SER1if_nametoindex failure"},
        {"en0 without a 6-byte address", "4c4c4544-0042-3510-8051-b7c04f4e3232", std::nullopt, "SER1", {lo, tun0},
         "4C4C4544-0042-3510-8051-B7C04F4E3232SER1sysctl msgBuffer failure"},
        {"en0 stands for the first physical interface", std::nullopt, std::nullopt, std::nullopt, {lo, eth0},
         "(null)0A:0B:0C:01:02:03"},
    };
    for (const auto& c : cases) {
        auto probe = makeProbe();
        // An absent value writes no file at all, which is a different case from a file that is
        // empty or holds just a newline.
        if (c.uuid) probe->writeFile("/sys/class/dmi/id/product_uuid", *c.uuid);
        if (c.machineId) probe->writeFile("/etc/machine-id", *c.machineId);
        if (c.serial) probe->writeFile("/sys/class/dmi/id/product_serial", *c.serial);
        probe->interfaceList = c.interfaces;
        ScopedProbe scope(probe);
        EXPECT_EQ(MachineInfo::getMachineID(), sha1sum(c.joined)) << c.name;
        // SHA-1 gives 20 bytes, hence 40 hex digits.
        EXPECT_EQ(MachineInfo::getMachineID().size(), 40) << c.name;
    }
}

TEST(MachineInfo, HardwareUuidFromMachineIdIsFixedAndNeverTheRawId) {
    // The first two rows differ in letter case and in the trailing newline but share one UUID, so
    // the id is normalised before the UUID is derived. A word, an empty file, 16 digits or no file
    // give an empty string instead of a UUID built from bad input.
    const struct {
        std::optional<QByteArray> machineId;
        QString uuid;
    } cases[] = {
        // Pinned: every machine without DMI keeps the ID it was registered with.
        {"0123456789abcdef0123456789abcdef\n", "3C5E2EE3-990F-476F-A45D-C51E8C816896"},
        {"0123456789ABCDEF0123456789ABCDEF", "3C5E2EE3-990F-476F-A45D-C51E8C816896"},
        {"fedcba9876543210fedcba9876543210", "10734753-5C73-491B-BA73-36D71BCB8804"},
        {"uninitialized\n", ""},
        {"", ""},
        {"0123456789abcdef", ""},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto probe = makeProbe();
        if (c.machineId) probe->writeFile("/etc/machine-id", *c.machineId);
        ScopedProbe scope(probe);
        EXPECT_EQ(MachineInfo::getHardwareUUID(), c.uuid) << c.machineId.value_or("<none>").toStdString();
    }
}

TEST(MachineInfo, MacAddressByKernelNameOrAlias) {
    auto probe = makeProbe();
    // No interface is literally called en0, so the enN names are handed out to the physical ones
    // in turn: eth0 is en0 and ib0 is en1. lo and tun0 are passed over, though lo can still be
    // asked for by its own name.
    probe->interfaceList = {
        probedInterface("lo", 1, "00:00:00:00:00:00", {"127.0.0.1"}, false),
        probedInterface("eth0", 2, "0a:01:00:0b:0c:0d", {"10.0.0.2"}),
        probedInterface("tun0", 3, "", {"10.8.0.1"}, false),
        probedInterface("ib0", 4, "00:11:22:33:44:55:66:77", {}),
    };
    ScopedProbe scope(probe);
    // Addresses come back in upper case with two digits per byte. There is no third physical
    // interface for en2 to stand for, and an unknown or empty name gives no value.
    const struct {
        QString name;
        std::optional<QString> mac;
    } cases[] = {
        {"eth0", "0A:01:00:0B:0C:0D"},
        {"en0", "0A:01:00:0B:0C:0D"},
        {"lo", "00:00:00:00:00:00"},
        {"en1", std::nullopt},  // stands for ib0, whose address is not 6 bytes
        {"ib0", std::nullopt},
        {"tun0", std::nullopt},
        {"en2", std::nullopt},
        {"wlan9", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text(MachineInfo::getMacAddress(c.name)), text(c.mac)) << c.name.toStdString();
    // The call without a name agrees with the address of en0.
    EXPECT_EQ(MachineInfo::getMACAddress(), "0A:01:00:0B:0C:0D");
}

TEST(MachineInfo, InterfaceListOrderAndNaming) {
    using Card = std::tuple<QString, QString, QString, QString>;  // ifaceName, desc, mac, address
    // In the second case the aliases count physical interfaces, including those that yield no
    // record: eth0 is en0, wlan0 takes en1 but has no IPv4 address, so eth1 appears as en2 and the
    // names show a gap. docker0 takes no number. In the third case en1 is already a real name, and
    // eth0 fills the free en0.
    const struct {
        const char* name;
        QList<ProbedInterface> interfaces;
        QList<Card> cards;
    } cases[] = {
        {"named en interfaces keep the list order",
         {probedInterface("en1", 1, "00:00:00:00:00:01", {"10.0.0.1"}),
          probedInterface("en0", 2, "00:00:00:00:00:02", {"10.0.0.2"}),
          probedInterface("lo0", 3, "", {"127.0.0.1"}, false),
          probedInterface("en5", 4, "00:00:00:00:00:05", {"10.0.0.5"}, false)},
         {{"en1", "en1", "00:00:00:00:00:01", "10.0.0.1"}, {"en0", "en0", "00:00:00:00:00:02", "10.0.0.2"}}},
        {"physical interfaces stand in, in index order; no IPv4 no record; first address only",
         {probedInterface("lo", 1, "00:00:00:00:00:00", {"127.0.0.1"}, false),
          probedInterface("eth0", 2, "52:54:00:12:34:56", {"10.0.2.15"}),
          probedInterface("docker0", 3, "02:42:ac:11:00:01", {"172.17.0.1"}, false),
          probedInterface("wlan0", 4, "a0:b1:c2:d3:e4:f5", {}),
          probedInterface("eth1", 5, "52:54:00:12:34:57", {"192.168.1.9", "192.168.1.10"})},
         {{"en0", "eth0", "52:54:00:12:34:56", "10.0.2.15"}, {"en2", "eth1", "52:54:00:12:34:57", "192.168.1.9"}}},
        {"a named en1 keeps its name while eth0 takes en0",
         {probedInterface("eth0", 2, "52:54:00:12:34:56", {"10.0.2.15"}),
          probedInterface("en1", 3, "", {"10.9.9.9"}, false)},
         {{"en0", "eth0", "52:54:00:12:34:56", "10.0.2.15"}, {"en1", "en1", "(null)", "10.9.9.9"}}},
        {"nothing to list", {probedInterface("lo", 1, "", {"127.0.0.1"}, false)}, {}},
    };
    for (const auto& c : cases) {
        auto probe = makeProbe();
        probe->interfaceList = c.interfaces;
        ScopedProbe scope(probe);
        QList<Card> cards;
        QString expectedText;
        for (const NetworkCardInfo& card : MachineInfo::getNetworkInterfaces()) {
            // Checked with an assertion because first() on an empty list would be undefined.
            ASSERT_EQ(card.ipAddresses().size(), 1) << c.name;
            // An absent MAC is turned into "(null)" here, the same text that the string form
            // prints for it.
            cards.append({card.ifaceName().value_or("<nil>"), card.desc().value_or("<nil>"),
                          card.macAddress().value_or("(null)"), card.ipAddresses().first()});
        }
        EXPECT_EQ(cards, c.cards) << c.name;
        for (const Card& card : c.cards)
            expectedText += std::get<1>(card) + "-MAC:" + std::get<2>(card) + "-" + std::get<3>(card) + "\n";
        EXPECT_EQ(MachineInfo::getNetworkInterfacesString(), expectedText) << c.name;
    }
}

TEST(MachineInfo, IpAddressIsTheLastIpv4OfTheList) {
    auto probe = makeProbe();
    ScopedProbe scope(probe);
    // Without any interface the answer is a fixed address instead of an empty string.
    EXPECT_EQ(MachineInfo::getIPAddress(), "0.0.0.0");
    probe->interfaceList = {probedInterface("lo", 1, "", {"127.0.0.1"}, false),
                            probedInterface("eth0", 2, "", {"10.0.0.1", "10.0.0.2"}),
                            probedInterface("eth1", 3, "", {})};
    // The later address of eth0 replaces both the loopback one and its own first, and eth1, having
    // none, does not clear it.
    EXPECT_EQ(MachineInfo::getIPAddress(), "10.0.0.2");
}

TEST(MachineInfo, OsVersionFromOsRelease) {
    const struct {
        const char* name;
        std::optional<QByteArray> etc;
        std::optional<QByteArray> usrLib;
        QString version, versionInfo, systemVersion;
    } cases[] = {
        {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n",
         std::nullopt, "12.0.0", "12.0.0 (6.1.0-18-amd64)", "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)"},
        {"ubuntu", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nPRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\n", std::nullopt,
         "22.4.0", "22.4.0 (6.1.0-18-amd64)", "Ubuntu 22.04.4 LTS (6.1.0-18-amd64)"},
        {"unquoted, three parts, comments", "# comment\n\nVERSION_ID=3.19.1\nPRETTY_NAME='Alpine Linux v3.19'\n",
         std::nullopt, "3.19.1", "3.19.1 (6.1.0-18-amd64)", "Alpine Linux v3.19 (6.1.0-18-amd64)"},
        {"later assignment wins, extra parts ignored", "VERSION_ID=1\nVERSION_ID=\"9.3.2.1\"\n", std::nullopt, "9.3.2",
         "9.3.2 (6.1.0-18-amd64)", "9.3.2 (6.1.0-18-amd64)"},
        {"no VERSION_ID", "PRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\n", std::nullopt, "x.x.x",
         "x.x.x (6.1.0-18-amd64)", "Debian GNU/Linux trixie/sid (6.1.0-18-amd64)"},
        {"VERSION_ID not a number", "VERSION_ID=rolling\n", std::nullopt, "x.x.x", "x.x.x (6.1.0-18-amd64)",
         "x.x.x (6.1.0-18-amd64)"},
        {"only /usr/lib/os-release", std::nullopt, "VERSION_ID=\"40\"\n", "40.0.0", "40.0.0 (6.1.0-18-amd64)",
         "40.0.0 (6.1.0-18-amd64)"},
        {"no file", std::nullopt, std::nullopt, "x.x.x", "x.x.x (6.1.0-18-amd64)", "x.x.x (6.1.0-18-amd64)"},
    };
    for (const auto& c : cases) {
        auto probe = makeProbe();
        // The trailing newline matches how the kernel presents the value; the expected texts show
        // that it has to be trimmed.
        probe->writeFile("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
        if (c.etc) probe->writeFile("/etc/os-release", *c.etc);
        if (c.usrLib) probe->writeFile("/usr/lib/os-release", *c.usrLib);
        ScopedProbe scope(probe);
        EXPECT_EQ(MachineInfo::getOSVersion(), c.version) << c.name;
        // The version has no spaces, so the part before the first space is the form without the
        // kernel release.
        EXPECT_EQ(MachineInfo::getOSVersionInfo(false), c.versionInfo.section(' ', 0, 0)) << c.name;
        EXPECT_EQ(MachineInfo::getOSVersionInfo(true), c.versionInfo) << c.name;
        EXPECT_EQ(MachineInfo::getSystemVersion(), c.systemVersion) << c.name;
    }
}

TEST(MachineInfo, HostNames) {
    // The last name ending in ".local" wins, even over the localized one: of a.local and c.local
    // the second is taken. Otherwise the localized name is used, which may be absent. The ending
    // must match in full, so "x.localdomain" does not qualify.
    const struct {
        std::optional<QString> localized;
        QStringList names;
        std::optional<QString> expected;
    } rule[] = {
        {"Ann's Laptop", {"ann-laptop", "ann-laptop.example.com"}, "Ann's Laptop"},
        {"Ann's Laptop", {"a.local", "b.example.com", "c.local", "d"}, "c.local"},
        {"box", {}, "box"},
        {std::nullopt, {"x.local"}, "x.local"},
        {std::nullopt, {"x.localdomain"}, std::nullopt},
    };
    for (const auto& c : rule)
        EXPECT_EQ(text(MachineInfo::fullyQualifiedHostName(c.localized, c.names)), text(c.expected)) << text(c.expected);

    // The checks below build on each other, as each step changes the same probe.
    auto probe = makeProbe();
    probe->kernelHostName = "ann-laptop.local";
    probe->canonical = "ann-laptop.example.com";
    ScopedProbe scope(probe);
    EXPECT_EQ(text(MachineInfo::getHostName()), "ann-laptop.local");
    // In the file the inner quotes are escaped with backslashes; the next check expects them
    // unescaped. A pretty name takes precedence over the kernel's host name.
    probe->writeFile("/etc/machine-info", "ICON_NAME=computer-laptop\nPRETTY_HOSTNAME=\"Ann's \\\"Laptop\\\"\"\n");
    EXPECT_EQ(text(MachineInfo::getHostName()), "Ann's \"Laptop\"");
    EXPECT_EQ(text(MachineInfo::getMachineName()), "Ann's \"Laptop\"");
    // The canonical name does not end in ".local" yet, but the kernel's does, so the latter is
    // chosen over the pretty name.
    EXPECT_EQ(text(MachineInfo::getFullyQualifiedHostName()), "ann-laptop.local");
    probe->canonical = "ann-laptop.corp.local";
    // Now both end in ".local" and the canonical one wins, which means it comes after the kernel's
    // name among the candidates.
    EXPECT_EQ(text(MachineInfo::getFullyQualifiedHostName()), "ann-laptop.corp.local");
    probe->kernelHostName.reset();
    // An empty assignment counts as no pretty name. With the kernel name gone as well, there is no
    // host name to return.
    probe->writeFile("/etc/machine-info", "PRETTY_HOSTNAME=\n");
    EXPECT_EQ(text(MachineInfo::getHostName()), "<nil>");
}

TEST(MachineInfo, SysCtlValueReadsOnlyItsOwnTable) {
    auto probe = makeProbe();
    probe->writeFile("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    probe->writeFile("/proc/sys/kernel/version", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)\n");
    // The file exists so that an empty answer for the two passwd paths below shows that a name is
    // not used as a path.
    probe->writeFile("/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    probe->machineType = "aarch64";
    ScopedProbe scope(probe);
    // Known names lead to different sources: kern.osversion is answered from the kernel's version
    // file and hw.machine from the probe's machine type. Names without an answer give an empty
    // string, not an error.
    const struct {
        QString name, value;
    } cases[] = {
        {"kern.osrelease", "6.1.0-18-amd64"},
        {"kern.osversion", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.76-1 (2024-02-01)"},
        {"hw.machine", "aarch64"},
        {"hw.model", ""},
        {"kern.hostname", ""},
        {"../../etc/passwd", ""},
        {"/etc/passwd", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(MachineInfo::sysCtlValue(c.name), c.value) << c.name.toStdString();

    // Without a product_name file the model is a fixed fallback text. Once the file is written,
    // both the model and the virtual machine check change on the next call, so neither result may
    // be cached.
    EXPECT_EQ(MachineInfo::getMachineModel(), "Apple Computer");
    EXPECT_FALSE(MachineInfo::isRunningVM());
    probe->writeFile("/sys/class/dmi/id/product_name", "VMware Virtual Platform\n");
    EXPECT_EQ(MachineInfo::getMachineModel(), "VMware Virtual Platform");
    EXPECT_TRUE(MachineInfo::isRunningVM());
}

TEST(MachineInfo, ArchitectureNames) {
    // Names must match exactly: "x86_64" with a trailing space and "i86" are not recognised.
    // Whatever is not recognised, including aarch64 and an empty string, gets the same default.
    const struct {
        QString machine, name;
    } cases[] = {
        {"x86_64", "amd64"}, {"i386", "x86"},        {"i686", "x86"},       {"aarch64", "Intel64"},
        {"", "Intel64"},     {"x86_64 ", "Intel64"}, {"ia64", "Intel64"},   {"i86", "Intel64"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MachineInfo::osArchitectureForMachine(c.machine), c.name) << c.machine.toStdString();
#if defined(__x86_64__)
    // The expected answer is known only for x86-64 builds, since the method asks about the machine
    // the test runs on.
    EXPECT_EQ(MachineInfo::getOSArchitecture(), "amd64");
#endif
}

TEST(MachineInfo, TimeZoneIsTheLocalZonesName) {
    // Sets the zone for this test, so that the result does not depend on how the host is
    // configured.
    TestSupport::ScopedTimeZone zone("America/New_York");
    EXPECT_EQ(MachineInfo::getTimeZoneLocale(), "America/New_York");
}

TEST(MachineInfo, MemoryFiguresFromMeminfo) {
    auto probe = makeProbe();
    // The figures are in units of 1024 bytes and are expected back in bytes. HugePages_Total
    // carries no unit, so the parser has to cope with lines of that form.
    probe->writeFile("/proc/meminfo",
                     "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    500 kB\n"
                     "Active:          300 kB\nInactive:        200 kB\nHugePages_Total:       0\n");
    ScopedProbe scope(probe);
    MemInfo info = MachineInfo::getSystemMemoryInfo();
    EXPECT_EQ(info.total(), 1000 * 1024);
    EXPECT_EQ(info.virtMemTotal(), 1000 * 1024);
    EXPECT_EQ(info.physMemTotal(), 1000 * 1024);
    EXPECT_EQ(info.free(), 100 * 1024);
    EXPECT_EQ(info.physMemFree(), 100 * 1024);
    // In use: the active pages and what the kernel holds outside the page lists (400 kB).
    EXPECT_EQ(info.used(), 700 * 1024);
    // 300 kB is what remains of the total after the 700 in use, and equally free plus inactive
    // pages. MemAvailable, at 500, is not the figure reported here.
    EXPECT_EQ(info.virtMemFree(), 300 * 1024);
    EXPECT_EQ(info.userMemFree(), 0);

    // With the other lines gone, even the total that could still be read is reported as 0, so a
    // caller does not get a half-filled result.
    probe->writeFile("/proc/meminfo", "MemTotal: 1000 kB\n");
    info = MachineInfo::getSystemMemoryInfo();
    EXPECT_EQ(info.total(), 0);
    EXPECT_EQ(info.physMemTotal(), 0);
    EXPECT_EQ(info.used(), 0);
}

TEST(MachineInfo, VolumesFromTheMountTable) {
    auto probe = makeProbe();
    // The table writes a space in a path as \040, which has to be decoded. The malformed line is
    // skipped without ending the parse, and /proc, mounted twice, is listed once at its first
    // position.
    probe->writeFile("/proc/self/mountinfo",
                     "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                     "22 21 0:5 / /proc rw,nosuid shared:12 - proc proc rw\n"
                     "23 21 8:17 / /mnt/My\\040Data rw - ext4 /dev/sdb1 rw\n"
                     "garbage line\n"
                     "24 21 0:30 / /proc rw - tmpfs tmpfs rw\n");
    // The devices must exist as files, because the label links made below point at them.
    probe->writeFile("/dev/sda1", "");
    probe->writeFile("/dev/sdb1", "");
    QDir().mkpath(probe->path("/dev/disk/by-label"));
    // The target is relative to the by-label folder, so ../../sda1 leads to /dev/sda1. Label names
    // write a space as \x20, unlike the octal form in the mount table.
    QFile::link("../../sda1", probe->path("/dev/disk/by-label/root\\x20disk"));
    QFile::link("../../sdb1", probe->path("/dev/disk/by-label/data"));
    ScopedProbe scope(probe);
    EXPECT_EQ(MachineInfo::getMountedVolumes(), QStringList({"/", "/proc", "/mnt/My Data"}));
    EXPECT_EQ(text(MachineInfo::getVolumeName("/")), "root disk");
    // /etc has no mount of its own here and so gets the label of the volume mounted at /.
    EXPECT_EQ(text(MachineInfo::getVolumeName("/etc")), "root disk");
    EXPECT_EQ(text(MachineInfo::getVolumeName("/proc/self")), "<nil>");  // a tmpfs hides proc there
    // Judged by its text this path would also lie under /, yet no name is expected for it.
    EXPECT_EQ(text(MachineInfo::getVolumeName("/no/such/path")), "<nil>");
}

TEST(MachineInfo, UsbDevicesFromSysfs) {
    auto probe = makeProbe();
    {
        ScopedProbe scope(probe);
        // Without the sysfs folder the answer is absent, not an empty list, so a caller can tell
        // "unknown" from "no devices".
        EXPECT_FALSE(MachineInfo::getUSBDevices().has_value());
    }
    probe->writeFile("/sys/bus/usb/devices/1-1/product", "USB Keyboard\n");
    probe->writeFile("/sys/bus/usb/devices/1-1/manufacturer", "Acme\n");
    probe->writeFile("/sys/bus/usb/devices/1-1/serial", "K123\n");
    // This folder describes an interface of device 1-1 and has no product file; it must not show
    // up as a device of its own.
    probe->writeFile("/sys/bus/usb/devices/1-1:1.0/bInterfaceClass", "03\n");
    probe->writeFile("/sys/bus/usb/devices/usb1/product", "xHCI Host Controller\n");
    ScopedProbe scope(probe);
    // Missing attributes become empty strings, so each map has the same three keys.
    const QVariantList expected = {
        QVariantMap{{"name", "USB Keyboard"}, {"manufacturer", "Acme"}, {"serial", "K123"}},
        QVariantMap{{"name", "xHCI Host Controller"}, {"manufacturer", ""}, {"serial", ""}},
    };
    EXPECT_EQ(MachineInfo::getUSBDevices(), expected);
}

TEST(MachineInfo, ThisHostHasAStableIdThatFollowsItsMachineId) {
    {
        // Reads the real machine, whose values are not known in advance, so only the form of the
        // id and its repeatability are checked.
        ScopedProbe scope(std::make_shared<LinuxSystemProbe>("/"));
        const QString id = MachineInfo::getMachineID();
        EXPECT_TRUE(QRegularExpression("^[0-9A-F]{40}$").match(id).hasMatch()) << id.toStdString();
        EXPECT_EQ(MachineInfo::getMachineID(), id);
    }
    // The same machine's interfaces, with a fixture root for its files.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    // The files now come from the empty temporary root while the interfaces remain those of the
    // host. The final id therefore cannot be pinned, but the UUID derived from the machine-id can.
    auto probe = std::make_shared<LinuxSystemProbe>(root.path());
    ScopedProbe scope(probe);
    TestSupport::writeFile(root.path() + "/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    const QString first = MachineInfo::getMachineID();
    EXPECT_EQ(MachineInfo::getHardwareUUID(), "3C5E2EE3-990F-476F-A45D-C51E8C816896");
    EXPECT_EQ(MachineInfo::getMachineID(), first);
    // Rewritten under the same installed probe: the id has to follow the file, so it must not be
    // remembered from the earlier call.
    TestSupport::writeFile(root.path() + "/etc/machine-id", "fedcba9876543210fedcba9876543210\n");
    const QString second = MachineInfo::getMachineID();
    EXPECT_EQ(second.size(), 40);
    EXPECT_NE(second, first);
}
