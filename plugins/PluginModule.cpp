/*
 * Supplies the base behaviour of a plugin module: its stored state, its messages to the host and
 * lookups on plugin bundles on disk. The host passes in an agent interface and a policy, which are
 * stored before initialize runs. Later messages fetch that interface and go out through it, or are
 * dropped when none is set. The accessors take one mutex just for the read or write, so calls to
 * the host are made without holding it. Text bound for the host goes through hostCopy, so it does
 * not depend on the plugin's memory.
 */
#include "plugins/PluginModule.h"

#include <QFileInfo>
#include <QRegularExpression>

#include "agent/shared/CommandContext.h"
#include "agent/shared/KVEngineInterface.h"
#include "agent/shared/OrvestaAgentInterface.h"
#include "platform/BundleExtensions.h"
#include "foundation/FolderPaths.h"
#include "foundation/SystemLogger.h"
#include "platform/Bundle.h"

namespace {

SystemLogger& logger() { return SystemLogger::instance(); }

// A bundle can be opened at the path: a folder is there.
std::optional<Bundle> bundleAt(const QString& path) {
    // Checks only for a folder, not its contents, so a lookup on the resulting bundle can still
    // find nothing.
    if (path.isEmpty() || !QFileInfo(path).isDir()) return std::nullopt;
    return Bundle(path);
}

}  // namespace

// ---- Life ------------------------------------------------------------------------------------------

QStringList PluginModule::initialize() { return QStringList(); }

QStringList PluginModule::initializeJsonPolicy(OrvestaAgentInterface* agentInterface, const std::optional<QString>& jsonPolicy) {
    // The interface and the policy must be in place before initialize, which may read the policy
    // or post to the agent.
    setOrvestaAgentInterface(agentInterface);
    setJsonPolicy(jsonPolicy);
    return initialize();
}

void PluginModule::uninstallPlugin() { setUninstalling(true); }

void PluginModule::setLogLevel(qint64 level) {
    // Written before the change, so the old level decides whether this line appears.
    logger().info(QStringLiteral("PluginModule: Setting plugin log level to: %1"), SystemLogger::getLogLevelName(level));
    logger().setLogLevel(level);
}

// ---- Identity --------------------------------------------------------------------------------------

QVariant PluginModule::hostCopy(const QVariant& value) {
    // Qt containers share their buffers when copied, so each kind listed here is rebuilt item by
    // item, down through nested lists and maps. Other types, such as numbers, are returned as they
    // are; a new container type needs its own case to be copied in depth.
    switch (value.typeId()) {
    case QMetaType::QString: return hostCopy(value.toString());
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        // Building from pointer and size allocates a new buffer, where returning bytes would share
        // the old one. Passing the size also keeps embedded zero bytes.
        return QByteArray(bytes.constData(), bytes.size());
    }
    case QMetaType::QStringList: {
        QStringList copy;
        for (const QString& text : value.toStringList()) copy.append(hostCopy(text));
        return copy;
    }
    case QMetaType::QVariantList: {
        QVariantList copy;
        for (const QVariant& item : value.toList()) copy.append(hostCopy(item));
        return copy;
    }
    case QMetaType::QVariantMap: return hostCopy(value.toMap());
    default: return value;
    }
}

QVariantMap PluginModule::hostCopy(const QVariantMap& dictionary) {
    QVariantMap copy;
    // Keys are copied as well as values, since a key may also be a literal in the plugin's image.
    for (auto it = dictionary.cbegin(); it != dictionary.cend(); ++it) copy.insert(hostCopy(it.key()), hostCopy(it.value()));
    return copy;
}

QVariantMap PluginModule::dictionary() const {
    // The product name is the friendly name, not the name() that the manager matches in
    // pluginTypeForName.
    return {{QStringLiteral("product_name"), friendlyName()},
            {QStringLiteral("sdk_version"), sdkVersion()},
            {QStringLiteral("plugin_version"), palomirPackageVersion()}};
}

void PluginModule::setAppBlockEnabled(bool) {
    logger().logOutput(LogLevelWarning, QStringLiteral("setAppBlockEnabled: override in subclass!"));
}

QString PluginModule::pluginSettingsFilePath() const {
    // The file is named after the plugin, so Scan gets Scan_settings.dat; two plugins of one name
    // would share it.
    return FolderPaths::getSystemFolderPath(SystemFolderTypeAgentData) + QLatin1Char('/') + name() +
           QStringLiteral("_settings.dat");
}

// ---- Commands ----------------------------------------------------------------------------------------

int32_t PluginModule::execCommand(const QString&, const std::shared_ptr<CommandContext>&, const std::optional<QString>&) {
    // The base runs no commands; a module that registers some must override this.
    return PluginExecFailed;
}

bool PluginModule::isPluginBusyRunningCommand(const std::optional<QString>& name) const {
    // Busy is tested first, so a command name left over from a finished run does not count.
    if (!name || !isBusy()) return false;
    // Copied once, so the test and the comparison see the same value even if another thread
    // changes it in between.
    const std::optional<QString> running = command();
    return running && *running == *name;
}

// ---- To the host -------------------------------------------------------------------------------------

void PluginModule::postOrvestaEvent(const QString& event, const std::shared_ptr<CommandContext>& context) {
    if (OrvestaAgentInterface* agent = orvestaAgentInterface()) agent->orvestaEvent(hostCopy(event), context);
}

void PluginModule::postResultsToOrvestaAsync(const std::optional<QString>& results, int32_t type) {
    // The results go with the context set at this moment, so post them before the context is
    // replaced or cleared.
    if (OrvestaAgentInterface* agent = orvestaAgentInterface()) agent->postResultsToOrvestaAsync(commandContext(), type, hostCopy(results));
}

void PluginModule::postOrvestaCommandComplete(bool success) {
    // As with results, the event belongs to the command whose context is current at the call.
    postOrvestaEvent(success ? QStringLiteral("event.command.success") : QStringLiteral("event.command.failure"),
                     commandContext());
}

void PluginModule::postPluginInit(bool success) {
    if (OrvestaAgentInterface* agent = orvestaAgentInterface()) agent->postPluginInit(hostCopy(name()), success);
}

void PluginModule::postPluginAvailable() {
    if (OrvestaAgentInterface* agent = orvestaAgentInterface()) agent->postPluginAvailable(hostCopy(name()));
}

void PluginModule::postPluginComplete(const QString& command, bool success) {
    if (OrvestaAgentInterface* agent = orvestaAgentInterface()) agent->postPluginComplete(hostCopy(name()), hostCopy(command), success);
}

void PluginModule::postPluginAgentInfoChange() {
    logger().info(QStringLiteral("PluginModule: postPluginAgentInfoChange"));
    if (OrvestaAgentInterface* agent = orvestaAgentInterface()) agent->postPluginAgentInfoChange(hostCopy(name()));
}

bool PluginModule::fetchFromOrvesta(const QVariant& fetchID, const QString& url, const std::weak_ptr<PluginModule>& plugin) {
    KVEngineInterface* engine = kvEngineInterface();
    // False when no engine is set. The plugin is passed as a weak pointer, so the argument itself
    // does not keep it alive.
    return engine && engine->fetchFromOrvesta(fetchID, hostCopy(url), plugin);
}

// ---- Properties -----------------------------------------------------------------------------------

OrvestaAgentInterface* PluginModule::orvestaAgentInterface() const {
    std::lock_guard lock(mutex_);
    // The lock covers only reading the pointer, not the agent's lifetime, and the result may be
    // null.
    return orvestaAgentInterface_.get();
}

void PluginModule::setOrvestaAgentInterface(OrvestaAgentInterface* agentInterface) {
    std::lock_guard lock(mutex_);
    orvestaAgentInterface_ = agentInterface;
}

KVEngineInterface* PluginModule::kvEngineInterface() const {
    std::lock_guard lock(mutex_);
    return kvEngineInterface_.get();
}

void PluginModule::setKvEngineInterface(KVEngineInterface* engineInterface) {
    std::lock_guard lock(mutex_);
    kvEngineInterface_ = engineInterface;
}

std::optional<QString> PluginModule::command() const {
    std::lock_guard lock(mutex_);
    return command_;
}

void PluginModule::setCommand(const std::optional<QString>& command) {
    // Each setter locks on its own, so changing command and context together takes two steps, and
    // another thread can read between them.
    std::lock_guard lock(mutex_);
    command_ = command;
}

std::shared_ptr<CommandContext> PluginModule::commandContext() const {
    std::lock_guard lock(mutex_);
    // The returned shared pointer keeps the context alive for the caller even if it is replaced
    // right after.
    return commandContext_;
}

void PluginModule::setCommandContext(const std::shared_ptr<CommandContext>& context) {
    std::lock_guard lock(mutex_);
    commandContext_ = context;
}

std::optional<QString> PluginModule::jsonPolicy() const {
    std::lock_guard lock(mutex_);
    return jsonPolicy_;
}

void PluginModule::setJsonPolicy(const std::optional<QString>& jsonPolicy) {
    std::lock_guard lock(mutex_);
    jsonPolicy_ = jsonPolicy;
}

std::optional<QVariantMap> PluginModule::policyInfoDict() const {
    std::lock_guard lock(mutex_);
    return policyInfoDict_;
}

void PluginModule::setPolicyInfoDict(const std::optional<QVariantMap>& policyInfo) {
    std::lock_guard lock(mutex_);
    policyInfoDict_ = policyInfo;
}

std::optional<QString> PluginModule::username() const {
    std::lock_guard lock(mutex_);
    return username_;
}

void PluginModule::setUsername(const std::optional<QString>& username) {
    std::lock_guard lock(mutex_);
    username_ = username;
}

// ---- A bundle on disk ---------------------------------------------------------------------------

std::optional<QString> PluginModule::getPluginNameForFilePath(const QString& bundlePath) {
    const std::optional<Bundle> bundle = bundleAt(bundlePath);
    if (!bundle) return std::nullopt;
    // The display name is preferred; CFBundleName is read only when there is none.
    if (std::optional<QString> name = bundle->displayName()) return name;
    return bundle->stringForInfoDictionaryKey(QStringLiteral("CFBundleName"));
}

std::optional<QString> PluginModule::getPluginBundleIDForFilePath(const QString& bundlePath) {
    const std::optional<Bundle> bundle = bundleAt(bundlePath);
    if (!bundle) return std::nullopt;
    return bundle->bundleIdentifier();
}

bool PluginModule::isPlainPluginName(const QString& pluginName) {
    // The anchors demand that the whole text match, even ruling out a trailing newline. Slashes
    // are not allowed and the first character cannot be a dot, so Scan-1.2 passes while ../Scan,
    // .Scan and an empty name fail.
    static const QRegularExpression plain(QStringLiteral("\\A[A-Za-z0-9_-][A-Za-z0-9._-]*\\z"));
    return plain.match(pluginName).hasMatch();
}

QString PluginModule::getFilePathForPluginName(const QString& pluginName) {
    // The name becomes part of a path, so one that could lead out of the plugin folder gives an
    // empty string. Scan gives Scan.plugin in that folder, whether or not it exists.
    if (!isPlainPluginName(pluginName)) return QString();
    return FolderPaths::getSystemFolderPath(SystemFolderTypeAgentPlugIns) + QLatin1Char('/') + pluginName +
           QStringLiteral(".plugin");
}

std::optional<QString> PluginModule::getPluginVersionForFilePath(const QString& bundlePath) {
    const std::optional<Bundle> bundle = bundleAt(bundlePath);
    // A missing folder gives an empty string here, not nullopt as in getPluginNameForFilePath, so
    // testing for a value does not show that the bundle exists.
    if (!bundle) return QString();
    return BundleExtensions::bundleVersion(*bundle);
}

QString PluginModule::getPluginPalomirVersionForFilePath(const QString& bundlePath) {
    const std::optional<Bundle> bundle = bundleAt(bundlePath);
    if (!bundle) return QString();
    return BundleExtensions::palomirPackageBundleVersion(*bundle);
}
