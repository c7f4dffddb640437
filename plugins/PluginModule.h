// The base class of the principal class of every plugin bundle. The daemon loads a bundle's code
// into its own process, makes one instance of its principal class and from then on talks to the
// plugin only through the operations below; the plugin talks back through the two host
// interfaces it is handed, which the forwarding operations here call for it.
//
// Every operation has a default, so that a plugin overrides only what it needs: texts "",
// numbers -1 or 0, switches NO; forwarding does nothing while the host interface is not set.
//
// Modules are shared: the plugin manager holds each in a std::shared_ptr whose deleter destroys
// the module and then releases its code, so whoever holds the pointer keeps the code mapped for
// as long as it calls into it. A plugin hands itself to the host with weak_from_this().
//
// Threads. The host calls a module on whatever thread runs the host's code at that moment, and a
// plugin may forward from any thread of its own: the properties are read and written whole under
// the module's lock (logLevel excepted, which is the plugin's own).
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/UnownedPointer.h"

class CommandContext;
class KVEngineInterface;
class OrvestaAgentInterface;

// What a plugin answers a command.
enum PluginExecResult : int32_t {
    PluginExecStarted = 1,  // it runs; completion is reported through the host interface
    PluginExecBusy = -1,    // the plugin is busy; the host queues the command
    PluginExecFailed = 0,   // it failed, or no plugin runs the command
};

// Plugin types; any other number is a plugin of no special type.
enum PluginType : int32_t {
    PluginTypeProtection = 1,  // real-time protection and application blocking
};

class PluginModule : public std::enable_shared_from_this<PluginModule> {
public:
    PluginModule() = default;
    virtual ~PluginModule() = default;
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // ---- Life --------------------------------------------------------------------------------
    // Starts the plugin: the names of the commands it runs. A plugin that names none is not kept.
    virtual QStringList initialize();
    // The start the host uses: keeps the host interface and the policy's JSON text, then
    // initialize().
    virtual QStringList initializeJsonPolicy(OrvestaAgentInterface* agentInterface, const std::optional<QString>& jsonPolicy);
    // Stops the plugin before it is dropped: its threads must end here.
    virtual void uninitialize() {}
    // The plugin is being removed from the machine: sets `uninstalling`.
    virtual void uninstallPlugin();
    virtual void initPlugin(const QVariant& object) { (void)object; }
    // Sets the process log's level (the log is shared with the host); `logLevel` stays as it is.
    virtual void setLogLevel(qint64 level);
    // Nothing: a module's code is released when the last holder of the module lets go of it.
    void unload() {}

    // ---- Identity --------------------------------------------------------------------------------
    // The package name: the host finds the plugin by it, and it names the settings file.
    virtual QString name() const { return QString(); }
    virtual QString friendlyName() const { return QString(); }
    virtual QString version() const { return QString(); }
    virtual QString sdkVersion() const { return QString(); }
    virtual QString palomirPackageVersion() const { return QString(); }
    // PluginTypeProtection, or -1.
    virtual int32_t pluginType() const { return -1; }
    virtual int32_t pluginState() const { return -1; }
    virtual QString pluginStateDesc() const { return QString(); }
    // "product_name", "sdk_version" and "plugin_version": friendlyName, sdkVersion and
    // palomirPackageVersion.
    virtual QVariantMap dictionary() const;

    // ---- Protection ------------------------------------------------------------------------------
    virtual bool isAppBlockEnabled() const { return false; }
    // The base writes a reminder to the system log.
    virtual void setAppBlockEnabled(bool enabled);
    virtual bool isRTPEnabled() const { return false; }
    virtual void setRTPEnabled(bool enabled) { (void)enabled; }

    // ---- Settings --------------------------------------------------------------------------------
    virtual void loadPluginSettings() {}
    virtual void savePluginSettings() {}
    virtual void deletePluginSettings() {}
    // "<Data folder>/<name>_settings.dat"; the file's form is the plugin's own.
    virtual QString pluginSettingsFilePath() const;

    // ---- Commands --------------------------------------------------------------------------------
    // PluginExecStarted, PluginExecBusy or PluginExecFailed (the base).
    virtual int32_t execCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                const std::optional<QString>& data);
    virtual void cancelCommand() {}
    virtual bool isBusy() const { return false; }
    virtual bool handlesScheduling() const { return false; }
    // One item of the console's schedule list, as received, for a plugin that handles scheduling.
    virtual void setSchedule(const QVariant& item) { (void)item; }
    // The plugin's own policy object, handed before initialisation.
    virtual void setPolicyInfo(const std::optional<QVariantMap>& policyInfo) { setPolicyInfoDict(policyInfo); }
    // isBusy() and `command` equals the name.
    virtual bool isPluginBusyRunningCommand(const std::optional<QString>& command) const;
    // Asked by the host after a registration or token refresh; the base does nothing.
    virtual void updateTelemetryData() {}

    // ---- To the host (each does nothing while its interface is not set) ---------------------------
    virtual void postOrvestaEvent(const QString& event, const std::shared_ptr<CommandContext>& context);
    // The results of the running command, with `commandContext`.
    virtual void postResultsToOrvestaAsync(const std::optional<QString>& results, int32_t type);
    // "event.command.success" or "event.command.failure" with `commandContext`, through
    // postOrvestaEvent (so that an override of it takes effect).
    virtual void postOrvestaCommandComplete(bool success);
    virtual void postPluginInit(bool success);
    virtual void postPluginAvailable();
    virtual void postPluginComplete(const QString& command, bool success);
    virtual void notifyPluginComplete(const QVariant& object) { (void)object; }
    virtual void postPluginAgentInfoChange();
    // Asks the fetch service; NO while it is not set.
    virtual bool fetchFromOrvesta(const QVariant& fetchID, const QString& url, const std::weak_ptr<PluginModule>& plugin);
    // The answer of a fetch, on a thread of the fetch service; a plugin that fetches overrides it
    // and answers true. The base takes no answers: it answers false, which the host logs.
    virtual bool orvestaFetchResults(const QString& results, const QVariant& fetchID) {
        (void)results;
        (void)fetchID;
        return false;
    }

    // ---- Properties --------------------------------------------------------------------------------
    // The host interfaces are not owned: the host lives until the process ends.
    OrvestaAgentInterface* orvestaAgentInterface() const;
    void setOrvestaAgentInterface(OrvestaAgentInterface* agentInterface);
    KVEngineInterface* kvEngineInterface() const;
    void setKvEngineInterface(KVEngineInterface* engineInterface);
    // The command the plugin runs and its context; kept by the plugin, read by the host.
    std::optional<QString> command() const;
    void setCommand(const std::optional<QString>& command);
    std::shared_ptr<CommandContext> commandContext() const;
    void setCommandContext(const std::shared_ptr<CommandContext>& context);
    // The plugin's own copy of a log level, if it keeps one.
    qint64 logLevel() const { return logLevel_; }
    std::optional<QString> jsonPolicy() const;
    void setJsonPolicy(const std::optional<QString>& jsonPolicy);
    std::optional<QVariantMap> policyInfoDict() const;
    void setPolicyInfoDict(const std::optional<QVariantMap>& policyInfo);
    bool cancel() const { return cancel_.load(); }
    void setCancel(bool cancel) { cancel_.store(cancel); }
    std::optional<QString> username() const;
    void setUsername(const std::optional<QString>& username);
    bool uninstalling() const { return uninstalling_.load(); }
    void setUninstalling(bool uninstalling) { uninstalling_.store(uninstalling); }

    // A copy of a text in memory of its own. A text made from a literal in a plugin points into the
    // plugin's code, which is unmapped when the plugin is unloaded.
    static QString hostCopy(const QString& text) { return QString(text.constData(), text.size()); }
    static std::optional<QString> hostCopy(const std::optional<QString>& text) {
        return text ? std::optional<QString>(hostCopy(*text)) : std::nullopt;
    }
    // The same for a value: texts, byte arrays, and the lists and dictionaries that hold them.
    static QVariant hostCopy(const QVariant& value);
    static QVariantMap hostCopy(const QVariantMap& dictionary);

    // ---- A bundle on disk, read afresh at each call -----------------------------------------------
    // "CFBundleDisplayName", else "CFBundleName"; nothing when no bundle is at the path.
    static std::optional<QString> getPluginNameForFilePath(const QString& bundlePath);
    static std::optional<QString> getPluginBundleIDForFilePath(const QString& bundlePath);
    // "<PlugIns folder>/<name>.plugin" for a plain file name (letters, digits, ".", "_", "-", not
    // beginning with "."); "" for any other name, so that a name from outside never leads out of
    // the folder.
    static QString getFilePathForPluginName(const QString& pluginName);
    static bool isPlainPluginName(const QString& pluginName);
    // "CFBundleVersion" (nothing when the bundle has none); "" when no bundle is at the path.
    static std::optional<QString> getPluginVersionForFilePath(const QString& bundlePath);
    // The update-service form of "CFBundleVersion": a.b.c.d gives a.b.d, anything else "".
    static QString getPluginPalomirVersionForFilePath(const QString& bundlePath);

protected:
    qint64 logLevel_ = 0;

private:
    mutable std::mutex mutex_;
    UnownedPointer<OrvestaAgentInterface> orvestaAgentInterface_;
    UnownedPointer<KVEngineInterface> kvEngineInterface_;
    std::optional<QString> command_;
    std::shared_ptr<CommandContext> commandContext_;
    std::optional<QString> jsonPolicy_;
    std::optional<QVariantMap> policyInfoDict_;
    std::optional<QString> username_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> uninstalling_{false};
};
