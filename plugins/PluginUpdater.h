// The updater of the plugins. It checks, downloads and installs nothing itself (the plugin
// manager does, for each plugin): it carries the end of each plugin request, and of a plugin
// check that requested nothing, to the delegate as the completion of type PackageTypePlugin.
#pragma once

#include "plugins/PackageUpdater.h"

class PluginUpdater : public PackageUpdater {
public:
    // The shared updater, made at first use and never destroyed.
    static PluginUpdater& instance();
    // An updater of its own (tests).
    PluginUpdater() = default;

    int32_t packageType() const override { return PackageTypePlugin; }
    QString packageTypeName() const override { return QStringLiteral("Plugin"); }
    // packageUpdateCheckComplete with PackageTypePlugin and the flag, on the main thread.
    void notifyUpdated(bool updated) override;
};
