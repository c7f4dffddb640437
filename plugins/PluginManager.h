// The registry of the plugin bundles that run inside the daemon's process. It finds the bundles in
// the PlugIns folder, accepts those whose code signature is valid and whose package the policy
// enables, makes each bundle's principal class, hands the instance the host interfaces and the
// policy, records which commands each plugin runs, runs commands and queries on the plugins,
// unloads plugins, deletes bundles, asks the update service for plugin packages, downloads and
// installs them, keeps the list of plugin requests and tells its delegate of loads, load errors,
// unloads and updates.
//
// A plugin is known by its package name: the name in the policy's list of enabled plugins, its
// bundle's file name less ".plugin" and the `name` of its module. Only plain file names are used
// as package names (PluginModule::isPlainPluginName); any other name has no bundle path, so
// nothing is loaded, deleted or requested under it.
//
// Threads. The manager is called on the main thread, on the download's thread (installs) and on
// plugin threads. Three re-entrant locks guard its tables: the module-list lock (modules, names,
// bundles), the command-table lock (both command tables) and the request-list lock; the module-list
// lock is taken before the command-table lock, and the request-list lock is never held with
// another. No plugin is called under any of them: a walk copies what it needs under the lock and
// calls the modules after, and an unload takes its modules out of the tables before it calls
// them. A caller holds a module's shared_ptr for the whole of each call into it, so the module's
// code stays in place while it runs. Every call into a plugin is guarded: an exception is logged
// as an "EXCEPTION: " line and the operation gives its neutral result.
//
// Notices reach the delegate on the main thread 0.5 s after they were sent; the sender does not
// wait.
#pragma once

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "foundation/UnownedPointer.h"
#include "platform/Bundle.h"
#include "plugins/PluginCrashGuard.h"
#include "plugins/PluginModule.h"

class CommandContext;
class DownloadManager;
class KVEngineInterface;
class OrvestaAgentInterface;
class OrvestaPalomirWebService;
class PluginManagerDelegate;
class PluginUpdater;
class PolicyFile;
class ScheduledTaskIdentity;

class PluginManager {
public:
    using Module = std::shared_ptr<PluginModule>;

    // The shared manager, made at first use and never destroyed: it reads the shared policy,
    // reports to the shared plugin updater and takes the update channel from the shared
    // update-service client.
    static PluginManager& instance();
    // A manager of its own (tests). The references (and the download manager, when one is given
    // in place of the shared one) must outlive it; destroy it on the main thread, after the
    // download manager, whose completions call it.
    PluginManager(PolicyFile& policy, PluginUpdater& updater, OrvestaPalomirWebService& updateService,
                  DownloadManager* downloads = nullptr);
    virtual ~PluginManager();
    PluginManager(const PluginManager&) = delete;
    PluginManager& operator=(const PluginManager&) = delete;

    // ---- Configuration (none owned) ------------------------------------------------------------
    void setOrvestaAgentInterface(OrvestaAgentInterface* agent);
    void setKvEngineInterface(KVEngineInterface* engine);
    void setDelegate(PluginManagerDelegate* delegate);
    OrvestaAgentInterface* orvestaAgentInterface() const;
    KVEngineInterface* kvEngineInterface() const;
    PluginManagerDelegate* delegate() const;
    // Nonzero while the agent uninstalls: load() then loads nothing.
    void setUninstalling(int32_t uninstalling);
    int32_t uninstalling() const { return uninstalling_.load(); }

    // ---- Loading and unloading -------------------------------------------------------------------
    // Loads every bundle of the PlugIns folder (initialising each when `initialize`); a bundle that
    // does not load is deleted and requested again, and with `checkForUpdates` every loaded plugin
    // is requested for an update. Every enabled plugin without a bundle is requested.
    void load(bool initialize, bool checkForUpdates);
    // Loads one plugin, after unloading a loaded one of that name; true when it is loaded.
    bool loadPlugin(const QString& name, bool initialize);
    // Unloads one plugin. Its name and its commands' names stay listed (pluginNameForCommand still
    // names it while it is being replaced).
    void unloadPlugin(const QString& name);
    // Unloads every plugin and empties the registry.
    void unload();
    // Lets every loaded plugin run its uninstall hook; the plugins stay loaded.
    void uninstallPlugins();
    // Deletes a bundle, links never followed, after running its uninstall hook on an instance of
    // its own when `uninstall` and its signature is valid. A loaded module is not touched. True
    // when nothing is left at the path.
    bool removePluginFile(const QString& path, bool uninstall);
    bool removePluginByName(const QString& name);
    // Deletes every bundle of the PlugIns folder, each after its uninstall hook. The flag is not used.
    void removeAllPlugins(bool all);
    void showRegisteredPluginCommands() const;

    // ---- Registry -----------------------------------------------------------------------------------
    bool isPluginEnabled(const QString& name) const;
    bool isPluginLoaded(const QString& name) const;
    // The last loaded module whose name or friendly name is the text.
    Module pluginModuleForName(const QString& name) const;
    // A bundle is at the path and its code signature is valid.
    bool verifyPluginFileCodeSigned(const QString& path) const;
    // Anything is at the plugin's bundle path.
    bool verifyPluginInstalled(const QString& name) const;
    // Copies, taken under the tables' locks.
    QList<Module> pluginModules() const;
    QStringList pluginModuleNames() const;
    QMap<QString, Module> pluginCommandDictionary() const;
    QMap<QString, QString> pluginNameCommandDictionary() const;
    QMap<QString, Bundle> pluginBundleDictionary() const;
    QStringList pluginRequests() const;
    // "name", "semver" (the bundle's package version, "1.5.0" when it has none) and "channel".
    QVariantMap pluginPackage(const QString& name) const;

    // ---- Update requests -----------------------------------------------------------------------------
    // Requests every installed plugin for an update and, with `includeMissing`, every enabled
    // plugin without a bundle; with nothing requested, reports the plugin check as complete with
    // nothing updated at once.
    void checkForUpdatedPlugins(bool includeMissing);
    // Lists the plugin and starts its request, unless it is listed already. Each accepted request
    // ends by taking the name off the list and then reporting to the plugin updater.
    void requestPlugin(const std::optional<QString>& name, bool update);
    void removePluginFromUpdateRequestList(const QString& name);
    bool isUpdatingPlugin() const;
    // Downloads the offered archive (into localFilePath, at most packageFileSize bytes when that
    // is positive, never more than DownloadManager::kMaxUpdateArchiveBytes; a request whose offer
    // states more is not downloaded at all) and, on the download's
    // thread, installs the plugin from it. The PlugIns folder is made when it is missing. The
    // archive must match the offered MD5 (lowercase hexadecimal) and size, unpack safely and hold
    // a validly signed "build/<name>.plugin"; only then is the installed plugin unloaded, its
    // uninstall hook run and the new bundle exchanged with it in one step, so that a process that
    // ends at any moment leaves the old or the new bundle in place, and loaded without
    // initialisation. Any failure before that leaves the installed plugin as it was. The
    // download and the unpacking folder (which ends up holding the old bundle) are removed on
    // every path. Ends the request.
    void downloadAndInstallPlugin(const QString& url, const QString& localFilePath, const QString& name,
                                  const QString& pluginFilePath, bool update, qint64 packageFileSize,
                                  const QString& packageMD5Hash);

    // ---- Notices: the delegate's operation of the same kind, on the main thread 0.5 s later ---------
    void notifyPluginLoaded(const QString& name);
    void notifyPluginLoadError(const QString& name);
    void notifyPluginUnloaded(const QString& name);
    // Also reports an update to the plugin updater at once.
    void notifyPluginUpdated(const QString& name);
    // The relays the delayed calls run: each passes the name to the delegate.
    void pluginDidLoad(const QString& name);
    void pluginDidLoadError(const QString& name);
    void pluginDidUnload(const QString& name);
    void pluginDidUpdate(const QString& name);

    // ---- Commands --------------------------------------------------------------------------------------
    // Runs the command on the plugin that registered it: that plugin's answer, or PluginExecFailed
    // when none did.
    int32_t execCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                        const std::optional<QString>& data);
    bool isPluginCommand(const QString& command) const;
    Module pluginModuleForCommand(const QString& command) const;
    // A plugin registered the command and is not busy.
    bool canExecCommand(const QString& command) const;
    // The plugin the command belongs to, also while that plugin is unloaded for a replacement.
    std::optional<QString> pluginNameForCommand(const QString& command) const;
    QStringList commandsForPlugin(const QString& name) const;

    // ---- Busy checks ----------------------------------------------------------------------------------
    // The first module in load order busy running the command.
    Module getPluginBusyRunningCommand(const QString& command) const;
    bool anyPluginsBusy() const;
    // Some module runs the task's command for that very task (its context's schedule id is the
    // task's id).
    bool isTaskExecuting(const ScheduledTaskIdentity& task) const;

    // ---- Types and protection -------------------------------------------------------------------------
    // Of the last module in load order that matches; "" or -1 when none does.
    QString pluginNameForType(int32_t type) const;
    QString pluginFriendlyNameForType(int32_t type) const;
    int32_t pluginTypeForName(const QString& name) const;
    int32_t pluginTypeForFriendlyName(const QString& friendlyName) const;
    // The last protection plugin's answer; NO when none is loaded.
    bool isRTPEnabled() const;
    bool isAppBlockEnabled() const;
    // Passed to every protection plugin.
    void setRTPEnabled(bool enabled);
    void setAppBlockEnabled(bool enabled);

    // ---- Passing on, plugin lists -----------------------------------------------------------------------
    void setPluginLogLevel(qint64 level);
    void updateTelemetryData();
    // Every loaded module's dictionary as compact JSON, joined in load order.
    QString pluginVersions() const;
    // Every loaded module's dictionary, in load order (copies that outlive the plugins' code),
    // then, for each plugin set aside for crashing the daemon, "product_name" (its package name),
    // "plugin_version" and "loaded" NO. pluginVersions lists them too.
    QVariantList pluginDictionaries() const;
    QVariantList installedPluginPackages() const;
    QStringList installedPluginNames() const;
    // Logs the classes a bundle load brought; nothing calls it on this platform.
    void bundleDidLoadNotification(const QStringList& loadedClasses) const;

protected:
    // Asks the update service for the listed plugin's package. Its answer is taken on a later
    // turn of the main loop, never inside this call (where a request that ends at once would find
    // the list empty).
    virtual void startPluginRequest(const QString& name, bool update);
    // Takes the name off the list, then reports NO to the plugin updater.
    void endPluginRequestNotUpdated(const QString& name);

private:
    enum class Notice { Loaded, LoadError, Unloaded, Updated };

    // Runs the body and gives true; an exception is caught, its description handed to
    // onException, and the result is false.
    static bool guarded(const std::function<void()>& body, const std::function<void(const QString& description)>& onException);
    // guarded, logging "PluginManager: <operation>: <description>" for an exception.
    static bool guarded(const char* operation, const std::function<void()>& body);

    void sendNotice(Notice notice, const QString& name);

    // A module being loaded. It is held outside the load's guard, so that an exception from the
    // plugin is read while the plugin's code is still in place.
    struct LoadAttempt {
        Module module;
        bool initialised = false;  // initialisation was begun: the module must be stopped if dropped
    };
    // The loading steps from the unloading of a plugin of that name to the module list; true when
    // the plugin is loaded.
    bool loadPluginBundle(const QString& name, bool initialize, LoadAttempt& attempt);
    // Registers the module's commands and adds it to the module list.
    void addLoadedModule(const QString& name, const Bundle& bundle, const Module& module, const QStringList& commands);
    // The set-aside plugins' entries of pluginDictionaries.
    QVariantList setAsideDictionaries() const;
    // Calls the function with every loaded protection plugin in load order, under a guard.
    void forEachProtectionModule(const char* operation, const std::function<void(const Module&)>& call) const;
    // Takes the module out of the tables; false when it was no longer there.
    bool takeOutModule(const Module& module, const QString& name);
    // Calls uninitialize and then unload on a module that is out of the tables.
    static void stopModule(const Module& module);

    // The update service's answer to a plugin request (main thread).
    void pluginRequestAnswered(const QString& name, bool update, const std::optional<QString>& channel, qint64 status,
                               const std::optional<QVariantMap>& answer);
    struct PluginDownload {
        QString url;
        QString localFilePath;
        QString name;
        QString pluginFilePath;
        bool update = false;
        qint64 packageFileSize = 0;
        QString packageMD5Hash;
    };
    // The install in the download's completion (the download's thread); true when the plugin was
    // installed and loaded.
    bool installDownloadedPlugin(const PluginDownload& download, qint64 errorCode, const std::optional<QString>& error);
    // Checks the unpacked bundle and exchanges it with the installed one in one step, after the
    // installed one's uninstall hook; true when it is there.
    bool replaceInstalledPlugin(const PluginDownload& download, const QString& stagedBundle);
    // Runs the uninstall hook of the bundle at the path on an instance of its own, when its
    // signature is valid.
    void runUninstallHook(const QString& path);
    DownloadManager& downloads();

    PolicyFile& policy_;
    PluginUpdater& pluginUpdater_;
    OrvestaPalomirWebService& updateService_;
    DownloadManager* const downloads_;

    mutable std::mutex interfacesMutex_;
    UnownedPointer<OrvestaAgentInterface> orvestaAgentInterface_;
    UnownedPointer<KVEngineInterface> kvEngineInterface_;
    UnownedPointer<PluginManagerDelegate> delegate_;
    std::atomic<int32_t> uninstalling_{0};

    // Module-list lock.
    mutable std::recursive_mutex modulesMutex_;
    QList<Module> pluginModules_;
    QStringList pluginModuleNames_;
    QMap<QString, Bundle> pluginBundleDictionary_;

    // Command-table lock.
    mutable std::recursive_mutex commandsMutex_;
    QMap<QString, Module> pluginCommandDictionary_;
    QMap<QString, QString> pluginNameCommandDictionary_;

    // Request-list lock.
    mutable std::recursive_mutex requestsMutex_;
    QStringList pluginRequests_;

    // The marks of the calls into plugins and the plugins set aside for crashing the daemon.
    mutable PluginCrashGuard crashGuard_;

    // Lives on the main thread: delayed notices and request endings run in its context and are
    // dropped with the manager.
    QObject mainContext_;
};
