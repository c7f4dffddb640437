// Loading, unloading and deleting plugins, the registry's tables, the request list and the
// notices. Running commands and the queries over the loaded plugins are in
// PluginManagerDispatch.cpp.
#include "plugins/PluginManager.h"

#include <QCoreApplication>
#include <QPointer>
#include <QUrl>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/shared/KVEngineInterface.h"
#include "agent/shared/OrvestaAgentInterface.h"
#include "platform/BundleExtensions.h"
#include "cloud/WebService.h"
#include "foundation/ExceptionText.h"
#include "foundation/FileMD5Hash.h"
#include "foundation/FileSystemCalls.h"
#include "foundation/FileManagerExtensions.h"
#include "foundation/FolderPaths.h"
#include "foundation/LogFormat.h"
#include "foundation/ObjectExtensions.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "foundation/UserFolderWalk.h"
#include "foundation/Utility.h"
#include "foundation/ValueReading.h"
#include "foundation/ZipArchive.h"
#include "plugins/PluginLoader.h"
#include "plugins/DownloadManager.h"
#include "plugins/OrvestaPalomirWebService.h"
#include "plugins/PluginManagerDelegate.h"
#include "plugins/PluginUpdater.h"
#include "policy/PolicyFile.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

const QString kBundleExtension = QStringLiteral(".plugin");
// Reported to the update service for a plugin whose installed bundle gives no version, or which is
// not installed.
const QString kDefaultPackageVersion = QStringLiteral("1.5.0");
// The wait between an event and its notice to the delegate.
constexpr double kNoticeDelaySeconds = 0.5;

QString plugInsFolder() { return FolderPaths::getSystemFolderPath(SystemFolderTypeAgentPlugIns); }

// The PlugIns folder's plugin bundles: its entries without descent, links left out, whose names
// end in ".plugin".
QStringList plugInBundles() {
    QStringList bundles;
    for (const QString& entry : FileManagerExtensions::enumerateFilesAtPath(plugInsFolder(), false))
        if (entry.endsWith(kBundleExtension)) bundles.append(entry);
    return bundles;
}

// The bundle's file name less ".plugin".
QString packageNameOfBundle(const QString& bundlePath) {
    // "PlugIns/X.plugin" gives "X". The path must already end in ".plugin", since the ending is
    // cut by length and not checked.
    const QString fileName = bundlePath.mid(bundlePath.lastIndexOf(QLatin1Char('/')) + 1);
    return fileName.left(fileName.size() - kBundleExtension.size());
}

// A folder is at the path itself, not a link to one.
bool isFolderNoFollow(const QString& path) {
    const std::optional<struct stat> status = FileSystemCalls::itemStatus(path);
    return status && S_ISDIR(status->st_mode);
}

// Makes the PlugIns folder when it is missing (a new installation has none until its first plugin
// arrives): the daemon's own, mode 0755 whatever the umask. What is at its path must be a folder
// itself, never a link. nullopt when the folder can be used; otherwise why not.
std::optional<QString> preparePlugInsFolder() {
    const QString folder = plugInsFolder();
    const QByteArray path = PathCodec::encode(folder);
    if (::mkdir(path.constData(), 0755) == 0) {
        // mkdir's mode is reduced by the umask, so the mode is set again through a descriptor.
        // O_NOFOLLOW makes sure that it is the folder itself which gets it, not the target of a
        // link put in its place.
        const FileSystemCalls::Descriptor fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0 || ::fchmod(fd.get(), 0755) != 0)
            return LogFormat::format(QStringLiteral("%1: %2"), folder, QString::fromLocal8Bit(strerror(errno)));
    } else if (errno != EEXIST) {
        return LogFormat::format(QStringLiteral("%1: %2"), folder, QString::fromLocal8Bit(strerror(errno)));
    }
    // Reached for a folder just made and for whatever was there before (EEXIST). The mode of an
    // existing folder is left alone.
    if (!isFolderNoFollow(folder)) return LogFormat::format(QStringLiteral("%1: not a folder"), folder);
    return std::nullopt;
}

// Goes by the stored type instead of converting, so that an answer with an unexpected value reads
// as an empty map.
QVariantMap mapOf(const QVariant& value) { return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap(); }

// QVariant would turn a number into text; here a value that is not a string gives "".
QString textOf(const QVariant& value) { return value.typeId() == QMetaType::QString ? value.toString() : QString(); }

// What an answer of status 200 offers for the plugin: the download address the client added,
// and, only when the manifest's first package is that plugin, the MD5, version and size of its
// first available package ("", "" and 0 otherwise).
struct PluginOffer {
    QString url;
    QString md5;
    QString semver;
    qint64 size = 0;
};

PluginOffer readOffer(const QString& name, const QVariantMap& answer) {
    PluginOffer offer;
    offer.url = textOf(answer.value(QStringLiteral("url")));
    const std::optional<OrvestaPalomirWebService::Offer> found = OrvestaPalomirWebService::firstOffer(answer);
    // When the first package is another plugin, the address alone is returned, with the size still
    // 0, and the caller's checks work on that.
    if (!found || textOf(found->package.value(QStringLiteral("name"))) != name) return offer;
    const QVariantMap& available = found->available;
    offer.md5 = textOf(available.value(QStringLiteral("md5")));
    offer.semver = textOf(available.value(QStringLiteral("semver")));
    // The size lies one level deeper than the other fields, under "file_hash". A missing map falls
    // through mapOf as an empty one.
    offer.size = ValueReading::integerValue(mapOf(available.value(QStringLiteral("file_hash"))).value(QStringLiteral("file_size")));
    return offer;
}

}  // namespace

PluginManager& PluginManager::instance() {
    // Leaked: plugins and the download's thread may still call it while the process ends.
    static PluginManager* manager =
        new PluginManager(PolicyFile::instance(), PluginUpdater::instance(), OrvestaPalomirWebService::instance());
    return *manager;
}

PluginManager::PluginManager(PolicyFile& policy, PluginUpdater& updater, OrvestaPalomirWebService& updateService,
                             DownloadManager* downloads)
    : policy_(policy), pluginUpdater_(updater), updateService_(updateService), downloads_(downloads) {
    // Answers and notices are queued to mainContext_, so it must live on the application's thread
    // whichever thread makes the manager. Without an application object it stays on the thread
    // that made it.
    if (const QCoreApplication* app = QCoreApplication::instance()) mainContext_.moveToThread(app->thread());
}

PluginManager::~PluginManager() = default;

// Runs code that may throw, a plugin's above all, and keeps the exception from leaving the
// manager. The handler gets the text inside the catch block, where the exception is still current.
// What the body had already changed stays changed, so callers set their result variable as the
// last step.
bool PluginManager::guarded(const std::function<void()>& body, const std::function<void(const QString& description)>& onException) {
    try {
        body();
        return true;
    } catch (...) {
        onException(ExceptionText::current());
        return false;
    }
}

// The form for the const queries: the operation's name goes into the log line and the caller
// carries on with its default result.
bool PluginManager::guarded(const char* operation, const std::function<void()>& body) {
    return guarded(body, [operation](const QString& description) {
        logger().exception(QStringLiteral("PluginManager: %1: %2"), operation, description);
    });
}

// ---- Configuration -----------------------------------------------------------------------------------

void PluginManager::setOrvestaAgentInterface(OrvestaAgentInterface* agent) {
    std::lock_guard lock(interfacesMutex_);
    orvestaAgentInterface_ = agent;
}

void PluginManager::setKvEngineInterface(KVEngineInterface* engine) {
    std::lock_guard lock(interfacesMutex_);
    kvEngineInterface_ = engine;
}

void PluginManager::setDelegate(PluginManagerDelegate* delegate) {
    std::lock_guard lock(interfacesMutex_);
    delegate_ = delegate;
}

OrvestaAgentInterface* PluginManager::orvestaAgentInterface() const {
    // The lock covers reading the pointer, not using it: the object must outlive the use that the
    // caller makes of it.
    std::lock_guard lock(interfacesMutex_);
    return orvestaAgentInterface_.get();
}

KVEngineInterface* PluginManager::kvEngineInterface() const {
    std::lock_guard lock(interfacesMutex_);
    return kvEngineInterface_.get();
}

PluginManagerDelegate* PluginManager::delegate() const {
    std::lock_guard lock(interfacesMutex_);
    return delegate_.get();
}

// A value other than 0 makes load return at once. Plugins already loaded are not touched.
void PluginManager::setUninstalling(int32_t uninstalling) { uninstalling_.store(uninstalling); }

// ---- Loading ---------------------------------------------------------------------------------------------

void PluginManager::load(bool initialize, bool checkForUpdates) {
    if (uninstalling_.load() != 0) {
        logger().info(QStringLiteral("PluginManager: The Endpoing is uninstalling...plugins will not load."));
        return;
    }
    logger().info(QStringLiteral("PluginManager: Loading plugins."));
    guarded(
        [&] {
            {
                // Only the command tables are emptied here. The modules themselves are replaced
                // one by one, as loadPlugin unloads each before it loads it again.
                std::lock_guard lock(commandsMutex_);
                pluginCommandDictionary_.clear();
                pluginNameCommandDictionary_.clear();
            }
            // A plugin the policy no longer enables loses its crash count.
            crashGuard_.keepOnly(policy_.plugins().value_or(QStringList()));
            for (const QString& bundlePath : plugInBundles()) {
                // Null when the bundle gives no name; such a bundle is not loaded and goes
                // straight to the replacement below.
                const std::optional<QString> name = PluginModule::getPluginNameForFilePath(bundlePath);
                bool loaded = false;
                if (name) {
                    loaded = loadPlugin(*name, initialize);
                    if (loaded && checkForUpdates) requestPlugin(*name, true);
                }
                // A bundle that does not load is replaced: deleted without its uninstall hook,
                // and downloaded afresh. One set aside for crashing stays until another version
                // comes.
                if (!loaded && name && crashGuard_.isSetAside(*name)) {
                    // Asked for as an update, so that a newer bundle can end the plugin's
                    // exclusion.
                    if (checkForUpdates) requestPlugin(*name, true);
                    continue;
                }
                // loadPlugin itself deletes a bundle that the policy does not enable. The
                // existence check then fails, and the plugin is not downloaded again. The name
                // comes from the file name here because the bundle may not have given one.
                if (!loaded && Utility::fileExists(bundlePath) && removePluginFile(bundlePath, false))
                    requestPlugin(packageNameOfBundle(bundlePath), false);
            }
            for (const QString& name : policy_.plugins().value_or(QStringList())) {
                // A bundle deleted in the loop above is missing here too, and is asked for a
                // second time; requestPlugin drops the repeat while the first request is still
                // listed.
                if (Utility::folderExists(PluginModule::getFilePathForPluginName(name))) continue;
                logger().info(QStringLiteral("PluginManager: Required plugin file does not exist: %1"), name);
                requestPlugin(name, false);
            }
            showRegisteredPluginCommands();
        },
        [](const QString& description) { logger().exception(QStringLiteral("PluginManager load: %1"), description); });
}

// Wraps loadPluginBundle with what has to happen whatever its outcome: exceptions are caught, a
// module that got halfway is stopped, and the delegate is told.
bool PluginManager::loadPlugin(const QString& name, bool initialize) {
    logger().info(QStringLiteral("PluginManager: loadPlugin: %1 initialize:%2"), name,
                  initialize ? QStringLiteral("Yes") : QStringLiteral("No"));
    // The policy is asked first. A set-aside plugin that is no longer enabled goes on to
    // loadPluginBundle, which deletes its bundle instead of keeping it.
    if (isPluginEnabled(name) && crashGuard_.isSetAside(name)) {
        logger().error(QStringLiteral("PluginManager: Plugin %1 is not loaded: it crashed the daemon %2 times in a row."), name,
                       crashGuard_.crashCount(name));
        // This early return sends no load error notice.
        return false;
    }
    // Lives outside the guarded body, so that a module made before an exception or a refusal can
    // still be reached and stopped.
    LoadAttempt attempt;
    bool loaded = false;
    guarded([&] { loaded = loadPluginBundle(name, initialize, attempt); },
            [&](const QString& description) {
                logger().exception(QStringLiteral("PluginManager: loadPlugin:%1 : %2"), name, description);
            });
    // A module that began its initialisation and is not kept is stopped before it is dropped, so
    // that its code is not released under threads it may have started.
    if (!loaded && attempt.module && attempt.initialised)
        guarded([&] { stopModule(attempt.module); },
                [&](const QString& description) {
                    logger().exception(QStringLiteral("PluginManager: loadPlugin:%1 : %2"), name, description);
                });
    // Gives up this function's hold. After a successful load the tables have their own; after a
    // failed one the module is destroyed here and its code released with it.
    attempt.module.reset();

    if (loaded) {
        logger().info(QStringLiteral("PluginManager: Plugin loaded successfully: %1"), name);
        // A load without initialisation is the one that follows a download, and that path reports
        // its own result.
        if (initialize) notifyPluginLoaded(name);
    } else {
        logger().error(QStringLiteral("PluginManager: Plugin not loaded: %1: %2"), name,
                       PluginModule::getFilePathForPluginName(name));
        notifyPluginLoadError(name);
    }
    return loaded;
}

// Each return of false leaves the plugin out of the tables; registering it is the last step, so
// other threads never find a module that is still being set up.
bool PluginManager::loadPluginBundle(const QString& name, bool initialize, LoadAttempt& attempt) {
    SystemLogger& log = logger();
    // Comes first so that an old and a new instance are not listed side by side. It also means
    // that a plugin refused further down is no longer running.
    unloadPlugin(name);

    const QString path = PluginModule::getFilePathForPluginName(name);
    log.info(QStringLiteral("PluginManager: Loading plugin: %1"), name);
    // Must pass before the loader opens the bundle, because opening it already runs its code and
    // the loader does not check signatures. A missing folder and a bad signature both end here,
    // under the same log line.
    if (!verifyPluginFileCodeSigned(path)) {
        log.error(QStringLiteral("PluginManager: Plugin %1 file does not exist: %2"), name, path);
        return false;
    }
    if (!isPluginEnabled(name)) {
        log.info(QStringLiteral("PluginManager: Plugin not enabled in policy: %1"), name);
        // The bundle is deleted, with its uninstall hook, and not just skipped. The signature
        // check above has already allowed its code to run.
        removePluginFile(path, true);
        return false;
    }

    log.info(QStringLiteral("PluginManager: Loading plugin bundle: %1"), name);
    // From here on the plugin's code runs: its library's initialisers, its class, its start.
    const PluginCrashGuard::Call call = crashGuard_.enter(name);
    const Bundle bundle(path);
    const PluginLoader::Result result = PluginLoader::load(bundle);
    if (result.status == PluginLoader::Status::NoPrincipalClass) {
        log.debug(QStringLiteral("PluginManager: %1: %2"), name, result.reason);
        log.error(QStringLiteral("PluginManager: Invalid plugin module: %1"), path);
        log.error(QStringLiteral("PluginManager: Could not load plugin main class."));
        return false;
    }
    if (result.status == PluginLoader::Status::NotInstantiated) {
        log.error(QStringLiteral("PluginManager: Could not instantiate the plugin principal class: %1"), result.principalClass);
        return false;
    }
    // Handed over before the first call into the module, so that an exception from any of the
    // calls below leaves it with loadPlugin for clean-up.
    attempt.module = result.module;
    const Module& module = attempt.module;

    log.info(QStringLiteral("PluginManager: Loaded plugin: %1 version: %2 (%3)"), name, module->version(),
             module->palomirPackageVersion());
    log.info(QStringLiteral("PluginManager: Plugin internal name: %1 (%2)"), module->name(), module->friendlyName());
    if (const std::optional<QVariantMap> policyInfo = policy_.policyForPluginPackageName(name))
        module->setPolicyInfo(policyInfo);

    // Stays empty without initialisation, and the plugin is then registered without commands.
    QStringList commands;
    if (initialize) {
        OrvestaAgentInterface* agent = orvestaAgentInterface();
        // Both interfaces are set before initializeJsonPolicy, so that the plugin has them while
        // it starts.
        module->setOrvestaAgentInterface(agent);
        module->setKvEngineInterface(kvEngineInterface());
        // Set before the call and not after it: a plugin that throws halfway through may already
        // have started threads, and has to be stopped like one that finished.
        attempt.initialised = true;
        commands = module->initializeJsonPolicy(agent, policy_.policyJSON());
        module->setLogLevel(log.logLevel());
        // An initialised plugin without commands counts as failed. loadPlugin then stops it, and
        // load replaces its bundle with a fresh download.
        if (commands.isEmpty()) {
            log.error(QStringLiteral("PluginManager: ERROR: Loaded plugin (%1) does not support any commands!"), name);
            return false;
        }
    }
    addLoadedModule(name, bundle, module, commands);
    return true;
}

void PluginManager::addLoadedModule(const QString& name, const Bundle& bundle, const Module& module,
                                    const QStringList& commands) {
    // Where both locks are needed, modulesMutex_ is taken before commandsMutex_. Keep this order
    // in new code, or two threads can block each other.
    std::lock_guard modulesLock(modulesMutex_);
    {
        std::lock_guard commandsLock(commandsMutex_);
        // The names outlive the module's code (unloadPlugin keeps them listed).
        for (const QString& command : commands) {
            const QString kept = PluginModule::hostCopy(command);
            // insert replaces an existing entry: a command that two plugins offer goes to the one
            // loaded last.
            pluginCommandDictionary_.insert(kept, module);
            pluginNameCommandDictionary_.insert(kept, name);
        }
    }
    pluginModules_.append(module);
    // unloadPlugin leaves the name in the list, so a reload would otherwise add it twice.
    if (!pluginModuleNames_.contains(name)) pluginModuleNames_.append(name);
    pluginBundleDictionary_.insert(name, bundle);
}

// ---- Unloading ------------------------------------------------------------------------------------------

bool PluginManager::takeOutModule(const Module& module, const QString& name) {
    std::lock_guard modulesLock(modulesMutex_);
    // The single point that decides who stops a module: of two threads unloading it, one finds it
    // in the list and the other gets false and leaves it alone.
    if (!pluginModules_.removeOne(module)) return false;
    pluginBundleDictionary_.remove(name);
    std::lock_guard commandsLock(commandsMutex_);
    // The table is keyed by command, so the module's entries are found by comparing values. The
    // table of command names keeps its entries.
    for (auto it = pluginCommandDictionary_.begin(); it != pluginCommandDictionary_.end();) {
        if (it.value() == module)
            it = pluginCommandDictionary_.erase(it);
        else
            ++it;
    }
    return true;
}

void PluginManager::stopModule(const Module& module) {
    // Both calls run the plugin's code and may throw, so callers wrap this in guarded. An
    // exception from the first skips the second.
    module->uninitialize();
    module->unload();
}

// Does nothing for a plugin that is not loaded, so loadPluginBundle and replaceInstalledPlugin
// call it without asking first.
void PluginManager::unloadPlugin(const QString& name) {
    logger().info(QStringLiteral("PluginManager: unloadPlugin: %1"), name);
    // Declared outside the guarded body: an exception from the plugin can have its type and text
    // in the plugin's code, and this hold keeps that code mapped until the handler has read them.
    Module module;
    guarded(
        [&] {
            if (!isPluginLoaded(name)) return;
            module = pluginModuleForName(name);
            // Taken out of the tables before it is called: no lock is held while it stops, and
            // an unload that runs at the same time stops it at most once.
            if (module && takeOutModule(module, name)) {
                stopModule(module);
                // Comes after the stop, so a module that throws while stopping is logged and gives
                // no unloaded notice.
                notifyPluginUnloaded(name);
            }
            logger().info(QStringLiteral("PluginManager: Plugin %1 was unloaded."), name);
        },
        [&](const QString& description) {
            logger().exception(QStringLiteral("PluginManager: unloadPlugin: %1 : %2"), name, description);
        });
}

void PluginManager::unload() {
    logger().info(QStringLiteral("PluginManager: Unloading plugins."));
    QList<Module> modules;
    {
        std::lock_guard modulesLock(modulesMutex_);
        std::lock_guard commandsLock(commandsMutex_);
        // Emptying the tables under both locks means that no new command can find a module, while
        // the stopping below runs without a lock. Unlike unloadPlugin, this also clears the lists
        // of names, and it sends no notices.
        modules.swap(pluginModules_);
        pluginModuleNames_.clear();
        pluginBundleDictionary_.clear();
        pluginCommandDictionary_.clear();
        pluginNameCommandDictionary_.clear();
    }
    // Each module on its own: one that fails to stop keeps no other from stopping.
    for (const Module& module : std::as_const(modules))
        guarded([&] { stopModule(module); },
                [](const QString& description) { logger().exception(QStringLiteral("PluginManager: unload: %1"), description); });
}

void PluginManager::uninstallPlugins() {
    logger().info(QStringLiteral("PluginManager: Uninstalling plugins."));
    // Works on a copy of the list. The modules stay registered and their bundles stay on disk;
    // this runs just their uninstall hooks.
    const QList<Module> modules = pluginModules();
    guarded(
        [&] {
            for (const Module& module : modules) {
                logger().debug(QStringLiteral("PluginManager: Uninstalling plugin: %1"), module->name());
                module->uninstallPlugin();
            }
        },
        [](const QString& description) { logger().exception(QStringLiteral("PluginManager: uninstallPlugins: %1"), description); });
}

// ---- Deleting bundles ----------------------------------------------------------------------------------------

void PluginManager::runUninstallHook(const QString& path) {
    // Code without a valid signature is not run, not even for its own removal. The callers carry
    // on without the hook.
    if (!verifyPluginFileCodeSigned(path)) return;
    // An instance of its own, never initialised, runs the hook; the loaded module (if any) is
    // not touched.
    Module instance;
    // The instance is held outside the guarded body, so that the plugin's code is still mapped
    // when the handler reads an exception from it.
    guarded(
        [&] {
            instance = PluginLoader::load(Bundle(path)).module;
            // The loader gives no module when the code cannot be opened or makes no instance; the
            // hook is then skipped silently.
            if (!instance) return;
            instance->uninstallPlugin();
            instance->unload();
        },
        [&](const QString& description) {
            logger().exception(QStringLiteral("PluginManager: removePluginFile:%1 : %2"), path, description);
        });
}

// The result is that of the deletion alone: a hook that was skipped or threw does not stop it. A
// loaded instance is not unloaded here.
bool PluginManager::removePluginFile(const QString& path, bool uninstall) {
    logger().info(QStringLiteral("PluginManager: Removing plugin file: %1"), path);
    if (uninstall) runUninstallHook(path);
    return UserFolderWalk::removeTree(path);
}

bool PluginManager::removePluginByName(const QString& name) {
    const QString path = PluginModule::getFilePathForPluginName(name);
    // A name without a path must stop here, before an empty path reaches the deletion.
    if (path.isEmpty()) return false;
    return removePluginFile(path, true);
}

void PluginManager::removeAllPlugins(bool) {
    // Looks at all entries of the folder, while the loop below removes just the plugin bundles.
    if (FileManagerExtensions::enumerateFilesAtPath(plugInsFolder(), false).isEmpty()) return;
    logger().info(QStringLiteral("PluginManager: Removing all plugin files."));
    for (const QString& bundlePath : plugInBundles()) removePluginFile(bundlePath, true);
}

void PluginManager::showRegisteredPluginCommands() const {
    QStringList names;
    QMap<QString, QString> nameCommands;
    {
        // The tables are copied under the locks and logged after they are released, so that
        // writing the log does not hold up other threads.
        std::lock_guard modulesLock(modulesMutex_);
        std::lock_guard commandsLock(commandsMutex_);
        names = pluginModuleNames_;
        nameCommands = pluginNameCommandDictionary_;
    }
    SystemLogger& log = logger();
    log.info(QStringLiteral("PluginManager: Loaded plugins:"));
    if (names.isEmpty()) {
        log.info(QStringLiteral("PluginManager: No plugins are loaded."));
        return;
    }
    for (const QString& name : std::as_const(names)) {
        log.info(QStringLiteral("PluginManager:  plugin: %1"), name);
        // Commands are the keys, so each plugin's own are found by going through the whole table.
        // Plugins unloaded on their own since are still listed.
        for (auto it = nameCommands.cbegin(); it != nameCommands.cend(); ++it)
            if (it.value() == name) log.info(QStringLiteral("PluginManager:   command: %1"), it.key());
    }
}

// ---- Registry ----------------------------------------------------------------------------------------------

bool PluginManager::isPluginEnabled(const QString& name) const { return policy_.isPluginEnabled(name); }

bool PluginManager::isPluginLoaded(const QString& name) const {
    bool loaded = false;
    // Asking for a name runs the plugin's code, so it is done on a copy without a lock. The copied
    // pointers keep that code in place even when another thread unloads the plugin meanwhile.
    const QList<Module> modules = pluginModules();
    guarded("isPluginLoaded", [&] {
        for (const Module& module : modules)
            if (module->name() == name) {
                loaded = true;
                return;
            }
    });
    return loaded;
}

// Accepts the friendly name too, unlike isPluginLoaded. The loop does not stop at a match, so the
// last of several wins; null when there is none.
PluginManager::Module PluginManager::pluginModuleForName(const QString& name) const {
    Module found;
    const QList<Module> modules = pluginModules();
    guarded("pluginModuleForName", [&] {
        for (const Module& module : modules)
            if (module->name() == name || module->friendlyName() == name) found = module;
    });
    return found;
}

bool PluginManager::verifyPluginFileCodeSigned(const QString& path) const {
    // The cheap tests come first, so the signature is examined only for a path that is a folder.
    return !path.isEmpty() && Utility::folderExists(path) &&
           BundleExtensions::codeSignState(Bundle(path)) == CodeSignStateValid;
}

bool PluginManager::verifyPluginInstalled(const QString& name) const {
    const QString path = PluginModule::getFilePathForPluginName(name);
    // Presence alone: neither the signature nor the policy is looked at.
    return !path.isEmpty() && Utility::fileExists(path);
}

QList<PluginManager::Module> PluginManager::pluginModules() const {
    std::lock_guard lock(modulesMutex_);
    // The copy shares ownership of the modules, so a caller can loop over it while plugins are
    // being unloaded.
    return pluginModules_;
}

QStringList PluginManager::pluginModuleNames() const {
    std::lock_guard lock(modulesMutex_);
    return pluginModuleNames_;
}

QMap<QString, PluginManager::Module> PluginManager::pluginCommandDictionary() const {
    std::lock_guard lock(commandsMutex_);
    return pluginCommandDictionary_;
}

QMap<QString, QString> PluginManager::pluginNameCommandDictionary() const {
    std::lock_guard lock(commandsMutex_);
    return pluginNameCommandDictionary_;
}

QMap<QString, Bundle> PluginManager::pluginBundleDictionary() const {
    // The bundles belong to modulesMutex_, together with the module list, and not to the lock of
    // the command tables.
    std::lock_guard lock(modulesMutex_);
    return pluginBundleDictionary_;
}

QStringList PluginManager::pluginRequests() const {
    std::lock_guard lock(requestsMutex_);
    return pluginRequests_;
}

QVariantMap PluginManager::pluginPackage(const QString& name) const {
    QString semver = PluginModule::getPluginPalomirVersionForFilePath(PluginModule::getFilePathForPluginName(name));
    // A plugin that is not installed is described with "1.5.0", so that the service always gets a
    // version to compare with.
    if (semver.isEmpty()) semver = kDefaultPackageVersion;
    QVariantMap package{{QStringLiteral("name"), name}, {QStringLiteral("semver"), semver}};
    if (const std::optional<QString> channel = updateService_.channel()) package.insert(QStringLiteral("channel"), *channel);
    return package;
}

// ---- Update requests ------------------------------------------------------------------------------------------

void PluginManager::checkForUpdatedPlugins(bool includeMissing) {
    logger().info(QStringLiteral("PluginManager: Checking for updated plugins."));
    // A bundle without a readable name passes null on, which requestPlugin logs and drops.
    for (const QString& bundlePath : plugInBundles()) requestPlugin(PluginModule::getPluginNameForFilePath(bundlePath), true);
    if (includeMissing) {
        for (const QString& name : policy_.plugins().value_or(QStringList())) {
            if (Utility::folderExists(PluginModule::getFilePathForPluginName(name))) continue;
            logger().info(QStringLiteral("PluginManager: Required plugin file does not exist: %1"), name);
            requestPlugin(name, false);
        }
    }
    // Each pending request reports to the updater when it ends. With none pending nobody else
    // would, and the check would stay open, so it is closed here as not updated.
    if (!isUpdatingPlugin()) pluginUpdater_.notifyUpdated(false);
}

// Lets one request per plugin run at a time. A listed name must be taken off again on every way a
// request can end, or the plugin is not asked for again and isUpdatingPlugin stays true.
void PluginManager::requestPlugin(const std::optional<QString>& name, bool update) {
    SystemLogger& log = logger();
    log.info(QStringLiteral("PluginManager: requestPlugin: %1"), name);
    if (!name) {
        log.error(QStringLiteral("PluginManager: requestPlugin: pluginName is nil"));
        return;
    }
    // The name becomes part of a path in the PlugIns folder, so one that is not a plain file name
    // is refused before it is listed.
    if (!PluginModule::isPlainPluginName(*name)) {
        log.error(QStringLiteral("PluginManager: requestPlugin: not a plugin name: %1"), *name);
        return;
    }
    bool listed = false;
    {
        std::lock_guard lock(requestsMutex_);
        // Looking and adding happen under one lock, so that two threads asking for the same plugin
        // cannot both start a request.
        listed = pluginRequests_.contains(*name);
        if (!listed) pluginRequests_.append(*name);
    }
    if (listed) {
        log.info(QStringLiteral("PluginManager: Plugin was already requested: %1"), *name);
        return;
    }
    // Runs after requestsMutex_ is released, since the end of a request takes that lock again.
    startPluginRequest(*name, update);
}

void PluginManager::startPluginRequest(const QString& name, bool update) {
    const std::optional<QString> channel = updateService_.channel();
    logger().info(QStringLiteral("PluginManager: Requesting plugin: %1 from channel: %2"), name, channel);
    // The answer comes on the main thread; it is taken on a later turn, and dropped with the manager.
    const QPointer<QObject> context(&mainContext_);
    // The answer is bound to copies of the name, the flag and the channel, because the caller's
    // variables are gone by the time it comes.
    updateService_.checkUpdatedPlugin(
        name, {pluginPackage(name)}, update,
        [this, context, name, update, channel](qint64 status, const std::optional<QVariantMap>& answer) {
            // A null pointer means that the manager was destroyed meanwhile; `this` must not be
            // used then. A call already queued is dropped by Qt together with its context object.
            if (!context) return;
            QMetaObject::invokeMethod(
                context.data(), [this, name, update, channel, status, answer] { pluginRequestAnswered(name, update, channel, status, answer); },
                Qt::QueuedConnection);
        });
}

void PluginManager::pluginRequestAnswered(const QString& name, bool update, const std::optional<QString>& channel,
                                          qint64 status, const std::optional<QVariantMap>& answer) {
    // Two ways lead out: a started download takes the request over, and everything else reaches
    // the last line, which ends it as not updated.
    SystemLogger& log = logger();
    if (status == 200) {
        log.info(QStringLiteral("PluginManager: An updated plugin is available for: %1"), name);
        const PluginOffer offer = readOffer(name, answer.value_or(QVariantMap()));
        // An offer without an address matches neither branch and ends as not updated. One with an
        // address is refused by its size before anything is fetched.
        if (const std::optional<QString> refusal = DownloadManager::offerRefusal(offer.size); refusal && !offer.url.isEmpty()) {
            log.error(QStringLiteral("PluginManager: The plugin %1 is not downloaded: %2."), name, *refusal);
        } else if (!offer.url.isEmpty()) {
            log.info(QStringLiteral("PluginManager: Downloading plugin: %1 (%2) from channel: %3"), name, offer.semver, channel);
            downloadAndInstallPlugin(offer.url, DownloadManager::newUpdateFilePath(), name,
                                     PluginModule::getFilePathForPluginName(name), update, offer.size, offer.md5);
            // The request stays listed during the download; its completion takes it off.
            return;
        }
    } else if (status == UpdateStatusNoPluginUpdate) {
        log.info(QStringLiteral("PluginManager: No plugin update is available: %1"), name);
    } else {
        log.error(QStringLiteral("PluginManager: Failed to get plugin data for plugin: %1 from Palomir: %2"), name, status);
    }
    endPluginRequestNotUpdated(name);
}

// The download manager given to the constructor, or the shared one when none was given. It is
// looked up at each use, so the shared one is not made before it is needed.
DownloadManager& PluginManager::downloads() { return downloads_ ? *downloads_ : DownloadManager::instance(); }

void PluginManager::downloadAndInstallPlugin(const QString& url, const QString& localFilePath, const QString& name,
                                             const QString& pluginFilePath, bool update, qint64 packageFileSize,
                                             const QString& packageMD5Hash) {
    logger().info(QStringLiteral("PluginManager: downloadAndInstallPlugin: %1"), WebService::displayURL(QUrl(url)));
    // Copied into the completion, which runs after this function has returned. The limit passed
    // with it comes from the offered size.
    const PluginDownload download{url, localFilePath, name, pluginFilePath, update, packageFileSize, packageMD5Hash};
    downloads().downloadFile(QUrl(url), localFilePath, DownloadManager::sizeLimitForOffer(packageFileSize),
                             [this, download](qint64 errorCode, const std::optional<QString>& error) {
                                 bool loaded = false;
                                 // An exception leaves `loaded` false and does not skip the steps
                                 // below, so the request is always taken off the list.
                                 guarded([&] { loaded = installDownloadedPlugin(download, errorCode, error); },
                                         [&](const QString& description) {
                                             logger().exception(QStringLiteral("PluginManager: downloadAndInstallPlugin: %1"),
                                                                description);
                                         });
                                 // Taken off before the updater hears of the end, so that
                                 // isUpdatingPlugin no longer counts this plugin when it does.
                                 removePluginFromUpdateRequestList(download.name);
                                 // notifyPluginUpdated also tells the updater, so each download
                                 // reports to it once, whichever branch runs.
                                 if (loaded && download.update)
                                     notifyPluginUpdated(download.name);
                                 else
                                     pluginUpdater_.notifyUpdated(loaded);
                             });
}

// Takes the archive through its checks, unpacking, exchange and loading, and gives true only when
// the new bundle was loaded. Nothing installed changes until replaceInstalledPlugin.
bool PluginManager::installDownloadedPlugin(const PluginDownload& download, qint64 errorCode, const std::optional<QString>& error) {
    SystemLogger& log = logger();
    // The download is removed on every path, after the unpacking folder.
    const auto removeDownload = [&] {
        ::unlink(PathCodec::encode(download.localFilePath).constData());
    };
    if (errorCode != 0 || error) {
        log.error(QStringLiteral("PluginManager: Plugin download error: %1"), error.value_or(QString::number(errorCode)));
        removeDownload();
        return false;
    }
    // There is no file to remove in this case, so it returns directly.
    if (!Utility::fileExists(download.localFilePath)) return false;
    log.info(QStringLiteral("PluginManager: Plugin downloaded: %1"), download.name);
    // Hash and size are both compared with the offer before the archive is opened, so a truncated
    // download is dropped without being unpacked.
    if (FileMD5Hash::md5HashForItemAtPath(download.localFilePath) != download.packageMD5Hash ||
        Utility::fileSize(download.localFilePath) != download.packageFileSize) {
        log.error(QStringLiteral("PluginManager: Downloaded plugin MD5 or file size were incorrect!"));
        removeDownload();
        return false;
    }
    log.info(QStringLiteral("PluginManager: Downloaded plugin is valid."));
    log.info(QStringLiteral("PluginManager: Extracting and installing plugin..."));

    // "PlugIns/X.plugin" is unpacked into "PlugIns/X.plugin_folder". Being next to the target
    // keeps it on the same file system, which the exchange by rename needs.
    const QString folder = download.pluginFilePath + QStringLiteral("_folder");
    log.info(QStringLiteral("PluginManager: Extracting plugin from: %1"), download.localFilePath);
    // A new installation has no PlugIns folder until its first plugin arrives.
    if (const std::optional<QString> why = preparePlugInsFolder()) {
        log.error(QStringLiteral("PluginManager: The PlugIns folder cannot be used: %1"), *why);
        removeDownload();
        return false;
    }
    if (FileSystemCalls::itemStatus(folder)) {  // a link counts as itself
        log.info(QStringLiteral("PluginManager: Removing previous folder: %1"), folder);
        // Files left from an earlier attempt would otherwise mix with the new ones.
        UserFolderWalk::removeTree(folder);
    }
    log.info(QStringLiteral("PluginManager: Extracting plugin to: %1"), folder);
    const ZipArchive::Result unpacked = ZipArchive::unpack(download.localFilePath, folder);
    if (unpacked != ZipArchive::Result::Ok) {
        log.error(QStringLiteral("PluginManager: Plugin failed to extract!"));
        log.debug(QStringLiteral("PluginManager: %1: %2"), download.name, ZipArchive::resultText(unpacked));
        removeDownload();
        return false;
    }
    log.info(QStringLiteral("PluginManager: Plugin extraction was successful."));
    // The archive must hold the bundle as "build/X.plugin", under the very name it is installed
    // by; with another layout the staged path does not exist and the install is refused.
    const QString bundleName = download.pluginFilePath.mid(download.pluginFilePath.lastIndexOf(QLatin1Char('/')) + 1);
    const bool installed = replaceInstalledPlugin(download, folder + QStringLiteral("/build/") + bundleName);
    if (!installed) log.error(QStringLiteral("PluginManager: Plugin format is invalid for %1."), download.name);
    UserFolderWalk::removeTree(folder);
    removeDownload();

    bool loaded = false;
    if (installed) {
        log.info(QStringLiteral("PluginManager: Plugin was installed to: %1"), download.pluginFilePath);
        // Loaded without its commands: the next start loads it with them.
        loaded = loadPlugin(download.name, false);
    }
    showRegisteredPluginCommands();
    return loaded;
}

bool PluginManager::replaceInstalledPlugin(const PluginDownload& download, const QString& stagedBundle) {
    // The new bundle is checked before anything installed is touched.
    if (!isFolderNoFollow(stagedBundle) || !verifyPluginFileCodeSigned(stagedBundle)) return false;
    // The old module is stopped before its bundle is touched, so that it does not run on while its
    // files are exchanged.
    unloadPlugin(download.name);
    // The old bundle's uninstall hook runs while it is still in place; it is then exchanged with
    // the new one in one step (both lie in the PlugIns folder), so that the bundle path holds a
    // whole old or a whole new bundle at every moment. The old one ends up at the staged path and
    // goes with the extraction folder.
    const QByteArray from = PathCodec::encode(stagedBundle);
    const QByteArray to = PathCodec::encode(download.pluginFilePath);
    // Decides both whether a hook runs and which form of rename is used.
    const bool installed = FileSystemCalls::itemStatus(download.pluginFilePath).has_value();
    if (installed) {
        logger().info(QStringLiteral("PluginManager: Replacing plugin file: %1"), download.pluginFilePath);
        runUninstallHook(download.pluginFilePath);
    }
    // RENAME_EXCHANGE needs something at both paths, and RENAME_NOREPLACE needs the target to be
    // free. If the target appeared or vanished since the check above, the call fails instead of
    // overwriting anything.
    const int moved = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), installed ? RENAME_EXCHANGE : RENAME_NOREPLACE);
    if (moved != 0) {
        logger().error(QStringLiteral("PluginManager: The plugin could not be put in place: %1"),
                       QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    // Writes the folder's changed entries to the disk, so that the exchange outlasts a power loss.
    FileSystemCalls::syncFolder(plugInsFolder());
    return true;
}

// The end of a request that never started a download. The order is that of the download's
// completion: off the list first, then the report.
void PluginManager::endPluginRequestNotUpdated(const QString& name) {
    removePluginFromUpdateRequestList(name);
    pluginUpdater_.notifyUpdated(false);
}

void PluginManager::removePluginFromUpdateRequestList(const QString& name) {
    std::lock_guard lock(requestsMutex_);
    pluginRequests_.removeOne(name);
}

bool PluginManager::isUpdatingPlugin() const {
    std::lock_guard lock(requestsMutex_);
    // True from the moment a request is listed until its answer, or its download and install, is
    // finished.
    return !pluginRequests_.isEmpty();
}

// ---- Notices ------------------------------------------------------------------------------------------------

void PluginManager::sendNotice(Notice notice, const QString& name) {
    // Without a delegate nothing is queued, so one that is set later does not hear of earlier
    // events.
    if (!delegate()) return;
    // The thread that loads or unloads a plugin does not wait for the delegate: the call is made
    // later, on the main thread.
    ObjectExtensions::performSelectorOnMainThread(
        &mainContext_,
        [this, notice, name] {
            switch (notice) {
            case Notice::Loaded: pluginDidLoad(name); break;
            case Notice::LoadError: pluginDidLoadError(name); break;
            case Notice::Unloaded: pluginDidUnload(name); break;
            case Notice::Updated: pluginDidUpdate(name); break;
            }
        },
        kNoticeDelaySeconds);
}

void PluginManager::notifyPluginLoaded(const QString& name) { sendNotice(Notice::Loaded, name); }

void PluginManager::notifyPluginLoadError(const QString& name) { sendNotice(Notice::LoadError, name); }

void PluginManager::notifyPluginUnloaded(const QString& name) { sendNotice(Notice::Unloaded, name); }

void PluginManager::notifyPluginUpdated(const QString& name) {
    sendNotice(Notice::Updated, name);
    // The updater is told at once, while the delegate's notice queued above arrives half a second
    // later.
    pluginUpdater_.notifyUpdated(true);
}

void PluginManager::pluginDidLoad(const QString& name) {
    // The delegate is read at delivery and not when the notice was queued, so one that was cleared
    // meanwhile is not called. Its lock is free again by then, so the delegate may call back into
    // the manager.
    if (PluginManagerDelegate* target = delegate()) target->pluginDidLoad(name);
}

void PluginManager::pluginDidLoadError(const QString& name) {
    if (PluginManagerDelegate* target = delegate()) target->pluginLoadError(name);
}

void PluginManager::pluginDidUnload(const QString& name) {
    if (PluginManagerDelegate* target = delegate()) target->pluginDidUnload(name);
}

void PluginManager::pluginDidUpdate(const QString& name) {
    if (PluginManagerDelegate* target = delegate()) target->pluginDidUpdate(name);
}
