// What the system asks of a bundle on disk: is its code signature valid, and what are its
// version texts.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

class Bundle;

// The state of a bundle's code signature. Callers accept only CodeSignStateValid.
enum CodeSignState : int32_t {
    CodeSignStateUnsigned = 0,       // no signature manifest
    CodeSignStateValid = 1,          // signed by a pinned key, and every path matches the manifest
    CodeSignStateInvalid = 2,        // bad or damaged signature or manifest, or the bundle differs
    CodeSignStateNotVerifiable = 3,  // signed by a key that is not pinned
    CodeSignStateUnsupported = 4,    // a manifest format or algorithm this build does not know
    CodeSignStateError = 5,          // not a bundle: no folder, no Info.plist, no executable
};

namespace BundleExtensions {

// Opaque stand-ins for the platform's code objects; there are none on Linux.
struct StaticCode;
struct CodeRequirement;

// The bundle's code-signature state: a bundle folder with a readable "Contents/Info.plist",
// validated as a whole against the keys pinned at build time, then the executable its
// "CFBundleExecutable" names.
CodeSignState codeSignState(const Bundle& bundle);
// Bundles are never sandboxed and never come from a store here: NO.
bool isSandboxed(const Bundle& bundle);
bool isFromAppStore(const Bundle& bundle);
// No static code object can be made here: none.
std::shared_ptr<StaticCode> createStaticCode(const Bundle& bundle);
// No code requirement can be compiled here: none.
std::shared_ptr<const CodeRequirement> sandboxRequirement();

// "CFBundleVersion"; nil when absent or not a text.
std::optional<QString> bundleVersion(const Bundle& bundle);
// The update-service form of "CFBundleVersion": a.b.c.d gives "a.b.d", each part unchanged;
// "" for any other number of parts or when there is no version.
QString palomirPackageBundleVersion(const Bundle& bundle);

}  // namespace BundleExtensions
