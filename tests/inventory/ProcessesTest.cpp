#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <csignal>
#include <ctime>
#include <functional>
#include <limits>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/PathCodec.h"
#include "inventory/Processes.h"
#include "platform/ProcessTable.h"
#include "support/BundleFixture.h"
#include "support/FakeSystemProbe.h"
#include "support/TestSupport.h"

using TestSupport::FakeSystemProbe;
using TestSupport::ScopedProbe;

namespace {

// No process ever has this id.
constexpr pid_t kMissingPid = std::numeric_limits<pid_t>::max();

// A process this test started, in a process group (0: a group of its own). The test signals
// only such processes, and reaps them here. It is killed when the test program ends, aborted or
// not.
class Child {
public:
    Child(const QString& program, const QStringList& arguments, pid_t group = 0) {
        QList<QByteArray> bytes{PathCodec::encode(program)};
        for (const QString& argument : arguments) bytes.append(argument.toUtf8());
        std::vector<char*> argv;
        for (QByteArray& item : bytes) argv.push_back(item.data());
        argv.push_back(nullptr);
        const pid_t starter = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Between fork and exec: async-signal-safe calls only.
            ::setpgid(0, group);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != starter) ::_exit(127);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (pid_ < 0) {
            pid_ = 0;
            return;
        }
        // The group is set on both sides, so that it holds once this returns, whichever side runs
        // first (after the exec the child's own call has been made and this one is refused).
        ::setpgid(pid_, group == 0 ? pid_ : group);
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running() { return pid_ > 0 && !reap(); }
    void kill(int signal) const { ::kill(pid_, signal); }
    // The signal that ended it, waited for with a bound; 0 when it ended otherwise or not in time.
    int endingSignal() {
        if (!TestSupport::waitUntil([this] { return reap(); }, 10000)) return 0;
        return WIFSIGNALED(*status_) ? WTERMSIG(*status_) : 0;
    }

private:
    bool reap() {
        if (status_) return true;
        int status = 0;
        if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = status;
        return true;
    }

    pid_t pid_ = 0;
    std::optional<int> status_;
};

bool copyExecutable(const QString& to) {
    return QFile::copy(QStringLiteral("/bin/sleep"), to) &&
           QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther |
                                         QFile::ExeOther);
}

// "<tmp>/Example.app" with a copy of sleep as its executable "Contents/MacOS/Example". Its name
// and bundle identifier carry a tag of their own, so that tests running side by side never find
// each other's applications.
struct FixtureApp {
    FixtureApp() {
        const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(12);
        name = "Example " + tag;
        bundleID = "com.example.Example." + tag;
        bundle = QFileInfo(dir.path()).canonicalFilePath() + "/Example.app";
        executable = bundle + "/Contents/MacOS/Example";
        TestSupport::writeFile(bundle + "/Contents/Info.plist",
                               TestSupport::infoPlist("<key>CFBundleExecutable</key><string>Example</string>"
                                                      "<key>CFBundleIdentifier</key><string>" + bundleID + "</string>"
                                                      "<key>CFBundleName</key><string>" + name + "</string>"));
        ready = QDir().mkpath(bundle + "/Contents/MacOS") && copyExecutable(executable);
    }
    // Returns once the child runs the application's executable: until its exec, the process
    // table shows it as a copy of this test program, which no query of the application finds.
    std::unique_ptr<Child> start(pid_t group = 0) const {
        auto child = std::make_unique<Child>(executable, QStringList{"60"}, group);
        const pid_t pid = child->pid();
        EXPECT_TRUE(pid > 0 && TestSupport::waitUntil([&] {
            const std::optional<ProcessRecord> record = ProcessTable::current().process(pid);
            return record && record->executablePath == executable;
        }, 10000)) << "the application did not start";
        return child;
    }

    QTemporaryDir dir;
    QString name;
    QString bundleID;
    QString bundle;
    QString executable;
    bool ready = false;
};

quint64 ticksPerSecond() { return quint64(sysconf(_SC_CLK_TCK)); }

// Waits until the clock has passed the process's start time, so that a process started next is
// younger by the table's measure.
bool waitPastStartOf(pid_t pid) {
    const std::optional<ProcessRecord> record = ProcessTable::current().process(pid);
    if (!record) return false;
    return TestSupport::waitUntil([&] {
        timespec now{};
        clock_gettime(CLOCK_BOOTTIME, &now);
        const quint64 ticks = quint64(now.tv_sec) * ticksPerSecond() + quint64(now.tv_nsec) * ticksPerSecond() / 1000000000;
        return ticks > record->startTime;
    });
}

QList<pid_t> pidsOf(const QList<RunningApplication>& applications, const QString& bundleID) {
    QList<pid_t> pids;
    for (const RunningApplication& app : applications) {
        if (app.bundleIdentifier() == bundleID) pids.append(app.processIdentifier());
    }
    return pids;
}

std::optional<pid_t> pidOf(const std::optional<RunningApplication>& app) {
    return app ? std::optional<pid_t>(app->processIdentifier()) : std::nullopt;
}

}  // namespace

TEST(Processes, QueriesMatchWholeTextsExactlyAndFindTheOlderFirst) {
    const FixtureApp app;
    ASSERT_TRUE(app.ready);
    const auto older = app.start();
    ASSERT_GT(older->pid(), 0);
    ASSERT_TRUE(waitPastStartOf(older->pid()));
    const auto younger = app.start(older->pid());
    ASSERT_GT(younger->pid(), 0);

    const struct {
        const char* query;
        std::function<bool(const QString&)> run;
        QString argument;
        bool expected;
    } cases[] = {
        {"name", Processes::isApplicationRunning, app.name, true},
        {"name in another letter case", Processes::isApplicationRunning, app.name.toLower(), false},
        {"name with a trailing blank", Processes::isApplicationRunning, app.name + " ", false},
        {"empty name", Processes::isApplicationRunning, "", false},
        {"bundle identifier", Processes::isApplicationBundleIDRunning, app.bundleID, true},
        {"bundle identifier in another letter case", Processes::isApplicationBundleIDRunning, app.bundleID.toUpper(), false},
        {"bundle identifier with a trailing blank", Processes::isApplicationBundleIDRunning, app.bundleID + " ", false},
        {"executable path", Processes::isApplicationFilePathRunning, app.executable, true},
        {"bundle folder's path", Processes::isApplicationFilePathRunning, app.bundle, false},
        {"executable path in another letter case", Processes::isApplicationFilePathRunning,
         app.bundle + "/Contents/MacOS/example", false},
        {"executable path with a trailing blank", Processes::isApplicationFilePathRunning, app.executable + " ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(c.argument), c.expected) << c.query;

    EXPECT_EQ(pidsOf(Processes::runningProcesses(), app.bundleID), QList<pid_t>({older->pid(), younger->pid()}));
    EXPECT_EQ(pidOf(Processes::runningApplicationByName(app.name)), older->pid());
    EXPECT_EQ(pidOf(Processes::runningApplicationByBundleID(app.bundleID)), older->pid());
    EXPECT_EQ(pidOf(Processes::runningApplicationByName(app.name + " ")), std::nullopt);
    EXPECT_EQ(pidOf(Processes::runningApplicationByBundleID(app.bundleID.toUpper())), std::nullopt);
    EXPECT_EQ(pidOf(Processes::runningApplicationByFilePath(app.bundle)), std::nullopt);
    const std::optional<RunningApplication> found = Processes::runningApplicationByFilePath(app.executable);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->processIdentifier(), older->pid());
    EXPECT_EQ(found->executablePath(), app.executable);
    EXPECT_EQ(found->bundlePath(), app.bundle);
    EXPECT_EQ(found->bundleIdentifier(), app.bundleID);
    EXPECT_EQ(found->localizedName(), app.name);
}

TEST(Processes, TerminationsReachTheFirstMatchOrEveryMatch) {
    const FixtureApp app;
    ASSERT_TRUE(app.ready);
    const auto first = app.start();
    ASSERT_TRUE(waitPastStartOf(first->pid()));
    const auto second = app.start(first->pid());

    // By name and by bundle identifier: the older one only, and the answer comes at once.
    EXPECT_TRUE(Processes::terminateApplication(app.name));
    EXPECT_EQ(first->endingSignal(), SIGTERM);
    EXPECT_TRUE(second->running());
    EXPECT_TRUE(Processes::terminateApplicationBundleID(app.bundleID));
    EXPECT_EQ(second->endingSignal(), SIGTERM);

    // By executable path: every copy.
    const auto third = app.start();
    const auto fourth = app.start(third->pid());
    EXPECT_TRUE(Processes::terminateProcessFilePath(app.executable));
    EXPECT_EQ(third->endingSignal(), SIGTERM);
    EXPECT_EQ(fourth->endingSignal(), SIGTERM);

    EXPECT_FALSE(Processes::terminateProcessFilePath(app.executable));
    EXPECT_FALSE(Processes::terminateApplication(app.name));
    EXPECT_FALSE(Processes::terminateApplicationBundleID(app.bundleID));
}

TEST(Processes, ReplacedExecutableIsStillFoundByItsPath) {
    const FixtureApp app;
    ASSERT_TRUE(app.ready);
    const auto running = app.start();
    ASSERT_TRUE(copyExecutable(app.executable + ".new"));
    ASSERT_EQ(rename(PathCodec::encode(app.executable + ".new").constData(), PathCodec::encode(app.executable).constData()), 0);

    EXPECT_TRUE(Processes::isApplicationFilePathRunning(app.executable));
    EXPECT_EQ(pidOf(Processes::runningApplicationByFilePath(app.executable)), running->pid());
    EXPECT_EQ(ProcessTable::current().process(running->pid())->executablePath, app.executable);
}

TEST(Processes, RecordWhosePidNowNamesAnotherProcessIsNotSignalled) {
    const FixtureApp app;
    ASSERT_TRUE(app.ready);
    const auto running = app.start();
    const std::optional<RunningApplication> listed = Processes::runningApplicationByFilePath(app.executable);
    ASSERT_TRUE(listed);
    const std::optional<RunningApplication> stale =
        RunningApplication::fromProcess(listed->processIdentifier(), listed->startTime() + 1, app.executable);
    ASSERT_TRUE(stale);

    EXPECT_FALSE(stale->terminate());
    running->kill(SIGKILL);
    EXPECT_EQ(running->endingSignal(), SIGKILL);  // no SIGTERM reached it first
    EXPECT_FALSE(listed->terminate());            // its process is gone
}

TEST(Processes, TerminateProcessByIdAsksTheApplicationElseSignalsTheGroup) {
    // A plain process: SIGTERM to its whole group.
    Child plain("sleep", {"60"});
    const auto partner = std::make_unique<Child>("sleep", QStringList{"60"}, plain.pid());
    ASSERT_GT(plain.pid(), 0);
    EXPECT_TRUE(Processes::terminateProcessById(plain.pid()));
    EXPECT_EQ(plain.endingSignal(), SIGTERM);
    EXPECT_EQ(partner->endingSignal(), SIGTERM);

    // An application: the terminate request to it alone.
    const FixtureApp app;
    ASSERT_TRUE(app.ready);
    const auto application = app.start();
    Child member("sleep", {"60"}, application->pid());
    EXPECT_TRUE(Processes::terminateProcessById(application->pid()));
    EXPECT_EQ(application->endingSignal(), SIGTERM);
    EXPECT_TRUE(member.running());

    EXPECT_FALSE(Processes::terminateProcessById(kMissingPid));
}

TEST(Processes, GroupFallbackSparesInitAndTheCallersOwnGroup) {
    // The refusals run in a child that leads a group of its own: if one failed, the SIGTERM would
    // end that child, never this test or its runner.
    QProcess child;
    child.setChildProcessModifier([] { setpgid(0, 0); });
    child.start(TestSupport::binaryDir() + "/tests/helpers/kelvora_group_signal_child", QStringList());
    ASSERT_TRUE(child.waitForFinished(30000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(child.readAllStandardOutput()), "0 NO\n1 NO\nmember NO\nself NO\nmember alive\ndone\n");
}

TEST(Processes, ProcessListAndInfoOfThisProcess) {
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName().left(15);
    const std::optional<QVariantList> list = Processes::getBSDProcessList();
    ASSERT_TRUE(list);
    QVariantMap own;
    qint64 previous = 0;
    for (const QVariant& item : *list) {
        const QVariantMap entry = item.toMap();
        const qint64 pid = entry.value("processID").toLongLong();
        EXPECT_GT(pid, previous);
        previous = pid;
        if (pid == getpid()) own = entry;
    }
    ASSERT_FALSE(own.isEmpty());
    const passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(own.value("processName"), QVariant(name));
    EXPECT_EQ(own.value("userID"), QVariant(qint64(geteuid())));
    EXPECT_EQ(own.value("userName"), QVariant(QString::fromUtf8(user->pw_name)));
    EXPECT_GE(own.value("cpuPercent").toLongLong(), 0);

    const ProcessInfo info = Processes::processInfo(getpid());
    EXPECT_EQ(info.pid(), getpid());
    EXPECT_EQ(info.userName(), name);
    EXPECT_GT(info.physicalMemory(), 0u);
    EXPECT_GE(info.virtualMemory(), info.physicalMemory());
    EXPECT_GE(info.cpuUsage(), 0);
    EXPECT_TRUE(info.responding());

    const ProcessInfo missing = Processes::processInfo(kMissingPid);
    EXPECT_EQ(missing.pid(), kMissingPid);
    EXPECT_EQ(missing.userName(), "");
    EXPECT_EQ(missing.physicalMemory() + missing.virtualMemory() + missing.peakVirtualMemory(), 0u);
    EXPECT_EQ(missing.cpuUsage(), 0);
    EXPECT_TRUE(missing.responding());
}

TEST(Processes, FixtureProcessTable) {
    // Uid 4000000000 has no user entry.
    ASSERT_EQ(getpwuid(4000000000u), nullptr);
    const qint64 t = qint64(ticksPerSecond());
    const auto stat = [](int pid, const QString& name, qint64 utime, qint64 stime, qint64 start, qint64 vsize,
                         qint64 rss) {
        return QStringLiteral("%1 (%2) S 1 %1 %1 0 -1 4194304 0 0 0 0 %3 %4 0 0 20 0 1 0 %5 %6 %7 18446744073709551615 0\n")
            .arg(pid)
            .arg(name)
            .arg(utime)
            .arg(stime)
            .arg(start)
            .arg(vsize)
            .arg(rss)
            .toUtf8();
    };
    auto probe = std::make_shared<FakeSystemProbe>();
    probe->writeFile("/proc/uptime", "150.00 300.00\n");
    // pid 12: a name with ") (" in it, a quarter of a CPU over its 100 s, an executable that was replaced.
    probe->writeFile("/proc/12/stat", stat(12, "a) (b", 20 * t, 5 * t, 50 * t, 1048576, 10));
    probe->writeFile("/proc/12/status", "Name:\ta) (b\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n");
    probe->writeFile("/proc/12/task/12/stat", stat(12, "a) (b", 10 * t, 0, 50 * t, 1048576, 10));
    ASSERT_TRUE(QFile::link("/Apps/Fixture.app/Contents/MacOS/Fixture (deleted)", probe->path("/proc/12/exe")));
    // pid 7: an effective user without an entry.
    probe->writeFile("/proc/7/stat", stat(7, "worker", 0, 0, 0, 0, 0));
    probe->writeFile("/proc/7/status", "Uid:\t0\t4000000000\t0\t0\n");
    // pid 100 ended between its two reads; "abc" is no process.
    probe->writeFile("/proc/100/stat", stat(100, "late", 0, 0, 0, 0, 0));
    probe->writeFile("/proc/abc/stat", stat(5, "abc", 0, 0, 0, 0, 0));
    const ScopedProbe scope(probe);

    const QVariantList expected = {
        QVariantMap{{"cpuPercent", qint64(0)}, {"processID", qint64(7)}, {"processName", "worker"}},
        QVariantMap{{"cpuPercent", qint64(512)},
                    {"processID", qint64(12)},
                    {"processName", "a) (b"},
                    {"userID", qint64(0)},
                    {"userName", QString::fromUtf8(getpwuid(0)->pw_name)}},
    };
    EXPECT_EQ(Processes::getBSDProcessList(), expected);

    const ProcessInfo info = Processes::processInfo(12);
    EXPECT_EQ(info.userName(), "a) (b");
    EXPECT_EQ(info.virtualMemory(), 1048576u);
    EXPECT_EQ(info.physicalMemory(), 10u * quint64(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(info.cpuUsage(), 100);  // its main thread: a tenth of a CPU

    const std::optional<RunningApplication> replaced =
        Processes::runningApplicationByFilePath("/Apps/Fixture.app/Contents/MacOS/Fixture");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->processIdentifier(), 12);
    EXPECT_EQ(replaced->localizedName(), "Fixture");
    EXPECT_EQ(replaced->bundleIdentifier(), std::nullopt);
    EXPECT_FALSE(Processes::isApplicationBundleIDRunning(""));  // an absent identifier matches nothing
}

TEST(Processes, UnlistableProcessTable) {
    const ScopedProbe scope(std::make_shared<FakeSystemProbe>());  // no /proc under its root
    EXPECT_EQ(Processes::getBSDProcessList(), std::nullopt);
    EXPECT_TRUE(Processes::runningProcesses().isEmpty());
    EXPECT_FALSE(Processes::isApplicationRunning("sleep"));
}
