// The agent controller's tracker that decides when the agent-information document is to be
// posted. At each check the controller hands it eight pairs of a current value and the value last
// posted; the tracker remembers whether any of them changed, keeps a posting gate that the
// controller opens around the moments when a post is allowed, and allows at most one post within
// 3600 s of the last one, arming a one-shot timer that has the controller post when that time is
// over.
//
// Threads: the main thread only, the timer included. The tracker has no lock.
#pragma once

#include <QDateTime>
#include <QString>
#include <memory>
#include <optional>

#include "foundation/AgentClock.h"
#include "inventory/AgentInfoUpdater.h"

class AgentInfoState {
public:
    // The least time between two posts, in seconds.
    static constexpr double kMinimumPostInterval = 3600;

    // Gate closed, change flag clear, no last post, no timer.
    explicit AgentInfoState(std::shared_ptr<AgentClock> clock = AgentClock::systemClock());
    AgentInfoState(const AgentInfoState&) = delete;
    AgentInfoState& operator=(const AgentInfoState&) = delete;

    // The compare-setters, in the order the controller calls them. Each compares a current value
    // with the value last posted and, when they count as different, writes its debug line and
    // sets the change flag; none ever clears it. Texts are compared exactly; an absent value on
    // either side counts as a change, except for the policy etag, where it counts as none.
    // The first takes the value last posted first.
    void setNetworkInferface(const std::optional<QString>& lastNetworkInterfaces,
                             const std::optional<QString>& networkInterfacesString);
    void setHostName(const std::optional<QString>& hostName, const std::optional<QString>& lastHostName);
    void setWendrakeEndpoint(const std::optional<QString>& wendrakeEndpoint,
                             const std::optional<QString>& lastWendrakeEndpointString);
    // The current OS version and the one last posted.
    void setOsVersion(const std::optional<QString>& osVersion, const std::optional<QString>& lastWendrakeEndpointString);
    void setPluginVersions(const std::optional<QString>& pluginVersions,
                           const std::optional<QString>& lastPluginVersionsString);
    void setAgentVersion(const std::optional<QString>& agentVersion, const std::optional<QString>& lastAgentVersionString);
    // The policy store's current etag and the etag last posted.
    void setPolicyETAG(const std::optional<QString>& policyETAG, const std::optional<QString>& policyFilePolicyETAGString);
    void setScheduleHASH(const std::optional<QString>& scheduleHASH,
                         const std::optional<QString>& agentSettingsLastScheduleHASH);

    // Whether the controller is to post now. Within 3600 s of the last post: no, and a timer is
    // armed for the rest of that time unless one is armed already (an armed timer is never moved).
    // Otherwise: yes exactly when something changed and the gate is open. The time since the last
    // post is measured on the clock's boot-time reading, so setting the machine's clock neither
    // holds posts back nor lets them come early.
    bool shouldUpdate();
    // The timer's action: forgets the timer and, when the controller is still there, has it post
    // at once, whatever the change flag and the gate say.
    void updateDelayTimer();
    void stopAgentInfoPosting() { postUpdateAgentInfo_ = false; }
    void startAgentInfoPosting() { postUpdateAgentInfo_ = true; }

    // The posting gate.
    bool postUpdateAgentInfo() const { return postUpdateAgentInfo_; }
    void setPostUpdateAgentInfo(bool open) { postUpdateAgentInfo_ = open; }
    // The change flag; the controller clears it after each post.
    bool updateAgentInfo() const { return updateAgentInfo_; }
    void setUpdateAgentInfo(bool changed) { updateAgentInfo_ = changed; }
    // When the last document was posted; absent until the first post of the process. The
    // controller sets it to the current time after each post, and the 3600 s are counted from
    // the boot-time reading taken at that call. Held in memory only.
    const std::optional<QDateTime>& lastAgentInfoPost() const { return lastAgentInfoPost_; }
    void setLastAgentInfoPost(const std::optional<QDateTime>& date);
    // The controller, held weakly.
    const std::weak_ptr<AgentInfoUpdater>& orvestaAgent() const { return orvestaAgent_; }
    void setOrvestaAgent(std::weak_ptr<AgentInfoUpdater> agent) { orvestaAgent_ = std::move(agent); }
    // The armed delay timer; empty when none.
    const AgentClock::Timer& timerPostAgentInfo() const { return timerPostAgentInfo_; }

private:
    // Sets the change flag and writes the line when the texts count as different.
    void noteChange(bool changed, const char* line);

    const std::shared_ptr<AgentClock> clock_;
    bool postUpdateAgentInfo_ = false;
    bool updateAgentInfo_ = false;
    std::optional<QDateTime> lastAgentInfoPost_;
    std::optional<double> lastAgentInfoPostBootTime_;
    std::weak_ptr<AgentInfoUpdater> orvestaAgent_;
    // Last, so that it is cancelled before the rest of the tracker goes.
    AgentClock::Timer timerPostAgentInfo_;
};
