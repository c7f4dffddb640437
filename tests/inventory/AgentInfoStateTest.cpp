/*
 * Drives AgentInfoState on a manual clock to check when it lets agent info be posted. Setters that
 * compare two values raise a change flag; shouldUpdate weighs that flag, a gate and the time since
 * the last recorded post, and within an hour of that post it arms a timer that calls the
 * controller later. The tracker does not record a post itself: Tracker::post stands in for the
 * controller by clearing the flag and noting the time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "foundation/ManualClock.h"
#include "foundation/SystemLogger.h"
#include "inventory/AgentInfoState.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

namespace {

using Text = std::optional<QString>;
// An absent text, which the setters tell apart from an empty one.
const Text nil;

// Debug lines on, kept for the test; the level before comes back afterwards.
class DebugLog : public TestSupport::LogCapture {
public:
    // The old level is read in the initializer list, before the body changes it, so that the
    // destructor can restore it.
    DebugLog() : level_(SystemLogger::instance().logLevel()) { SystemLogger::instance().setLogLevel(LogLevelDebug); }
    ~DebugLog() { SystemLogger::instance().setLogLevel(level_); }

private:
    qint64 level_;
};

// A controller that counts its posts and notes the gate at each.
class RecordingController : public AgentInfoUpdater {
public:
    explicit RecordingController(const AgentInfoState& state) : state_(state) {}
    // Leaves the flag and the time of the last post alone, so a test that needs the post recorded
    // must call Tracker::post afterwards.
    void updateAgentInfo() override {
        ++posts;
        gateAtPost = state_.postUpdateAgentInfo();
    }
    int posts = 0;
    std::optional<bool> gateAtPost;

private:
    const AgentInfoState& state_;
};

// The members are built in the order they are declared: the state needs the clock, and the
// controller needs the state. The shared pointer here is what keeps the controller alive, since
// the state does not own it.
struct Tracker {
    Tracker() { state.setOrvestaAgent(controller); }
    // A post as the controller records it.
    void post() {
        state.setUpdateAgentInfo(false);
        state.setLastAgentInfoPost(clock->now());
    }
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    AgentInfoState state{clock};
    std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>(state);
};

}  // namespace

// With the post at 0 s, the check at 30 s arms a timer for the remaining 3600 - 30 = 3570 s. The
// second check at 90 s finds 3510 s left on that same timer, which fires at 3600 s.
TEST(AgentInfoState, WithinTheHourOneTimerPostsTheRest) {
    DebugLog log;
    Tracker t;
    t.post();
    t.clock->advance(30);
    t.state.startAgentInfoPosting();
    t.state.setHostName("mac-2", "mac-1");
    EXPECT_FALSE(t.state.shouldUpdate());
    EXPECT_EQ(t.clock->timerDelays(), QList<double>({3570}));
    EXPECT_TRUE(t.state.timerPostAgentInfo().isActive());
    // Closes the gate while the timer is pending, so that the post below shows that the timer does
    // not look at it.
    t.state.stopAgentInfoPosting();

    t.clock->advance(60);
    EXPECT_FALSE(t.state.shouldUpdate());
    EXPECT_EQ(t.clock->armedTimerCount(), 1) << "an armed timer is never re-armed or moved";
    EXPECT_EQ(t.clock->timerDelays(), QList<double>({3510}));

    t.clock->advance(3509.9);
    EXPECT_EQ(t.controller->posts, 0);
    t.clock->advance(0.1);
    EXPECT_EQ(t.controller->posts, 1);
    EXPECT_EQ(t.controller->gateAtPost, false) << "the delayed post ignores the gate";
    EXPECT_FALSE(t.state.timerPostAgentInfo().isActive());
    EXPECT_TRUE(t.clock->timerDelays().isEmpty());
    // The flag is still set, as this controller never clears it, yet the timer fires once and does
    // not repeat.
    t.clock->advance(7200);
    EXPECT_EQ(t.controller->posts, 1);

    EXPECT_EQ(log.linesWith("AgentInfoState: Host Name name has changed.").size(), 1);
    EXPECT_EQ(log.linesWith("AgentInfoState: Preventing another AGENT_INFO within 60 minutes.").size(), 2);
    EXPECT_EQ(log.linesWith("AgentInfoState: Posting delayed AGENT_INFO.").size(), 1);
    // One change, two refusals and one delayed post make four; starting and stopping the posting
    // add no debug line.
    EXPECT_EQ(log.linesWith("DEBUG").size(), 4);
}

TEST(AgentInfoState, ShouldUpdateFollowsTheFlagAndTheGateOnceTheHourIsOver) {
    const struct {
        const char* name;
        std::optional<double> lastPostAgo;  // seconds; nil: no post yet in this run
        bool changed;
        bool gateOpen;
        bool answer;
        // Delays in seconds still armed after the check. The hour ends at exactly 3600 s: at
        // 3599.5 s a timer for 0.5 s is armed, at 3600 s none. Within the hour the timer is armed
        // even when nothing changed and the gate is closed, as the last case shows.
        QList<double> timers;
    } cases[] = {
        {"first check, OS version changed", std::nullopt, true, true, true, {}},
        {"first check, gate closed", std::nullopt, true, false, false, {}},
        {"first check, nothing changed", std::nullopt, false, true, false, {}},
        {"an hour on, nothing changed", 3600, false, true, false, {}},
        {"an hour on, changed", 3600, true, true, true, {}},
        {"two hours on, gate closed", 7200, true, false, false, {}},
        {"just within the hour", 3599.5, true, true, false, {0.5}},
        {"just after the post, nothing changed", 0, false, false, false, {3600}},
    };
    for (const auto& c : cases) {
        Tracker t;
        if (c.lastPostAgo) {
            // Must come before setOsVersion below, because it clears the flag that a change sets.
            t.post();
            t.clock->advance(*c.lastPostAgo);
        }
        if (c.changed) t.state.setOsVersion("14.1.0", "14.0.0");
        t.state.setPostUpdateAgentInfo(c.gateOpen);
        EXPECT_EQ(t.state.shouldUpdate(), c.answer) << c.name;
        EXPECT_EQ(t.clock->timerDelays(), c.timers) << c.name;
        EXPECT_EQ(t.state.updateAgentInfo(), c.changed) << c.name << ": the tracker never clears the flag";
    }
}

TEST(AgentInfoState, CompareSettersSetTheFlagOnlyForAChange) {
    using Setter = void (AgentInfoState::*)(const Text&, const Text&);
    const struct {
        Setter setter;
        const char* line;
        // True for the policy tag alone: there a missing side means no change. For the other
        // setters a missing side counts as a change, even when both are missing.
        bool absentIsNoChange;
    } setters[] = {
        {&AgentInfoState::setNetworkInferface, "AgentInfoState: Network interfaces have changed.", false},
        {&AgentInfoState::setHostName, "AgentInfoState: Host Name name has changed.", false},
        {&AgentInfoState::setWendrakeEndpoint, "AgentInfoState: Wendrake endpoint has changed.", false},
        {&AgentInfoState::setOsVersion, "AgentInfoState: OS version has changed.", false},
        {&AgentInfoState::setPluginVersions, "AgentInfoState: Plugin version has changed.", false},
        {&AgentInfoState::setAgentVersion, "AgentInfoState: Agent version has changed.", false},
        {&AgentInfoState::setPolicyETAG, "AgentInfoState: Policy has changed.", true},
        {&AgentInfoState::setScheduleHASH, "AgentInfoState: Schedule has changed.", false},
    };
    const struct {
        Text first;
        Text second;
        bool differ;  // as texts
        bool absent;  // one side or both absent
    } pairs[] = {
        {nil, nil, false, true},     {nil, "abc", false, true}, {"abc", nil, false, true},
        {"", "", false, false},      {nil, "", false, true},    {"abc", "abc", false, false},
        {"abc", "abd", true, false}, {"abc", "ABC", true, false}, {"", "abc", true, false},
    };
    for (const auto& s : setters) {
        for (const auto& p : pairs) {
            DebugLog log;
            // A new state for each pair, so the flag starts unset and can only come from the
            // setter under test.
            AgentInfoState state(std::make_shared<ManualClock>());
            (state.*s.setter)(p.first, p.second);
            // For example, nil against nil is a change of host name but not of policy, while "abc"
            // against "ABC" is a change for both, as case matters.
            const bool changed = p.absent ? !s.absentIsNoChange : p.differ;
            const std::string name = std::string(s.line) + " " + LogFormat::format("%1 / %2", p.first, p.second).toStdString();
            EXPECT_EQ(state.updateAgentInfo(), changed) << name;
            // Counted before the setter is called again below, since a second change would log the
            // line once more.
            EXPECT_EQ(log.linesWith(s.line).size(), changed ? 1 : 0) << name;
            // A setter that sees no change leaves a set flag as it is.
            state.setUpdateAgentInfo(true);
            (state.*s.setter)(p.first, p.second);
            EXPECT_TRUE(state.updateAgentInfo()) << name;
        }
    }
}

// The delay must come from time that has really passed, not from the difference of two wall clock
// readings, which here would hold the post back for a year and an hour.
TEST(AgentInfoState, TheWallClockSetBackHoldsNoPostBack) {
    Tracker t;
    t.post();
    t.clock->setNow(t.clock->now().addYears(-1));
    t.clock->advance(30);
    t.state.setHostName("mac-2", "mac-1");
    t.state.startAgentInfoPosting();
    EXPECT_FALSE(t.state.shouldUpdate());
    ASSERT_EQ(t.clock->timerDelays().size(), 1);
    // Only an upper bound, but the post expected after another 3570 s also requires the 30 s
    // already passed to be counted.
    EXPECT_LE(t.clock->timerDelays().first(), 3600);
    t.clock->advance(3570);
    EXPECT_EQ(t.controller->posts, 1);
    // The controller's post is recorded; an hour later the next change may post.
    t.post();
    t.state.setHostName("mac-3", "mac-2");
    t.clock->advance(3600);
    // The post was recorded under the set-back date, and the limit still ends an hour later. The
    // gate has been open since startAgentInfoPosting, so the new host name is enough for a yes.
    EXPECT_TRUE(t.state.shouldUpdate());
}

TEST(AgentInfoState, NothingIsPostedWhenTheControllerOrTheTrackerIsGone) {
    {
        DebugLog log;
        Tracker t;
        t.post();
        EXPECT_FALSE(t.state.shouldUpdate());
        std::weak_ptr<RecordingController> watch = t.controller;
        t.controller.reset();
        // Proves that the tracker holds no owning reference to the controller; otherwise the timer
        // below would still find one to call.
        ASSERT_TRUE(watch.expired());
        t.clock->advance(3600);
        // The timer has fired and is spent, but with nobody to post through it does not log a
        // delayed post either.
        EXPECT_FALSE(t.state.timerPostAgentInfo().isActive());
        EXPECT_TRUE(log.linesWith("Posting delayed").isEmpty());
    }
    {
        auto clock = std::make_shared<ManualClock>();
        auto state = std::make_unique<AgentInfoState>(clock);
        RecordingController controller(*state);
        state->setLastAgentInfoPost(clock->now());
        EXPECT_FALSE(state->shouldUpdate());
        ASSERT_EQ(clock->timerDelays().size(), 1);
        state.reset();
        EXPECT_TRUE(clock->timerDelays().isEmpty()) << "the tracker's timer goes with it";
        // Passes the moment the timer was due. Had it stayed armed, it would now call into the
        // destroyed tracker.
        clock->advance(3600);
    }
}
