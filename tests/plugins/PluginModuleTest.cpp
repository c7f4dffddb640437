/*
 * Checks how a plugin module forwards calls to its host, describes itself, and looks up plugin
 * paths and bundle details. Small subclasses supply a name or intercept events, while a recording
 * agent interface and a recording engine stand in for the host. The forwarding tests make calls on
 * a module and compare the recorded operation, arguments and context with a table. The path and
 * bundle tests feed names and small bundles written to disk to static lookups, where the kind of
 * empty answer matters as much as the value.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <functional>
#include <mutex>

#include "agent/shared/CommandContext.h"
#include "agent/shared/KVEngineInterface.h"
#include "foundation/FolderPaths.h"
#include "plugins/PluginModule.h"
#include "support/BundleFixture.h"
#include "support/LogCapture.h"
#include "support/RecordingAgentInterface.h"
#include "support/ScopedLogLevel.h"
#include "support/TestSupport.h"

using TestSupport::LogCapture;
using TestSupport::RecordingAgentInterface;
using TestSupport::ScopedRoot;

namespace {

// Answers yes to each fetch and keeps its arguments. The test reads the list without taking the
// mutex, which holds only because the fetch has returned on the same thread by then.
class RecordingEngine : public KVEngineInterface {
public:
    bool fetchFromOrvesta(const QVariant& fetchID, const QString& url, const std::weak_ptr<PluginModule>& plugin) override {
        std::lock_guard lock(mutex);
        // The weak pointer is stored as given, so recording a call does not keep the module alive;
        // a reader has to lock it before comparing.
        calls.append({fetchID, url, plugin});
        return true;
    }
    struct Call {
        QVariant fetchID;
        QString url;
        std::weak_ptr<PluginModule> plugin;
    };
    std::mutex mutex;
    QList<Call> calls;
};

class NamedModule : public PluginModule {
public:
    // The default name is the one the expected argument lists below carry, so changing it breaks
    // the forwarding table.
    explicit NamedModule(QString name = "scanner") : name_(std::move(name)) {}
    QString name() const override { return name_; }
    QString friendlyName() const override { return "Scanner"; }
    QString sdkVersion() const override { return "2.1"; }
    QString palomirPackageVersion() const override { return "3.1.57"; }

private:
    QString name_;
};

// Sends its events through an override, as a plugin that stamps them would.
class EventOverrideModule : public NamedModule {
public:
    // The base method is deliberately not called, so an event taken here leaves no trace at the
    // host interface. The completion test depends on that to tell the two routes apart.
    void postOrvestaEvent(const QString& event, const std::shared_ptr<CommandContext>& context) override {
        events.append(event);
        contexts.append(context);
    }
    QStringList events;
    QList<std::shared_ptr<CommandContext>> contexts;
};

QString writeBundle(const QString& path, const QString& entries) {
    // The property list goes where a bundle keeps it, but the caller gets the bundle folder back,
    // because that is the path the lookups take.
    TestSupport::writeFile(path + "/Contents/Info.plist", TestSupport::infoPlist(entries));
    return path;
}

}  // namespace

TEST(PluginModule, ForwardingReachesTheHostOnlyOnceItsInterfaceIsSet) {
    LogCapture log;
    // The module has to be owned by a shared pointer: weak_from_this() on an unowned object gives
    // an empty pointer, and the last check of this test could not lock it.
    auto module = std::make_shared<NamedModule>();
    auto context = std::make_shared<CommandContext>();
    context->setJobId(QString("job-1"));

    // Each call is stored as a function so that the same table can run twice, first without a host
    // interface and then with one.
    struct Case {
        const char* name;
        std::function<void()> call;
        QString operation;
        QVariantList arguments;
        std::shared_ptr<CommandContext> context;
    };
    // The expected list for results puts the number first: a call with ("{}", 3) is to be recorded
    // as {3, "{}"}. Its context is null because no command context has been set yet.
    const QList<Case> cases = {
        {"event", [&] { module->postOrvestaEvent("event.command.started", context); }, "orvestaEvent",
         {"event.command.started"}, context},
        {"results of no running command", [&] { module->postResultsToOrvestaAsync(QString("{}"), 3); },
         "postResultsToOrvestaAsync", {3, "{}"}, nullptr},
        {"init", [&] { module->postPluginInit(true); }, "postPluginInit", {"scanner", true}, nullptr},
        {"available", [&] { module->postPluginAvailable(); }, "postPluginAvailable", {"scanner"}, nullptr},
        {"complete", [&] { module->postPluginComplete("command.threat.scan", false); }, "postPluginComplete",
         {"scanner", "command.threat.scan", false}, nullptr},
        {"agent info", [&] { module->postPluginAgentInfoChange(); }, "postPluginAgentInfoChange", {"scanner"}, nullptr},
    };

    // Without the host interface nothing goes anywhere and nothing fails.
    for (const Case& c : cases) c.call();
    EXPECT_FALSE(module->fetchFromOrvesta(7, "https://console.invalid/x", module->weak_from_this()));

    RecordingAgentInterface agent;
    RecordingEngine engine;
    // Fetches go through the engine and the other calls through the agent, so both have to be set.
    // They are passed by address and live on this stack, so forwarding has to stay within the test
    // body.
    module->setOrvestaAgentInterface(&agent);
    module->setKvEngineInterface(&engine);
    for (const Case& c : cases) {
        // Clearing first makes the size check below mean exactly one call from this case, with
        // nothing left over from the one before.
        agent.clear();
        c.call();
        const auto calls = agent.calls();
        ASSERT_EQ(calls.size(), 1) << c.name;
        EXPECT_EQ(calls[0].operation, c.operation) << c.name;
        EXPECT_EQ(calls[0].arguments, c.arguments) << c.name;
        EXPECT_EQ(calls[0].context, c.context) << c.name;
    }
    // The table ran twice, and the line is expected from both runs, so it is logged even when
    // there is no host to forward to.
    EXPECT_EQ(log.linesWith("PluginModule: postPluginAgentInfoChange").size(), 2);

    // Results go out with the context of the running command.
    module->setCommandContext(context);
    agent.clear();
    module->postResultsToOrvestaAsync(std::nullopt, 1);
    ASSERT_EQ(agent.calls().size(), 1);
    EXPECT_EQ(agent.calls()[0].context, context);
    // An absent result still takes its place in the list, as an invalid QVariant after the number.
    EXPECT_EQ(agent.calls()[0].arguments, QVariantList({1, QVariant()}));

    EXPECT_TRUE(module->fetchFromOrvesta(7, "https://console.invalid/x", module->weak_from_this()));
    ASSERT_EQ(engine.calls.size(), 1);
    EXPECT_EQ(engine.calls[0].fetchID, QVariant(7));
    EXPECT_EQ(engine.calls[0].url, "https://console.invalid/x");
    EXPECT_EQ(engine.calls[0].plugin.lock(), module);
}

TEST(PluginModule, InitializeKeepsTheHostAndPolicyAndCommandCompletionGoesThroughTheEventOverride) {
    RecordingAgentInterface agent;
    auto module = std::make_shared<EventOverrideModule>();
    EXPECT_EQ(module->initializeJsonPolicy(&agent, QString("{\"a\":1}")), QStringList());
    EXPECT_EQ(module->orvestaAgentInterface(), &agent);
    EXPECT_EQ(module->jsonPolicy(), QString("{\"a\":1}"));

    auto context = std::make_shared<CommandContext>();
    module->setCommandContext(context);
    // True maps to the success event and false to the failure event, both with the context set
    // just above.
    module->postOrvestaCommandComplete(true);
    module->postOrvestaCommandComplete(false);
    EXPECT_EQ(module->events, QStringList({"event.command.success", "event.command.failure"}));
    EXPECT_EQ(module->contexts, QList<std::shared_ptr<CommandContext>>({context, context}));
    // An event that had bypassed the override would show up here as a recorded host call.
    EXPECT_TRUE(agent.calls().isEmpty());
}

TEST(PluginModule, BaseDefaultsDictionaryAndBusyTest) {
    LogCapture log;
    TestSupport::ScopedLogLevel level(3);
    PluginModule base;
    // A module without names still gives the three keys, with empty values instead of missing
    // entries.
    EXPECT_EQ(base.dictionary(), QVariantMap({{"product_name", ""}, {"sdk_version", ""}, {"plugin_version", ""}}));
    EXPECT_EQ(NamedModule().dictionary(),
              QVariantMap({{"product_name", "Scanner"}, {"sdk_version", "2.1"}, {"plugin_version", "3.1.57"}}));
    EXPECT_EQ(base.pluginType(), -1);
    EXPECT_EQ(base.execCommand("command.x", nullptr, std::nullopt), PluginExecFailed);
    EXPECT_EQ(base.initialize(), QStringList());

    // Busy with a command only while busy and running that very command.
    base.setCommand(QString("command.threat.scan"));
    // The command matches, but nothing here has marked the module busy, so the match alone must
    // not be enough.
    EXPECT_FALSE(base.isPluginBusyRunningCommand(QString("command.threat.scan")));

    base.uninstallPlugin();
    EXPECT_TRUE(base.uninstalling());

    // The level goes to the process's log; the module's own copy stays.
    base.setLogLevel(4);
    EXPECT_EQ(SystemLogger::instance().logLevel(), 4);
    EXPECT_EQ(base.logLevel(), 0);
    // The two spaces at the end belong to the logged text; trimming them makes the match fail.
    EXPECT_EQ(log.linesWith("PluginModule: Setting plugin log level to: DEBUG  ").size(), 1);

    base.setAppBlockEnabled(true);
    EXPECT_TRUE(log.lines().contains("WARNING setAppBlockEnabled: override in subclass!"));
}

TEST(PluginModule, SettingsPathAndBundlePaths) {
    ScopedRoot root;
    const QString data = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentData);
    const QString plugIns = FolderPaths::getSystemFolderPath(SystemFolderTypeAgentPlugIns);
    EXPECT_EQ(NamedModule("scanner").pluginSettingsFilePath(), data + "/scanner_settings.dat");
    EXPECT_EQ(PluginModule().pluginSettingsFilePath(), data + "/_settings.dat");

    // An empty path is the refusal. Dots, underscores and hyphens inside a name are accepted,
    // while a leading dot, a slash, a space, a tab, a non-ASCII letter and a lone surrogate are
    // refused, which keeps the result directly inside the plug-ins folder.
    const struct {
        QString name;
        QString path;
    } cases[] = {
        {"scanner", plugIns + "/scanner.plugin"},
        {"com.quelvane_scan-2", plugIns + "/com.quelvane_scan-2.plugin"},
        {"", ""},
        {".hidden", ""},
        {"..", ""},
        {"../escape", ""},
        {"a/b", ""},
        {"with space", ""},
        {"caf\u00e9", ""},
        {"tab\t", ""},
        {QString("raw") + QChar(0xDCFF), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PluginModule::getFilePathForPluginName(c.name), c.path) << c.name.toStdString();
}

TEST(PluginModule, BundleReadings) {
    QTemporaryDir dir;
    const QString both = writeBundle(dir.path() + "/both.plugin",
                                     "<key>CFBundleDisplayName</key><string>Shown</string>"
                                     "<key>CFBundleName</key><string>named</string>"
                                     "<key>CFBundleIdentifier</key><string>com.x.both</string>"
                                     "<key>CFBundleVersion</key><string>3.1.0.57</string>");
    // Only the plain name is there to fall back on, and a three-part version gives an empty
    // package version.
    const QString named = writeBundle(dir.path() + "/named.plugin",
                                      "<key>CFBundleName</key><string>named</string>"
                                      "<key>CFBundleVersion</key><string>3.1.0</string>");
    // A readable property list that lacks the keys being looked up, to be told apart from a bundle
    // that does not exist.
    const QString bare = writeBundle(dir.path() + "/bare.plugin", "<key>CFBundleExecutable</key><string>X</string>");
    const QString missing = dir.path() + "/missing.plugin";

    // The optional fields separate "no value" from "empty value". For the version the two differ:
    // the bare bundle gives no value, the missing one an empty string.
    const struct {
        QString path;
        std::optional<QString> name, identifier, version;
        QString packageVersion;
    } cases[] = {
        {both, "Shown", "com.x.both", "3.1.0.57", "3.1.57"},
        {named, "named", std::nullopt, "3.1.0", ""},
        {bare, std::nullopt, std::nullopt, std::nullopt, ""},
        {missing, std::nullopt, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(PluginModule::getPluginNameForFilePath(c.path), c.name);
        EXPECT_EQ(PluginModule::getPluginBundleIDForFilePath(c.path), c.identifier);
        EXPECT_EQ(PluginModule::getPluginVersionForFilePath(c.path), c.version);
        EXPECT_EQ(PluginModule::getPluginPalomirVersionForFilePath(c.path), c.packageVersion);
    }
}
