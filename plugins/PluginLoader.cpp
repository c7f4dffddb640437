#include "plugins/PluginLoader.h"

#include <QLibrary>
#include <QMap>
#include <mutex>
#include <stdexcept>

#include "foundation/ExceptionText.h"
#include "foundation/PathCodec.h"
#include "platform/Bundle.h"
#include "plugins/PluginAbi.h"

namespace {

// The opened shared objects by path, each with the number of its holders. Two instances of the
// library loader for one file share one handle, and one instance's unload can close it under the
// other; so each file is opened through one loader instance, and opening, counting and closing
// all happen under one lock.
struct OpenedCode {
    QLibrary* library = nullptr;
    int holders = 0;
};
std::mutex codeMutex;
QMap<QString, OpenedCode> openedCode;

// A hold on the file's code, opened with every symbol resolved: the code stays in place until the
// last hold is released. Null, with the reason, when the file cannot be opened.
std::shared_ptr<QLibrary> holdCode(const QString& path, QString* reason) {
    std::lock_guard lock(codeMutex);
    OpenedCode& opened = openedCode[path];
    if (!opened.library) {
        auto library = std::make_unique<QLibrary>(path);
        library->setLoadHints(QLibrary::ResolveAllSymbolsHint);
        if (!library->load()) {
            *reason = library->errorString();
            openedCode.remove(path);
            return nullptr;
        }
        opened.library = library.release();
    }
    ++opened.holders;
    return std::shared_ptr<QLibrary>(opened.library, [path](QLibrary*) {
        std::lock_guard lock(codeMutex);
        const auto it = openedCode.find(path);
        if (it == openedCode.end() || --it->holders > 0) return;
        it->library->unload();
        delete it->library;
        openedCode.erase(it);
    });
}

PluginLoader::Result refused(const QString& principalClass, const QString& reason) {
    PluginLoader::Result result;
    result.status = PluginLoader::Status::NoPrincipalClass;
    result.principalClass = principalClass;
    result.reason = reason;
    return result;
}

}  // namespace

PluginLoader::Result PluginLoader::load(const Bundle& bundle) {
    const QString principalClass =
        bundle.stringForInfoDictionaryKey(QStringLiteral("NSPrincipalClass")).value_or(QString());
    if (principalClass.isEmpty()) return refused(principalClass, QStringLiteral("no NSPrincipalClass"));
    const QString executable = bundle.executablePath();
    if (executable.isEmpty()) return refused(principalClass, QStringLiteral("no executable"));
    // The library loader turns the path into bytes its own way, which would change a byte
    // that is not UTF-8.
    if (PathCodec::holdsRawBytes(executable)) return refused(principalClass, QStringLiteral("the path is not UTF-8"));

    QString reason;
    std::shared_ptr<QLibrary> code = holdCode(executable, &reason);
    if (!code) return refused(principalClass, reason);
    const auto abiVersion = reinterpret_cast<KVPluginAbiVersionFunction>(code->resolve(kPluginAbiVersionSymbol));
    const auto create = reinterpret_cast<KVPluginCreateFunction>(code->resolve(kPluginCreateSymbol));
    if (!abiVersion || !create) return refused(principalClass, QStringLiteral("a plugin symbol is missing"));
    const int version = abiVersion();
    if (version != kPluginAbiVersion)
        return refused(principalClass, QStringLiteral("built for plugin ABI %1, not %2").arg(version).arg(kPluginAbiVersion));

    PluginModule* instance = nullptr;
    try {
        const QByteArray className = principalClass.toUtf8();
        instance = create(className.constData());
    } catch (...) {
        // The exception's own type and description live in the plugin's code, which goes when
        // this function returns: only its text travels on.
        throw std::runtime_error(ExceptionText::current().toStdString());
    }

    Result result;
    result.principalClass = principalClass;
    if (!instance) {
        result.status = Status::NotInstantiated;
        result.reason = QStringLiteral("no instance");
        return result;
    }
    result.status = Status::Loaded;
    result.module = std::shared_ptr<PluginModule>(instance, [code = std::move(code)](PluginModule* module) mutable {
        delete module;
        code.reset();
    });
    return result;
}
