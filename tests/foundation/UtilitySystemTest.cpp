/*
 * Checks what Utility reports about the system, the application and the user. Pure text functions
 * are fed tables of inputs. Calls that read the machine either get a fake probe with prepared
 * files or are compared with what the kernel, "id" and "getent" say at that moment. The probe and
 * the log sink are process-wide substitutes, so scope objects hold them for as long as a test
 * needs them.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <unistd.h>

#include "BuildConfig.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "foundation/Utility.h"
#include "platform/OsRelease.h"
#include "support/FakeSystemProbe.h"
#include "support/TestSupport.h"
#include "support/LogCapture.h"

using TestSupport::FakeSystemProbe;
using TestSupport::ScopedProbe;

namespace {

// Gives the program's standard output without the closing line break, so that it compares directly
// with a single value. A program that does not start, or prints nothing, gives an empty string,
// and its exit code is not looked at.
QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
}

// Collects the lines handed to the system log while it lives.
class LogLines {
public:
    // The sink captures this object, so it must be taken out again before the object dies; the
    // destructor does that, and a later log line cannot reach a dead list.
    LogLines() {
        SystemLogger::setSinkForTesting([this](const QString& line) { lines << TestSupport::logMessage(line); });
    }
    ~LogLines() { SystemLogger::setSinkForTesting(nullptr); }
    QStringList lines;
};

}  // namespace

TEST(Utility, SystemVersionTextsFromOsRelease) {
    // The version parts are read as numbers and filled up to three: "22.04" becomes 22.4.0 and
    // "40" becomes 40.0.0. The long text prefers the pretty name, treats an empty one as absent
    // and falls back to the number, or to x.x.x when there is none. The friendly text joins name,
    // codename and number with spaces that stay even when a part is empty, hence the double space
    // in "Fedora  40.0.0".
    const struct {
        const char* name;
        QByteArray osRelease;
        QString version, friendly;
    } cases[] = {
        {"debian",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
         "VERSION_CODENAME=bookworm\n",
         "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)", "Debian GNU/Linux bookworm 12.0.0"},
        {"ubuntu", "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\nPRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\n",
         "Ubuntu 22.04.4 LTS (6.1.0-18-amd64)", "Ubuntu jammy 22.4.0"},
        {"three parts, no codename", "NAME='Alpine Linux'\nVERSION_ID=3.19.1\nPRETTY_NAME='Alpine Linux v3.19'\n",
         "Alpine Linux v3.19 (6.1.0-18-amd64)", "Alpine Linux  3.19.1"},
        {"no pretty name", "NAME=Fedora\nVERSION_ID=40\n", "40.0.0 (6.1.0-18-amd64)", "Fedora  40.0.0"},
        {"rolling, no version", "NAME=\"Arch Linux\"\nPRETTY_NAME=\"\"\nVERSION_ID=rolling\n",
         "x.x.x (6.1.0-18-amd64)", "Arch Linux  0.0.0"},
        {"empty", "", "x.x.x (6.1.0-18-amd64)", "  0.0.0"},
    };
    for (const auto& c : cases) {
        const OsRelease release = OsRelease::parse(c.osRelease);
        EXPECT_EQ(Utility::systemVersionText(release, "6.1.0-18-amd64"), c.version) << c.name;
        EXPECT_EQ(Utility::systemFriendlyVersionText(release), c.friendly) << c.name;
    }

    // The machine's own texts come from its os-release, kernel, command line and mount table.
    auto probe = std::make_shared<FakeSystemProbe>();
    probe->writeFile("/etc/os-release", cases[0].osRelease);
    probe->writeFile("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    probe->writeFile("/proc/cmdline", "BOOT_IMAGE=/vmlinuz root=UUID=1234 ro quiet\n");
    // Two mounts sit on "/": ext4 first, then an overlay on top of it. The later entry is the one
    // in effect, so "overlay" is expected below, and the /proc line between them must not be
    // picked up.
    probe->writeFile("/proc/self/mountinfo",
                     "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                     "23 22 0:5 / /proc rw - proc proc rw\n"
                     "24 22 0:30 / / rw - overlay overlay rw,lowerdir=/a\n");
    ScopedProbe scope(probe);
    EXPECT_EQ(Utility::getSystemVersion(), cases[0].version);
    EXPECT_EQ(Utility::getSystemFriendlyVersion(), cases[0].friendly);
    EXPECT_EQ(Utility::getBootVolume(), "BOOT_IMAGE=/vmlinuz root=UUID=1234 ro quiet");
    EXPECT_EQ(Utility::getFileSystemVersion(), "overlay");

    // A probe without files shows the difference between the two calls: a missing command line
    // reads as an empty text, a missing mount table as no value at all.
    auto bare = std::make_shared<FakeSystemProbe>();
    ScopedProbe bareScope(bare);
    EXPECT_EQ(Utility::getBootVolume(), "");
    EXPECT_EQ(Utility::getFileSystemVersion(), std::nullopt);
}

TEST(Utility, BundleVersionTexts) {
    const std::optional<QString> none;
    const struct {
        std::optional<QString> shortVersion, bundleVersion;
        QString app;
        std::optional<QString> raw;
        QString product;
    } cases[] = {
        {"2.1.0", "2.1.0.37", "2.1.0.37", "2.1.0.37", "2.1.0.37"},
        {"2.1.0", "37", "2.1.0b37", "2.1.0", "2.1.0.37"},
        {"2.0", "7", "2.0b7", "2.0", "2.0.7"},
        {"2.0", none, "", "2.0", "2.0.(null)"},
        {none, "7", "", none, "(null).7"},
        {none, "1.2", "", "1.2", "1.2"},
    };
    for (const auto& c : cases) {
        const std::string name = c.shortVersion.value_or("nil").toStdString() + " / " +
                                  c.bundleVersion.value_or("nil").toStdString();
        EXPECT_EQ(Utility::appVersionText(c.shortVersion, c.bundleVersion), c.app) << name;
        EXPECT_EQ(Utility::rawAppVersionText(c.shortVersion, c.bundleVersion), c.raw) << name;
        EXPECT_EQ(Utility::productVersionText(c.shortVersion, c.bundleVersion), c.product) << name;
    }

    const QString build = QString::fromLatin1(BuildConfig::kVersion);
    // The build version must have four parts, which makes it a complete bundle version; that is
    // why the three texts below are all equal to it.
    ASSERT_EQ(build.count('.'), 3);
    EXPECT_EQ(Utility::getAppVersion(), build);
    EXPECT_EQ(Utility::getRawAppVersion(), build);
    EXPECT_EQ(Utility::getProductVersion(), build);
    EXPECT_EQ(Utility::getBundleID(), "com.quelvane.Kelvora");
    EXPECT_EQ(Utility::getAppName(), QString::fromUtf8(BuildConfig::kDisplayName));
}

TEST(Utility, TimeIntervalsAndUptime) {
    // Fractions are cut off, not rounded: 86399.99 stays at 23:59:59 and does not start a new day.
    // For 93784.9 the parts are 86400 + 2 * 3600 + 3 * 60 + 4, so "1d 02:03:04". Negative values
    // and NaN count as zero.
    const struct {
        double seconds;
        QString text;
    } cases[] = {
        {0, "0d 00:00:00"},        {59.9, "0d 00:00:59"},          {60, "0d 00:01:00"},
        {3600, "0d 01:00:00"},     {86399.99, "0d 23:59:59"},      {86400, "1d 00:00:00"},
        {93784.9, "1d 02:03:04"},  {100 * 86400.0 + 1, "100d 00:00:01"}, {-5, "0d 00:00:00"},
        {std::nan(""), "0d 00:00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(Utility::formatTimeInterval(c.seconds), c.text) << c.seconds;

    // The kernel's uptime, as /proc/uptime gives it.
    const double before = TestSupport::readFile("/proc/uptime").split(' ').value(0).toDouble();
    const QRegularExpressionMatch uptime =
        QRegularExpression("^(\\d+)d (\\d\\d):(\\d\\d):(\\d\\d)$").match(Utility::getSystemUpTime());
    ASSERT_TRUE(uptime.hasMatch());
    const double seconds = uptime.captured(1).toDouble() * 86400 + uptime.captured(2).toDouble() * 3600 +
                           uptime.captured(3).toDouble() * 60 + uptime.captured(4).toDouble();
    // The tolerance covers the fraction of a second lost in the text and the time that passes
    // between the two readings.
    EXPECT_NEAR(seconds, before, 2.0);
}

TEST(Utility, UsersFromTheDatabases) {
    EXPECT_EQ(Utility::isCurrentUserRoot(), geteuid() == 0);
    EXPECT_EQ(Utility::getUserName(false), run("id", {"-un"}));
    const QString entry = run("getent", {"passwd", QString::number(geteuid())});
    // The full name is the part before the first comma in the fifth field of the passwd entry;
    // section() counts from 0, hence 4.
    EXPECT_EQ(Utility::getUserName(true), entry.section(':', 4, 4).section(',', 0, 0));

    // Listed among the members of "sudo" (the fourth field of its group entry); the primary group
    // does not count.
    const QStringList members = run("getent", {"group", "sudo"}).section(':', 3, 3).split(',', Qt::SkipEmptyParts);
    // On a machine without a "sudo" group getent prints nothing, the list is empty and the
    // expected answer is false.
    EXPECT_EQ(Utility::currentUserIsAdmin(), members.contains(run("id", {"-run"})));
}

TEST(Utility, ProcessesHoldingAPath) {
    QTemporaryDir dir;
    const QString held = dir.filePath("held");
    const QString idle = dir.filePath("idle");
    ASSERT_TRUE(TestSupport::writeFile(held, "x") && TestSupport::writeFile(idle, "y"));

    // A child holds the file open under another name (a link), the test itself through a descriptor.
    ASSERT_EQ(::symlink(PathCodec::encode(held).constData(), PathCodec::encode(dir.filePath("link")).constData()), 0);
    QProcess child;
    // The link's path arrives as $0 and is opened as descriptor 3. "ready" is printed only after
    // the open succeeded, so the wait below ends with the file held. The exec replaces the shell
    // by sleep in the same process, which keeps both the descriptor and the process id compared
    // below.
    child.start("sh", {"-c", "exec 3<\"$0\"; echo ready; exec sleep 30", dir.filePath("link")});
    ASSERT_TRUE(child.waitForReadyRead(10000));
    QFile own(held);
    ASSERT_TRUE(own.open(QIODevice::ReadOnly));

    const Utility utility;
    const QSet<qint64> holders = utility.pidsAccessingPath(held);
    EXPECT_TRUE(holders.contains(child.processId()));
    EXPECT_TRUE(holders.contains(getpid()));
    // Only this process is ruled out here, since the test opened "held" and closed "idle" again
    // after writing it.
    EXPECT_FALSE(utility.pidsAccessingPath(idle).contains(getpid()));
    EXPECT_TRUE(utility.pidsAccessingPath(dir.filePath("missing")).isEmpty());
    child.kill();
    child.waitForFinished();
}

TEST(Utility, DesktopCallsDoNothingAndCharacterSetsAreLogged) {
    LogLines log;
    Utility::openFilePath("/bin/sh");
    Utility::openURL(QUrl("https://example.invalid/"));
    EXPECT_TRUE(log.lines.isEmpty());

    // The set is logged in order and without repeats, after a line with the text as given. Its 27
    // characters hold "a" twice, so 26 remain, split into a line of 20 and one of 6.
    Utility::logCharacterSet("zyxwvutsrqponmlkjihgfedcbaa");
    EXPECT_EQ(log.lines, QStringList({"INFO    logCharacterSet: zyxwvutsrqponmlkjihgfedcbaa", "INFO    abcdefghijklmnopqrst",
                                       "INFO    uvwxyz"}));
}
