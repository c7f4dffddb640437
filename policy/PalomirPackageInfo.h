// One operating-system entry of a policy package: the system it is for and the plugin's package
// name on the update service.
#pragma once

#include <QString>
#include <optional>

struct PalomirPackageInfo {
    std::optional<QString> osName;              // "operating_system"
    std::optional<QString> palomirPackageName;  // "palomir_package_name"
};
