// What the agent-information tracker asks of the agent controller: to build and post the
// document now, when the tracker's delay timer falls due. The tracker holds the controller
// weakly, so a controller that is gone is not called.
#pragma once

class AgentInfoUpdater {
public:
    virtual ~AgentInfoUpdater() = default;
    // On the main thread: builds and posts the document at once, without asking the tracker,
    // whatever the change flag and the posting gate say.
    virtual void updateAgentInfo() = 0;
};
