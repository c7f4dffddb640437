// The scheduler's intake handing console items to the plugin manager's plugins.
#include <gtest/gtest.h>

#include "agent/controller/PluginManagerScheduleHandoff.h"
#include "foundation/ManualClock.h"
#include "policy/AgentScheduler.h"
#include "support/FakeAgentServices.h"
#include "support/TestSupport.h"

namespace {

// A plugin that may keep its own schedules and records the items it is given.
class SchedulingPlugin : public TestSupport::FakePluginModule {
public:
    explicit SchedulingPlugin(bool handles) : handles_(handles) {}
    bool handlesScheduling() const override { return handles_; }
    void setSchedule(const QVariant& item) override { items.append(item); }

    QVariantList items;

private:
    const bool handles_;
};

QVariantMap item(const QString& name, const QString& command, const QString& data = QStringLiteral("{}")) {
    return {{"id", QStringLiteral("0000000%1-1111-4111-8111-111111111111").arg(name.size() % 10)},
            {"name", name},
            {"etag", "etag-" + name},
            {"rrule", "FREQ=DAILY;DTSTART=20240601T080000"},
            {"command", command},
            {"command_data", data}};
}

TEST(PluginManagerScheduleHandoff, AnItemGoesToItsCommandsPluginOnlyWhenThatPluginKeepsSchedules) {
    TestSupport::ScopedRoot root;
    auto log = std::make_shared<TestSupport::CallLog>();
    auto pluginManager = std::make_shared<TestSupport::FakePluginManager>(log);
    auto keeper = std::make_shared<SchedulingPlugin>(true);
    auto other = std::make_shared<SchedulingPlugin>(false);
    pluginManager->modules.insert("command.threat.scan", keeper);
    pluginManager->modules.insert("command.asset.refresh", other);
    AgentScheduler scheduler(std::make_shared<ManualClock>(), root.under("/data"), nullptr,
                             std::make_shared<PluginManagerScheduleHandoff>(pluginManager));

    // The plugin that keeps schedules gets its items whole, also one the scheduler would skip;
    // the others stay with the scheduler.
    const QVariantMap kept = item("scan", "command.threat.scan");
    const QVariantMap skipped = item("skipped scan", "command.threat.scan", "{\"schedule_for_mac\":false}");
    ASSERT_TRUE(scheduler.parseScheduleData(QVariantList{kept, item("refresh", "command.asset.refresh"), skipped,
                                                         item("level", "command.logging.level.set")}));
    EXPECT_EQ(keeper->items, (QVariantList{kept, skipped}));
    EXPECT_TRUE(other->items.isEmpty());
    QStringList names;
    for (const std::shared_ptr<ScheduledTask>& task : scheduler.scheduledTasks()) names.append(task->name().value_or(""));
    EXPECT_EQ(names, (QStringList{"refresh", "level"}));

    // Without a plugin manager nothing is handed off.
    EXPECT_FALSE(PluginManagerScheduleHandoff(nullptr).handOffSchedule("command.threat.scan", kept));
}

}  // namespace
