// Running commands on the loaded plugins and the queries over them. Lookups take the command-table
// lock; walks copy the module list under its lock and call the modules after releasing it.
#include "agent/shared/CommandContext.h"
#include "agent/shared/ScheduledTaskIdentity.h"
#include "foundation/JSONConvert.h"
#include "foundation/SystemLogger.h"
#include "plugins/PluginManager.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

}  // namespace

// ---- Commands ------------------------------------------------------------------------------------------

int32_t PluginManager::execCommand(const QString& command, const std::shared_ptr<CommandContext>& context,
                                   const std::optional<QString>& data) {
    SystemLogger& log = logger();
    // Starts as a failure, so the early return for an unregistered command reports
    // PluginExecFailed.
    int32_t result = PluginExecFailed;
    // Held for the whole call: an unload meanwhile cannot release the plugin's code under it.
    Module module;
    QString pluginName;
    guarded(
        [&] {
            {
                // Both tables are read under one lock, so module and name come from the same
                // registration. The lock ends before the module runs, so a long command does not
                // hold up other lookups.
                std::lock_guard lock(commandsMutex_);
                module = pluginCommandDictionary_.value(command);
                pluginName = pluginNameCommandDictionary_.value(command);
            }
            if (!module) {
                log.error(QStringLiteral("PluginManager: No plugin is registered for command: %1"), command);
                return;
            }
            log.info(QStringLiteral("PluginManager: Executing command: %1"), command);
            {
                // Must be a named variable: it lasts to the end of this inner block, so it covers
                // the command and is gone before the state queries below. A temporary would end
                // before the next line ran.
                const PluginCrashGuard::Call call = crashGuard_.enter(pluginName);
                result = module->execCommand(command, context, data);
            }
            // Any other code goes back to the caller unchanged. Only PluginExecFailed leads to
            // further calls into the module, which fetch its state for the log.
            if (result != PluginExecFailed) return;
            const QString stateDescription = module->pluginStateDesc();
            const QString name = module->name();
            log.error(QStringLiteral("PluginManager: Plugin %1 failed to execute command: %2"), name, command);
            log.error(QStringLiteral("PluginManager: Plugin %1 state: %2 (%3)"), name,
                      static_cast<quint32>(module->pluginState()), stateDescription);
        },
        [&](const QString& description) {
            log.exception(QStringLiteral("PluginManager: execCommand: %1"), description);
            result = PluginExecFailed;
        });
    return result;
}

// Tells only that the command is registered; canExecCommand also asks whether its module is free.
bool PluginManager::isPluginCommand(const QString& command) const { return pluginModuleForCommand(command) != nullptr; }

// Hands out a shared handle copied under the lock, so the caller can use the module after the lock
// is released. An unregistered command gives null.
PluginManager::Module PluginManager::pluginModuleForCommand(const QString& command) const {
    std::lock_guard lock(commandsMutex_);
    return pluginCommandDictionary_.value(command);
}

bool PluginManager::canExecCommand(const QString& command) const {
    const Module module = pluginModuleForCommand(command);
    if (!module) return false;
    // Starts as busy, so an isBusy that throws before answering leaves the command refused rather
    // than allowed.
    bool busy = true;
    guarded("canExecCommand", [&] { busy = module->isBusy(); });
    return !busy;
}

std::optional<QString> PluginManager::pluginNameForCommand(const QString& command) const {
    // The modules lock is taken before the commands lock, here and in commandsForPlugin. Taking
    // them in the opposite order elsewhere could deadlock with these two. Both are needed at once
    // because a name in the command table counts only while a module of that name is listed.
    std::lock_guard modulesLock(modulesMutex_);
    std::lock_guard commandsLock(commandsMutex_);
    const auto it = pluginNameCommandDictionary_.constFind(command);
    if (it == pluginNameCommandDictionary_.cend() || !pluginModuleNames_.contains(it.value())) return std::nullopt;
    return it.value();
}

QStringList PluginManager::commandsForPlugin(const QString& name) const {
    std::lock_guard modulesLock(modulesMutex_);
    std::lock_guard commandsLock(commandsMutex_);
    QStringList commands;
    if (!pluginModuleNames_.contains(name)) return commands;
    // The table is keyed by command, so finding a plugin's commands means scanning all entries.
    // With scan and stop registered to A and update to B, asking for A gives scan and stop.
    for (auto it = pluginNameCommandDictionary_.cbegin(); it != pluginNameCommandDictionary_.cend(); ++it)
        if (it.value() == name) commands.append(it.key());
    return commands;
}

// ---- Busy checks --------------------------------------------------------------------------------------------

PluginManager::Module PluginManager::getPluginBusyRunningCommand(const QString& command) const {
    Module found;
    const QList<Module> modules = pluginModules();
    guarded(
        [&] {
            // The first match ends the walk. An exception ends it too: the modules after it are
            // not asked and the answer is null.
            for (const Module& module : modules)
                if (module->isPluginBusyRunningCommand(command)) {
                    found = module;
                    return;
                }
        },
        [&](const QString& description) {
            logger().exception(QStringLiteral("PluginManager: getPluginBusyRunningCommand: %1"), description);
            found.reset();
        });
    return found;
}

bool PluginManager::anyPluginsBusy() const {
    bool busy = false;
    const QList<Module> modules = pluginModules();
    guarded("anyPluginsBusy", [&] {
        // Has no early exit, so modules after a busy one are still asked. If the first of three is
        // busy and the second throws, the third is skipped but busy is already true.
        for (const Module& module : modules)
            if (module->isBusy()) busy = true;
    });
    return busy;
}

bool PluginManager::isTaskExecuting(const ScheduledTaskIdentity& task) const {
    const std::optional<QString> command = task.command();
    const std::optional<QString> taskID = task.taskID();
    // Without an ID the task cannot be told from another run of the same command, so it counts as
    // not executing.
    if (!taskID) return false;
    bool executing = false;
    const QList<Module> modules = pluginModules();
    guarded("isTaskExecuting", [&] {
        for (const Module& module : modules) {
            if (!module->isBusy() || !module->isPluginBusyRunningCommand(command)) continue;
            const std::shared_ptr<CommandContext> context = module->commandContext();
            // The command alone is not enough, as another schedule may have started it. For task 7
            // running scan, a module busy with scan under schedule 8 does not match. The context
            // may be null, so it is tested first.
            if (context && context->scheduleId() == taskID) executing = true;
        }
    });
    return executing;
}

// ---- Types and protection ------------------------------------------------------------------------------------

namespace {

// The last module whose type query matches gives the value; a module whose type query fails is
// passed over.
template <typename Matches, typename Value>
void walkTypes(const QList<PluginManager::Module>& modules, const Matches& matches, const Value& value) {
    for (const PluginManager::Module& module : modules) {
        // The try sits inside the loop, unlike the guarded walks, so one failing module does not
        // end the search. It covers the value callback as well. With types 5, 2 and 5 for A, B and
        // C, a search for 5 by name sets A and then C; if C's name throws, A stays.
        try {
            if (matches(module)) value(module);
        } catch (...) {
            logger().exception(QStringLiteral("PluginManager: Plugin did not respond to pluginType method."));
        }
    }
}

}  // namespace

QString PluginManager::pluginNameForType(int32_t type) const {
    QString name;
    // The temporary module list lives until the whole call ends, so its handles cover both
    // callbacks. The name is copied because it outlives them, and a string literal's data lies in
    // the plugin's own image. No match leaves the name empty.
    walkTypes(pluginModules(), [type](const Module& module) { return module->pluginType() == type; },
              [&](const Module& module) { name = PluginModule::hostCopy(module->name()); });
    return name;
}

QString PluginManager::pluginFriendlyNameForType(int32_t type) const {
    QString name;
    walkTypes(pluginModules(), [type](const Module& module) { return module->pluginType() == type; },
              [&](const Module& module) { name = PluginModule::hostCopy(module->friendlyName()); });
    return name;
}

int32_t PluginManager::pluginTypeForName(const QString& name) const {
    // Stays at -1 when no module has the name, so callers must test for it before using the type.
    int32_t type = -1;
    walkTypes(pluginModules(), [&name](const Module& module) { return module->name() == name; },
              [&](const Module& module) { type = module->pluginType(); });
    return type;
}

int32_t PluginManager::pluginTypeForFriendlyName(const QString& friendlyName) const {
    int32_t type = -1;
    walkTypes(pluginModules(), [&friendlyName](const Module& module) { return module->friendlyName() == friendlyName; },
              [&](const Module& module) { type = module->pluginType(); });
    return type;
}

void PluginManager::forEachProtectionModule(const char* operation, const std::function<void(const Module&)>& call) const {
    const QList<Module> modules = pluginModules();
    // One guard surrounds the whole loop, so a module that throws keeps the call from reaching
    // those after it. Modules of other types are skipped.
    guarded(operation, [&] {
        for (const Module& module : modules)
            if (module->pluginType() == PluginTypeProtection) call(module);
    });
}

bool PluginManager::isRTPEnabled() const {
    bool enabled = false;
    // Each protection module overwrites the flag, so the last one asked decides: true followed by
    // false gives false. With no protection module the answer is false.
    forEachProtectionModule("isRTPEnabled", [&](const Module& module) { enabled = module->isRTPEnabled(); });
    return enabled;
}

bool PluginManager::isAppBlockEnabled() const {
    bool enabled = false;
    forEachProtectionModule("isAppBlockEnabled", [&](const Module& module) { enabled = module->isAppBlockEnabled(); });
    return enabled;
}

void PluginManager::setRTPEnabled(bool enabled) {
    forEachProtectionModule("setRTPEnabled", [enabled](const Module& module) { module->setRTPEnabled(enabled); });
}

void PluginManager::setAppBlockEnabled(bool enabled) {
    forEachProtectionModule("setAppBlockEnabled", [enabled](const Module& module) { module->setAppBlockEnabled(enabled); });
}

// ---- Passing on, plugin lists ------------------------------------------------------------------------------------

void PluginManager::setPluginLogLevel(qint64 level) {
    // Logged before the modules are told, so this line is still subject to the level in force
    // until now.
    logger().info(QStringLiteral("PluginManager: setPluginLogLevel: %1"), SystemLogger::getLogLevelName(level));
    const QList<Module> modules = pluginModules();
    guarded("setPluginLogLevel", [&] {
        for (const Module& module : modules) module->setLogLevel(level);
    });
}

void PluginManager::updateTelemetryData() {
    const QList<Module> modules = pluginModules();
    guarded("updateTelemetryData", [&] {
        for (const Module& module : modules) module->updateTelemetryData();
    });
}

QString PluginManager::pluginVersions() const {
    QString versions;
    const QList<Module> modules = pluginModules();
    guarded(
        [&] {
            // The encoded dictionaries are joined without a separator, so two plugins give two
            // JSON objects back to back, not an array. One that cannot be encoded adds nothing,
            // and an exception keeps the text gathered so far.
            for (const Module& module : modules) versions += JSONConvert::encodeDictionary(module->dictionary()).value_or(QString());
        },
        [](const QString& description) {
            logger().exception(QStringLiteral("PluginManager: pluginVersions exception: %1"), description);
        });
    // Runs outside the guarded walk, so set-aside plugins are listed even after a module has
    // thrown.
    for (const QVariant& entry : setAsideDictionaries()) versions += JSONConvert::encodeDictionary(entry.toMap()).value_or(QString());
    return versions;
}

QVariantList PluginManager::pluginDictionaries() const {
    QVariantList dictionaries;
    const QList<Module> modules = pluginModules();
    guarded("pluginDictionaries", [&] {
        // Copied in depth because the list is returned after the local module handles are gone.
        for (const Module& module : modules) dictionaries.append(PluginModule::hostCopy(module->dictionary()));
    });
    return dictionaries + setAsideDictionaries();
}

QVariantList PluginManager::setAsideDictionaries() const {
    QVariantList dictionaries;
    // Built from the crash guard's records without calling a plugin. The keys product_name and
    // plugin_version match those of PluginModule::dictionary, so both kinds fit in one list, and
    // loaded set to false marks these.
    for (const PluginCrashGuard::SetAside& plugin : crashGuard_.setAsidePlugins())
        dictionaries.append(QVariantMap{{QStringLiteral("product_name"), plugin.name},
                                        {QStringLiteral("plugin_version"), plugin.version},
                                        {QStringLiteral("loaded"), false}});
    return dictionaries;
}

QVariantList PluginManager::installedPluginPackages() const {
    QVariantList packages;
    const QList<Module> modules = pluginModules();
    guarded("installedPluginPackages", [&] {
        for (const Module& module : modules) packages.append(pluginPackage(PluginModule::hostCopy(module->name())));
    });
    return packages;
}

QStringList PluginManager::installedPluginNames() const { return pluginModuleNames(); }

void PluginManager::bundleDidLoadNotification(const QStringList& loadedClasses) const {
    logger().debug(QStringLiteral("PluginManager: bundleDidLoadNotification:"));
    logger().debug(QStringLiteral("PluginManager: classes: %1"), loadedClasses);
}
