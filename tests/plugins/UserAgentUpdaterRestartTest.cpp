// The user agent's restart and start: first with a recording launch-job control, a console user of
// the test's and a clock that only records its waits (the lines and calls, in order); then with the
// real launch jobs and launcher, a signed "UserAgent.app" made from the launch probe (which waits
// when run without arguments) and "nobody" at the console.
//
// The fixture bundle names itself otherwise than "UserAgent" and "com.quelvane.UserAgent": the
// restart and the uninstaller stop every user agent they find by name, and tests running beside
// this one must not find this one but by its path, which lies in this test's root.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <sys/stat.h>
#include <algorithm>
#include <functional>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "platform/DetachedProcess.h"
#include "platform/LinuxLaunchJobControl.h"
#include "platform/ProcessTable.h"
#include "plugins/DownloadManager.h"
#include "plugins/KelvoraLaunchJobs.h"
#include "plugins/OrvestaPalomirWebService.h"
#include "plugins/UserAgentUpdater.h"
#include "support/BundleFixture.h"
#include "support/FakeConsoleUser.h"
#include "support/LineOrder.h"
#include "support/LogCapture.h"
#include "support/RecordingLaunchJobControl.h"
#include "support/TestSupport.h"
#include "support/UpdateFixture.h"
#include "support/WaitRecordingClock.h"

namespace {

using namespace TestSupport;

constexpr uid_t kNobody = 65534;
const ConsoleUser::User kNobodyUser{kNobody, "nobody"};
const QString kInstall = "/Library/Application Support/Quelvane/Quelvane Kelvora";
const QString kOlderInstall = "/Library/Application Support/Quelvane/OrvestaAgent";

// A user agent bundle at the install folder's (or the older layout's) path: the launch probe as
// "Contents/MacOS/UserAgent", signed with the build's key unless told otherwise; every folder
// down to it reachable by every user.
struct UserAgentBundle {
    enum Signature { Signed, Unsigned, Altered };

    UserAgentBundle(const ScopedRoot& root, Signature signature, const QString& install = kInstall) {
        bundle = root.under(install + "/UserAgent.app");
        executable = bundle + "/Contents/MacOS/UserAgent";
        const QString tag = QFileInfo(root.path()).fileName();
        ::chmod(PathCodec::encode(root.path()).constData(), 0755);
        ready = FileSystemCalls::makeFolders(QFileInfo(executable).path(), 0755) &&
                writeFile(bundle + "/Contents/Info.plist",
                          infoPlist("<key>CFBundleExecutable</key><string>UserAgent</string>"
                                    "<key>CFBundleIdentifier</key><string>com.example.restart." + tag + "</string>"
                                    "<key>CFBundleName</key><string>Restart " + tag + "</string>")) &&
                QFile::copy(binaryDir() + "/tests/helpers/kelvora_launch_probe", executable) &&
                ::chmod(PathCodec::encode(executable).constData(), 0755) == 0 &&
                (signature == Unsigned || signWithTestKey(bundle)) &&
                (signature != Altered || writeFile(bundle + "/Contents/Resources/added.txt", "not signed"));
    }
    ~UserAgentBundle() {
        for (const ProcessRecord& record : running()) ::kill(record.pid, SIGKILL);
    }

    // The processes running the executable now.
    QList<ProcessRecord> running() const {
        QList<ProcessRecord> found;
        for (const ProcessRecord& record : ProcessTable::current().processes().value_or(QList<ProcessRecord>()))
            if (record.executablePath == executable) found.append(record);
        return found;
    }

    QString bundle;
    QString executable;
    bool ready = false;
};

// An updater whose restart is its own, with the clock given.
struct Restart {
    explicit Restart(std::shared_ptr<AgentClock> clock)
        : client({"http://127.0.0.1:9/", "token"}), updater(client, downloads, nullptr, std::move(clock)) {}

    OrvestaPalomirWebService client;
    DownloadManager downloads;
    UserAgentUpdater updater;
};

const QString kPrefix = "UserAgentUpdater: ";
const QString kInfo = "INFO    " + kPrefix;
const QString kError = "ERROR   " + kPrefix;

// The launcher starts programs as another user only for root.
#define SKIP_UNLESS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root"

}  // namespace

TEST(UserAgentUpdaterRestart, RestartLogsAndCallsInOrderWaitingBetweenAddAndLoad) {
    struct Case {
        const char* name;
        bool running;
        bool addFails;
        bool loadFails;
    };
    for (const Case& c : {Case{"running, all works", true, false, false},
                          Case{"not running, add and load fail", false, true, true}}) {
        SCOPED_TRACE(c.name);
        const ScopedRoot root;
        const ScopedConsoleUser console;
        const auto control = std::make_shared<RecordingLaunchJobControl>();
        const ScopedLaunchJobControl scoped(control);
        if (c.addFails) control->setAnswer("add", {false, "add refused"});
        if (c.loadFails) control->setAnswer("load", {false, "load refused"});
        // What the launch-job control had done by the time of each wait.
        QStringList doneAtWait;
        const auto clock = std::make_shared<WaitRecordingClock>([&](double) { doneAtWait.append(control->lines().join(", ")); });
        const UserAgentBundle agent(root, UserAgentBundle::Signed);
        ASSERT_TRUE(agent.ready);
        if (c.running) {
            // A copy as root, started by the test: only its executable's path finds it.
            DetachedProcess::Request request;
            request.program = agent.executable;
            ASSERT_TRUE(DetachedProcess::start(request));
            ASSERT_TRUE(waitUntil([&] { return agent.running().size() == 1; }));
        }

        const LogCapture log;
        Restart restart(clock);
        restart.updater.restartUserAgent();

        const QStringList lines = log.lines();
        QStringList expected{kInfo + "Restarting user agent...", kInfo + "Unloading existing UserAgent...",
                             kInfo + "Removing existing UserAgent...", kInfo + "Checking if user agent is running..."};
        if (c.running)
            expected << kInfo + "User agent was running." << kInfo + "User agent stopped: Success!";
        else
            expected << kInfo + "The user agent was not running.";
        expected << kInfo + "Adding UserAgent with launch control...";
        expected << (c.addFails ? kError + "Could not add user agent: add refused" : kInfo + "UserAgent updated and restarted.");
        expected << kInfo + "Loading UserAgent with launch control...";
        expected << (c.loadFails ? kError + "Could not load UserAgent: load refused" : kInfo + "UserAgent loaded.");
        expected << kInfo + "startUserAgent" << kInfo + "logged in user: (null)" << kInfo + "Starting UserAgent: " + agent.executable;
        EXPECT_TRUE(inOrder(lines, expected));
        EXPECT_EQ(lines.size(), expected.size()) << lines.join('\n').toStdString();

        const QString label = KelvoraLaunchJobs::kUserAgentLabel;
        EXPECT_EQ(control->lines(), QStringList({"unload " + label + " agent", "remove " + label + " agent",
                                                 "add " + label + " agent", "load " + label + " agent"}));
        const QVariantMap job = KelvoraLaunchJobs::restartUserAgentJob(agent.executable);
        EXPECT_EQ(control->jobs(), QList<QVariantMap>({job, job}));
        // One wait of 8 seconds, after the add and before the load, whatever the add gave.
        EXPECT_EQ(clock->waits(), QList<double>{8});
        EXPECT_EQ(doneAtWait, QStringList{"unload " + label + " agent, remove " + label + " agent, add " + label + " agent"});
        EXPECT_TRUE(waitUntil([&] { return agent.running().isEmpty(); }));
    }
}

TEST(UserAgentUpdaterRestart, RestartWithTheRealJobsLeavesOneCopyRunningAsTheConsoleUser) {
    SKIP_UNLESS_ROOT();
    const ScopedRoot root;
    const ScopedConsoleUser console;
    console.fake->setUser(kNobodyUser);
    // Where the root is no "/", systemctl is never run: the job's program is started by the launcher.
    const ScopedLaunchJobControl scoped(
        std::make_shared<LinuxLaunchJobControl>(std::make_shared<RecordingSystemctlRunner>(false)));
    const UserAgentBundle agent(root, UserAgentBundle::Signed);
    ASSERT_TRUE(agent.ready);

    // An earlier copy of the console user's is replaced, not joined.
    UserAgentUpdater::startUserAgent();
    ASSERT_EQ(agent.running().size(), 1);
    const pid_t earlier = agent.running().first().pid;

    const LogCapture log;
    // During the wait the stopped copy ends, as it has the 8 seconds to.
    Restart restart(std::make_shared<WaitRecordingClock>([&](double) {
        EXPECT_TRUE(waitUntil(
            [&] {
                const QList<ProcessRecord> copies = agent.running();
                return std::none_of(copies.begin(), copies.end(), [&](const ProcessRecord& copy) { return copy.pid == earlier; });
            },
            10000));
    }));
    restart.updater.restartUserAgent();

    const QList<ProcessRecord> running = agent.running();
    ASSERT_EQ(running.size(), 1) << log.lines().join('\n').toStdString();
    EXPECT_NE(running.first().pid, earlier);
    EXPECT_EQ(running.first().effectiveUid, kNobody);
    EXPECT_TRUE(inOrder(log.lines(), {kInfo + "User agent was running.", kInfo + "User agent stopped: Success!",
                                      kInfo + "UserAgent updated and restarted.", kInfo + "UserAgent loaded.",
                                      kInfo + "logged in user: nobody", kInfo + "The user agent already runs for nobody."}));
    EXPECT_TRUE(QFileInfo::exists(root.under("/Library/LaunchAgents/com.quelvane.UserAgent.plist")));
}

TEST(UserAgentUpdaterRestart, StartLaunchesOnlyAValidBundleForAUserOtherThanRoot) {
    SKIP_UNLESS_ROOT();
    const QString signatureError = kError + "startUserAgent - could not validated the UserAgent code signature!";
    struct Case {
        const char* name;
        UserAgentBundle::Signature signature;
        QString install;
        std::optional<ConsoleUser::User> user;
        QString line;  // the last line
        int copies;
    };
    const Case cases[] = {
        {"valid, nobody", UserAgentBundle::Signed, kInstall, kNobodyUser, kInfo + "Starting UserAgent: ", 1},
        {"no console user", UserAgentBundle::Signed, kInstall, std::nullopt, kInfo + "Starting UserAgent: ", 0},
        {"root at the console", UserAgentBundle::Signed, kInstall, ConsoleUser::User{0, "root"},
         kInfo + "The user agent is not started for root.", 0},
        {"unsigned", UserAgentBundle::Unsigned, kInstall, kNobodyUser, signatureError, 0},
        {"altered", UserAgentBundle::Altered, kInstall, kNobodyUser, signatureError, 0},
        {"only the older layout's", UserAgentBundle::Signed, kOlderInstall, kNobodyUser, signatureError, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedRoot root;
        const ScopedConsoleUser console;
        console.fake->setUser(c.user);
        const UserAgentBundle agent(root, c.signature, c.install);
        ASSERT_TRUE(agent.ready);
        ASSERT_EQ(UserAgentUpdater::userAgentFileBinaryPath(), agent.executable);

        const LogCapture log;
        UserAgentUpdater::startUserAgent();
        const QStringList lines = log.lines();
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_TRUE(inOrder(lines, {kInfo + "startUserAgent",
                                    kInfo + "logged in user: " + (c.user ? c.user->name : QString("(null)")),
                                    kInfo + "Starting UserAgent: " + agent.executable}));
        EXPECT_TRUE(lines.last().contains(c.line)) << lines.join('\n').toStdString();

        // The launch has happened or failed by the time the start returns.
        const QList<ProcessRecord> running = agent.running();
        ASSERT_EQ(running.size(), c.copies);
        if (c.copies) {
            EXPECT_EQ(running.first().effectiveUid, kNobody);
            // A second start while it runs adds none.
            UserAgentUpdater::startUserAgent();
            EXPECT_EQ(agent.running().size(), 1);
            EXPECT_TRUE(log.lines().last().contains(kInfo + "The user agent already runs for nobody."));
        }
    }
}
