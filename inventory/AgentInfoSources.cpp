/*
 * Gives the agent-information document an empty plugin list, an empty schedule and a bundle path
 * in the agent's folder, all through one object shared by the whole process.
 */
#include "inventory/AgentInfoSources.h"

#include "foundation/FolderPaths.h"

namespace {

class StandardSources : public AgentInfoSources {
public:
    QVariantList pluginDictionaries() const override { return {}; }
    QList<ScheduleEntry> scheduledTasks() const override { return {}; }
    QString userAgentFilePath() const override {
        return FolderPaths::getSystemFolderPath(SystemFolderTypeAgent) + QStringLiteral("/UserAgent.app");
    }
};

}  // namespace

std::shared_ptr<const AgentInfoSources> AgentInfoSources::standard() {
    // Allocated once and never freed, so code still running at process exit finds it intact.
    static const auto* sources = new std::shared_ptr<const AgentInfoSources>(std::make_shared<StandardSources>());
    return *sources;
}
