/*
 * Drives the restart controller on a manual clock and checks when it prompts, restarts and
 * reminds. A request arms a prompt; the prompt starts a countdown of the requested length, whose
 * end asks for the restart; an hour later a check prompts or reminds again if the machine is still
 * up. The harness records those moments in seconds since its start, so the tests compare plain
 * lists of times. Nothing really restarts, which is what lets the hourly check be reached.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agent/RestartController.h"
#include "agent/shared/RestartOptions.h"
#include "foundation/ManualClock.h"
#include "support/LogCapture.h"
#include "support/RecordingAgentInterface.h"
#include "support/TestSupport.h"

namespace {

// The interface records when (in seconds since the test began) the user agent was asked to
// prompt or remind.
class TimedAgent : public TestSupport::RecordingAgentInterface {
public:
    explicit TimedAgent(std::function<double()> elapsed) : elapsed_(std::move(elapsed)) {}

    // The time is noted here, while the base class keeps the call and its options for the tests
    // that look at the content.
    void showUserAgentNotifyPromptRestart(const std::shared_ptr<RestartOptions>& options) override {
        prompts.append(elapsed_());
        RecordingAgentInterface::showUserAgentNotifyPromptRestart(options);
    }
    void showUserAgentNotifyRemindUserRestart() override {
        reminders.append(elapsed_());
        RecordingAgentInterface::showUserAgentNotifyRemindUserRestart();
    }

    QList<double> prompts, reminders;

private:
    std::function<double()> elapsed_;
};

// A controller on a manual clock, with a recording interface and a restart that records when it
// was asked for.
struct Harness {
    // The restart callback only notes the time and reports success. Passing false hands the
    // controller a null interface, though the agent member still exists and can be asked whether
    // it was called.
    explicit Harness(bool withInterface = true)
        : controller(clock, [this] {
              restarts.append(elapsed());
              return true;
          }, withInterface ? &agent : nullptr) {}

    double elapsed() const { return clock->bootTime() - start; }
    // Takes a moment, not a duration. Times must not decrease from call to call, or the clock
    // would be asked to go backwards.
    void advanceTo(double seconds) { clock->advance(seconds - elapsed()); }

    // A request from the console or a plugin, as the agent controller hands it over.
    void request(double seconds, bool allowPostpone = true) {
        // The two ids are filled in so that a test can show they stay in the controller and don't
        // reach the prompt.
        RestartOptions options;
        options.setTimeUntilRestart(seconds);
        options.setAllowPostponeReboot(allowPostpone);
        options.setRestartMessage(QString("Updates are ready"));
        options.setRebootDelayRule(QString("rule"));
        options.setJob_id(QString("job-7"));
        options.setSchedule_id(QString("sched-8"));
        controller.setSystemRestartWithOptions(options);
        controller.updateNotifyPromptTimer();
    }

    TestSupport::LogCapture log;
    // The order of these members matters. start reads clock, the agent's callback reads both, and
    // the controller receives clock and a pointer to agent. Being last, the controller is also
    // destroyed first, while what it points to still exists.
    const std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    const double start = clock->bootTime();
    TimedAgent agent{[this] { return elapsed(); }};
    QList<double> restarts;
    RestartController controller;
};

enum class Action { Request, RequestNoPostpone, RestartNow, Postpone, RestartAfter, RemindLater };

struct Step {
    // Seconds since the harness began. The steps of a case must be in ascending order.
    double at;
    Action action;
    double seconds = 0;
};

// The clock moves before the action, so timers due by then have already fired. An answer at 3100
// thus meets a countdown that began at 3000.
void run(Harness& h, const Step& step) {
    h.advanceTo(step.at);
    switch (step.action) {
        case Action::Request: h.request(step.seconds); break;
        case Action::RequestNoPostpone: h.request(step.seconds, false); break;
        case Action::RestartNow:
            // The caller holds the guard against a second restart. After a restart at 100 the one
            // at 200 is skipped, while the one at 3800 goes through because the check at 3700 has
            // ended the restarting state.
            if (!h.controller.systemRestarting()) h.controller.restartSystem();
            break;
        case Action::Postpone: h.controller.postponeRestart(step.seconds); break;
        case Action::RestartAfter: h.controller.setSystemRestart(step.seconds); break;
        case Action::RemindLater: h.controller.setUserRestartReminderDelay(step.seconds); break;
    }
}

}  // namespace

// Requests and the user's answers, each at its moment, and what comes of them until `until`.
TEST(RestartController, RequestsAndAnswersTable) {
    // For 3600 s the prompt comes 600 s early, at 3000, the restart at 3000 + 3600 = 6600 and the
    // check's prompt at 10200. Postponing by 7200 s at 3100 prompts at 3100 + 6600 = 9700 and
    // restarts at 16900. A second "remind later" at 3200 replaces the first, so the reminder comes
    // at 6800 and not at 6700.
    const struct {
        const char* what;
        QList<Step> steps;
        // Where the case stops. Whatever is due later is not listed: in the first case the second
        // countdown would end at 13800, past 12000.
        double until;
        QList<double> prompts, restarts, reminders;
        QStringList lines;  // lines the log must hold
    } cases[] = {
        {"3600 s: prompt after 3000 s, restart 3600 s after it, prompt again an hour later",
         {{0, Action::Request, 3600}}, 12000, {3000, 10200}, {6600}, {},
         {"RestartController: setSystemRestartWithOptions: ", "RestartController: System restart will occur in 60 minutes.",
          "RestartController: Setting system restart timer for 3600 seconds.",
          "RestartController: System will restart at 2024-01-01 01:50:00 +0000", "RestartController: Restart delay complete.",
          "RestartController: restartSystem:", "RestartController: Setting 60 minute timer for restart check reminder.",
          "RestartController: Restarting system.", "RestartController: Restart check timer elapsed.",
          "RestartController: System should have restarted."}},
        {"600 s: countdown 60", {{0, Action::Request, 600}}, 2000, {540}, {1140}, {}, {}},
        {"30 s: the prompt comes on the next turn", {{0, Action::Request, 30}}, 100, {0}, {30}, {}, {}},
        {"restart now twice asks once; again after the hour's check",
         {{0, Action::Request, 3600}, {100, Action::RestartNow}, {200, Action::RestartNow}, {3800, Action::RestartNow}}, 9000,
         {3700, 7400}, {100, 3800}, {}, {}},
        // The countdown running at "restart now" must not restart the machine at 13800, before
        // the time the check's new countdown announced.
        {"restart now in a countdown, then the check's countdown",
         {{0, Action::Request, 7200}, {6700, Action::RestartNow}}, 18000, {6600, 10300}, {6700, 17500}, {}, {}},
        {"postpone by 7200 s: prompt again after 6600 s",
         {{0, Action::Request, 3600}, {3100, Action::Postpone, 7200}}, 17000, {3000, 9700}, {16900}, {},
         {"RestartController: User is postponing system restart by 120 minutes."}},
        {"restart after a delay: no further prompt",
         {{0, Action::Request, 3600}, {3100, Action::RestartAfter, 300}}, 6900, {3000}, {3400}, {},
         {"RestartController: System restart will occur in 5 minutes."}},
        {"remind later: the countdown still ends in a restart; the check reminds again",
         {{0, Action::Request, 3600}, {3100, Action::RemindLater, 3600}}, 11000, {3000}, {6600}, {6700, 10200},
         {"RestartController: Scheduling restart reminder in 60 minutes."}},
        {"remind later twice: one reminder",
         {{0, Action::Request, 3600}, {3100, Action::RemindLater, 3600}, {3200, Action::RemindLater, 3600}}, 9000, {3000},
         {6600}, {6800}, {}},
    };
    for (const auto& c : cases) {
        Harness h;
        for (const Step& step : c.steps) run(h, step);
        h.advanceTo(c.until);
        // Whole lists are compared, so an extra event fails as much as a missing one. The log
        // lines are only checked for presence.
        EXPECT_EQ(h.agent.prompts, c.prompts) << c.what;
        EXPECT_EQ(h.restarts, c.restarts) << c.what;
        EXPECT_EQ(h.agent.reminders, c.reminders) << c.what;
        for (const QString& line : c.lines) EXPECT_FALSE(h.log.linesWith(line).isEmpty()) << c.what << ": " << line.toStdString();
    }
}

TEST(RestartController, PromptCarriesTheCountdownAndTheRequestsTextsWithoutIds) {
    const struct {
        double seconds;
        bool allowPostpone;
        double countdown;
    } cases[] = {{3600, true, 600}, {601, false, 600}, {600, true, 60}, {60, false, 60}};
    // The values 601 and 600 sit on either side of the limit: above 600 s the countdown value is
    // 600, at 600 s and below it is 60.
    for (const auto& c : cases) {
        Harness h;
        h.request(c.seconds, c.allowPostpone);
        EXPECT_EQ(h.controller.timeForCountdownDelay(), c.countdown) << c.seconds;
        EXPECT_EQ(h.controller.job_id(), QString("job-7"));
        EXPECT_EQ(h.controller.schedule_id(), QString("sched-8"));
        // Far enough for the prompt, which comes after the requested time less the countdown value
        // (601 - 600 = 1 s), and too early for the next one.
        h.advanceTo(c.seconds);
        const auto prompts = h.agent.callsOf("showUserAgentNotifyPromptRestart");
        ASSERT_EQ(prompts.size(), 1) << c.seconds;
        // The prompt carries the countdown value, not the requested seconds: a request for 3600
        // shows 600. Comparing the whole map proves that the ids are absent.
        const QVariantMap expected{{"timeUntilRestart", c.countdown},
                                   {"allowPostponeReboot", c.allowPostpone},
                                   {"restartMessage", QString("Updates are ready")},
                                   {"rebootDelayRule", QString("rule")}};
        EXPECT_EQ(prompts[0].restartOptions->dictionary(), expected) << c.seconds;
        EXPECT_TRUE(prompts[0].onMainThread);
    }
}

TEST(RestartController, SixtySecondsPromptsBeforeTheRequestReturns) {
    Harness h;
    // 60 s less the countdown value of 60 leaves no wait, so the prompt is given inside the call,
    // before the clock moves.
    h.request(60);
    EXPECT_EQ(h.agent.prompts, QList<double>{0});
    // A request of less than the countdown waits for the next turn of the event loop.
    Harness later;
    later.request(30);
    EXPECT_TRUE(later.agent.prompts.isEmpty());
    // Advancing by 0 runs the timers already due without moving time, so the prompt is still
    // recorded at 0.
    later.clock->advance(0);
    EXPECT_EQ(later.agent.prompts, QList<double>{0});
}

TEST(RestartController, PendingTestsFollowTheTimers) {
    Harness h;
    // The order in each expected list is: any restart pending, system restart pending, user
    // reminder pending, restarting.
    const auto pending = [&] {
        return QList<bool>{h.controller.isScanRestartPending(), h.controller.isSystemScanRestartPending(),
                           h.controller.isUserScanRestartPending(), h.controller.systemRestarting()};
    };
    EXPECT_EQ(pending(), (QList<bool>{false, false, false, false})) << "idle";
    h.request(3600);
    EXPECT_EQ(pending(), (QList<bool>{true, true, false, false})) << "prompt armed";
    h.advanceTo(3000);
    EXPECT_EQ(pending(), (QList<bool>{true, true, false, false})) << "countdown";
    // Set at 3000, the reminder falls due at 6700, which is 100 s after the restart at 6600. That
    // gap makes the state with only the reminder outstanding visible.
    h.controller.setUserRestartReminderDelay(3700);
    EXPECT_EQ(h.controller.restartMode(), RestartController::RestartModeUserReminder);
    EXPECT_EQ(pending(), (QList<bool>{true, true, true, false})) << "countdown and reminder";
    h.advanceTo(6600);
    EXPECT_EQ(pending(), (QList<bool>{true, false, true, true})) << "restarting, reminder held";
    h.advanceTo(6700);
    EXPECT_EQ(pending(), (QList<bool>{false, false, false, true})) << "reminder given";
    // The check runs 3600 s after the restart was asked for at 6600 and ends the restarting state.
    h.advanceTo(10200);
    EXPECT_EQ(pending(), (QList<bool>{false, false, false, false})) << "after the check";
}

TEST(RestartController, PostponeActsOnlyOnAPendingRestartThatMayBePostponed) {
    {
        Harness h;
        EXPECT_FALSE(h.controller.postponeRestart(7200)) << "idle";
        EXPECT_TRUE(h.clock->timerDelays().isEmpty());
        EXPECT_FALSE(h.controller.isScanRestartPending());
        EXPECT_TRUE(h.log.linesWith("User is postponing").isEmpty());
        // Runs well past any time a wrongly armed timer could have used: 7200 s plus a countdown
        // would be over by now.
        h.advanceTo(20000);
        EXPECT_TRUE(h.restarts.isEmpty());
        EXPECT_TRUE(h.agent.prompts.isEmpty());
    }
    {
        Harness h;
        h.request(3600, false);
        h.advanceTo(3100);
        // Comparing the armed delays shows that a refusal leaves the running countdown alone. It
        // still ends at 3000 + 3600 = 6600.
        const QList<double> before = h.clock->timerDelays();
        EXPECT_FALSE(h.controller.postponeRestart(7200)) << "not allowed";
        EXPECT_EQ(h.clock->timerDelays(), before);
        EXPECT_EQ(h.controller.timeUntilRestart(), 3600);
        EXPECT_TRUE(h.log.linesWith("User is postponing").isEmpty());
        h.advanceTo(7000);
        EXPECT_EQ(h.restarts, QList<double>{6600});
    }
    {
        Harness h;
        h.request(3600);
        h.advanceTo(100);
        // Postponing also works before the prompt and replaces its timer: 100 + (1200 - 600) gives
        // the prompt at 700, and 700 + 1200 the restart at 1900. Running on to 3000 shows that the
        // first prompt timer is gone.
        EXPECT_TRUE(h.controller.postponeRestart(1200)) << "before the prompt";
        h.advanceTo(3000);
        EXPECT_EQ(h.agent.prompts, QList<double>{700});
        EXPECT_EQ(h.restarts, QList<double>{1900});
    }
}

TEST(RestartController, UnusualDelaysRunClean) {
    const double forty = 40 * 86400;
    const struct {
        const char* what;
        double seconds;
        double promptDelay, restartDelay;  // as the timers were armed
        // The log texts are whole numbers and differ from the timers: -5 arms a delay of 0 but is
        // logged as -5 seconds and 0 minutes, and 1e300 is logged as the largest 32-bit integer
        // while the timer keeps the full value.
        QString minutes, wholeSeconds;
    } cases[] = {
        {"NaN", std::numeric_limits<double>::quiet_NaN(), 0, 0, "0", "0"},
        {"-5", -5, 0, 0, "0", "-5"},
        {"1e300", 1e300, 1e300, 1e300, "2147483647", "2147483647"},
        {"40 days", forty, forty - 600, forty, "57600", "3456000"},
    };
    for (const auto& c : cases) {
        // A request arms the prompt; a delay below 0 or NaN fires on the next turn.
        Harness request;
        request.request(c.seconds);
        EXPECT_EQ(request.clock->timerDelays(), QList<double>{c.promptDelay}) << c.what;
        // Even a delay of 0 waits for the next turn here, so no prompt has been given yet.
        EXPECT_TRUE(request.agent.prompts.isEmpty()) << c.what;

        // The user's "restart after" starts the countdown directly.
        Harness after;
        after.controller.setSystemRestart(c.seconds);
        EXPECT_EQ(after.clock->timerDelays(), QList<double>{c.restartDelay}) << c.what;
        EXPECT_EQ(after.log.linesWith("RestartController: System restart will occur in " + c.minutes + " minutes.").size(), 1)
            << c.what;
        EXPECT_EQ(after.log.linesWith("RestartController: Setting system restart timer for " + c.wholeSeconds + " seconds.")
                      .size(),
                  1)
            << c.what;
        EXPECT_EQ(after.log.linesWith("RestartController: System will restart at ").size(), 1) << c.what;
        // Fires the delays of 0, so NaN and -5 restart at once, while the two long delays stay
        // armed.
        after.clock->advance(0);
        EXPECT_EQ(after.restarts.size(), c.restartDelay == 0 ? 1 : 0) << c.what;
    }

    // Forty days: the prompt comes exactly 40 days less 600 s after the request, the restart
    // forty days after the prompt.
    Harness h;
    // Forty days are 3,456,000,000 ms, more than a signed 32-bit integer can hold. Stopping one
    // second before each event and then on it pins both moments exactly.
    h.request(forty);
    h.advanceTo(forty - 600 - 1);
    EXPECT_TRUE(h.agent.prompts.isEmpty());
    h.advanceTo(forty - 600);
    EXPECT_EQ(h.agent.prompts, QList<double>{forty - 600});
    h.advanceTo(2 * forty - 601);
    EXPECT_TRUE(h.restarts.isEmpty());
    h.advanceTo(2 * forty - 600);
    EXPECT_EQ(h.restarts, QList<double>{2 * forty - 600});
}

// The prompt at 540 has no receiver, yet the countdown must start there all the same and end at
// 540 + 600 = 1140.
TEST(RestartController, WithoutAnInterfaceTheRestartStillComes) {
    Harness h(false);
    h.request(600);
    h.advanceTo(540);
    EXPECT_TRUE(h.agent.calls().isEmpty());
    h.advanceTo(1200);
    EXPECT_EQ(h.restarts, QList<double>{1140});
    // Set at 1200, this falls due at 1260. With no interface it reaches nobody, but by 1300 it
    // must no longer count as pending.
    h.controller.setUserRestartReminderDelay(60);
    h.advanceTo(1300);
    EXPECT_TRUE(h.agent.calls().isEmpty());
    EXPECT_FALSE(h.controller.isUserScanRestartPending());
}
