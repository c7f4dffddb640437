/*
 * Checks timers that deliver their calls on the main thread, plus the clock's readings and its
 * blocking wait. The tests arm timers from several threads, then wait in TestSupport::waitUntil,
 * during which the main thread gets to run what is due. Callbacks write to locals by reference, so
 * those locals are declared before the timer handle: the handle is destroyed first, and destroying
 * a handle cancels its call. Proving that something does not run takes a further wait or a later
 * timer as a marker.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <time.h>

#include "foundation/AgentClock.h"
#include "support/TestSupport.h"

namespace {

// The application object must already exist; its thread is taken as the main one.
QThread* mainThread() { return QCoreApplication::instance()->thread(); }

}  // namespace

TEST(AgentClock, TimerRunsOnceOnTheMainThreadAfterItsDelayWhereverItWasArmed) {
    const std::shared_ptr<AgentClock> clock = AgentClock::systemClock();
    // The main thread itself, a worker of Qt's pool, and a thread Qt knows nothing of.
    const std::function<void(std::function<void()>)> armers[] = {
        [](std::function<void()> arm) { arm(); },
        [](std::function<void()> arm) {
            QThreadPool::globalInstance()->start(std::move(arm));
            // Waiting here makes the arming finish before the test goes on: the worker writes the
            // local timer handle, which the test reads next.
            QThreadPool::globalInstance()->waitForDone();
        },
        [](std::function<void()> arm) { std::thread(std::move(arm)).join(); },
    };
    for (const auto& armer : armers) {
        std::atomic<int> runs{0};
        QThread* ranOn = nullptr;
        qint64 ranAfterMs = -1;
        // Lets the test see when the callback is destroyed: after captured.reset() below, the
        // closures hold the last references, so the weak pointer expires once they are gone.
        auto captured = std::make_shared<int>(7);
        std::weak_ptr<int> capturedWatch = captured;
        QElapsedTimer elapsed;
        elapsed.start();
        AgentClock::Timer timer;
        armer([&, captured] {
            timer = clock->singleShot(0.15, [&, captured] {
                ranOn = QThread::currentThread();
                ranAfterMs = elapsed.elapsed();
                ++runs;
            });
        });
        captured.reset();
        EXPECT_TRUE(timer.isActive());
        ASSERT_TRUE(TestSupport::waitUntil([&] { return runs > 0; }));
        EXPECT_EQ(ranOn, mainThread());
        EXPECT_GE(ranAfterMs, 150);
        EXPECT_FALSE(timer.isActive());
        EXPECT_TRUE(capturedWatch.expired()) << "what the call captured is released once it has run";
        // The condition never holds, so this is a plain 50 ms wait in which a second run would
        // show up.
        TestSupport::waitUntil([] { return false; }, 50);
        EXPECT_EQ(runs, 1);
    }

    // A timer that is due at once still waits for a turn of the event loop.
    for (const double seconds : {0.0, -5.0, std::nan("")}) {
        bool ran = false;
        AgentClock::Timer timer = clock->singleShot(seconds, [&] { ran = true; });
        // Zero, negative and NaN delays all count as due at once, yet the callback must not run
        // inside singleShot itself.
        EXPECT_FALSE(ran);
        ASSERT_TRUE(TestSupport::waitUntil([&] { return ran; }));
    }
}

TEST(AgentClock, ATimerCancelledReplacedClearedOrWithoutItsContextNeverRuns) {
    const std::shared_ptr<AgentClock> clock = AgentClock::systemClock();
    // Shared by the timers below that must stay silent; a single stray run makes the final check
    // fail.
    std::atomic<int> stray{0};
    auto context = std::make_unique<QObject>();

    AgentClock::Timer cancelled = clock->singleShot(0.02, [&] { ++stray; });
    cancelled.cancel();
    EXPECT_FALSE(cancelled.isActive());

    bool replacementRan = false;
    AgentClock::Timer replaced = clock->singleShot(0.02, [&] { ++stray; });
    // Assigning over a live handle cancels the call it held, while the new call must still run.
    replaced = clock->singleShot(0.03, [&] { replacementRan = true; });

    AgentClock::Timer cleared = clock->singleShot(0.02, [&] { ++stray; });
    cleared = AgentClock::Timer();

    { AgentClock::Timer dropped = clock->singleShot(0.02, [&] { ++stray; }); }

    // The timer is tied to the context object, so deleting that object before the 20 ms are up
    // drops the call although the handle is still held.
    AgentClock::Timer orphaned = clock->singleShot(0.02, [&] { ++stray; }, context.get());
    context.reset();

    // Cancelled from another thread while the main thread has it armed.
    AgentClock::Timer crossThread = clock->singleShot(0.02, [&] { ++stray; });
    std::thread([&] { crossThread.cancel(); }).join();

    // Armed from a worker and cancelled there before the main thread turned to it.
    std::thread([&] {
        // The handle goes out of scope as the thread's function ends, and that is what cancels it.
        AgentClock::Timer early = clock->singleShot(0, [&] { ++stray; });
    }).join();

    bool later = false;
    // Due at 200 ms, well after the 20 and 30 ms timers, so once it has run any stray call has had
    // its chance.
    AgentClock::Timer sentinel = clock->singleShot(0.2, [&] { later = true; });
    ASSERT_TRUE(TestSupport::waitUntil([&] { return later; }));
    EXPECT_TRUE(replacementRan);
    EXPECT_EQ(stray, 0);
}

TEST(AgentClock, LongWaitsAreArmedInStepsAndNeverShortened) {
    // Steps of 20 ms stand in for Qt's limit of about 24.8 days.
    const std::shared_ptr<AgentClock> clock = AgentClock::makeSystemClock(20);
    bool ran = false;
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 ranAfterMs = -1;
    // With 20 ms steps a wait of 250 ms takes twelve full steps (240 ms) and a last one of 10 ms;
    // firing at the end of an earlier step would leave ranAfterMs below 250.
    AgentClock::Timer timer = clock->singleShot(0.25, [&] {
        ranAfterMs = elapsed.elapsed();
        ran = true;
    });
    // A wait beyond anything a timer can hold stays armed and never fires.
    bool farRan = false;
    // 1e300 seconds overflows any integer count of milliseconds, so the wait must not wrap round
    // to a short or negative one.
    AgentClock::Timer far = clock->singleShot(1e300, [&] { farRan = true; });
    ASSERT_TRUE(TestSupport::waitUntil([&] { return ran; }));
    EXPECT_GE(ranAfterMs, 250);
    EXPECT_TRUE(far.isActive());
    EXPECT_FALSE(farRan);
}

TEST(AgentClock, ReadingsAndBlockingWait) {
    const std::shared_ptr<AgentClock> clock = AgentClock::systemClock();
    const QDateTime now = clock->now();
    EXPECT_EQ(now.timeSpec(), Qt::UTC);
    EXPECT_LE(std::llabs(now.msecsTo(QDateTime::currentDateTimeUtc())), 1000);

    timespec boot{};
    // CLOCK_BOOTTIME also counts time spent suspended; bootTime() is compared with it in seconds.
    ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &boot), 0);
    EXPECT_NEAR(clock->bootTime(), double(boot.tv_sec) + double(boot.tv_nsec) / 1e9, 1.0);

    QElapsedTimer elapsed;
    elapsed.start();
    const double before = clock->bootTime();
    clock->sleepFor(0.05);
    EXPECT_GE(elapsed.elapsed(), 50);
    EXPECT_GE(clock->bootTime() - before, 0.05);
    elapsed.restart();
    // A negative or NaN wait returns without blocking; the one-second bound below leaves room for
    // a slow machine.
    clock->sleepFor(-1);
    clock->sleepFor(std::nan(""));
    EXPECT_LT(elapsed.elapsed(), 1000);
}

TEST(AgentClock, RepeatingTimerRunsOnTheMainThreadUntilCancelledFromItsCallOrAnotherThread) {
    const std::shared_ptr<AgentClock> clock = AgentClock::systemClock();
    // Armed on a worker, cancelled by its own third turn.
    int turns = 0;
    bool offMain = false;
    AgentClock::Timer timer;
    std::thread([&] {
        // The callback cancels through the same handle that the worker assigns. The join completes
        // that assignment before the main thread can run a first turn.
        timer = clock->repeatingTimer(0.02, [&] {
            offMain |= QThread::currentThread() != mainThread();
            if (++turns == 3) timer.cancel();
        });
    }).join();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return turns == 3; }));
    // Five periods of 20 ms, enough for a fourth turn to show if the cancel had not held.
    TestSupport::waitUntil([] { return false; }, 100);
    EXPECT_EQ(turns, 3);
    EXPECT_FALSE(offMain);
    EXPECT_FALSE(timer.isActive());

    // Cancelled from another thread between turns.
    std::atomic<int> other{0};
    AgentClock::Timer second = clock->repeatingTimer(0.02, [&] { ++other; });
    ASSERT_TRUE(TestSupport::waitUntil([&] { return other >= 1; }));
    std::thread([&] { second.cancel(); }).join();
    // Turns run on this very thread, so none can be under way between the cancel and this reading.
    const int seen = other;
    TestSupport::waitUntil([] { return false; }, 100);
    EXPECT_EQ(other, seen);
}
