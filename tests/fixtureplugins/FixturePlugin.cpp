// The code of the test plugins. What a plugin does is driven by its policy object and by each
// command's data, and what ran is appended, one line each, to the file that the environment
// variable KELVORA_FIXTURE_PLUGIN_LOG names, as "<bundle>: <event>" (the bundle's file name less
// ".plugin"): "library loaded", "library unloaded", "init", "initialize", "uninitialize",
// "uninstall", "exec <command> <data>", ...
//
// Policy object:
//   "commands"                  the command names initialize gives (none when missing)
//   "literalCommand"            initialize also gives "command.fixture.literal", made from a
//                               literal of this code
//   "friendlyName", "pluginType"
//   "initializeThrows"          initialize throws
//   "crashOnInitialize"         initialize crashes the process (abort) when the bundle's package
//                               version is this text
//   "callManagerInUninitialize" uninitialize joins a thread that asks the shared plugin manager
//                               for its plugin versions
// Command data:
//   "1", "-1", "0"  the answer; with "1" the plugin stays busy with the command until cancelled
//   "throw"         throws an exception of the plugin's own type
//   "crash"         crashes the process (abort)
//   "block"         waits until the file "<log>.release" exists (at most 60 s), then answers 1
//   "singleton"     posts, as its results, the addresses of the shared plugin manager and log
//   "success"       reports the command complete and successful, and answers 1
//   "restart <s>"   asks the host, from a thread of its own, for a system restart in <s> seconds
//                   (the command's job), then reports the command complete and answers 1
//   "fetch <URL>"   asks the host's fetch service for the URL, with the job as the fetch's
//                   identifier, and answers 1; the answer is recorded as "fetched <id> <text>"
// Files beside the log:
//   "<log>.hold-uninstall"      while it exists (at most 60 s), the uninstall hook waits after
//                               recording "uninstall" (the hook runs on an instance that has no
//                               policy)
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include "agent/shared/CommandContext.h"
#include "agent/shared/OrvestaAgentInterface.h"
#include "platform/BundleExtensions.h"
#include "foundation/SystemLogger.h"
#include "platform/Bundle.h"
#include "plugins/PluginAbi.h"
#include "plugins/PluginManager.h"

#ifndef FIXTURE_PLUGIN_ABI_VERSION
#define FIXTURE_PLUGIN_ABI_VERSION kPluginAbiVersion
#endif

namespace {

// The bundle folder of this code: ".../X.plugin" for ".../X.plugin/Contents/MacOS/Fixture".
std::string ownBundlePath() {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&ownBundlePath), &info) || !info.dli_fname) return std::string();
    std::string path = info.dli_fname;
    for (int level = 0; level < 3; ++level) path = path.substr(0, path.rfind('/'));
    return path;
}

std::string ownLabel() {
    std::string name = ownBundlePath();
    name = name.substr(name.rfind('/') + 1);
    const std::string extension = ".plugin";
    if (name.size() > extension.size() && name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
        name.resize(name.size() - extension.size());
    return name;
}

std::string logPath() {
    const char* path = ::getenv("KELVORA_FIXTURE_PLUGIN_LOG");
    return path ? std::string(path) : std::string();
}

// Plain system calls: the library's destructor runs this too.
void record(const char* event) {
    const std::string path = logPath();
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line = ownLabel() + ": " + event + "\n";
    const ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

void record(const QString& event) { record(event.toUtf8().constData()); }

__attribute__((constructor)) void libraryLoaded() { record("library loaded"); }
__attribute__((destructor)) void libraryUnloaded() { record("library unloaded"); }

// An exception type of the plugin's own: its description is reachable only while the code is.
class FixtureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class FixturePlugin : public PluginModule {
public:
    FixturePlugin() : bundle_(QString::fromStdString(ownBundlePath())) { record("init"); }
    ~FixturePlugin() override { record("destroyed"); }

    QStringList initialize() override {
        record("initialize");
        if (policyValue("initializeThrows").toBool()) throw FixtureError("initialize failed");
        const QString crashingVersion = policyValue("crashOnInitialize").toString();
        if (!crashingVersion.isEmpty() && crashingVersion == palomirPackageVersion()) crash();
        QStringList commands = policyValue("commands").toStringList();
        // A name whose text lies in this code, gone once the code is unloaded.
        if (policyValue("literalCommand").toBool()) commands.append(QStringLiteral("command.fixture.literal"));
        return commands;
    }

    void uninitialize() override {
        record("uninitialize");
        if (policyValue("callManagerInUninitialize").toBool()) {
            std::thread worker([] { (void)PluginManager::instance().pluginVersions(); });
            worker.join();
            record("uninitialize joined its worker");
        }
    }

    void uninstallPlugin() override {
        record("uninstall");
        const std::string hold = logPath() + ".hold-uninstall";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::access(hold.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        PluginModule::uninstallPlugin();
    }

    void setLogLevel(qint64 level) override { record(QStringLiteral("log level %1").arg(level)); }

    QString name() const override { return bundle_.stringForInfoDictionaryKey(QStringLiteral("CFBundleName")).value_or(QString()); }
    QString friendlyName() const override {
        const QVariant friendly = policyValue("friendlyName");
        return friendly.isValid() ? friendly.toString() : name();
    }
    QString version() const override { return bundle_.shortVersionString().value_or(QString()); }
    QString sdkVersion() const override { return QStringLiteral("1"); }
    QString palomirPackageVersion() const override { return BundleExtensions::palomirPackageBundleVersion(bundle_); }
    int32_t pluginType() const override {
        const QVariant type = policyValue("pluginType");
        return type.isValid() ? type.toInt() : -1;
    }

    bool isRTPEnabled() const override { return rtp_.load(); }
    void setRTPEnabled(bool enabled) override {
        record(QStringLiteral("rtp %1").arg(enabled));
        rtp_.store(enabled);
    }
    bool isAppBlockEnabled() const override { return appBlock_.load(); }
    void setAppBlockEnabled(bool enabled) override {
        record(QStringLiteral("app block %1").arg(enabled));
        appBlock_.store(enabled);
    }

    void updateTelemetryData() override { record("telemetry"); }

    int32_t execCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                        const std::optional<QString>& data) override {
        const QString text = data.value_or(QString());
        record(QStringLiteral("exec %1 %2").arg(command, text));
        setCommand(command);
        setCommandContext(context);
        if (text == QLatin1String("throw")) throw FixtureError("the command failed");
        if (text == QLatin1String("crash")) crash();
        if (text == QLatin1String("block")) {
            record("block started");
            const std::string release = logPath() + ".release";
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (::access(release.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            record("block ended");
            return PluginExecStarted;
        }
        if (text == QLatin1String("singleton")) {
            postResultsToOrvestaAsync(QStringLiteral("%1 %2")
                                          .arg(reinterpret_cast<quintptr>(&PluginManager::instance()))
                                          .arg(reinterpret_cast<quintptr>(&SystemLogger::instance())),
                                      0);
            return PluginExecStarted;
        }
        if (text == QLatin1String("success")) {
            postOrvestaCommandComplete(true);
            return PluginExecStarted;
        }
        if (text.startsWith(QLatin1String("restart "))) {
            const double seconds = text.mid(8).toDouble();
            const std::optional<QString> job = context ? context->jobId() : std::nullopt;
            std::thread requester([this, seconds, job] {
                if (OrvestaAgentInterface* host = orvestaAgentInterface())
                    host->setSystemRestart(seconds, std::nullopt, false, std::nullopt, job, std::nullopt);
            });
            requester.join();
            record("restart asked");
            postOrvestaCommandComplete(true);
            return PluginExecStarted;
        }
        if (text.startsWith(QLatin1String("fetch "))) {
            const QVariant fetchID = context && context->jobId() ? QVariant(*context->jobId()) : QVariant(QStringLiteral("fetch"));
            record(QStringLiteral("fetch asked %1").arg(fetchFromOrvesta(fetchID, text.mid(6), weak_from_this())));
            return PluginExecStarted;
        }
        const int answer = text.toInt();
        if (answer == PluginExecStarted) busy_.store(true);
        return answer;
    }
    void cancelCommand() override {
        record("cancel");
        busy_.store(false);
    }
    bool isBusy() const override { return busy_.load(); }

    bool orvestaFetchResults(const QString& results, const QVariant& fetchID) override {
        record(QStringLiteral("fetched %1 %2").arg(fetchID.toString(), results));
        return true;
    }

private:
    [[noreturn]] static void crash() {
        record("crash");
        std::abort();
    }

    QVariant policyValue(const char* key) const {
        return policyInfoDict().value_or(QVariantMap()).value(QString::fromLatin1(key));
    }

    const Bundle bundle_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> rtp_{false};
    std::atomic<bool> appBlock_{false};
};

class ThrowingPlugin : public PluginModule {
public:
    ThrowingPlugin() {
        record("init");
        throw FixtureError("the principal class cannot be made");
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int kvPluginAbiVersion() { return FIXTURE_PLUGIN_ABI_VERSION; }

extern "C" __attribute__((visibility("default"))) PluginModule* kvPluginCreate(const char* principalClass) {
    const std::string name = principalClass ? principalClass : "";
    if (name == "FixturePlugin") return new FixturePlugin();
    if (name == "ThrowingPlugin") return new ThrowingPlugin();
    return nullptr;
}
