// The daemon's one scheduler of machine restarts. A request (from the console or a plugin, taken
// by the agent controller) arms a prompt that comes when the requested delay less a countdown has
// passed; at the prompt the user agent is asked to show it and the countdown to the restart starts
// anew with the full delay. The user may restart at once, postpone, restart after a delay of their
// choice or be reminded later. When the countdown ends the machine is asked to restart; if the
// daemon still runs an hour after that, the user is prompted (or reminded) again.
//
// Everything lives in memory and on the main thread: every operation is called there and every
// timer fires there. Each timer belongs to its field: clearing the field cancels the timer and
// arming replaces the one it held, so a timer that was cleared or replaced never fires. A
// stopped restart timer stays in its field and still counts as pending, as does a prompt timer
// that has fired, until the restart clears both.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/AgentClock.h"

class OrvestaAgentInterface;
class RestartOptions;

class RestartController {
public:
    enum RestartMode : qint64 { RestartModeSystem = 0, RestartModeUserReminder = 1 };

    // Asks the machine to restart; true when the request was accepted (the answer is not used).
    using RestartCall = std::function<bool()>;

    // The process's controller, made on first use and never destroyed: the system clock,
    // System::restart() and no interface until start-up sets one.
    static RestartController& instance();

    RestartController(std::shared_ptr<AgentClock> clock, RestartCall restart, OrvestaAgentInterface* interface);
    RestartController(const RestartController&) = delete;
    RestartController& operator=(const RestartController&) = delete;

    // Starts the countdown anew: the restart is asked for after the seconds (mode 0). No prompt.
    void setSystemRestart(double seconds);
    // Takes over the request's delay, postpone flag, message, delay rule and ids (mode 0); arms
    // nothing.
    void setSystemRestartWithOptions(const RestartOptions& options);
    // The user's postponement: only while a restart is pending and the requester allowed it,
    // stops the countdown and prompts again the countdown before the new delay. True when it did;
    // otherwise an info line and nothing changes.
    bool postponeRestart(double seconds);
    // The user asked to be reminded after the seconds (mode 1); a running countdown goes on. A
    // reminder asked for again replaces the one held.
    void setUserRestartReminderDelay(double seconds);
    // The reminder's timer: clears it and has the user agent remind the user.
    void remindUserRestartPrompt();
    // Stops the restart timer; it stays in its field.
    void stopRestartTimer();
    // Arms the restart timer for `timeUntilRestart`, replacing a running one.
    void startRestartTimer();
    void restartTimerTick();
    // Arms the prompt for the current delay: the countdown is 60 s when the delay is 600 s or
    // less, else 600 s, and the prompt comes when the delay less the countdown has passed.
    void updateNotifyPromptTimer();
    // Arms the prompt after the seconds, replacing an armed one; exactly 0 prompts before the call
    // returns, a negative delay on the next turn of the event loop.
    void setNotifyTimer(double seconds);
    void notifyPromptTimerTick();
    // Asks the machine to restart now, unless that was asked already and the hour's check has not
    // run since. Clears (and so cancels) the restart and prompt timers and arms the check.
    void restartSystem();
    // The check, an hour after the machine was asked to restart: prompts again (mode 0) or
    // reminds again (mode 1).
    void notifySystemRestartReminderTimerTick();
    // Has the user agent show the prompt (when there is an interface), then starts the countdown
    // with the full delay.
    void notifyUserAgent();

    // A prompt, restart or reminder timer is held.
    bool isScanRestartPending() const;
    // A prompt or restart timer is held.
    bool isSystemScanRestartPending() const;
    // A reminder timer is held.
    bool isUserScanRestartPending() const;

    bool allowPostponeReboot() const { return allowPostponeReboot_; }
    bool systemRestarting() const { return systemRestarting_; }
    double timeUntilRestart() const { return timeUntilRestart_; }
    double timeForCountdownDelay() const { return timeForCountdownDelay_; }
    const std::optional<QString>& restartMessage() const { return restartMessage_; }
    const std::optional<QString>& rebootDelayRule() const { return rebootDelayRule_; }
    const std::optional<QString>& job_id() const { return job_id_; }
    const std::optional<QString>& schedule_id() const { return schedule_id_; }
    qint64 restartMode() const { return restartMode_; }
    OrvestaAgentInterface* orvestaAgentInterface() const { return orvestaAgentInterface_; }
    void setOrvestaAgentInterface(OrvestaAgentInterface* interface) { orvestaAgentInterface_ = interface; }

    // The restart check's delay.
    static constexpr double kRestartCheckSeconds = 3600;

private:
    // A timer field: `held` says whether the field holds a timer, armed or not (a stopped or fired
    // timer is still held); the handle cancels the timer when the field is cleared or re-armed.
    struct TimerField {
        AgentClock::Timer timer;
        bool held = false;

        void arm(AgentClock::Timer armed) {
            timer = std::move(armed);
            held = true;
        }
        void clear() {
            timer.cancel();
            held = false;
        }
    };

    AgentClock::Timer armTimer(double seconds, void (RestartController::*tick)());

    const std::shared_ptr<AgentClock> clock_;
    const RestartCall restart_;

    bool allowPostponeReboot_ = true;
    bool systemRestarting_ = false;
    TimerField restartTimer_;
    TimerField notifyPromptTimer_;
    TimerField userReminderPromptTimer_;
    TimerField systemRestartReminderPromptTimer_;
    double timeUntilRestart_ = 0;
    double timeForCountdownDelay_ = 0;
    std::optional<QString> restartMessage_;
    std::optional<QString> rebootDelayRule_;
    std::optional<QString> job_id_;
    std::optional<QString> schedule_id_;
    qint64 restartMode_ = RestartModeSystem;
    OrvestaAgentInterface* orvestaAgentInterface_ = nullptr;
};
