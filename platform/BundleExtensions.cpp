/*
 * Judges a bundle on disk and gives its version texts. The signature check keeps a fixed order:
 * the folder and a readable Info.plist first, then the validation of the whole tree, and last the
 * values in the Info.plist and the executable they name. The sandbox and store questions have
 * fixed answers.
 */
#include "platform/BundleExtensions.h"

#include <QFileInfo>
#include <QStringList>

#include "platform/Bundle.h"
#include "platform/CodeSignature.h"

namespace BundleExtensions {

CodeSignState codeSignState(const Bundle& bundle) {
    const QString& path = bundle.bundlePath();
    if (path.isEmpty() || !QFileInfo(path).isDir()) return CodeSignStateError;
    const QFileInfo info(bundle.infoPlistPath());
    if (!info.isFile() || !info.isReadable()) return CodeSignStateError;

    const CodeSignState state = CodeSignature::validateBundle(path);
    // Passed on as it stands, so the caller can tell an unsigned bundle from an altered one or an
    // unknown signer.
    if (state != CodeSignStateValid) return state;

    // The Info.plist is parsed only once the signature stands behind it.
    if (!bundle.hasInfoDictionary()) return CodeSignStateError;
    const QString executable = bundle.executablePath();
    if (executable.isEmpty() || !QFileInfo(executable).isFile()) return CodeSignStateError;
    return CodeSignStateValid;
}

bool isSandboxed(const Bundle&) { return false; }

bool isFromAppStore(const Bundle&) { return false; }

std::shared_ptr<StaticCode> createStaticCode(const Bundle&) { return nullptr; }

std::shared_ptr<const CodeRequirement> sandboxRequirement() { return nullptr; }

std::optional<QString> bundleVersion(const Bundle& bundle) {
    return bundle.stringForInfoDictionaryKey(QStringLiteral("CFBundleVersion"));
}

QString palomirPackageBundleVersion(const Bundle& bundle) {
    const std::optional<QString> version = bundleVersion(bundle);
    if (!version) return QString();
    const QStringList parts = version->split(QLatin1Char('.'));
    if (parts.size() != 4) return QString();
    return parts[0] + QLatin1Char('.') + parts[1] + QLatin1Char('.') + parts[3];
}

}  // namespace BundleExtensions
