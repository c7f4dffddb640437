/*
 * Checks the agent's uninstaller: what it deletes and in which order, what it prints, how it
 * removes or unloads launch jobs, how it stops a running user agent, and how it relaunches itself.
 * The tests work below a temporary root and swap in their own job control and plugin removal. They
 * capture standard output during the call and compare it with the expected text, then look at the
 * files that are left. Two tests start real helper processes, since stopping and relaunching can
 * only be seen from outside.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "platform/DetachedProcess.h"
#include "platform/LinuxLaunchJobControl.h"
#include "platform/ProcessTable.h"
#include "plugins/KelvoraLaunchJobs.h"
#include "plugins/Uninstaller.h"
#include "support/BundleFixture.h"
#include "support/FakeConsoleUser.h"
#include "support/RecordingLaunchJobControl.h"
#include "support/TestSupport.h"
#include "support/UserHomeFixture.h"

using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// These folders start and end with a slash, so they can be appended straight to a root or a home
// folder and have file names appended to them.
const QString kInstall = "/Library/Application Support/Quelvane/Quelvane Kelvora/";
const QString kOlderInstall = "/Library/Application Support/Quelvane/OrvestaAgent/";
const QString kUserAgentFolder = "/Library/Application Support/Quelvane/Quelvane User Agent/";

bool exists(const QString& path) {
    struct stat st {};
    // lstat sees the link itself, so a link counts as existing even when its target is gone.
    // Checks that a link was kept or removed depend on this.
    return ::lstat(PathCodec::encode(path).constData(), &st) == 0;
}

// What the uninstaller prints on standard output while the object lives; standard error, which
// it points at /dev/null, and the program's log, which it switches off, come back afterwards.
class CapturedOutput {
public:
    CapturedOutput() {
        // Text still buffered from before would otherwise land in the capture file.
        std::fflush(stdout);
        // Both streams are saved although only standard output is redirected here, because the
        // uninstaller moves standard error itself and restore() has to bring that back too.
        savedOut_ = ::dup(STDOUT_FILENO);
        savedErr_ = ::dup(STDERR_FILENO);
        // Close-on-exec keeps this descriptor out of child processes. The copy placed on standard
        // output does not carry the flag, so what a child prints is captured as well.
        file_ = ::open(PathCodec::encode(dir_.path() + "/out").constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file_, STDOUT_FILENO);
    }
    ~CapturedOutput() { restore(); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // Ends the capture and gives what was printed.
    QString text() {
        // Restoring first flushes the buffered text into the file, so the read below sees all of
        // it.
        restore();
        return QString::fromUtf8(readFile(dir_.path() + "/out"));
    }

private:
    void restore() {
        // A negative file_ marks a capture that has already ended, so the destructor does nothing
        // after text() has run.
        if (file_ < 0) return;
        // This has to come before the descriptors are switched back, or the rest of the captured
        // text would go to the real standard output.
        std::fflush(stdout);
        ::dup2(savedOut_, STDOUT_FILENO);
        ::dup2(savedErr_, STDERR_FILENO);
        for (int fd : {savedOut_, savedErr_, file_}) ::close(fd);
        file_ = -1;
        SystemLogger::instance().setEnable(true);
    }

    QTemporaryDir dir_;
    int savedOut_ = -1;
    int savedErr_ = -1;
    int file_ = -1;
};

// Replaces the uninstaller's plugin removal while the object lives. The hook is static, so leaving
// it set would let a later test call a lambda whose captured locals are gone.
class ScopedPluginRemoval {
public:
    explicit ScopedPluginRemoval(Uninstaller::PluginRemoval removal) { Uninstaller::setPluginRemoval(std::move(removal)); }
    ~ScopedPluginRemoval() { Uninstaller::setPluginRemoval(nullptr); }
    ScopedPluginRemoval(const ScopedPluginRemoval&) = delete;
    ScopedPluginRemoval& operator=(const ScopedPluginRemoval&) = delete;
};

// The lines "Checking: <path>" and, when something is there, "Removing: <path>".
QString checked(const QString& path, bool present) {
    // An absent path gives the "Checking" line alone and a present one gives both, so the expected
    // text also states what was found at that moment.
    return "Checking: " + path + "\n" + (present ? "Removing: " + path + "\n" : QString());
}

// The installed user agent's executable: a copy of the launch probe, which writes its record and
// waits. Started on its own, so it is no child of the test's and leaves no zombie when it ends. Its
// bundle names it otherwise than "UserAgent": tests running beside this one stop every user agent
// they find by name, and find this one only by its path, which lies in this test's root.
struct RunningUserAgent {
    explicit RunningUserAgent(const TestSupport::ScopedRoot& root) {
        const QString bundle = root.under(kInstall + "UserAgent.app");
        executable = bundle + "/Contents/MacOS/UserAgent";
        // The probe writes this file once it runs, so its appearance is the sign that the process
        // is really up.
        const QString record = root.under("/ua-started");
        // The root's folder name goes into the bundle identifier and bundle name, which keeps this
        // probe apart from those of tests running at the same time.
        const QString tag = QFileInfo(root.path()).fileName();
        // The steps run in order and stop at the first failure, leaving pid at 0 and running
        // false. The folder has to be made before the copy, since QFile::copy makes no parent
        // folders, and the mode has to be set for the copy to be started.
        if (!writeFile(bundle + "/Contents/Info.plist",
                       TestSupport::infoPlist("<key>CFBundleExecutable</key><string>UserAgent</string>"
                                              "<key>CFBundleIdentifier</key><string>com.example.probe." + tag + "</string>"
                                              "<key>CFBundleName</key><string>Probe " + tag + "</string>")) ||
            !FileSystemCalls::makePath(QFileInfo(executable).path()) ||
            !QFile::copy(TestSupport::binaryDir() + "/tests/helpers/kelvora_launch_probe", executable) ||
            ::chmod(PathCodec::encode(executable).constData(), 0755) != 0)
            return;
        DetachedProcess::Request request;
        request.program = executable;
        request.arguments = {record, "wait"};
        // Zero stands for "not started". The destructor checks for it because kill() with pid 0
        // would signal the test's own process group.
        pid = DetachedProcess::start(request).value_or(0);
        running = pid > 0 && TestSupport::waitUntil([&] { return QFileInfo::exists(record); });
    }
    ~RunningUserAgent() {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    bool alive() const {
        // The path is compared as well as the pid, since the system may give the same number to
        // another process once this one has ended.
        const std::optional<ProcessRecord> record = ProcessTable::current().process(pid);
        return record && record->executablePath == executable;
    }

    QString executable;
    pid_t pid = 0;
    bool running = false;
};

}  // namespace

TEST(Uninstaller, RemovesTheListedPathsInOrderAndFollowsNoLink) {
    const TestSupport::ScopedRoot root;
    const TestSupport::ScopedConsoleUser console;
    // The Linux job control does its file work below the root, while its systemctl calls go to a
    // recorder, so no real service is touched.
    TestSupport::ScopedLaunchJobControl control(
        std::make_shared<LinuxLaunchJobControl>(std::make_shared<TestSupport::RecordingSystemctlRunner>(false)));
    const QString base = root.under(kInstall);
    const QString folder = base.chopped(1);  // the items under it are joined without a double slash
    const QString outside = root.under("/srv/outside");
    const QString home = root.under("/home");
    QString error;
    // Both jobs are added first so that the uninstaller finds property lists to remove; the checks
    // that they are gone would otherwise pass without any work.
    ASSERT_TRUE(LaunchJobControl::current()->add(KelvoraLaunchJobs::daemonJob(), LaunchDomain::Daemon, &error));
    ASSERT_TRUE(LaunchJobControl::current()->add(KelvoraLaunchJobs::restartUserAgentJob(base + "UserAgent.app/Contents/MacOS/UserAgent"),
                                                 LaunchDomain::Agent, &error));
    // Other jobs of the maker and of others stay.
    const QStringList otherJobs{root.under("/Library/LaunchDaemons/com.quelvane.ZOKT.plist"),
                                root.under("/Library/LaunchAgents/com.quelvane.ZOKT.plist"),
                                root.under("/Library/LaunchDaemons/com.example.other.plist")};
    for (const QString& path : otherJobs) ASSERT_TRUE(writeFile(path, "<plist/>"));
    // Most of these names lie under a path the uninstaller lists. "commsocket" has no line of its
    // own in the expected text and goes only when the whole install folder is removed.
    for (const char* name : {"Data/settings.dat", "Diagnostics/d.zip", "Logs/kelvora.log", "Temp/t", "PlugIns/P.plugin/x",
                             "settings.txt", "KelvoraDaemon", "UserAgent.app/Contents/Info.plist", "commsocket"})
        ASSERT_TRUE(writeFile(base + name, "x"));
    ASSERT_TRUE(writeFile(root.under("/var/log/com.quelvane.Kelvora.log"), "log"));
    ASSERT_TRUE(writeFile(root.under("/var/log/other.log"), "other"));
    const QString busPolicy = root.under("/etc/dbus-1/system.d/com.quelvane.Kelvora.conf");
    ASSERT_TRUE(writeFile(busPolicy, "<busconfig/>"));
    ASSERT_TRUE(writeFile(root.under("/etc/dbus-1/system.d/com.example.other.conf"), "<busconfig/>"));

    // A tree outside that a followed link would lead into, at every depth the users' links point.
    for (const char* sentinel : {"sentinel", "Quelvane User Agent/sentinel", "Application Support/Quelvane/Quelvane User Agent/sentinel"})
        ASSERT_TRUE(writeFile(outside + '/' + sentinel, "keep"));
    // One sentinel for each depth of link: a deletion that followed any of the three users' links
    // would take a different one of these files.
    const auto sentinelsIntact = [&] {
        return readFile(outside + "/sentinel") == "keep" && readFile(outside + "/Quelvane User Agent/sentinel") == "keep" &&
               readFile(outside + "/Application Support/Quelvane/Quelvane User Agent/sentinel") == "keep";
    };
    // alice: a user-agent folder; bob: none; carol, dave, erin: links at each step of the way.
    ASSERT_TRUE(writeFile(home + "/alice" + kUserAgentFolder + "Logs/ua.log", "x"));
    ASSERT_TRUE(writeFile(home + "/alice/Library/Preferences/p", "x"));
    ASSERT_TRUE(QDir().mkpath(home + "/bob"));
    ASSERT_TRUE(QDir().mkpath(home + "/carol"));
    // Each link would complete the user-agent path at another depth. Following carol's Library
    // leads to "Application Support/Quelvane/Quelvane User Agent" outside, dave's Quelvane to
    // "Quelvane User Agent", and erin's last folder to the outside folder itself.
    ASSERT_TRUE(TestSupport::makeSymlink(outside, home + "/carol/Library"));
    ASSERT_TRUE(QDir().mkpath(home + "/dave/Library/Application Support"));
    ASSERT_TRUE(TestSupport::makeSymlink(outside, home + "/dave/Library/Application Support/Quelvane"));
    ASSERT_TRUE(QDir().mkpath(home + "/erin/Library/Application Support/Quelvane"));
    ASSERT_TRUE(TestSupport::makeSymlink(outside, home + "/erin/Library/Application Support/Quelvane/Quelvane User Agent"));
    // A link inside a folder that is deleted with its contents: the link has to go, but what it
    // leads to has to stay.
    ASSERT_TRUE(TestSupport::makeSymlink(outside, base + "Data/outside"));

    QStringList plugins;
    // Besides noting the call, the hook looks whether the user agent's property list still exists,
    // which pins the order: the job has to be gone before the plugins are removed.
    const ScopedPluginRemoval removal([&](bool uninstall) {
        plugins.append(QStringLiteral("removeAllPlugins %1 with the user agent's job %2")
                           .arg(uninstall)
                           .arg(exists(root.under("/Library/LaunchAgents/com.quelvane.UserAgent.plist")) ? "kept" : "gone"));
    });
    bool removed = false;
    QString text;
    {
        CapturedOutput output;
        removed = Uninstaller::uninstallAgent(false);
        // Taking the text ends the capture, so failures of the checks below are printed on the
        // real standard output.
        text = output.text();
    }
    EXPECT_TRUE(removed);

    const QString daemonPlist = root.under("/Library/LaunchDaemons/com.quelvane.Kelvora.plist");
    const QString agentPlist = root.under("/Library/LaunchAgents/com.quelvane.UserAgent.plist");
    // For carol and dave a link lies on the way, so the path counts as absent and only "Checking"
    // appears. For erin the link is the listed path itself, so it is removed as a link.
    const QString userAgentFolders = checked(home + "/alice" + kUserAgentFolder, true) +
                                     checked(home + "/bob" + kUserAgentFolder, false) +
                                     checked(home + "/carol" + kUserAgentFolder, false) +
                                     checked(home + "/dave" + kUserAgentFolder, false) +
                                     checked(home + "/erin" + kUserAgentFolder, true);
    // The order is part of the contract, not only the lines. Both launch property lists are
    // checked as absent because removing the jobs has already deleted them, the stop is tried
    // again after the user agent's job is gone, and the install folder comes last, once its listed
    // contents have been handled.
    const QString expected =
        "Uninstalling Orvesta Kelvora...\n"
        "Uninstalling from: " + base + "\n"
        "Removing launch daemon: com.quelvane.Kelvora\n"
        "The agent endpoint daemon was removed.\n"
        "Removing endpoint files and folders...\n" +
        checked(root.under("/Library/LaunchDaemons/com.quelvane.OrvestaAgent.plist"), false) +
        checked(daemonPlist, false) + checked(busPolicy, true) +
        "Stopping user agent...\n"
        "User agent is not running.\n"
        "Unloading and removing endpoint user agent...\n"
        "Unloading launch agent: com.quelvane.UserAgent\n"
        "The user agent was unloaded.\n"
        "Removing user agent: com.quelvane.UserAgent\n"
        "The user agent was removed.\n" +
        checked(agentPlist, false) +
        "Stopping user agent...\n"
        "User agent is not running.\n" +
        checked(folder + "/Data", true) + checked(folder + "/Diagnostics", true) + checked(folder + "/Logs", true) +
        checked(root.under("/var/log/com.quelvane.Kelvora.log"), true) + userAgentFolders +
        checked(folder + "/Temp", true) + checked(folder + "/PlugIns", true) + checked(folder + "/settings.txt", true) +
        checked(folder + "/KelvoraDaemon", true) + checked(folder + "/UserAgent.app", true) + checked(base, true) +
        "\nKelvora uninstall complete.\n\n";
    EXPECT_EQ(text, expected);
    // A list with exactly one item also shows that the plugins were removed only once.
    EXPECT_EQ(plugins, QStringList{"removeAllPlugins 1 with the user agent's job gone"});

    EXPECT_FALSE(exists(base));
    // The systemd unit is looked for as well, though no line of the output names it; it belongs to
    // the daemon job and has to go with it.
    for (const QString& gone : {daemonPlist, agentPlist, busPolicy, root.under("/etc/systemd/system/com.quelvane.Kelvora.service"),
                                root.under("/var/log/com.quelvane.Kelvora.log"), home + "/alice" + kUserAgentFolder,
                                home + "/erin" + kUserAgentFolder})
        EXPECT_FALSE(exists(gone)) << gone.toStdString();
    for (const QString& kept : otherJobs) EXPECT_TRUE(exists(kept)) << kept.toStdString();
    EXPECT_TRUE(exists(root.under("/var/log/other.log")));
    EXPECT_TRUE(exists(root.under("/etc/dbus-1/system.d/com.example.other.conf")));
    EXPECT_TRUE(exists(home + "/alice/Library/Preferences/p"));
    // The links on the way stay where they are no listed path; what they lead to is untouched.
    EXPECT_TRUE(exists(home + "/carol/Library"));
    EXPECT_TRUE(exists(home + "/dave/Library/Application Support/Quelvane"));
    EXPECT_TRUE(sentinelsIntact());
    // This runs after the capture has ended, and restore() switches the log on, so later tests
    // start with a working log.
    EXPECT_TRUE(SystemLogger::instance().enable());
}

TEST(Uninstaller, OlderLayoutAndNoDaemonJob) {
    const TestSupport::ScopedRoot root;
    // This control records the calls instead of carrying them out, so the exact sequence can be
    // compared at the end.
    auto control = std::make_shared<TestSupport::RecordingLaunchJobControl>();
    const TestSupport::ScopedLaunchJobControl scoped(control);
    const QString older = root.under(kOlderInstall);
    for (const char* name : {"Data/settings.dat", "OrvestaAgentDaemon", "UserAgent.app/Contents/Info.plist", "PlugIns/P.plugin/x"})
        ASSERT_TRUE(writeFile(older + name, "x"));
    // Only the older property list exists and the current daemon's does not, which is what leads
    // to the error line expected below.
    const QString olderPlist = root.under("/Library/LaunchDaemons/com.quelvane.OrvestaAgent.plist");
    ASSERT_TRUE(writeFile(olderPlist, "<plist/>"));

    QString text;
    bool removed = false;
    {
        CapturedOutput output;
        removed = Uninstaller::uninstallAgent(false);
        text = output.text();
    }
    EXPECT_TRUE(removed);
    // Without a daemon job the removal prints an error with "(null)" for the missing reason, yet
    // the uninstall carries on and still answers true.
    EXPECT_TRUE(text.startsWith("Uninstalling Orvesta Kelvora...\n"
                                "Uninstalling from: " + older + "\n"
                                "Removing launch daemon: com.quelvane.Kelvora\n"
                                "ERROR: Unable to remove the agent endpoint daemon: (null)\n"
                                "Removing endpoint files and folders...\n" +
                                checked(olderPlist, true)))
        << text.toStdString();
    // The current names are looked for under the older folder; the folder goes whole at the end.
    const QString folder = older.chopped(1);
    EXPECT_TRUE(text.contains(checked(folder + "/Data", true) + checked(folder + "/Diagnostics", false)));
    // The older daemon has a different file name, so "KelvoraDaemon" is checked and not found; the
    // older executable goes with the folder.
    EXPECT_TRUE(text.contains(checked(folder + "/KelvoraDaemon", false) + checked(folder + "/UserAgent.app", true) +
                              checked(older, true)));
    EXPECT_FALSE(exists(older));
    EXPECT_FALSE(exists(olderPlist));
    // The daemon job was never touched without its property list.
    EXPECT_EQ(control->lines(), QStringList({"unload com.quelvane.UserAgent agent", "remove com.quelvane.UserAgent agent"}));
}

TEST(Uninstaller, LaunchItemOutcomes) {
    const TestSupport::ScopedRoot root;
    // The test above shows that the daemon's removal never reaches the job control without this
    // file, so the "daemon removed" case needs it to exist.
    ASSERT_TRUE(writeFile(root.under("/Library/LaunchDaemons/com.quelvane.Kelvora.plist"), "<plist/>"));
    using Answer = TestSupport::RecordingLaunchJobControl::Answer;
    // Item 0 is the daemon and item 1 the user agent; 2 and -1 are refused without printing
    // anything. In an answer the first field is the outcome and the second the message. With the
    // third set the layer throws, and the message moves to the EXCEPTION line while the error that
    // follows has "(null)".
    const struct {
        const char* what;
        bool remove;
        int item;
        Answer answer;
        bool result;
        QString lines;
    } cases[] = {
        {"daemon removed", true, 0, {}, true,
         "Removing launch daemon: com.quelvane.Kelvora\nThe agent endpoint daemon was removed.\n"},
        {"user agent not removed", true, 1, {false, "no such job"}, false,
         "Removing user agent: com.quelvane.UserAgent\nERROR: Unable to remove the user agent: no such job\n"},
        {"an exception while removing", true, 1, {false, "layer broke", true}, false,
         "Removing user agent: com.quelvane.UserAgent\nEXCEPTION: uninstallAgent: layer broke\n"
         "ERROR: Unable to remove the user agent: (null)\n"},
        {"daemon unloaded", false, 0, {}, true,
         "Unloading launch daemon: com.quelvane.Kelvora\nThe agent endpoint was unloaded.\n"},
        {"daemon not unloaded", false, 0, {false, "busy"}, false,
         "Unloading launch daemon: com.quelvane.Kelvora\nERROR: Unable to unload the agent endpoint daemon: busy\n"},
        {"user agent unloaded", false, 1, {}, true,
         "Unloading launch agent: com.quelvane.UserAgent\nThe user agent was unloaded.\n"},
        {"no such item", true, 2, {}, false, ""},
        {"no such item to unload", false, -1, {}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto control = std::make_shared<TestSupport::RecordingLaunchJobControl>();
        // The answer is given only to the operation under test, and each case gets a new control,
        // so no answer carries over to the next.
        control->setAnswer(c.remove ? "remove" : "unload", c.answer);
        const TestSupport::ScopedLaunchJobControl scoped(control);
        bool result = false;
        QString text;
        {
            CapturedOutput output;
            // The flag picks between removing and unloading. Both take the same item numbers but
            // print different wording, which is why the table spells out the text for each.
            result = c.remove ? Uninstaller::removeLaunchItem(c.item) : Uninstaller::unloadLaunchItem(c.item);
            text = output.text();
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(text, c.lines);
    }
}

TEST(Uninstaller, StopsTheRunningUserAgent) {
    const TestSupport::ScopedRoot root;
    const RunningUserAgent agent(root);
    ASSERT_TRUE(agent.running);
    QString text;
    bool stopped = false;
    {
        CapturedOutput output;
        // The copied probe sits where the installed user agent would be below this root, so it is
        // found by its path and not by its name.
        stopped = Uninstaller::stopUserAgent();
        text = output.text();
    }
    EXPECT_TRUE(stopped);
    EXPECT_EQ(text, "Stopping user agent...\n"
                    "User agent running: " + agent.executable + "\n"
                    "User Agent was running.  Stop Success!\n");
    // The call may return before the process has left the process table, so the check waits
    // instead of looking once.
    EXPECT_TRUE(TestSupport::waitUntil([&] { return !agent.alive(); }));

    {
        CapturedOutput output;
        // The return value says whether a running agent was stopped, not whether none is left:
        // with nothing running the answer is false.
        stopped = Uninstaller::stopUserAgent();
        text = output.text();
    }
    EXPECT_FALSE(stopped);
    EXPECT_EQ(text, "Stopping user agent...\nUser agent is not running.\n");
}

TEST(Uninstaller, RelaunchRunsTheReplacedExecutableInASessionOfItsOwnWithoutAPipe) {
    QTemporaryDir dir;
    const QString program = dir.path() + "/relaunch";
    const QString record = dir.path() + "/record";
    const QString helper = TestSupport::binaryDir() + "/tests/helpers/kelvora_uninstall_relaunch";
    // The same helper is copied twice, once as the program to start and once as the file that
    // replaces it, so both can be run and the swap shows only in the file names.
    ASSERT_TRUE(QFile::copy(helper, program));
    ASSERT_TRUE(QFile::copy(helper, program + ".new"));
    for (const QString& path : {program, program + ".new"}) ASSERT_EQ(::chmod(PathCodec::encode(path).constData(), 0755), 0);

    // Started by a relative name, and replaced (as an update replaces the daemon) before it relaunches.
    QProcess first;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The helper learns from these variables where to write its record and which file to put in
    // its place. The replacement is a relative name, so it depends on the working directory set
    // below.
    environment.insert("KELVORA_RELAUNCH_RECORD", record);
    environment.insert("KELVORA_RELAUNCH_REPLACE", "relaunch.new");
    first.setProcessEnvironment(environment);
    first.setWorkingDirectory(dir.path());
    first.setStandardErrorFile(QProcess::nullDevice());
    // Starting by a relative name matters: the record has to show the full path all the same, so
    // the relaunch cannot simply have reused the name it was started with.
    first.start("./relaunch", {});
    ASSERT_TRUE(first.waitForFinished(TestSupport::scaledMs(30000)));
    // Only the first process's line may arrive here. Output of the relaunched process in this pipe
    // would mean that it had inherited it.
    EXPECT_EQ(first.readAllStandardOutput(), "launched YES\n");

    // The relaunched process wrote a thousand lines after the first one had gone, then its record.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return QFileInfo::exists(record); }, 20000));
    // Writing to a pipe whose reader has gone would normally end a process by signal, so /dev/null
    // as its output is what lets it survive the first one. The session and parent lines show that
    // it is detached, and the last argument that it was started to uninstall.
    EXPECT_EQ(readFile(record), QString("exe " + QFileInfo(program).canonicalFilePath() + "\n" +
                                        "fd1 /dev/null\n"
                                        "session own\n"
                                        "parent gone\n"
                                        "arg " + QFileInfo(program).canonicalFilePath() + "\n" +
                                        "arg -uninstall\n")
                                    .toUtf8());
    // The replacement file no longer exists under its own name, so the swap did take place and the
    // path in the record is that of a replaced executable.
    EXPECT_FALSE(exists(program + ".new"));
}
