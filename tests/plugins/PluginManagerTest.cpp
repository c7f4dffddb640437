/*
 * Drives a plugin manager against built fixture plugins and checks what it loads, refuses,
 * requests, runs and removes. Host gives each test a root, a policy and a manager whose update
 * service cannot be reached, so a request starts, ends as not updated and installs nothing. The
 * evidence comes from the manager's answers, its log lines and the events the plugin code writes
 * to the fixture log. Notices and the ends of requests arrive later, so tests wait before reading
 * the recorders. Bundles are enabled in the policy before load(), because load() deletes those
 * that are not.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "BundleSigner.h"
#include "agent/shared/CommandContext.h"
#include "agent/shared/ScheduledTaskIdentity.h"
#include "foundation/FolderPaths.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"
#include "foundation/Utility.h"
#include "plugins/OrvestaPalomirWebService.h"
#include "plugins/PluginManager.h"
#include "plugins/PluginManagerDelegate.h"
#include "plugins/PluginUpdater.h"
#include "policy/PolicyFile.h"
#include "support/FixturePlugins.h"
#include "support/LogCapture.h"
#include "support/RecordingAgentInterface.h"
#include "support/ScopedEnvironment.h"
#include "support/TestSupport.h"

using TestSupport::LogCapture;
using TestSupport::RecordingAgentInterface;
using TestSupport::ScopedEnvironment;
using TestSupport::ScopedRoot;
using TestSupport::waitUntil;

namespace {

// Compares with the thread the application object lives on, so a QCoreApplication has to exist.
bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

// The manager with its plugin requests recorded as "name:YES" / "name:NO".
class RecordingManager : public PluginManager {
public:
    using PluginManager::PluginManager;

    QStringList started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }

protected:
    // Records first and then runs the real request, so started() has the name before the request
    // can end. The inner block lets go of the lock before the base call, which therefore runs
    // without it.
    void startPluginRequest(const QString& name, bool update) override {
        {
            std::lock_guard lock(mutex_);
            started_.append(name + (update ? ":YES" : ":NO"));
        }
        PluginManager::startPluginRequest(name, update);
    }

private:
    mutable std::mutex mutex_;
    QStringList started_;
};

// Keeps with each notice the thread it came on and the time it took, so that a test can check both
// the delivery on the main thread and the delay.
class NoticeRecorder : public PluginManagerDelegate {
public:
    struct Notice {
        QString operation;
        QString name;
        bool onMain = false;
        // Taken on arrival, in milliseconds since the recorder was made or restartClock() was last
        // called.
        qint64 sentAfterMs = 0;
    };
    NoticeRecorder() { clock_.start(); }

    void pluginDidLoad(const QString& name) override { record("pluginDidLoad", name); }
    void pluginDidUnload(const QString& name) override { record("pluginDidUnload", name); }
    void pluginDidUpdate(const QString& name) override { record("pluginDidUpdate", name); }
    void pluginLoadError(const QString& name) override { record("pluginLoadError", name); }

    QList<Notice> notices() const {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    // Gives one text for each notice, such as "pluginDidLoad alpha". notices() takes the lock, so
    // this method must not hold it as well: std::mutex cannot be locked twice by one thread.
    QStringList texts() const {
        QStringList list;
        for (const Notice& n : notices()) list.append(n.operation + " " + n.name);
        return list;
    }
    // Takes no lock, so it belongs before the calls that are to be timed, not among notices that
    // are already arriving.
    void restartClock() { clock_.restart(); }

private:
    void record(const QString& operation, const QString& name) {
        std::lock_guard lock(mutex_);
        notices_.append({operation, name, onMainThread(), clock_.elapsed()});
    }
    mutable std::mutex mutex_;
    QList<Notice> notices_;
    QElapsedTimer clock_;
};

// Records the end of a request or check and its thread. With no service to reach, a request does
// not get as far as an available or downloaded package, so those callbacks stay empty.
class CompletionRecorder : public PackageUpdaterDelegate {
public:
    struct Completion {
        PackageUpdaterService* updater = nullptr;
        int32_t type = -1;
        bool updated = false;
        bool onMain = false;
    };
    void packageUpdateAvailable(PackageUpdaterService*, int32_t, const QString&) override {}
    void packageUpdateDownloaded(PackageUpdaterService*, int32_t, const QString&, const QString&) override {}
    void packageUpdateCheckError(PackageUpdaterService*, int32_t, qint64) override {}
    void packageUpdateDownloadError(PackageUpdaterService*, int32_t, qint64) override {}
    void packageUpdateCheckComplete(PackageUpdaterService* updater, int32_t type, bool updated) override {
        std::lock_guard lock(mutex_);
        completions_.append({updater, type, updated, onMainThread()});
    }
    QList<Completion> completions() const {
        std::lock_guard lock(mutex_);
        return completions_;
    }

private:
    mutable std::mutex mutex_;
    QList<Completion> completions_;
};

// The least that isTaskExecuting() can be asked about: a command and a task id, both present.
class Task : public ScheduledTaskIdentity {
public:
    Task(QString command, QString id) : command_(std::move(command)), id_(std::move(id)) {}
    std::optional<QString> command() const override { return command_; }
    std::optional<QString> taskID() const override { return id_; }

private:
    QString command_, id_;
};

// nullopt makes the context of a console job, a given id that of the scheduled task with this id.
// isTaskExecuting() tells the two apart by it.
std::shared_ptr<CommandContext> contextForSchedule(const std::optional<QString>& scheduleId) {
    auto context = std::make_shared<CommandContext>();
    context->setScheduleId(scheduleId);
    return context;
}

// Shortens the policy entries: runs({"command.a"}) is a plugin with one command, and more adds
// keys such as pluginType or initializeThrows.
QVariantMap runs(const QStringList& commands, const QVariantMap& more = {}) { return TestSupport::fixtureCommands(commands, more); }

// One test's daemon side: a root of its own, the policy, the plugin updater and the manager, with
// the host interface and the delegates recording; the fixture plugins write what ran to a file.
struct Host {
    // Members are built in this order and destroyed in reverse, so the policy, the updater and the
    // web service outlive the manager that refers to them. agent and notices are built after the
    // manager and are handed to it in the constructor body.
    ScopedRoot root;
    LogCapture log;
    ScopedEnvironment environment;
    const QString fixtureLog = root.path() + "/fixture.log";
    const QString plugIns = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentPlugIns);
    PolicyFile policy;
    PluginUpdater updater;
    CompletionRecorder completions;
    // Nothing listens there: each request ends at once, not updated.
    OrvestaPalomirWebService updateService{{QString("http://127.0.0.1:%1").arg(TestSupport::closedLoopbackPort()), std::nullopt}};
    RecordingManager manager{policy, updater, updateService};
    RecordingAgentInterface agent;
    NoticeRecorder notices;

    Host() {
        // The fixture code finds its log through this variable, so it is set before a bundle can
        // be loaded.
        environment.set("KELVORA_FIXTURE_PLUGIN_LOG", fixtureLog.toUtf8());
        QDir().mkpath(plugIns);
        updater.setDelegate(&completions);
        manager.setOrvestaAgentInterface(&agent);
        manager.setDelegate(&notices);
    }
    // Runs before the members are destroyed, so the plugins stop while the agent and the notice
    // recorder known to the manager are still there.
    ~Host() { manager.unload(); }

    // Copies a built fixture bundle into the PlugIns folder, under its own or another file name.
    QString install(const QString& fixture, const QString& as = QString()) {
        // Under another file name the content stays as built, and with it the name the plugin
        // declares.
        const QString path = bundlePath(as.isEmpty() ? fixture : as);
        EXPECT_EQ(Utility::copyDirectory(TestSupport::fixturePluginBundle(fixture), path), std::nullopt) << fixture.toStdString();
        return path;
    }
    QString bundlePath(const QString& name) const { return plugIns + "/" + name + ".plugin"; }
    // Takes the full list each time: a plugin left out of a later document is no longer enabled.
    void enable(const QList<std::pair<QString, QVariantMap>>& plugins) {
        ASSERT_TRUE(policy.parsePolicyJSONDictionary(TestSupport::pluginPolicyDocument(plugins)));
    }

    // What the fixture plugin of that bundle wrote.
    QStringList events(const QString& label) const { return TestSupport::fixturePluginEvents(fixtureLog, label); }
    bool waitForEvent(const QString& label, const QString& event, int timeoutMs = 10000) const {
        return waitUntil([&] { return events(label).contains(event); }, timeoutMs);
    }
    bool logged(const QString& text) const { return !log.linesWith(text).isEmpty(); }
};

// XOR with 0x01 changes whatever byte is there, 0x30 to 0x31 for example, and keeps the length, so
// a look at the file size would not notice it.
void flipFirstByte(const QString& path) {
    QByteArray bytes = TestSupport::readFile(path);
    ASSERT_FALSE(bytes.isEmpty());
    bytes[0] = char(bytes[0] ^ 0x01);
    ASSERT_TRUE(TestSupport::writeFile(path, bytes));
}

// Runs the call on a thread of its own and waits at most the seconds for it; false when it is
// still running then (the thread is left behind).
bool endsWithin(std::function<void()> call, int seconds) {
    // The future of a packaged_task does not block when it is destroyed, unlike one from
    // std::async, so a call that hangs gives false instead of hanging the test too. After false
    // the detached thread still uses what the call captured by reference.
    std::packaged_task<void()> task(std::move(call));
    std::future<void> done = task.get_future();
    std::thread(std::move(task)).detach();
    // A wait of zero seconds just asks for the state; the waiting and its limit are left to
    // waitUntil.
    return waitUntil([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, seconds * 1000);
}

}  // namespace

// Each row is one way a bundle is accepted or refused. Rows differ in the bundle, its policy, what
// is done to the installed files before the load, and the traces expected afterwards.
TEST(PluginManager, LoadingTheBundlesOfThePlugInsFolder) {
    const QString command = "command.fixture.run";
    // For rows in which no request is expected; the loop compares these with an empty list.
    const QString noRequest;
    struct Case {
        const char* name;
        QString fixture;     // the bundle installed (its label in the fixture log)
        QString fileName;    // its file name less ".plugin" in the PlugIns folder
        QVariantMap policy;  // the enabled plugin's policy object; none enables nothing
        // Runs after the install and after the policy is set, just before load(). nullptr leaves
        // the bundle as it was built.
        std::function<void(Host&)> prepare;
        bool loaded;
        QString request;        // the request made, if any
        // An empty list is a statement too: the bundle was refused before its library was opened,
        // so none of its code ran.
        QStringList ran;        // events the plugin's code wrote, in order
        QStringList lines;      // log lines expected (parts of them)
    };
    const QString notLoaded = "PluginManager: Plugin not loaded: ";
    // The events show how far each refusal got. Changed files and foreign signatures stop a bundle
    // before its library is opened. A missing class or another ABI is found with the library
    // loaded but no instance made. A plugin without commands, or one whose initialize throws, has
    // already been started, so it gets uninitialize before it is destroyed.
    const QList<Case> cases = {
        {"valid", "alpha", "alpha", runs({command}), nullptr, true, noRequest,
         {"library loaded", "init", "initialize", "log level 3"},
         {"PluginManager: Loaded plugin: alpha version: 1.0.0 (3.1.57)", "PluginManager: Plugin internal name: alpha (alpha)",
          "PluginManager: Plugin loaded successfully: alpha", "PluginManager:  plugin: alpha",
          "PluginManager:   command: command.fixture.run"}},
        {"not enabled: uninstall hook, deleted, not requested", "alpha", "alpha", {}, nullptr, false, noRequest,
         {"library loaded", "init", "uninstall", "destroyed", "library unloaded"},
         {"PluginManager: Plugin not enabled in policy: alpha", notLoaded + "alpha"}},
        {"a library byte changed", "alpha", "alpha", runs({command}),
         [](Host& h) { flipFirstByte(h.bundlePath("alpha") + "/Contents/MacOS/Fixture"); }, false, "alpha:NO", {},
         {"PluginManager: Plugin alpha file does not exist: ", notLoaded + "alpha"}},
        {"a file added", "alpha", "alpha", runs({command}),
         [](Host& h) { TestSupport::writeFile(h.bundlePath("alpha") + "/Contents/Resources/extra.txt", "x"); }, false,
         "alpha:NO", {}, {"PluginManager: Plugin alpha file does not exist: "}},
        {"signature broken", "alpha", "alpha", runs({command}),
         [](Host& h) { flipFirstByte(h.bundlePath("alpha") + "/Contents/_CodeSignature/CodeResources.sig"); }, false,
         "alpha:NO", {}, {"PluginManager: Plugin alpha file does not exist: "}},
        {"signed with a foreign key", "alpha", "alpha", runs({command}),
         [](Host& h) {
             // Signs the installed bundle again in place. The signature then fits the files, so
             // the refusal rests on the key and not on a mismatch.
             const QString key = h.root.path() + "/foreign.pem";
             QString error;
             ASSERT_TRUE(BundleSigner::generateKeyPair(key, h.root.path() + "/foreign.pub", &error));
             ASSERT_TRUE(BundleSigner(key).signBundle(h.bundlePath("alpha"), &error)) << error.toStdString();
         },
         false, "alpha:NO", {}, {"PluginManager: Plugin alpha file does not exist: "}},
        {"no commands: stopped before it is dropped", "alpha", "alpha", runs({}), nullptr, false, "alpha:NO",
         {"library loaded", "init", "initialize", "log level 3", "uninitialize", "destroyed", "library unloaded"},
         {"PluginManager: ERROR: Loaded plugin (alpha) does not support any commands!", notLoaded + "alpha"}},
        {"initialize throws: stopped before it is dropped", "alpha", "alpha",
         runs({command}, {{"initializeThrows", true}}), nullptr, false, "alpha:NO",
         {"library loaded", "init", "initialize", "uninitialize", "destroyed", "library unloaded"},
         {"PluginManager: loadPlugin:alpha : initialize failed"}},
        {"declares another name", "gamma", "gamma", runs({command}), nullptr, false, "gamma:NO", {},
         {"PluginManager: Plugin delta file does not exist: ", notLoaded + "delta"}},
        {"no principal class", "noclass", "noclass", runs({command}), nullptr, false, "noclass:NO", {},
         {"PluginManager: Invalid plugin module: ", "PluginManager: Could not load plugin main class."}},
        {"no such class", "unknown", "unknown", runs({command}), nullptr, false, "unknown:NO",
         {"library loaded", "library unloaded"},
         {"PluginManager: Could not instantiate the plugin principal class: MissingClass"}},
        {"another ABI", "otherabi", "otherabi", runs({command}), nullptr, false, "otherabi:NO",
         {"library loaded", "library unloaded"}, {"PluginManager: Invalid plugin module: "}},
        {"the constructor throws", "throwing", "throwing", runs({command}), nullptr, false, "throwing:NO",
         {"library loaded", "init", "library unloaded"},
         {"PluginManager: loadPlugin:throwing : the principal class cannot be made"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root brings an empty fixture log, which lets the loop compare the whole list of
        // events.
        Host host;
        const QString bundle = host.install(c.fixture, c.fileName);
        // {} leaves the policy without the plugin. runs({}) is a different thing and not empty: it
        // enables the plugin but gives it no commands.
        if (!c.policy.isEmpty()) host.enable({{c.fileName, c.policy}});
        if (c.prepare) c.prepare(host);

        // With false as the second argument a loaded bundle is not asked about for an update, so a
        // request seen below comes from a bundle that was refused.
        host.manager.load(true, false);

        EXPECT_EQ(host.manager.installedPluginNames(), c.loaded ? QStringList({c.fileName}) : QStringList());
        EXPECT_EQ(host.manager.isPluginCommand(command), c.loaded);
        // A refused bundle is deleted and not just left unloaded. That is why the request that
        // follows ends in NO: it asks for a plugin that is now missing.
        EXPECT_EQ(Utility::fileExists(bundle), c.loaded);
        // The request goes by the file name. The gamma bundle declares the name delta, yet gamma
        // is what is asked for.
        EXPECT_EQ(host.manager.started(), c.request.isEmpty() ? QStringList() : QStringList({c.request}));
        EXPECT_EQ(host.events(c.fixture), c.ran);
        for (const QString& line : c.lines) EXPECT_TRUE(host.logged(line)) << line.toStdString();
        // Rows whose plugin throws log an exception, which has to come from loadPlugin, where it
        // is caught. For the other rows the list is empty and the loop checks nothing.
        if (!c.loaded) {
            const QStringList exceptions = host.log.linesWith("EXCEPTION: ");
            for (const QString& line : exceptions) EXPECT_TRUE(line.startsWith("EXCEPTION: ERROR   PluginManager: loadPlugin:"));
        }
    }
}

TEST(PluginManager, NothingLoadsWhileUninstallingAndAnEmptyFolderLoadsNothing) {
    {
        Host host;
        host.install("alpha");
        host.enable({{"alpha", runs({"command.fixture.run"})}});
        host.manager.setUninstalling(1);
        // Cleared after the setup, so that the whole log can be compared and an extra line would
        // fail the test.
        host.log.clear();
        host.manager.load(true, true);
        EXPECT_EQ(host.log.lines(), QStringList({"INFO    PluginManager: The Endpoing is uninstalling...plugins will not load."}));
        // While uninstalling, load() stops before it looks at the bundles, so not even the
        // deletion of an unwanted one takes place.
        EXPECT_TRUE(Utility::fileExists(host.bundlePath("alpha")));
        EXPECT_TRUE(host.events("alpha").isEmpty());
    }
    Host empty;
    empty.log.clear();
    empty.manager.load(true, true);
    EXPECT_EQ(empty.log.lines(), QStringList({"INFO    PluginManager: Loading plugins.", "INFO    PluginManager: Loaded plugins:",
                                              "INFO    PluginManager: No plugins are loaded."}));
    empty.log.clear();
    empty.manager.removeAllPlugins(true);
    EXPECT_TRUE(empty.log.lines().isEmpty());
    // A check that requests nothing completes at once, inside the call.
    empty.manager.checkForUpdatedPlugins(true);
    ASSERT_EQ(empty.completions.completions().size(), 1);
    EXPECT_FALSE(empty.completions.completions()[0].updated);
}

// Follows two requests from start to end: alpha is installed and asked for with YES, missing has
// no bundle and is asked for with NO. Both fail at the closed port, which is enough to see in what
// order the list, the state and the completions change.
TEST(PluginManager, RequestsEndNotUpdatedOnALaterTurnAfterLeavingTheList) {
    Host host;
    host.install("alpha");
    host.enable({{"alpha", runs({"command.fixture.run"})}, {"missing", {}}});

    host.manager.load(true, true);
    EXPECT_EQ(host.manager.started(), QStringList({"alpha:YES", "missing:NO"}));
    EXPECT_TRUE(host.logged("PluginManager: Required plugin file does not exist: missing"));
    // Asked again before the first ends: listed once, started once.
    host.manager.requestPlugin(QString("alpha"), true);
    EXPECT_TRUE(host.logged("PluginManager: Plugin was already requested: alpha"));
    EXPECT_EQ(host.manager.pluginRequests(), QStringList({"alpha", "missing"}));
    EXPECT_TRUE(host.manager.isUpdatingPlugin());
    // Nothing has completed although the port refuses at once: a request does not end inside the
    // call that starts it.
    EXPECT_TRUE(host.completions.completions().isEmpty());

    ASSERT_TRUE(waitUntil([&] { return host.completions.completions().size() == 2; }));
    // The names are off the list by the time the completions are seen. In the other order a
    // delegate asking at that moment would be told that an update is still running.
    EXPECT_FALSE(host.manager.isUpdatingPlugin());
    for (const auto& completion : host.completions.completions()) {
        EXPECT_EQ(completion.type, PackageTypePlugin);
        EXPECT_FALSE(completion.updated);
        EXPECT_TRUE(completion.onMain);
    }

    // Without a name, or with one that is not a plain file name, nothing is requested.
    host.manager.requestPlugin(std::nullopt, false);
    EXPECT_TRUE(host.logged("ERROR   PluginManager: requestPlugin: pluginName is nil"));
    host.manager.requestPlugin(QString("../alpha"), false);
    // Still the two from the load: neither call got as far as startPluginRequest().
    EXPECT_EQ(host.manager.started().size(), 2);
    EXPECT_FALSE(host.manager.isUpdatingPlugin());

    // A check requests every installed plugin for an update, and with includeMissing every
    // enabled plugin without a bundle.
    ASSERT_TRUE(waitUntil([&] { return !host.manager.isUpdatingPlugin(); }));
    host.manager.checkForUpdatedPlugins(false);
    // mid(2) skips the two requests of the load. The next check skips three, as this one has added
    // alpha.
    EXPECT_EQ(host.manager.started().mid(2), QStringList({"alpha:YES"}));
    // Without this wait alpha could still be on the list, and the next check would not start it
    // again.
    ASSERT_TRUE(waitUntil([&] { return !host.manager.isUpdatingPlugin(); }));
    host.manager.checkForUpdatedPlugins(true);
    EXPECT_EQ(host.manager.started().mid(3), QStringList({"alpha:YES", "missing:NO"}));
}

TEST(PluginManager, OneCommandInTwoPluginsRunsOnTheOneLoadedLast) {
    Host host;
    host.install("alpha");
    host.install("beta");
    // Both plugins claim command.shared. beta is loaded after alpha and takes it over.
    host.enable({{"alpha", runs({"command.shared", "command.alpha"})}, {"beta", runs({"command.shared"})}});
    host.manager.load(true, false);

    EXPECT_EQ(host.manager.installedPluginNames(), QStringList({"alpha", "beta"}));
    EXPECT_EQ(host.manager.pluginNameForCommand("command.shared"), QString("beta"));
    EXPECT_EQ(host.manager.pluginModuleForCommand("command.shared"), host.manager.pluginModuleForName("beta"));
    // The fixture returns the number given as data, and -1 is PluginExecBusy. The event that
    // follows shows that the call went to beta.
    EXPECT_EQ(host.manager.execCommand("command.shared", nullptr, QString("-1")), PluginExecBusy);
    EXPECT_EQ(host.events("beta").last(), "exec command.shared -1");
    // A command belongs to one plugin at a time, so the shared one has gone from alpha's list.
    EXPECT_EQ(host.manager.commandsForPlugin("alpha"), QStringList({"command.alpha"}));

    // Loading a plugin again leaves one module and one name.
    EXPECT_TRUE(host.manager.loadPlugin("alpha", true));
    EXPECT_EQ(host.manager.pluginModules().size(), 2);
    EXPECT_EQ(host.manager.installedPluginNames(), QStringList({"alpha", "beta"}));
    // The second load makes alpha the one loaded last, so the shared command moves from beta back
    // to alpha.
    EXPECT_EQ(host.manager.pluginNameForCommand("command.shared"), QString("alpha"));
}

TEST(PluginManager, NoticesReachTheDelegateOnTheMainThreadHalfASecondLater) {
    Host host;
    host.install("alpha");
    host.enable({{"alpha", runs({"command.fixture.run"})}});

    // Started once, before the first call. The time of a later notice includes the calls before
    // it, which does no harm because just a lower bound is checked.
    host.notices.restartClock();
    EXPECT_TRUE(host.manager.loadPlugin("alpha", true));
    host.manager.unloadPlugin("alpha");
    EXPECT_FALSE(host.manager.loadPlugin("missing", true));
    EXPECT_TRUE(host.manager.loadPlugin("alpha", false));  // no loaded notice without initialisation
    // Called from a worker thread, so that arrival on the main thread is the manager's doing and
    // not a matter of who called.
    TestSupport::onWorkerThread([&] { host.manager.notifyPluginUpdated("alpha"); });
    // The notices are still under way: none is delivered inside the calls above.
    EXPECT_TRUE(host.notices.notices().isEmpty());

    // Five calls give four notices, since the load without initialisation sends none.
    ASSERT_TRUE(waitUntil([&] { return host.notices.notices().size() == 4; }));
    EXPECT_EQ(host.notices.texts(), QStringList({"pluginDidLoad alpha", "pluginDidUnload alpha", "pluginLoadError missing",
                                                 "pluginDidUpdate alpha"}));
    for (const auto& notice : host.notices.notices()) {
        EXPECT_TRUE(notice.onMain) << notice.operation.toStdString();
        // The delay is half a second; 450 leaves 50 ms for a timer that fires a little early.
        EXPECT_GE(notice.sentAfterMs, 450) << notice.operation.toStdString();
    }
    // notifyPluginUpdated() also reaches the updater's delegate, as a completion with updated set
    // and no request behind it.
    ASSERT_TRUE(waitUntil([&] { return host.completions.completions().size() == 1; }));
    EXPECT_TRUE(host.completions.completions()[0].updated);
    EXPECT_TRUE(host.completions.completions()[0].onMain);

    // Without a delegate nothing is sent: the notice sent after it arrives alone.
    host.manager.setDelegate(nullptr);
    // Shows that the delegate is looked up when the notice is sent. If that happened on delivery,
    // the delegate set again in the next line would receive this notice as well.
    host.manager.notifyPluginLoadError("alpha");
    host.manager.setDelegate(&host.notices);
    host.manager.notifyPluginUnloaded("beta");
    ASSERT_TRUE(waitUntil([&] { return host.notices.notices().size() == 5; }));
    EXPECT_EQ(host.notices.texts().last(), "pluginDidUnload beta");
}

TEST(PluginManager, CommandsAfterAFailureAnUnloadAndALoadWithoutInitialisation) {
    Host host;
    host.install("alpha");
    host.enable({{"alpha", runs({"command.fixture.run"})}});
    host.manager.load(true, false);
    const QString command = "command.fixture.run";

    struct Case {
        QString data;
        int32_t result;
        QStringList lines;
    };
    // The data picks what the fixture command does. A number such as 7 is passed on unchanged,
    // while 0 and an exception both end as PluginExecFailed, so an exception in a plugin does not
    // get out of execCommand().
    const QList<Case> cases = {
        {"1", PluginExecStarted, {"INFO    PluginManager: Executing command: command.fixture.run"}},
        {"-1", PluginExecBusy, {}},
        {"7", 7, {}},
        {"0", PluginExecFailed,
         {"ERROR   PluginManager: Plugin alpha failed to execute command: command.fixture.run",
          "ERROR   PluginManager: Plugin alpha state: 4294967295 ()"}},
        {"throw", PluginExecFailed, {"EXCEPTION: ERROR   PluginManager: execCommand: the command failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.toStdString());
        host.log.clear();
        EXPECT_EQ(host.manager.execCommand(command, nullptr, c.data), c.result);
        for (const QString& line : c.lines) EXPECT_TRUE(host.log.lines().contains(line)) << line.toStdString();
    }
    host.log.clear();
    EXPECT_EQ(host.manager.execCommand("command.nobody", nullptr, std::nullopt), PluginExecFailed);
    EXPECT_EQ(host.log.lines(), QStringList({"ERROR   PluginManager: No plugin is registered for command: command.nobody"}));

    // Unloaded for a replacement: its commands run nowhere but still name it.
    host.manager.unloadPlugin("alpha");
    EXPECT_FALSE(host.manager.isPluginCommand(command));
    EXPECT_FALSE(host.manager.canExecCommand(command));
    EXPECT_EQ(host.manager.pluginModuleForCommand(command), nullptr);
    // The name stays known through unloadPlugin(); unload() at the end of the test clears it.
    EXPECT_EQ(host.manager.pluginNameForCommand(command), QString("alpha"));
    host.log.clear();
    host.manager.showRegisteredPluginCommands();
    EXPECT_TRUE(host.log.lines().contains("INFO    PluginManager:   command: command.fixture.run"));
    host.log.clear();
    host.manager.unloadPlugin("alpha");
    // The second unload finds no module to stop: it logs its own line and nothing else.
    EXPECT_EQ(host.log.lines(), QStringList({"INFO    PluginManager: unloadPlugin: alpha"}));

    // Loaded without initialisation: found and walked, runs no command.
    EXPECT_TRUE(host.manager.loadPlugin("alpha", false));
    // Still one, from the first load, because a load with false makes the instance without calling
    // initialize.
    EXPECT_EQ(host.events("alpha").count("initialize"), 1);
    EXPECT_NE(host.manager.pluginModuleForName("alpha"), nullptr);
    EXPECT_FALSE(host.manager.isPluginCommand(command));
    // The module is found, but its commands are not registered, so the call fails instead of
    // reaching an instance that was not initialised.
    EXPECT_EQ(host.manager.execCommand(command, nullptr, QString("1")), PluginExecFailed);
    EXPECT_EQ(host.manager.pluginNameForCommand(command), QString("alpha"));
    EXPECT_FALSE(host.manager.pluginVersions().isEmpty());

    // After unload nothing names it.
    host.manager.unload();
    EXPECT_EQ(host.manager.pluginNameForCommand(command), std::nullopt);
    EXPECT_TRUE(host.manager.installedPluginNames().isEmpty());
    EXPECT_TRUE(host.manager.pluginBundleDictionary().isEmpty());
    // One from unloadPlugin() and one from unload(). The second instance was not initialised, so a
    // plugin's uninitialize has to cope with that.
    EXPECT_EQ(host.events("alpha").count("uninitialize"), 2);
    EXPECT_EQ(host.events("alpha").last(), "library unloaded");
}

TEST(PluginManager, ProtectionTypesVersionsLogLevelAndTelemetry) {
    Host host;
    // With no plugin loaded the lookups answer with an empty text, false or -1 instead of failing.
    EXPECT_EQ(host.manager.pluginFriendlyNameForType(PluginTypeProtection), "");
    EXPECT_FALSE(host.manager.isRTPEnabled());
    EXPECT_FALSE(host.manager.isAppBlockEnabled());
    EXPECT_EQ(host.manager.pluginTypeForName("alpha"), -1);
    EXPECT_EQ(host.manager.pluginVersions(), "");

    host.install("alpha");
    host.install("beta");
    // pluginType 1 makes alpha the protection plugin. beta is given no type and answers -1 below.
    host.enable({{"alpha", runs({"command.a"}, {{"pluginType", 1}, {"friendlyName", "Shield"}})}, {"beta", runs({"command.b"})}});
    host.manager.load(true, false);

    EXPECT_EQ(host.manager.pluginNameForType(PluginTypeProtection), "alpha");
    EXPECT_EQ(host.manager.pluginFriendlyNameForType(PluginTypeProtection), "Shield");
    EXPECT_EQ(host.manager.pluginTypeForFriendlyName("Shield"), PluginTypeProtection);
    EXPECT_EQ(host.manager.pluginTypeForName("beta"), -1);
    // The friendly name leads to the same module as the plain one.
    EXPECT_EQ(host.manager.pluginModuleForName("Shield"), host.manager.pluginModuleForName("alpha"));
    host.manager.setRTPEnabled(true);
    host.manager.setAppBlockEnabled(true);
    EXPECT_TRUE(host.manager.isRTPEnabled());
    EXPECT_TRUE(host.manager.isAppBlockEnabled());
    EXPECT_TRUE(host.events("alpha").contains("rtp 1"));
    EXPECT_TRUE(host.events("alpha").contains("app block 1"));
    // Just the plugin of the protection type is told; beta is loaded as well and must not see the
    // call.
    EXPECT_FALSE(host.events("beta").contains("rtp 1"));

    // The two literals join into one text: the plugins' JSON objects follow each other with no
    // comma and no array around them.
    EXPECT_EQ(host.manager.pluginVersions(),
              R"({"plugin_version":"3.1.57","product_name":"Shield","sdk_version":"1"})"
              R"({"plugin_version":"","product_name":"beta","sdk_version":"1"})");
    const QVariantList packages = host.manager.installedPluginPackages();
    // beta has an empty plugin_version above but a semver of 1.5.0 here, so an empty answer from
    // the plugin does not leave the package without a version.
    EXPECT_EQ(packages, QVariantList({QVariantMap{{"name", "alpha"}, {"semver", "3.1.57"}, {"channel", "release"}},
                                      QVariantMap{{"name", "beta"}, {"semver", "1.5.0"}, {"channel", "release"}}}));

    host.log.clear();
    host.manager.setPluginLogLevel(5);
    EXPECT_EQ(host.log.lines(), QStringList({"INFO    PluginManager: setPluginLogLevel: "}));
    host.manager.updateTelemetryData();
    // Unlike the protection calls, the log level and the telemetry go to both plugins.
    for (const QString label : {"alpha", "beta"}) {
        EXPECT_TRUE(host.events(label).contains("log level 5")) << label.toStdString();
        EXPECT_TRUE(host.events(label).contains("telemetry")) << label.toStdString();
    }
}

TEST(PluginManager, BusyPluginsAndTheTaskTheyRun) {
    Host host;
    host.install("alpha");
    host.install("beta");
    host.enable({{"alpha", runs({"command.scan"})}, {"beta", runs({"command.scan"})}});
    host.manager.load(true, false);
    const auto alpha = host.manager.pluginModuleForName("alpha");
    const auto beta = host.manager.pluginModuleForName("beta");
    ASSERT_TRUE(alpha && beta);

    EXPECT_TRUE(host.manager.canExecCommand("command.scan"));
    EXPECT_FALSE(host.manager.anyPluginsBusy());
    // Both run the command, beta for a console job and alpha for a scheduled task.
    EXPECT_EQ(host.manager.execCommand("command.scan", contextForSchedule(std::nullopt), QString("1")), PluginExecStarted);
    // Called on the module itself, because the manager would send the shared command to beta, the
    // one loaded last.
    EXPECT_EQ(alpha->execCommand("command.scan", contextForSchedule(QString("task-1")), QString("1")), PluginExecStarted);

    EXPECT_FALSE(host.manager.canExecCommand("command.scan"));
    EXPECT_TRUE(host.manager.anyPluginsBusy());
    // While both run the command alpha is returned, and beta once alpha has been cancelled.
    EXPECT_EQ(host.manager.getPluginBusyRunningCommand("command.scan"), alpha);
    EXPECT_EQ(host.manager.getPluginBusyRunningCommand("command.other"), nullptr);
    EXPECT_TRUE(host.manager.isTaskExecuting(Task("command.scan", "task-1")));
    // The command and the task id both have to match: task-2 comes with the right command,
    // command.other with the right id.
    EXPECT_FALSE(host.manager.isTaskExecuting(Task("command.scan", "task-2")));
    EXPECT_FALSE(host.manager.isTaskExecuting(Task("command.other", "task-1")));

    alpha->cancelCommand();
    // beta is still running the same command, but for a console job with no schedule id, so it
    // does not count as task-1.
    EXPECT_FALSE(host.manager.isTaskExecuting(Task("command.scan", "task-1")));
    EXPECT_EQ(host.manager.getPluginBusyRunningCommand("command.scan"), beta);
    beta->cancelCommand();
    EXPECT_FALSE(host.manager.anyPluginsBusy());
    EXPECT_TRUE(host.manager.canExecCommand("command.scan"));
}

TEST(PluginManager, APluginsSharedInstancesAreTheHosts) {
    Host host;
    host.install("alpha");
    host.enable({{"alpha", runs({"command.fixture.run"})}});
    host.manager.load(true, false);
    // With this data the fixture posts the addresses it gets for the two shared instances.
    EXPECT_EQ(host.manager.execCommand("command.fixture.run", nullptr, QString("singleton")), PluginExecStarted);
    const auto results = host.agent.callsOf("postResultsToOrvestaAsync");
    ASSERT_EQ(results.size(), 1);
    // Both addresses are written as decimal numbers. A library with its own copy of a static
    // instance would report another address. The first is the shared manager's, although
    // host.manager loaded the plugin.
    EXPECT_EQ(results[0].arguments.value(1).toString(),
              QString("%1 %2")
                  .arg(reinterpret_cast<quintptr>(&PluginManager::instance()))
                  .arg(reinterpret_cast<quintptr>(&SystemLogger::instance())));
}

TEST(PluginManager, APluginThatAsksTheManagerWhileStoppingDoesNotHangIt) {
    // The plugin's worker asks the shared manager, so the shared manager loads it.
    Host host;
    host.install("alpha");
    PluginManager& shared = PluginManager::instance();
    PolicyFile& sharedPolicy = PolicyFile::instance();
    // The shared manager goes by the shared policy, so enabling alpha in host.policy would have no
    // effect here.
    ASSERT_TRUE(sharedPolicy.parsePolicyJSONDictionary(
        TestSupport::pluginPolicyDocument({{"alpha", runs({"command.fixture.run"}, {{"callManagerInUninitialize", true}})}})));

    ASSERT_TRUE(shared.loadPlugin("alpha", true));
    // The plugin's uninitialize waits for a worker that asks the manager. If the manager held a
    // lock across that call and the worker needed it, each would wait for the other. The limit of
    // 20 seconds turns such a hang into a failure.
    EXPECT_TRUE(endsWithin([&] { shared.unloadPlugin("alpha"); }, 20));
    ASSERT_TRUE(shared.loadPlugin("alpha", true));
    EXPECT_TRUE(endsWithin([&] { shared.unload(); }, 20));
    // One for each way of stopping: the unload by name and the unload of everything.
    EXPECT_EQ(host.events("alpha").count("uninitialize joined its worker"), 2);

    // The shared policy outlives this test, so it is emptied again for the tests that follow in
    // the same process.
    ASSERT_TRUE(sharedPolicy.parsePolicyJSONDictionary(TestSupport::pluginPolicyDocument({})));
}

TEST(PluginManager, AnUnloadDuringARunningCommandReturnsAndTheCodeGoesAfterTheCommand) {
    Host host;
    host.install("alpha");
    host.enable({{"alpha", runs({"command.fixture.run"})}});
    host.manager.load(true, false);

    std::promise<int32_t> result;
    // The command stays inside the plugin's code on this thread until the test lets it go.
    std::thread running([&] { result.set_value(host.manager.execCommand("command.fixture.run", nullptr, QString("block"))); });
    // Makes sure that the command is inside the plugin before the unload begins; otherwise the
    // unload could come first and there would be nothing to overlap.
    ASSERT_TRUE(host.waitForEvent("alpha", "block started"));

    EXPECT_TRUE(endsWithin([&] { host.manager.unload(); }, 20));
    EXPECT_TRUE(host.events("alpha").contains("uninitialize"));
    // unload() has returned and uninitialize has run, but the library stays mapped, because the
    // blocked command still has to return through its code.
    EXPECT_FALSE(host.events("alpha").contains("library unloaded"));

    // The fixture's command ends once this file appears beside its log.
    TestSupport::writeFile(host.fixtureLog + ".release", "");
    running.join();
    EXPECT_EQ(result.get_future().get(), PluginExecStarted);
    const QStringList events = host.events("alpha");
    // Cuts the events at the end of the command: after it come the instance and then the library,
    // in this order and with nothing in between.
    EXPECT_EQ(events.mid(events.indexOf("block ended")), QStringList({"block ended", "destroyed", "library unloaded"}));
}

TEST(PluginManager, CommandNamesFromAPluginsCodeOutliveTheCode) {
    Host host;
    host.install("alpha");
    // With this key the command name is a literal inside the plugin's library. A QString can refer
    // to such data without copying it, so a name that is kept past the unload needs a copy of its
    // characters.
    host.enable({{"alpha", runs({}, {{"literalCommand", true}})}});
    host.manager.load(true, false);
    ASSERT_TRUE(host.manager.isPluginCommand("command.fixture.literal"));

    host.manager.unloadPlugin("alpha");
    // Without the code really gone the two reads below would prove nothing.
    ASSERT_EQ(host.events("alpha").last(), "library unloaded");
    EXPECT_EQ(host.manager.pluginNameForCommand("command.fixture.literal"), QString("alpha"));
    EXPECT_EQ(host.manager.commandsForPlugin("alpha"), QStringList({"command.fixture.literal"}));
}

TEST(PluginManager, PluginDictionariesAreCopiesThatOutliveThePluginsCode) {
    Host host;
    host.install("alpha");
    host.install("beta");
    host.enable({{"alpha", runs({"command.a"}, {{"friendlyName", "Alpha Friendly"}})}, {"beta", runs({"command.b"})}});
    host.manager.load(true, false);
    // Taken while the plugins are loaded and read after the unload, when a text still pointing
    // into their code would be invalid.
    const QVariantList dictionaries = host.manager.pluginDictionaries();

    // The plugin's "sdk_version" is a literal of its code, which the unload unmaps.
    host.manager.unload();
    ASSERT_EQ(host.events("alpha").last(), "library unloaded");
    ASSERT_EQ(dictionaries.size(), 2);
    EXPECT_EQ(dictionaries.at(0).toMap(), QVariantMap({{"product_name", "Alpha Friendly"}, {"sdk_version", "1"}, {"plugin_version", "3.1.57"}}));
    // beta has no friendly name, so its plain name is used as the product name.
    EXPECT_EQ(dictionaries.at(1).toMap().value("product_name"), "beta");
    EXPECT_TRUE(host.manager.pluginDictionaries().isEmpty());
}

TEST(PluginManager, UninstallHooksAndDeletingBundlesWithoutFollowingLinks) {
    Host host;
    host.install("alpha");
    host.install("beta");
    host.enable({{"alpha", runs({"command.a"})}});
    host.manager.load(true, false);  // beta is not enabled: hook, deleted
    EXPECT_EQ(host.events("beta").count("uninstall"), 1);
    EXPECT_FALSE(Utility::fileExists(host.bundlePath("beta")));

    // The loaded plugins' hooks; they stay loaded.
    host.manager.uninstallPlugins();
    EXPECT_EQ(host.events("alpha").count("uninstall"), 1);
    // The hook runs on the loaded module itself, so the flag shows on the instance in use.
    // removeAllPlugins() further down works with another instance.
    EXPECT_TRUE(host.manager.pluginModuleForName("alpha")->uninstalling());
    EXPECT_TRUE(host.manager.isPluginLoaded("alpha"));

    // Outside the PlugIns folder: reached through links only.
    const QString outside = host.root.path() + "/outside";
    TestSupport::writeFile(outside + "/keep.txt", "keep");
    // Two kinds of link are set up: an entry of PlugIns that is itself a link, and a link inside a
    // real folder. Deleting has to take away the link and leave its target alone.
    ASSERT_TRUE(QFile::link(outside, host.bundlePath("linked")));
    ASSERT_TRUE(QDir().mkpath(host.bundlePath("junk") + "/Contents"));
    ASSERT_TRUE(QFile::link(outside, host.bundlePath("junk") + "/Contents/outside"));

    // Names from outside that are no plain file names lead nowhere.
    EXPECT_FALSE(host.manager.removePluginByName("../outside"));
    EXPECT_FALSE(host.manager.verifyPluginInstalled("../outside"));
    EXPECT_FALSE(host.manager.loadPlugin("../outside", true));

    host.manager.removeAllPlugins(true);
    EXPECT_EQ(host.events("alpha").count("uninstall"), 2);  // an instance of its own, not the loaded module
    EXPECT_FALSE(Utility::fileExists(host.bundlePath("alpha")));
    EXPECT_FALSE(QFileInfo::exists(host.bundlePath("junk")));
    EXPECT_TRUE(Utility::isSymbolicLink(host.bundlePath("linked")));  // listings skip links
    EXPECT_TRUE(host.manager.removePluginFile(host.bundlePath("linked"), true));
    // exists() looks at a link's target, so isSymLink() is asked as well to be sure that the entry
    // itself is gone.
    EXPECT_FALSE(QFileInfo::exists(host.bundlePath("linked")) || QFileInfo(host.bundlePath("linked")).isSymLink());
    // The file was within reach through both links and has to survive both deletions.
    EXPECT_EQ(TestSupport::readFile(outside + "/keep.txt"), "keep");
    // Deleting the files leaves the module in memory alone; it goes with the unload in ~Host().
    EXPECT_TRUE(host.manager.isPluginLoaded("alpha"));
}

TEST(PluginManager, APluginSetAsideForCrashingStaysInstalledUnloadedAndListedUntilThePolicyDropsIt) {
    Host host;
    const QString bundle = host.install("alpha");
    host.enable({{"alpha", runs({"command.fixture.run"})}});
    // Two runs before this one ended inside a call into the plugin: each left its mark.
    const QString marks = StateFile::dataFilePath("PluginCalls");
    ASSERT_TRUE(QDir().mkpath(marks));
    ASSERT_TRUE(TestSupport::writeFile(marks + "/alpha", "a run that died"));
    {
        // Plays the first of the two later runs: it takes in the mark as one crash. One crash does
        // not set a plugin aside, and this manager has loaded nothing, so its list is empty.
        RecordingManager earlier{host.policy, host.updater, host.updateService};
        EXPECT_EQ(earlier.pluginDictionaries(), QVariantList());
    }
    // host.manager was built before either mark existed and still reports two crashes, so marks
    // are not read just at construction.
    ASSERT_TRUE(TestSupport::writeFile(marks + "/alpha", "another run that died"));

    host.manager.load(true, true);
    EXPECT_TRUE(host.manager.installedPluginNames().isEmpty());
    // The bundle itself is valid, so it is neither deleted nor run, unlike the refused bundles of
    // the loading test.
    EXPECT_TRUE(Utility::fileExists(bundle));
    EXPECT_TRUE(host.events("alpha").isEmpty());
    // Asked for a newer release, which would take its place.
    EXPECT_EQ(host.manager.started(), QStringList({"alpha:YES"}));
    EXPECT_EQ(host.log.linesWith("PluginManager: Plugin alpha is not loaded: it crashed the daemon 2 times in a row.").size(), 1);
    // Being set aside is not a failed load, so the usual line for that must not appear.
    EXPECT_TRUE(host.log.linesWith("PluginManager: Plugin not loaded: ").isEmpty());
    // The version is known without running the plugin. There is no sdk_version, which comes from
    // the plugin's own code.
    const QVariantMap listed{{"product_name", "alpha"}, {"plugin_version", "3.1.57"}, {"loaded", false}};
    EXPECT_EQ(host.manager.pluginDictionaries(), QVariantList({listed}));
    EXPECT_EQ(host.manager.pluginVersions(), R"({"loaded":false,"plugin_version":"3.1.57","product_name":"alpha"})");

    // The policy drops it: its count goes, and its bundle with its uninstall hook.
    ASSERT_TRUE(host.policy.parsePolicyJSONDictionary(TestSupport::pluginPolicyDocument({})));
    host.manager.load(true, false);
    EXPECT_FALSE(Utility::fileExists(bundle));
    // The first events of the plugin's code in this test: the uninstall hook needs an instance, so
    // the library is loaded for it, but initialize is not called.
    EXPECT_EQ(host.events("alpha"), QStringList({"library loaded", "init", "uninstall", "destroyed", "library unloaded"}));
    EXPECT_TRUE(host.manager.pluginDictionaries().isEmpty());
    // A new guard has nothing but the stored state to go by, so 0 shows that the clearing reached
    // the disk and not just the manager's memory.
    EXPECT_EQ(PluginCrashGuard().crashCount("alpha"), 0);
}
