#include "plugins/PluginUpdater.h"

PluginUpdater& PluginUpdater::instance() {
    // Leaked: the plugin manager may still report from a download's thread while the process ends.
    static PluginUpdater* updater = new PluginUpdater();
    return *updater;
}

void PluginUpdater::notifyUpdated(bool updated) {
    report([updated](PackageUpdaterDelegate& delegate, PackageUpdaterService* updater) {
        delegate.packageUpdateCheckComplete(updater, PackageTypePlugin, updated);
    });
}
