// One enabled package of the policy that has entries for this system: its product name and
// schema version, those entries, and the package's own policy object for its plugin.
#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>
#include <optional>

#include "policy/PalomirPackageInfo.h"

struct PackageInfo {
    std::optional<QString> productName;            // "product_name"
    std::optional<QString> schemaVersion;          // "schema_version"
    QList<PalomirPackageInfo> palomirOSPackages;   // the "mac" entries, in document order
    std::optional<QVariantMap> policyInfo;         // the package's "policy" object
};
