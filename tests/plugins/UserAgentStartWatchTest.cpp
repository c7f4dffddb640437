// The watch of the daemon's starts of a user agent on trial, on a manual clock, with a user agent
// that only says whether it runs; the trial's bundles and record are real (UserAgentTrialInstall).
#include <gtest/gtest.h>

#include <functional>

#include "foundation/ManualClock.h"
#include "plugins/UserAgentStartWatch.h"
#include "support/UserAgentTrialFixture.h"

using TestSupport::UserAgentTrialInstall;

namespace {

class FakeUserAgent : public UserAgentStartWatch::UserAgentControl {
public:
    bool start() override {
        ++starts;
        if (!consoleUser) return false;
        if (!running) running = keepsRunning;
        return true;
    }
    bool isRunning() override { return running; }
    void stop() override {
        ++stops;
        if (endsWhenAsked) running = false;
    }
    bool isUserAgentProcess(pid_t pid) override { return pid == kAgentPid; }

    // The user agent's process; any other pid is another program of the user.
    static constexpr pid_t kAgentPid = 4321;

    bool consoleUser = true;   // there is someone to start it for
    bool keepsRunning = true;  // a start runs it; otherwise it ends at once
    bool endsWhenAsked = true;
    bool running = false;
    int starts = 0;
    int stops = 0;
};

struct Watched {
    UserAgentTrialInstall install;
    std::shared_ptr<FakeUserAgent> agent = std::make_shared<FakeUserAgent>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    int rollBacks = 0;
    UserAgentStartWatch watch{agent, clock, [this] { return install.bundle; }, [this] { ++rollBacks; }};
};

}  // namespace

TEST(UserAgentStartWatch, AWatchedStartIsConfirmedByAConnectionAndCountedWhenItEndsOrRunsOutOfTime) {
    const struct {
        const char* name;
        std::function<void(FakeUserAgent&)> setUp;
        // What happens during the watch, from its start; the clock then runs on for 10 minutes.
        std::function<void(Watched&)> during;
        QByteArray installed;
        int starts;
        int stops;
    } cases[] = {
        {"connects", [](FakeUserAgent&) {},
         [](Watched& w) {
             w.clock->advance(5);
             w.watch.userAgentConnected(1000, FakeUserAgent::kAgentPid);
         },
         "new", 0, 0},
        {"ends at once", [](FakeUserAgent& a) { a.keepsRunning = false; }, [](Watched&) {}, "old", 2, 0},
        {"ends at once, then connects on its second start", [](FakeUserAgent& a) { a.keepsRunning = false; },
         [](Watched& w) {
             w.agent->keepsRunning = true;
             w.clock->advance(1);
             ASSERT_EQ(w.agent->starts, 1);
             w.watch.userAgentConnected(1000, FakeUserAgent::kAgentPid);
         },
         "new", 1, 0},
        {"runs without connecting", [](FakeUserAgent&) {},
         [](Watched& w) {
             w.clock->advance(UserAgentStartWatch::kStartupBoundSeconds - 1);
             EXPECT_EQ(w.agent->stops, 0);
             EXPECT_EQ(w.agent->starts, 0);
         },
         "old", 2, 2},
        {"only root connects", [](FakeUserAgent&) {}, [](Watched& w) { w.watch.userAgentConnected(0, FakeUserAgent::kAgentPid); }, "old", 2, 2},
        {"does not end when asked to", [](FakeUserAgent& a) { a.endsWhenAsked = false; }, [](Watched&) {}, "old", 2, 2},
        {"only other programs of the user connect", [](FakeUserAgent&) {},
         [](Watched& w) {
             for (const pid_t other : {pid_t(999), pid_t(0)}) w.watch.userAgentConnected(1000, other);
             EXPECT_TRUE(w.install.trial.onTrial());
             EXPECT_TRUE(w.watch.isWatching());
         },
         "old", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watched w;
        c.setUp(*w.agent);
        // The restart's own start.
        w.agent->running = w.agent->keepsRunning;
        w.watch.startMade(true);
        EXPECT_TRUE(w.watch.isWatching());
        c.during(w);
        w.clock->advance(600);

        EXPECT_FALSE(w.watch.isWatching());
        EXPECT_EQ(w.install.installed(), c.installed);
        EXPECT_TRUE(w.install.hidden().isEmpty());
        EXPECT_FALSE(w.install.trial.onTrial());
        const bool rolledBack = c.installed == "old";
        EXPECT_EQ(w.install.trial.refusal().has_value(), rolledBack);
        EXPECT_EQ(w.rollBacks, rolledBack ? 1 : 0);
        // After a roll-back the last start is the restored version's.
        EXPECT_EQ(w.agent->starts, c.starts);
        EXPECT_EQ(w.agent->stops, c.stops);
        EXPECT_TRUE(w.clock->timerDelays().isEmpty());
    }
}

TEST(UserAgentStartWatch, AStartWithNoOneToRunForIsNotWatchedAndALaterConnectionOfTheUserAgentConfirms) {
    Watched w;
    w.agent->consoleUser = false;
    w.watch.startMade(false);
    EXPECT_FALSE(w.watch.isWatching());
    w.clock->advance(600);
    EXPECT_TRUE(w.install.trial.onTrial());
    EXPECT_EQ(w.agent->starts, 0);
    // Another program of the user connects first: it confirms nothing.
    w.watch.userAgentConnected(1000, 999);
    EXPECT_TRUE(w.install.trial.onTrial());
    // The user logs in and the launch job starts the user agent, which connects.
    w.watch.userAgentConnected(1000, FakeUserAgent::kAgentPid);
    EXPECT_FALSE(w.install.trial.onTrial());
    EXPECT_EQ(w.install.installed(), "new");
}

TEST(UserAgentStartWatch, TheDaemonsStartUpTakesUpATrialWhereTheLastDaemonLeftIt) {
    {
        SCOPED_TRACE("nothing on trial");
        Watched w;
        w.install.trial.startupCompleted();
        w.watch.resume();
        EXPECT_FALSE(w.watch.isWatching());
        EXPECT_EQ(w.agent->starts, 0);
    }
    {
        SCOPED_TRACE("one failed start counted by the last daemon");
        Watched w;
        ASSERT_EQ(w.install.trial.startFailed(), UserAgentUpdateTrial::AfterFailure::StartAgain);
        w.agent->keepsRunning = false;
        w.watch.resume();
        EXPECT_EQ(w.agent->starts, 1);
        EXPECT_TRUE(w.watch.isWatching());
        w.clock->advance(UserAgentStartWatch::kPollSeconds);
        EXPECT_EQ(w.install.installed(), "old");
        EXPECT_EQ(w.rollBacks, 1);
        EXPECT_EQ(w.agent->starts, 2);
    }
    {
        SCOPED_TRACE("a copy runs and connects to the new daemon");
        Watched w;
        w.agent->running = true;
        w.watch.resume();
        EXPECT_TRUE(w.watch.isWatching());
        w.watch.userAgentConnected(1000, FakeUserAgent::kAgentPid);
        EXPECT_FALSE(w.watch.isWatching());
        EXPECT_FALSE(w.install.trial.onTrial());
        EXPECT_EQ(w.install.installed(), "new");
    }
}
