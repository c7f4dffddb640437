/*
 * Looks up the command's plugin anew for each item; false, for no manager, no plugin or one that
 * does not handle scheduling, means that setSchedule was not called.
 */
#include "agent/controller/PluginManagerScheduleHandoff.h"

#include "agent/controller/AgentServices.h"
#include "plugins/PluginModule.h"

PluginManagerScheduleHandoff::PluginManagerScheduleHandoff(std::shared_ptr<PluginManagerService> pluginManager)
    : pluginManager_(std::move(pluginManager)) {}

bool PluginManagerScheduleHandoff::handOffSchedule(const QString& command, const QVariantMap& item) {
    if (!pluginManager_) return false;
    const std::shared_ptr<PluginModule> plugin = pluginManager_->pluginModuleForCommand(command);
    if (!plugin || !plugin->handlesScheduling()) return false;
    plugin->setSchedule(item);
    return true;
}
