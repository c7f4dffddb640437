// The controller's restart requests, scan-reboot notice and fetch service. In-process, with fake
// neighbours, a real restart controller on a manual clock and a temporary root; the web fetches
// go to the test console.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <stdexcept>
#include <thread>

#include "agent/shared/AgentSettings.h"
#include "agent/shared/CommandQueue.h"
#include "agent/controller/OrvestaAgent.h"
#include "agent/RestartController.h"
#include "agent/controller/RestartControllerView.h"
#include "agent/shared/RestartOptions.h"
#include "cloud/OrvestaWebService.h"
#include "foundation/JSONSerialization.h"
#include "foundation/ManualClock.h"
#include "support/FakeAgentServices.h"
#include "support/LogCapture.h"
#include "support/RecordingAgent.h"
#include "support/RecordingAgentInterface.h"
#include "support/TestConsole.h"
#include "support/TestSupport.h"

namespace {

using TestSupport::RecordingAgent;
using TestSupport::TestConsole;

// The controller's view of a real restart controller, which keeps the test's interface: that one
// records when it prompts.
class RestartControllerKeepingItsInterface : public RestartControllerView {
public:
    using RestartControllerView::RestartControllerView;
    // Does nothing, so the interface given to the real controller's constructor stays in place. If
    // this call were passed on, prompts would go to the new interface and the recorder would see
    // none.
    void setOrvestaAgentInterface(OrvestaAgentInterface*) override {}
};

// Records, in seconds since the test began, when the user was prompted, and with what.
class PromptRecorder : public TestSupport::RecordingAgentInterface {
public:
    // Keeps the function rather than a number: it is called afresh at each prompt, so every record
    // carries the time of that prompt.
    explicit PromptRecorder(std::function<double()> elapsed) : elapsed_(std::move(elapsed)) {}
    void showUserAgentNotifyPromptRestart(const std::shared_ptr<RestartOptions>& options) override {
        prompts.append({elapsed_(), options->dictionary()});
    }
    struct Prompt {
        double at;
        QVariantMap options;
    };
    QList<Prompt> prompts;

private:
    std::function<double()> elapsed_;
};

// A plugin that takes fetch answers, noting whether each came on the main thread.
class FetchingPlugin : public PluginModule {
public:
    // One delivered answer. The thread is judged at delivery, because by the time a test reads the
    // record it is running on its own thread again.
    struct Answer {
        QString result;
        QVariant fetchID;
        bool onMainThread = false;
    };
    bool orvestaFetchResults(const QString& result, const QVariant& fetchID) override {
        std::lock_guard lock(mutex_);
        // Compares with the thread that owns the application object, so a QCoreApplication must
        // exist before any answer arrives.
        answers_.append({result, fetchID, QThread::currentThread() == QCoreApplication::instance()->thread()});
        return true;
    }
    // Hands out a copy made under the lock, so a waiting test can poll and inspect it while
    // another thread delivers the next answer.
    QList<Answer> answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    mutable std::mutex mutex_;
    QList<Answer> answers_;
};

class ThrowingFetchPlugin : public PluginModule {
public:
    // The text of this exception is looked for in the logged error line by the last test, so the
    // two must change together.
    bool orvestaFetchResults(const QString&, const QVariant&) override { throw std::runtime_error("no room for answers"); }
};

// The controller with everything it needs; one per case where cases must not share a restart.
struct Host {
    // Runs after all the members below are built. It swaps the fakes' restart controller for the
    // view of the real one, so a request made to the agent reaches a controller whose prompts and
    // restarts are recorded here.
    Host() {
        AgentServices services = fakes.services();
        services.restartController = std::make_shared<RestartControllerKeepingItsInterface>(restartController);
        agent = RecordingAgent::create(services, fakes.log, clock, settings, queue, webService);
    }

    double elapsed() const { return clock->bootTime() - start; }
    // Takes a point in time counted from the start of the host, not a step. With 239 seconds
    // elapsed, advanceTo(240) moves the clock by 1. Targets must therefore not go backwards within
    // a test.
    void advanceTo(double seconds) { clock->advance(seconds - elapsed()); }
    QStringList popups() const { return fakes.log->callsOf("popup("); }
    int linesWith(const QString& text) const { return int(capture.linesWith(text).size()); }
    // The caller picks the interface, so the same request can go straight to the agent or through
    // the side that plugins use. The message, job and schedule are fixed, and the tests compare
    // against them.
    void request(double seconds, OrvestaAgentInterface& via) {
        via.setSystemRestart(seconds, QString("Save your work"), true, QString("rule-3"), QString("job-7"), QString("sched-8"));
    }

    // The order of these members matters. They are built from top to bottom, so the root and the
    // log capture come before anything that may write files or lines, and start is read from a
    // clock that already exists. They are destroyed in reverse, so the fixture's reference to the
    // agent goes before the settings, queue and controller it was given.
    TestSupport::ScopedRoot root;
    TestSupport::LogCapture capture;
    const std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    const double start = clock->bootTime();
    PromptRecorder prompter{[this] { return elapsed(); }};
    QList<double> restarts;
    // The restart action only notes the time and reports success, so the machine running the test
    // is left alone. The controller holds the address of prompter, which must be declared before
    // it and outlive it.
    RestartController restartController{clock,
                                        [this] {
                                            restarts.append(elapsed());
                                            return true;
                                        },
                                        &prompter};
    TestSupport::FakeAgentServices fakes;
    AgentSettings settings;
    CommandQueue queue;
    OrvestaWebService webService{settings};
    std::shared_ptr<RecordingAgent> agent;
};

class OrvestaAgentRestart : public ::testing::Test {
protected:
    // A controller of its own, after the one before has gone.
    Host& freshHost() {
        // Destroys the old host before building the new one. A plain assignment from make_unique
        // would build the second while the first was still alive, with two roots and two log
        // captures at once.
        host.reset();
        host = std::make_unique<Host>();
        return *host;
    }
    // Asks the fetch service and waits for the plugin's answer; "<no answer>" when none came.
    QString fetch(const QString& url, const QVariant& id = QVariant(QString("fetch-1"))) {
        // The plugin is shared by all fetches of a test, so a new answer is recognised by the
        // count growing. This holds only while one fetch is outstanding at a time; with two,
        // last() could belong to the other one.
        const int before = int(plugin->answers().size());
        EXPECT_TRUE(host->agent->kvEngineInterface()->fetchFromOrvesta(id, url, plugin));
        // A text of its own for the timeout, because an empty string is a real answer that several
        // cases expect.
        if (!TestSupport::waitUntil([&] { return plugin->answers().size() > before; }, 15000)) return "<no answer>";
        const FetchingPlugin::Answer answer = plugin->answers().last();
        EXPECT_FALSE(answer.onMainThread) << url.toStdString();
        EXPECT_EQ(answer.fetchID, id) << url.toStdString();
        return answer.result;
    }
    bool waitForLine(const QString& text) {
        return TestSupport::waitUntil([&] { return host->linesWith(text) > 0; }, 15000);
    }

    // Ready for tests that need a single host; those that need one per case replace it through
    // freshHost().
    std::unique_ptr<Host> host = std::make_unique<Host>();
    std::shared_ptr<FetchingPlugin> plugin = std::make_shared<FetchingPlugin>();
};

TEST_F(OrvestaAgentRestart, ARequestShowsItsTitlePromptsBeforeTheRestartAndMarksARebootPending) {
    struct Row {
        double seconds;
        QString title;
        double promptAt;
        double countdown;
    };
    // The minutes in the title are rounded down: 90 seconds gives 1 and 659 gives 10. The prompt
    // comes 60 seconds ahead for the short requests and 600 ahead for the long ones, so 300
    // prompts at 240, while 659 prompts at 59.
    const Row rows[] = {
        {300, "Rebooting system in 5 minutes", 240, 60},
        {3600, "Rebooting system in 60 minutes", 3000, 600},
        {90, "Rebooting system in 1 minutes", 30, 60},
        {659, "Rebooting system in 10 minutes", 59, 600},
    };
    for (const Row& row : rows) {
        const std::string label = std::to_string(row.seconds) + " s";
        // Each row needs its own host, since a request still pending from the row before would
        // make the controller turn this one down.
        Host& h = freshHost();
        h.request(row.seconds, *h.agent);

        EXPECT_EQ(h.popups(), QStringList{"popup(" + row.title + "|Save your work)"}) << label;
        const QStringList setting = h.capture.linesWith("Kelvora: Setting system restart: ");
        ASSERT_EQ(setting.size(), 1) << label;
        EXPECT_TRUE(setting[0].contains("rebootJobID") && setting[0].contains("job-7")) << setting[0].toStdString();
        EXPECT_EQ(h.restartController.timeUntilRestart(), row.seconds) << label;
        EXPECT_EQ(h.restartController.job_id(), QString("job-7")) << label;
        EXPECT_EQ(h.restartController.schedule_id(), QString("sched-8")) << label;

        // Loads into a separate object, so the check passes only if the flag and uptime were
        // really stored and not just changed in the host's own settings.
        AgentSettings stored;
        stored.load();
        EXPECT_TRUE(stored.rebootPending()) << label;
        // Must be compared before the clock is advanced, as the stored value is the boot time at
        // the moment of the request.
        EXPECT_EQ(stored.lastSystemUptime(), h.clock->bootTime()) << label;

        // One second short of the prompt, to pin its exact time and not merely that it came.
        h.advanceTo(row.promptAt - 1);
        EXPECT_TRUE(h.prompter.prompts.isEmpty()) << label;
        h.advanceTo(row.promptAt);
        ASSERT_EQ(h.prompter.prompts.size(), 1) << label;
        EXPECT_EQ(h.prompter.prompts[0].options.value("timeUntilRestart").toDouble(), row.countdown) << label;
        EXPECT_EQ(h.prompter.prompts[0].options.value("restartMessage"), "Save your work") << label;
        // The expected restart is the prompt time plus the requested seconds: 240 + 300 = 540 for
        // the first row and 59 + 659 = 718 for the last.
        h.advanceTo(row.promptAt + row.seconds);
        EXPECT_EQ(h.restarts, QList<double>{row.promptAt + row.seconds}) << label;
    }
}

TEST_F(OrvestaAgentRestart, ASecondRequestWhileOneIsPendingOnlyWritesItsLine) {
    Host& h = *host;
    h.request(600, *h.agent);
    // Drops the popup and lines of the first request, so what follows can be compared as a
    // complete list.
    h.fakes.log->clear();
    h.capture.clear();
    // Differs from the first request in every argument, so anything taken over from it would show
    // in the time or job checked below.
    h.agent->setSystemRestart(60, QString("Other"), false, std::nullopt, QString("job-9"), std::nullopt);

    EXPECT_EQ(h.capture.lines(), (QStringList{"INFO    Kelvora: setSystemRestart:", "INFO    Kelvora: A previous system restart is pending."}));
    EXPECT_TRUE(h.popups().isEmpty());
    EXPECT_EQ(h.restartController.timeUntilRestart(), 600);
    EXPECT_EQ(h.restartController.job_id(), QString("job-7"));
    // A request of exactly 600 seconds still gets the short notice: the prompt is at 540 and the
    // restart at 540 + 600 = 1140. The single jump passes both.
    h.advanceTo(540 + 600);
    EXPECT_EQ(h.restarts, QList<double>{1140});
}

TEST_F(OrvestaAgentRestart, TwoPluginThreadsAskingAtOnceArmOneRestart) {
    Host& h = *host;
    OrvestaAgentInterface& pluginSide = *h.agent->orvestaAgentInterface();
    std::thread first([&] { h.request(300, pluginSide); });
    std::thread second([&] { h.request(3600, pluginSide); });
    first.join();
    second.join();
    // Joining the threads only shows that the calls returned. The requests may still be waiting to
    // be handled, so the test waits until both have written their line.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return h.linesWith("Kelvora: setSystemRestart:") == 2; }));

    EXPECT_EQ(h.linesWith("Kelvora: Setting system restart: "), 1);
    EXPECT_EQ(h.linesWith("Kelvora: A previous system restart is pending."), 1);
    EXPECT_EQ(h.popups().size(), 1);
    // Either request may come first; the one that did is the one armed.
    const double seconds = h.restartController.timeUntilRestart();
    // The formula below covers just these two outcomes. A first request of 300 gives a prompt at
    // 240 and a restart at 540; one of 3600 gives 3000 and 6600.
    ASSERT_TRUE(seconds == 300 || seconds == 3600) << seconds;
    const double promptAt = seconds - (seconds <= 600 ? 60 : 600);
    h.advanceTo(promptAt + seconds);
    EXPECT_EQ(h.prompter.prompts.size(), 1);
    EXPECT_EQ(h.restarts, QList<double>{promptAt + seconds});
}

TEST_F(OrvestaAgentRestart, ScanRebootNoticeSendsTheRebootRequiredEventOnlyWhenNeeded) {
    Host& h = *host;
    h.agent->setSystemNeedsScanReboot(false);
    // The whole log is compared, so the false case may write this line and nothing else.
    EXPECT_EQ(h.capture.lines(), QStringList{"INFO    Kelvora: setSystemNeedsScanReboot:0"});
    EXPECT_TRUE(h.agent->events().isEmpty());

    h.agent->setSystemNeedsScanReboot(true);
    ASSERT_EQ(h.agent->events().size(), 1);
    const RecordingAgent::Event event = h.agent->events()[0];
    EXPECT_EQ(event.name, "event.machine.reboot.required");
    EXPECT_EQ(event.details, (QVariantMap{{"reasons", 1}}));
    EXPECT_EQ(event.jobId, QString(""));
    EXPECT_EQ(h.capture.linesWith("Kelvora: setSystemNeedsScanReboot:1").size(), 1);
}

TEST_F(OrvestaAgentRestart, LocalRequestsAskAndAddToTheScheduler) {
    // Holds one identifier and one name, as :is_scheduled: is asked with either.
    host->fakes.scheduler->scheduled = {"5F0C6A52-0000-4000-8000-000000000001", "Nightly"};
    struct Row {
        QString url;
        QString answer;  // a JSON object's name when it begins with "{"
        QStringList schedulerCalls;
    };
    // Only a task with a name and a command that is not yet scheduled reaches the scheduler, where
    // it is added and then saved. One already scheduled, or lacking a command, is still answered
    // with its JSON but adds nothing. Text that is no JSON object, or a missing or empty name,
    // gets an empty answer.
    const Row rows[] = {
        {":is_scheduled:5F0C6A52-0000-4000-8000-000000000001", "1", {}},
        {":is_scheduled:Nightly", "1", {}},
        {":is_scheduled:Weekly", "0", {}},
        {":is_scheduled:", "0", {}},
        {R"(:schedule:{"name":"Weekly","command":"command.threat.scan","rrule":"FREQ=WEEKLY;BYDAY=MO"})", "{Weekly",
         {"scheduler.addScheduledTask(Weekly)", "scheduler.save"}},
        {R"(:schedule:{"name":"Nightly","command":"command.other"})", "{Nightly", {}},
        {R"(:schedule:{"name":"Weekly"})", "{Weekly", {}},
        {":schedule:not json", "", {}},
        {":schedule:[1,2]", "", {}},
        {R"(:schedule:{"command":"command.threat.scan"})", "", {}},
        {R"(:schedule:{"name":""})", "", {}},
    };
    for (const Row& row : rows) {
        host->fakes.log->clear();
        const QString answer = fetch(row.url);
        // The answer is parsed and only its name compared, so other fields and their order do not
        // matter. For "{Weekly", mid(1) drops the brace and leaves "Weekly".
        if (row.answer.startsWith('{')) {
            const std::optional<QVariant> task = JSONSerialization::JSONObjectWithData(answer.toUtf8());
            ASSERT_TRUE(task) << answer.toStdString();
            EXPECT_EQ(task->toMap().value("name"), row.answer.mid(1)) << row.url.toStdString();
        } else {
            EXPECT_EQ(answer, row.answer) << row.url.toStdString();
        }
        EXPECT_EQ(host->fakes.log->callsOf("scheduler."), row.schedulerCalls) << row.url.toStdString();
    }
}

TEST_F(OrvestaAgentRestart, WebRequestsCarryTheConsoleTokenOnlyToTheConsole) {
    TestConsole console({{"GET /api/v1/machine/sync", QVariantList{TestConsole::answer(200, R"({"jobs":[]})")}},
                         {"GET /gone", QVariantList{TestConsole::answer(404, "not here")}}});
    // A second server that is not set as the console, to show that the token stays behind when a
    // plugin fetches from elsewhere.
    TestConsole other({{"GET /doc", QVariantList{TestConsole::answer(200, "elsewhere")}}});
    ASSERT_TRUE(console.ok() && other.ok());
    host->settings.setOrvestaURL(console.url(""));
    host->settings.setAuthToken(QString("auth-9"));

    EXPECT_EQ(fetch(console.url("/api/v1/machine/sync")), R"({"jobs":[]})");
    // An error status does not empty the answer: the body of the 404 reaches the plugin. Only the
    // failed connection to a closed port below gives an empty string.
    EXPECT_EQ(fetch(console.url("/gone")), "not here");
    EXPECT_EQ(fetch(other.url("/doc")), "elsewhere");
    EXPECT_EQ(fetch(QStringLiteral("http://127.0.0.1:%1/").arg(TestSupport::closedLoopbackPort())), "");

    // Asserted first, because the loop would pass without checking anything if no request had been
    // recorded.
    ASSERT_EQ(console.requests().size(), 2);
    for (const TestSupport::RecordedRequest& request : console.requests())
        EXPECT_EQ(request.header("Authorization"), "Bearer auth-9") << request.path.toStdString();
    ASSERT_EQ(other.requests().size(), 1);
    EXPECT_FALSE(other.requests()[0].header("Authorization"));
}

TEST_F(OrvestaAgentRestart, TheCallReturnsBeforeTheConsoleAnswers) {
    TestConsole console({{"GET /slow", QVariantList{QVariantMap{{"body", "late"}, {"delay", 1}}}}});
    ASSERT_TRUE(console.ok());
    host->settings.setOrvestaURL(console.url(""));
    EXPECT_TRUE(host->agent->kvEngineInterface()->fetchFromOrvesta(QVariant(7), console.url("/slow"), plugin));
    // Holds because the console delays its reply. A fetch that blocked until the answer came would
    // already have filled the list here.
    EXPECT_TRUE(plugin->answers().isEmpty());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !plugin->answers().isEmpty(); }, 15000));
    EXPECT_EQ(plugin->answers()[0].result, "late");
    EXPECT_EQ(plugin->answers()[0].fetchID, QVariant(7));
    EXPECT_FALSE(plugin->answers()[0].onMainThread);
}

TEST_F(OrvestaAgentRestart, APluginThatCannotTakeTheAnswerGetsALine) {
    const QString noCallback = "ERROR   Kelvora: Could not callback to plugin with orvestaFetchResults:";

    // The base class takes no answers.
    auto plain = std::make_shared<TestSupport::FakePluginModule>();
    // The call still returns true: it reports that the fetch was accepted, not that the answer was
    // delivered. The failure shows only in the log.
    EXPECT_TRUE(host->agent->kvEngineInterface()->fetchFromOrvesta(QVariant(1), ":is_scheduled:x", plain));
    ASSERT_TRUE(waitForLine(noCallback));

    // Unloaded before the answer came.
    host->capture.clear();
    TestConsole console({{"GET /slow", QVariantList{QVariantMap{{"body", "late"}, {"delay", 1}}}}});
    ASSERT_TRUE(console.ok());
    auto leaving = std::make_shared<FetchingPlugin>();
    // The delay leaves time to drop the plugin while the fetch is under way. The reset below
    // releases the test's only reference, so the line appears only if the service does not keep
    // the plugin alive itself.
    EXPECT_TRUE(host->agent->kvEngineInterface()->fetchFromOrvesta(QVariant(2), console.url("/slow"), leaving));
    leaving.reset();
    ASSERT_TRUE(waitForLine(noCallback));

    // Its answer throws.
    host->capture.clear();
    // An exception from the plugin has to be caught on the fetching side and logged with the
    // fetch's identifier and the exception's text. It is a separate outcome from an answer nobody
    // took, so the other line must be absent.
    auto throwing = std::make_shared<ThrowingFetchPlugin>();
    EXPECT_TRUE(host->agent->kvEngineInterface()->fetchFromOrvesta(QVariant(QString("fetch-3")), ":is_scheduled:x", throwing));
    ASSERT_TRUE(waitForLine("Kelvora: Error fetching from Orvesta: "));
    const QString line = host->capture.linesWith("Kelvora: Error fetching from Orvesta: ").value(0);
    EXPECT_TRUE(line.contains("fetch-3") && line.contains("no room for answers")) << line.toStdString();
    EXPECT_EQ(host->linesWith(noCallback), 0);
}

}  // namespace
