/*
 * Turns pairs of current and last posted values into one change flag, and decides from that flag,
 * the gate and the time since the last post whether a post is due. The compare-setters all go
 * through noteChange, which can only raise the flag, so one differing pair is enough. shouldUpdate
 * looks at the time first and, inside the interval, arms a timer that leads to updateDelayTimer,
 * which posts through the controller. None of these methods clears the flag or records a post by
 * itself; that is left to the controller.
 */
#include "inventory/AgentInfoState.h"

#include "foundation/SystemLogger.h"

namespace {

// Differ unless both are texts and equal.
bool differ(const std::optional<QString>& a, const std::optional<QString>& b) { return !a || !b || *a != *b; }

}  // namespace

// A null clock is replaced by the system clock, because shouldUpdate and setLastAgentInfoPost use
// clock_ without testing it.
AgentInfoState::AgentInfoState(std::shared_ptr<AgentClock> clock)
    : clock_(clock ? std::move(clock) : AgentClock::systemClock()) {}

void AgentInfoState::noteChange(bool changed, const char* line) {
    // Returns without touching the flag, so an equal pair does not undo a change found by an
    // earlier setter.
    if (!changed) return;
    SystemLogger::instance().debug(QString::fromLatin1(line));
    updateAgentInfo_ = true;
}

void AgentInfoState::setNetworkInferface(const std::optional<QString>& lastNetworkInterfaces,
                                         const std::optional<QString>& networkInterfacesString) {
    noteChange(differ(lastNetworkInterfaces, networkInterfacesString),
               "AgentInfoState: Network interfaces have changed.");
}

void AgentInfoState::setHostName(const std::optional<QString>& hostName, const std::optional<QString>& lastHostName) {
    noteChange(differ(hostName, lastHostName), "AgentInfoState: Host Name name has changed.");
}

void AgentInfoState::setWendrakeEndpoint(const std::optional<QString>& wendrakeEndpoint,
                                         const std::optional<QString>& lastWendrakeEndpointString) {
    noteChange(differ(wendrakeEndpoint, lastWendrakeEndpointString), "AgentInfoState: Wendrake endpoint has changed.");
}

void AgentInfoState::setOsVersion(const std::optional<QString>& osVersion,
                                  const std::optional<QString>& lastWendrakeEndpointString) {
    noteChange(differ(osVersion, lastWendrakeEndpointString), "AgentInfoState: OS version has changed.");
}

void AgentInfoState::setPluginVersions(const std::optional<QString>& pluginVersions,
                                       const std::optional<QString>& lastPluginVersionsString) {
    noteChange(differ(pluginVersions, lastPluginVersionsString), "AgentInfoState: Plugin version has changed.");
}

void AgentInfoState::setAgentVersion(const std::optional<QString>& agentVersion,
                                     const std::optional<QString>& lastAgentVersionString) {
    noteChange(differ(agentVersion, lastAgentVersionString), "AgentInfoState: Agent version has changed.");
}

void AgentInfoState::setPolicyETAG(const std::optional<QString>& policyETAG,
                                   const std::optional<QString>& policyFilePolicyETAGString) {
    // An etag that is absent on either side is no change.
    noteChange(policyETAG && policyFilePolicyETAGString && *policyETAG != *policyFilePolicyETAGString,
               "AgentInfoState: Policy has changed.");
}

void AgentInfoState::setScheduleHASH(const std::optional<QString>& scheduleHASH,
                                     const std::optional<QString>& agentSettingsLastScheduleHASH) {
    noteChange(differ(scheduleHASH, agentSettingsLastScheduleHASH), "AgentInfoState: Schedule has changed.");
}

bool AgentInfoState::shouldUpdate() {
    if (lastAgentInfoPostBootTime_) {
        // With a post at boot time 1000 and a check at 1600, 600 s have passed: the answer is no
        // and the timer gets the remaining 3000 s. At exactly 3600 s the limit no longer holds.
        const double elapsed = clock_->bootTime() - *lastAgentInfoPostBootTime_;
        if (elapsed < kMinimumPostInterval) {
            SystemLogger::instance().debug(QStringLiteral("AgentInfoState: Preventing another AGENT_INFO within 60 minutes."));
            // The change flag is not consulted here, so the delayed post is scheduled even when
            // nothing differs.
            if (!timerPostAgentInfo_.isActive())
                timerPostAgentInfo_ = clock_->singleShot(kMinimumPostInterval - elapsed, [this] { updateDelayTimer(); });
            return false;
        }
    }
    return updateAgentInfo_ && postUpdateAgentInfo_;
}

void AgentInfoState::updateDelayTimer() {
    // Emptied before the post: clearing it afterwards would drop a timer that a shouldUpdate call
    // made during the post had armed.
    timerPostAgentInfo_ = AgentClock::Timer();
    if (const std::shared_ptr<AgentInfoUpdater> agent = orvestaAgent_.lock()) {
        SystemLogger::instance().debug(QStringLiteral("AgentInfoState: Posting delayed AGENT_INFO."));
        agent->updateAgentInfo();
    }
}

void AgentInfoState::setLastAgentInfoPost(const std::optional<QDateTime>& date) {
    lastAgentInfoPost_ = date;
    // The date only tells whether there was a post; its value plays no part in the interval. An
    // absent date lifts the limit, but a timer already armed stays armed.
    lastAgentInfoPostBootTime_ = date ? std::optional<double>(clock_->bootTime()) : std::nullopt;
}
