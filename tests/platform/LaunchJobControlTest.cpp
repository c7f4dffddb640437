/*
 * Checks how launch jobs, held as key-value maps, turn into property lists, systemd units and
 * systemctl commands, and how an agent job comes to run as the console user. The pure builders in
 * LaunchJobFiles are compared with exact text and with the packaged files, while the control is
 * run against a temporary root, a fake console user and a runner that records command lines
 * instead of running them. That runner is set up either as if systemd were there, when the
 * recorded lines are compared, or as if it were not, when the files are still written and an agent
 * is started directly. Within a test the steps share one root and one control, so their order
 * matters: a job is added before it is unloaded or removed.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "platform/LaunchJobFiles.h"
#include "platform/LinuxLaunchJobControl.h"
#include "platform/ProcessTable.h"
#include "platform/UserProcessLauncher.h"
#include "plugins/KelvoraLaunchJobs.h"
#include "support/FakeConsoleUser.h"
#include "support/PeerProcess.h"
#include "support/RecordingLaunchJobControl.h"
#include "support/TestSupport.h"

using TestSupport::RecordingSystemctlRunner;
using TestSupport::ScopedConsoleUser;

namespace {

// The usual uid of "nobody" on Linux, paired below with that name as the fake console user. It
// owns nothing under the test root, so the fixture has to open its folders to other users.
constexpr uid_t kNobody = 65534;

// The property list as python3's plistlib reads it, as JSON.
QJsonDocument plistAsJson(const QString& path) {
    // A reader independent of the writer under test, so a mistake in the writer cannot cancel
    // itself out. The path travels as an argument, not inside the script text, so the spaces in
    // "Application Support" need no quoting.
    QProcess python;
    python.start(TestSupport::PeerProcess::python3(),
                 {"-c", "import json, plistlib, sys; print(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))", path});
    // A python that does not start, runs over 30 seconds or rejects the file gives a null
    // document, which prints as empty text and so never equals an expected object.
    if (!python.waitForFinished(30000) || python.exitCode() != 0) return {};
    return QJsonDocument::fromJson(python.readAllStandardOutput());
}

// Permission bits together with setuid, setgid and sticky, taken from the path itself: lstat does
// not follow a link. 0 stands both for a missing path and for a file with no bits set.
mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(PathCodec::encode(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Two questions, because each misses a case: a file of mode 0 looks absent to modeOf, and a link
// whose target is gone looks absent to QFileInfo, which follows it.
bool exists(const QString& path) { return modeOf(path) != 0 || QFileInfo::exists(path); }

// The system's root "/" for the length of a test.
class ScopedSystemRoot {
public:
    // The root is a static setting shared by the process, so this object must be made before any
    // path or job is built from it.
    ScopedSystemRoot() { FolderPaths::setRootFolderForTesting(QStringLiteral("/")); }
    // Goes back to the run's common root, not to whatever was set before, so it must not be nested
    // inside another override of the root.
    ~ScopedSystemRoot() { FolderPaths::setRootFolderForTesting(TestSupport::runRoot()); }
    // A copy would put the run's root back when it is destroyed, while the first object's test
    // still relies on "/".
    ScopedSystemRoot(const ScopedSystemRoot&) = delete;
    ScopedSystemRoot& operator=(const ScopedSystemRoot&) = delete;
};

// An agent job whose program is a copy of the launch probe inside the root (which every user can
// reach), run with a record file in a folder every user can write, and "wait". It is no
// "UserAgent": the uninstaller's tests stop every user agent they find.
struct AgentFixture {
    // A constructor cannot use the ASSERT macros, which need a function returning void, so the
    // outcome of the setup is kept in ready and each test asserts it before going on.
    explicit AgentFixture(const TestSupport::ScopedRoot& root) {
        ::chmod(PathCodec::encode(root.path()).constData(), 0755);
        program = root.under("/opt/example/bin/agent-probe");
        records = root.under("/records");
        // The chain stops at the first step that fails and leaves ready false. The closing chmod
        // matters because a umask of 077 cuts a requested 0777 down to 0700 at creation, while
        // chmod is not subject to the umask. The sticky bit in 01777 lets any user create a record
        // but not delete another user's.
        ready = FileSystemCalls::makeFolders(QFileInfo(program).path(), 0755) &&
                QFile::copy(TestSupport::binaryDir() + "/tests/helpers/kelvora_launch_probe", program) &&
                ::chmod(PathCodec::encode(program).constData(), 0755) == 0 &&
                FileSystemCalls::makeFolders(records, 0777) && ::chmod(PathCodec::encode(records).constData(), 01777) == 0;
    }
    // Both RunAtLoad and KeepAlive are set, and the program is an absolute path, which is what
    // lets a user unit be written for this job, unlike one that names "open".
    QVariantMap job() const {
        return {{"Label", KelvoraLaunchJobs::kUserAgentLabel},
                {"ProgramArguments", QVariantList{program, records + "/started", "wait"}},
                {"RunAtLoad", true},
                {"KeepAlive", true}};
    }
    // Matches on the full path of the copied program, so a probe started from another place is not
    // counted. A process table that cannot be read gives an empty list.
    QList<ProcessRecord> running() const {
        QList<ProcessRecord> found;
        for (const ProcessRecord& record : ProcessTable::current().processes().value_or(QList<ProcessRecord>()))
            if (record.executablePath == program) found.append(record);
        return found;
    }
    // Cleans up after a test that stopped early at a failed assertion. Tests declare the fixture
    // after the root, so it is destroyed first, and the probe is killed before its folder goes
    // away.
    ~AgentFixture() {
        for (const ProcessRecord& record : running()) ::kill(record.pid, SIGKILL);
    }

    QString program;
    QString records;
    bool ready = false;
};

}  // namespace

// The comparison runs through JSON objects, which Qt keeps sorted by key, so the order of keys in
// the file is free, while an extra, missing or differently typed key makes the texts differ.
TEST(LaunchJobControl, PropertyListsHoldExactlyTheJobsKeys) {
    const TestSupport::ScopedRoot root;
    const ScopedConsoleUser console;
    // Tests run with the daemon's umask 077: what other users' service managers read stays readable.
    LinuxLaunchJobControl control(std::make_shared<RecordingSystemctlRunner>(false));
    const QString install = root.under("/Library/Application Support/Quelvane/Quelvane Kelvora");
    const QString log = root.under("/var/log/com.quelvane.Kelvora.log");
    const QString binary = install + "/UserAgent.app/Contents/MacOS/UserAgent";

    const struct {
        const char* what;
        QVariantMap job;
        LaunchDomain domain;
        QString path;
        // JSON with $INSTALL, $LOG and $BINARY standing for paths under the temporary root, which
        // are known only at run time. The two user-agent cases share one path, so the last case
        // also shows that a second add replaces the first one's property list.
        const char* expected;
    } cases[] = {
        {"daemon job", KelvoraLaunchJobs::daemonJob(), LaunchDomain::Daemon,
         root.under("/Library/LaunchDaemons/com.quelvane.Kelvora.plist"),
         R"({"Label": "com.quelvane.Kelvora", "Program": "$INSTALL/KelvoraDaemon", "RunAtLoad": true, "KeepAlive": true,
             "Nice": 20, "StandardOutPath": "$LOG", "StandardErrorPath": "$LOG"})"},
        {"migration's user-agent job", KelvoraLaunchJobs::migrationUserAgentJob(), LaunchDomain::Agent,
         root.under("/Library/LaunchAgents/com.quelvane.UserAgent.plist"),
         R"({"Label": "com.quelvane.UserAgent", "ProgramArguments": ["open", "-a", "$INSTALL/UserAgent.app"],
             "RunAtLoad": true, "KeepAlive": true})"},
        {"restart's user-agent job", KelvoraLaunchJobs::restartUserAgentJob(binary), LaunchDomain::Agent,
         root.under("/Library/LaunchAgents/com.quelvane.UserAgent.plist"),
         R"({"Label": "com.quelvane.UserAgent", "ProgramArguments": ["$BINARY"], "RunAtLoad": true, "KeepAlive": true,
             "ThrottleInterval": 30})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QString error;
        ASSERT_TRUE(control.add(c.job, c.domain, &error)) << error.toStdString();
        // With the umask at 077 a plain create would give 0600 for the file and 0700 for its
        // folder, so these modes hold only if they are set explicitly.
        EXPECT_EQ(modeOf(c.path), 0644u);
        EXPECT_EQ(modeOf(QFileInfo(c.path).path()), 0755u);
        QString expected = QString::fromUtf8(c.expected);
        expected.replace("$INSTALL", install).replace("$LOG", log).replace("$BINARY", binary);
        const QJsonDocument want = QJsonDocument::fromJson(expected.toUtf8());
        // Guards the comparison below: a typing mistake in the expected text would parse to a null
        // document, which would equal the null document plistAsJson returns on failure.
        ASSERT_TRUE(want.isObject());
        EXPECT_EQ(plistAsJson(c.path).toJson(QJsonDocument::Compact), want.toJson(QJsonDocument::Compact));
    }
    // Neither user-agent job names a program that can run here: no user unit, nothing started.
    EXPECT_FALSE(exists(root.under("/etc/systemd/user/com.quelvane.UserAgent.service")));
    // Adding these jobs never asks who is at the console, since there is no program to start for
    // that user.
    EXPECT_EQ(console.fake->queries(), 0);
}

TEST(LaunchJobControl, DaemonJobForTheSystemRootIsThePackagedUnitAndPropertyList) {
    // With "/" as the root, the job's paths are the ones an installation uses, so they can match
    // the packaged files. Nothing is written there: both builders only return bytes.
    const ScopedSystemRoot root;
    const QVariantMap job = KelvoraLaunchJobs::daemonJob();
    QString error;
    const std::optional<QByteArray> unit = LaunchJobFiles::systemUnit(job, &error);
    ASSERT_TRUE(unit) << error.toStdString();
    // Compared byte for byte, so a change in how the unit is built, even in spacing or the order
    // of lines, needs the same change in the packaged file.
    EXPECT_EQ(*unit, TestSupport::readFile(TestSupport::sourceDir() + "/packaging/com.quelvane.Kelvora.service"))
        << unit->toStdString();
    const std::optional<QByteArray> propertyList = LaunchJobFiles::propertyList(job, &error);
    ASSERT_TRUE(propertyList);
    EXPECT_EQ(*propertyList, TestSupport::readFile(TestSupport::sourceDir() + "/packaging/com.quelvane.Kelvora.plist"))
        << propertyList->toStdString();

    // What the installer's unit must hold.
    for (const char* line : {"Documentation=file:///Library/Application%%20Support/Quelvane/Quelvane%%20Kelvora/README.md\n",
                             "Wants=network-online.target\n", "After=network-online.target\n", "Type=notify\n",
                             "NotifyAccess=main\n", "TimeoutStartSec=infinity\n",
                             "ExecStart=\"/Library/Application Support/Quelvane/Quelvane Kelvora/KelvoraDaemon\"\n",
                             "Restart=always\n", "KillMode=process\n", "NoNewPrivileges=yes\n",
                             "StandardError=append:/var/log/com.quelvane.Kelvora.log\n", "WantedBy=multi-user.target\n"})
        EXPECT_TRUE(unit->contains(line)) << line;
    // Another system job gets none of the daemon's own lines.
    QVariantMap other = job;
    // Replaces the label and leaves the other keys alone, so the lines that disappear from the
    // unit can depend only on the label.
    other.insert("Label", "com.example.Other");
    const std::optional<QByteArray> plain = LaunchJobFiles::systemUnit(other, &error);
    ASSERT_TRUE(plain) << error.toStdString();
    EXPECT_FALSE(plain->contains("Type=notify")) << plain->toStdString();
    EXPECT_FALSE(plain->contains("Documentation=")) << plain->toStdString();
}

TEST(LaunchJobControl, ThePackagedUnitPassesTheServiceManagersOwnCheck) {
    const QString analyze = QStandardPaths::findExecutable("systemd-analyze");
    if (analyze.isEmpty()) GTEST_SKIP() << "systemd-analyze is not installed here";
    // A root holding the unit, the program it runs and the system's own units it names.
    const TestSupport::ScopedRoot root;
    const QString unitName = "com.quelvane.Kelvora.service";
    ASSERT_TRUE(TestSupport::writeFile(root.under("/etc/systemd/system/" + unitName),
                                       TestSupport::readFile(TestSupport::sourceDir() + "/packaging/" + unitName)));
    const QString program = root.under("/Library/Application Support/Quelvane/Quelvane Kelvora/KelvoraDaemon");
    // The check looks for the command named in ExecStart under the given root and wants it
    // executable, hence a stub script here and mode 0755 on the next line.
    ASSERT_TRUE(TestSupport::writeFile(program, "#!/bin/sh\n"));
    ASSERT_EQ(::chmod(program.toUtf8().constData(), 0755), 0);
    // Written only so that its folder exists, since QFile::link creates no folders. The link then
    // brings in the host's own units, such as network-online.target, which the unit refers to.
    ASSERT_TRUE(TestSupport::writeFile(root.under("/usr/lib/systemd/placeholder"), ""));
    ASSERT_TRUE(QFile::link("/usr/lib/systemd/system", root.under("/usr/lib/systemd/system")));

    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(analyze, {"verify", "--man=no", "--root=" + root.path(), unitName});
    ASSERT_TRUE(check.waitForFinished(60000));
    const QString output = QString::fromUtf8(check.readAll());
    EXPECT_EQ(check.exitCode(), 0) << output.toStdString();
    // The system's own units may draw remarks under another root; the unit draws none.
    EXPECT_FALSE(output.contains("com.quelvane.Kelvora")) << output.toStdString();
}

TEST(LaunchJobControl, UnitsAreAPureFunctionOfTheJob) {
    // Takes the map by value and fills in the label, plus a default program where a case gives
    // none, so each case lists only the keys it is about.
    const auto job = [](QVariantMap extra) {
        extra.insert("Label", "com.example.Job");
        if (!extra.contains("ProgramArguments")) extra.insert("ProgramArguments", QVariantList{"/opt/app/bin/app"});
        return extra;
    };
    // What the user units share. ConditionUser=!root matters because a globally enabled user unit
    // applies to root's service manager as well, where the agent is not to run.
    const QByteArray head = "[Unit]\nDescription=com.example.Job\nConditionUser=!root\n\n[Service]\n";
    // KeepAlive gives Restart=always with a pause of 10 seconds, or the job's ThrottleInterval, as
    // in the 30 of restart's job; RunAtLoad gives the [Install] section. In arguments, "100%"
    // becomes "100%%" because % starts a specifier, "$HOME" becomes "$$HOME" because $ starts a
    // variable, and a line break and the byte 0xff become \x0a and \xff.
    const struct {
        const char* what;
        QVariantMap job;
        // nullopt means the job is refused: no unit comes back and the error says something.
        std::optional<QByteArray> expected;
    } userCases[] = {
        {"kept alive", job({{"KeepAlive", true}}),
         head + "ExecStart=\"/opt/app/bin/app\"\nRestart=always\nRestartSec=10\n"},
        {"run at load", job({{"RunAtLoad", true}}),
         head + "ExecStart=\"/opt/app/bin/app\"\n\n[Install]\nWantedBy=default.target\n"},
        {"neither", job({}), head + "ExecStart=\"/opt/app/bin/app\"\n"},
        {"restart's job", KelvoraLaunchJobs::restartUserAgentJob("/opt/UserAgent.app/Contents/MacOS/UserAgent"),
         QByteArray("[Unit]\nDescription=com.quelvane.UserAgent\nConditionUser=!root\n\n[Service]\n"
                    "ExecStart=\"/opt/UserAgent.app/Contents/MacOS/UserAgent\"\nRestart=always\nRestartSec=30\n"
                    "\n[Install]\nWantedBy=default.target\n")},
        {"arguments a unit would read otherwise",
         job({{"ProgramArguments", QVariantList{"/opt/my app/run", "a\"b\\c", "100%", "$HOME", "x\ny",
                                                PathCodec::decode("\xff")}}}),
         head + "ExecStart=\"/opt/my app/run\" \"a\\\"b\\\\c\" \"100%%\" \"$$HOME\" \"x\\x0ay\" \"\\xff\"\n"},
        {"\"open\" is no program path", KelvoraLaunchJobs::migrationUserAgentJob(), std::nullopt},
        {"no program", QVariantMap{{"Label", "com.example.Job"}}, std::nullopt},
        {"a label that is no file name", QVariantMap{{"Label", "../x"}, {"Program", "/bin/true"}}, std::nullopt},
    };
    for (const auto& c : userCases) {
        SCOPED_TRACE(c.what);
        QString error;
        const std::optional<QByteArray> unit = LaunchJobFiles::userUnit(c.job, &error);
        EXPECT_EQ(unit, c.expected) << unit.value_or("(none)").toStdString();
        if (!c.expected) {
            EXPECT_FALSE(error.isEmpty());
        }
    }

    // Each case looks for one fragment, not the whole unit. Nice is held to systemd's lower bound,
    // so -30 comes out as -20. The output path with a line break is refused because the rest of it
    // would become a directive of its own, here ExecStartPre=/bin/x.
    const struct {
        const char* what;
        QVariantMap job;
        const char* expectedLine;  // nullptr: no unit
    } systemCases[] = {
        {"nice below the range", job({{"Nice", -30}}), "Nice=-20\n"},
        {"nice within the range", job({{"Nice", 5}}), "Nice=5\n"},
        {"throttle", job({{"KeepAlive", true}, {"ThrottleInterval", 45}}), "Restart=always\nRestartSec=45\n"},
        {"an output path with a percent sign", job({{"StandardOutPath", "/var/log/100%.log"}}),
         "StandardOutput=append:/var/log/100%%.log\n"},
        {"an output path with a line break", job({{"StandardErrorPath", "/var/log/a\nExecStartPre=/bin/x"}}), nullptr},
        {"a relative output path", job({{"StandardOutPath", "log.txt"}}), nullptr},
        {"a relative program", job({{"ProgramArguments", QVariantList{"open", "-a", "x"}}}), nullptr},
    };
    for (const auto& c : systemCases) {
        SCOPED_TRACE(c.what);
        QString error;
        const std::optional<QByteArray> unit = LaunchJobFiles::systemUnit(c.job, &error);
        // Refused jobs are settled here and skipped, as there is neither a unit nor a fragment for
        // the check below to look at.
        if (!c.expectedLine) {
            EXPECT_FALSE(unit);
            EXPECT_FALSE(error.isEmpty());
            continue;
        }
        ASSERT_TRUE(unit) << error.toStdString();
        EXPECT_TRUE(unit->contains(c.expectedLine)) << unit->toStdString();
    }
}

// The cases form one sequence over the same control and files: each remove needs the add before
// it, and the modes are checked while the files still exist.
TEST(LaunchJobControl, RunnerLinesOfEachOperation) {
    const TestSupport::ScopedRoot root;
    const AgentFixture agent(root);
    ASSERT_TRUE(agent.ready);
    const ScopedConsoleUser console;
    // The console user decides whose service manager is addressed: with "nobody" here, the agent's
    // lines carry --user -M nobody@.
    console.fake->setUser(ConsoleUser::User{kNobody, "nobody"});
    auto runner = std::make_shared<RecordingSystemctlRunner>(true);
    LinuxLaunchJobControl control(runner);
    const QVariantMap daemon = KelvoraLaunchJobs::daemonJob();
    const QString daemonUnit = root.under("/etc/systemd/system/com.quelvane.Kelvora.service");
    const QString daemonPlist = root.under("/Library/LaunchDaemons/com.quelvane.Kelvora.plist");
    const QString agentUnit = root.under("/etc/systemd/user/com.quelvane.UserAgent.service");
    const QString agentPlist = root.under("/Library/LaunchAgents/com.quelvane.UserAgent.plist");

    const QString d = "com.quelvane.Kelvora.service";
    const QString a = "com.quelvane.UserAgent.service";
    const struct {
        const char* what;
        // Daemon lines address the system manager, with a daemon-reload before the unit is enabled
        // and after it is disabled. Agent lines split in two: --global enable and disable cover
        // the users' managers in general, while reload, start and stop go to the console user's. A
        // load leaves out the global enable that add performs. addJob with loading on runs add and
        // then load, which for the daemon repeats the same two lines.
        std::function<bool(QString*)> operation;
        QStringList lines;
    } cases[] = {
        {"add daemon", [&](QString* e) { return control.add(daemon, LaunchDomain::Daemon, e); },
         {"systemctl daemon-reload", "systemctl enable --now --no-block " + d}},
        {"add and load daemon", [&](QString* e) { return control.addJob(daemon, LaunchDomain::Daemon, true, e); },
         {"systemctl daemon-reload", "systemctl enable --now --no-block " + d, "systemctl daemon-reload",
          "systemctl enable --now --no-block " + d}},
        {"unload daemon", [&](QString* e) { return control.unload("com.quelvane.Kelvora", LaunchDomain::Daemon, e); },
         {"systemctl stop --no-block " + d}},
        {"remove daemon", [&](QString* e) { return control.remove("com.quelvane.Kelvora", LaunchDomain::Daemon, e); },
         {"systemctl disable --now --no-block " + d, "systemctl daemon-reload"}},
        {"add agent", [&](QString* e) { return control.add(agent.job(), LaunchDomain::Agent, e); },
         {"systemctl --global enable " + a, "systemctl --user -M nobody@ daemon-reload",
          "systemctl --user -M nobody@ start --no-block " + a}},
        {"load agent", [&](QString* e) { return control.load(agent.job(), LaunchDomain::Agent, e); },
         {"systemctl --user -M nobody@ daemon-reload", "systemctl --user -M nobody@ start --no-block " + a}},
        {"unload agent", [&](QString* e) { return control.unload("com.quelvane.UserAgent", LaunchDomain::Agent, e); },
         {"systemctl --user -M nobody@ stop --no-block " + a}},
        {"remove agent", [&](QString* e) { return control.remove("com.quelvane.UserAgent", LaunchDomain::Agent, e); },
         {"systemctl --user -M nobody@ stop --no-block " + a, "systemctl --global disable " + a}},
        {"add \"open\" job", [&](QString* e) {
             return control.add(KelvoraLaunchJobs::migrationUserAgentJob(), LaunchDomain::Agent, e);
         }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the lines of the case before, so that each list holds one operation only; the
        // files on disk carry over.
        runner->clear();
        QString error;
        EXPECT_TRUE(c.operation(&error)) << error.toStdString();
        EXPECT_EQ(runner->lines(), c.lines);
        if (std::string(c.what) == "add daemon") {
            EXPECT_EQ(modeOf(daemonUnit), 0644u);
            EXPECT_EQ(modeOf(daemonPlist), 0644u);
        }
        if (std::string(c.what) == "add agent") {
            EXPECT_EQ(modeOf(agentUnit), 0644u);
        }
    }
    // After the whole sequence the removed files are gone, and adding the "open" job last has not
    // brought the agent's unit back.
    EXPECT_FALSE(exists(daemonUnit));
    EXPECT_FALSE(exists(daemonPlist));
    EXPECT_FALSE(exists(agentUnit));
    // The service manager started the program: the launcher did not start a second copy.
    EXPECT_TRUE(agent.running().isEmpty());

    // A job of a label nobody added, and a failing systemctl.
    QString error;
    // Removing a label with no files behind it is a failure with a message, not a silent success.
    EXPECT_FALSE(control.remove("com.example.None", LaunchDomain::Daemon, &error));
    EXPECT_FALSE(error.isEmpty());
    // From here the runner reports this text, and add passes it on unchanged as its own error.
    runner->setFailure(QStringLiteral("Failed to enable unit"));
    EXPECT_FALSE(control.add(daemon, LaunchDomain::Daemon, &error));
    EXPECT_EQ(error, "Failed to enable unit");
}

// With no service manager the daemon's add, load, unload and remove still succeed, but their
// effect is limited to files: unload leaves the property list in place, remove deletes it, and no
// systemctl line is recorded.
TEST(LaunchJobControl, WithoutSystemdFilesAreWrittenAndNoDaemonIsStarted) {
    const TestSupport::ScopedRoot root;
    auto runner = std::make_shared<RecordingSystemctlRunner>(false);
    LinuxLaunchJobControl control(runner);
    QString error;
    EXPECT_TRUE(control.addJob(KelvoraLaunchJobs::daemonJob(), LaunchDomain::Daemon, true, &error)) << error.toStdString();
    EXPECT_TRUE(exists(root.under("/etc/systemd/system/com.quelvane.Kelvora.service")));
    EXPECT_TRUE(control.unload("com.quelvane.Kelvora", LaunchDomain::Daemon, &error));
    EXPECT_TRUE(exists(root.under("/Library/LaunchDaemons/com.quelvane.Kelvora.plist")));
    EXPECT_TRUE(control.remove("com.quelvane.Kelvora", LaunchDomain::Daemon, &error));
    EXPECT_FALSE(exists(root.under("/Library/LaunchDaemons/com.quelvane.Kelvora.plist")));
    EXPECT_TRUE(runner->lines().isEmpty());
}

// Without systemd the control starts the agent itself. The steps go from no user, to root, to an
// ordinary user, then through repeated starts to unload and remove, each relying on the state left
// by the one before.
TEST(LaunchJobControl, AgentJobRunsOnceAsTheConsoleUserUntilUnloaded) {
    if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
    const TestSupport::ScopedRoot root;
    const AgentFixture agent(root);
    ASSERT_TRUE(agent.ready);
    const ScopedConsoleUser console;
    LinuxLaunchJobControl control(std::make_shared<RecordingSystemctlRunner>(false));
    const QString plist = root.under("/Library/LaunchAgents/com.quelvane.UserAgent.plist");
    QString error;

    // Nobody at the console, then root: the job is known and nothing starts.
    ASSERT_TRUE(control.add(agent.job(), LaunchDomain::Agent, &error)) << error.toStdString();
    EXPECT_TRUE(exists(root.under("/etc/systemd/user/com.quelvane.UserAgent.service")));
    // Root at the console counts as nobody to run the agent for: load succeeds, yet no process
    // appears.
    console.fake->setUser(ConsoleUser::User{0, "root"});
    EXPECT_TRUE(control.load(agent.job(), LaunchDomain::Agent, &error));
    EXPECT_TRUE(agent.running().isEmpty());

    console.fake->setUser(ConsoleUser::User{kNobody, "nobody"});
    ASSERT_TRUE(control.load(agent.job(), LaunchDomain::Agent, &error)) << error.toStdString();
    // The start is not awaited by load, so the test polls, first for the probe's record file and
    // then for the process itself.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return QFileInfo::exists(agent.records + "/started"); }));
    // Fatal on failure because first() on an empty list, two lines down, is undefined.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return agent.running().size() == 1; }));
    EXPECT_EQ(agent.running().first().effectiveUid, kNobody);
    EXPECT_TRUE(TestSupport::readFile(agent.records + "/started").contains("uid 65534 65534 65534\n"));

    // A second load and a second add find it running as that user.
    EXPECT_TRUE(control.load(agent.job(), LaunchDomain::Agent, &error));
    EXPECT_TRUE(control.add(agent.job(), LaunchDomain::Agent, &error));
    EXPECT_EQ(agent.running().size(), 1);

    // Unload ends the process but keeps the files, so the job can be loaded again; only remove
    // deletes the property list and the unit.
    EXPECT_TRUE(control.unload(KelvoraLaunchJobs::kUserAgentLabel, LaunchDomain::Agent, &error)) << error.toStdString();
    EXPECT_TRUE(TestSupport::waitUntil([&] { return agent.running().isEmpty(); }));
    EXPECT_TRUE(exists(plist));

    EXPECT_TRUE(control.remove(KelvoraLaunchJobs::kUserAgentLabel, LaunchDomain::Agent, &error)) << error.toStdString();
    EXPECT_FALSE(exists(plist));
    EXPECT_FALSE(exists(root.under("/etc/systemd/user/com.quelvane.UserAgent.service")));
    // The files went with the first remove, so a second one finds no job and fails.
    EXPECT_FALSE(control.remove(KelvoraLaunchJobs::kUserAgentLabel, LaunchDomain::Agent, &error));
}

TEST(LaunchJobControl, AddJobLoadsOnlyAfterASuccessfulAddAndEveryJobIsValid) {
    // A double that records add and load and gives preset answers, so what is tested here is the
    // order of calls in the shared addJob.
    TestSupport::RecordingLaunchJobControl control;
    const QVariantMap job{{"Label", "com.example.Job"}, {"ProgramArguments", QVariantList{"open", "-a", "/nowhere"}}};
    QString error;
    EXPECT_TRUE(LaunchJobControl::jobIsValid(job, &error));
    // Even an empty map passes as valid. A job with no usable program is turned away later, when a
    // unit is built from it.
    EXPECT_TRUE(LaunchJobControl::jobIsValid({}, &error));

    EXPECT_TRUE(control.addJob(job, LaunchDomain::Daemon, false, &error));
    EXPECT_TRUE(control.addJob(job, LaunchDomain::Agent, true, &error));
    // An answer stays in force until it is changed, so load would still fail in the last call
    // below; the error seen there is "add failed" because load is not reached.
    control.setAnswer("load", {false, "load failed"});
    EXPECT_FALSE(control.addJob(job, LaunchDomain::Agent, true, &error));
    EXPECT_EQ(error, "load failed");
    control.setAnswer("add", {false, "add failed"});
    EXPECT_FALSE(control.addJob(job, LaunchDomain::Agent, true, &error));
    EXPECT_EQ(error, "add failed");
    // The four calls give six lines: one for the add without loading, two each for the calls that
    // reach load, whether it succeeds or fails, and one for the call whose add fails.
    EXPECT_EQ(control.lines(), QStringList({"add com.example.Job daemon", "add com.example.Job agent",
                                            "load com.example.Job agent", "add com.example.Job agent",
                                            "load com.example.Job agent", "add com.example.Job agent"}));
}
