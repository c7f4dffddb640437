// The plugin manager's notices to its delegate, the agent controller, each with the plugin's
// name; they arrive on the main thread.
#pragma once

#include <QString>

class PluginManagerDelegate {
public:
    virtual ~PluginManagerDelegate() = default;

    virtual void pluginDidLoad(const QString& pluginName) = 0;
    virtual void pluginDidUnload(const QString& pluginName) = 0;
    virtual void pluginDidUpdate(const QString& pluginName) = 0;
    virtual void pluginLoadError(const QString& pluginName) = 0;
};
