// The restart controller as the agent controller sees it: each operation goes to the given
// controller (the process's own in the daemon, one of a test's own in tests).
#pragma once

#include "agent/controller/AgentServices.h"
#include "agent/RestartController.h"

// Implements RestartControllerService by forwarding each call, with its arguments and result
// unchanged, to one RestartController held by reference. The view keeps no restart state of its
// own, so two views of the same controller give the same answers, and a change made through one
// shows through the other. It adds no lock and no check: threads and ranges are a matter for the
// controller behind it.
class RestartControllerView : public RestartControllerService {
public:
    // Keeps a reference and takes no ownership, so the controller must outlive the view.
    explicit RestartControllerView(RestartController& controller) : controller_(controller) {}

    void setOrvestaAgentInterface(OrvestaAgentInterface* agent) override { controller_.setOrvestaAgentInterface(agent); }
    bool isScanRestartPending() const override { return controller_.isScanRestartPending(); }
    bool isSystemScanRestartPending() const override { return controller_.isSystemScanRestartPending(); }
    void setSystemRestartWithOptions(const RestartOptions& options) override {
        controller_.setSystemRestartWithOptions(options);
    }
    void updateNotifyPromptTimer() override { controller_.updateNotifyPromptTimer(); }
    bool systemRestarting() const override { return controller_.systemRestarting(); }
    bool allowPostponeReboot() const override { return controller_.allowPostponeReboot(); }
    std::optional<QString> job_id() const override { return controller_.job_id(); }
    std::optional<QString> schedule_id() const override { return controller_.schedule_id(); }
    void restartSystem() override { controller_.restartSystem(); }
    bool postponeRestart(double seconds) override { return controller_.postponeRestart(seconds); }
    void setSystemRestart(double seconds) override { controller_.setSystemRestart(seconds); }
    void setUserRestartReminderDelay(double seconds) override { controller_.setUserRestartReminderDelay(seconds); }

private:
    RestartController& controller_;
};
