// What the agent-information document reads of the subsystems that own the plugins, the schedule
// and the user agent. Each list is a copy that its owner takes under its own lock, so that it does
// not change while the document lists it; no call hands out a live list. The calls may come on
// any thread.
#pragma once

#include <QList>
#include <QString>
#include <QVariantList>
#include <memory>
#include <optional>

class AgentInfoSources {
public:
    // One scheduled task as the document names it.
    struct ScheduleEntry {
        std::optional<QString> taskID;  // the console's schedule id of the task
        std::optional<QString> etag;    // the etag of the schedule that defined it
    };

    virtual ~AgentInfoSources() = default;

    // The loaded plugin modules' dictionaries ("product_name", "sdk_version", "plugin_version"),
    // in load order.
    virtual QVariantList pluginDictionaries() const = 0;
    // The scheduled tasks, in schedule order.
    virtual QList<ScheduleEntry> scheduledTasks() const = 0;
    // The path of the installed user agent's bundle.
    virtual QString userAgentFilePath() const = 0;
    // The updates that were rolled back and are refused ("package", "semver", "installed" NO);
    // none by default.
    virtual QVariantList failedUpdates() const { return {}; }

    // The daemon's own sources until the plugin manager, the scheduler and the user-agent updater
    // provide theirs: no plugins, no tasks, and "UserAgent.app" in the install folder.
    static std::shared_ptr<const AgentInfoSources> standard();
};
