/*
 * Moves a ManualClock by hand and checks what runs, in which order and at what clock reading. The
 * timer tests arm calls, advance the clock and compare the recorded firings with the delays that
 * remain. Due calls have run by the time advance returns, and each sees the clock at its own due
 * time, not at the end of the advance. One test uses a second thread, because sleepFor blocks its
 * caller until another thread advances the clock.
 */
#include <gtest/gtest.h>

#include <QStringList>
#include <atomic>
#include <thread>

#include "foundation/ManualClock.h"
#include "support/TestSupport.h"

TEST(ManualClock, AdvanceFiresDueTimersInOrderAtTheirDueTimes) {
    const QDateTime start(QDate(2024, 3, 1), QTime(12, 0), Qt::UTC);
    ManualClock clock(start, 500);
    QStringList fired;
    // Builds a callback that notes boot seconds and wall seconds since the start, as in
    // "late@30/30". The name is captured by value because the parameter is gone when the timer
    // fires.
    auto record = [&](const QString& name) {
        return [&, name] {
            fired.append(QStringLiteral("%1@%2/%3").arg(name).arg(clock.bootTime() - 500).arg(start.secsTo(clock.now())));
        };
    };
    // Declared out here so that the handle assigned inside the callback of "first" outlives that
    // callback.
    AgentClock::Timer chained;
    AgentClock::Timer late = clock.singleShot(30, record("late"));
    AgentClock::Timer first = clock.singleShot(10, [&] {
        record("first")();
        // Armed by a call and due within the same advance: it fires there, at its own time.
        chained = clock.singleShot(5, record("chained"));
    });
    AgentClock::Timer tie = clock.singleShot(10, record("tie"));
    AgentClock::Timer cancelled = clock.singleShot(20, record("cancelled"));
    AgentClock::Timer future = clock.singleShot(100, record("future"));
    cancelled.cancel();

    EXPECT_EQ(clock.timerDelays(), QList<double>({10, 10, 30, 100}));
    clock.advance(9.5);
    EXPECT_TRUE(fired.isEmpty());
    // This runs from 9.5 to 50. At 10 "first" arms a call for 10 + 5 = 15, which therefore comes
    // before "late" at 30; "future" has 100 - 50 = 50 left.
    clock.advance(40.5);
    EXPECT_EQ(fired, QStringList({"first@10/10", "tie@10/10", "chained@15/15", "late@30/30"}));
    EXPECT_EQ(clock.bootTime(), 550);
    EXPECT_EQ(clock.now(), start.addSecs(50));
    EXPECT_EQ(clock.timerDelays(), QList<double>({50}));
    // Counts every timer armed so far, also fired and cancelled ones: five at the start plus
    // "chained".
    EXPECT_EQ(clock.armedTimerCount(), 6);
    EXPECT_TRUE(future.isActive());
    EXPECT_FALSE(late.isActive());

    // Due now (or overdue by a NaN or negative delay): fires on the next advance, even by 0.
    fired.clear();
    AgentClock::Timer now = clock.singleShot(-1, record("now"));
    EXPECT_TRUE(fired.isEmpty());
    clock.advance(0);
    EXPECT_EQ(fired, QStringList({"now@50/50"}));

    // A call whose context is gone is dropped.
    fired.clear();
    auto context = std::make_unique<QObject>();
    AgentClock::Timer orphaned = clock.singleShot(1, record("orphaned"), context.get());
    context.reset();
    clock.advance(1);
    EXPECT_TRUE(fired.isEmpty());
    EXPECT_FALSE(orphaned.isActive());
}

TEST(ManualClock, SettingTheWallClockLeavesBootTimeAndTimersAlone) {
    ManualClock clock;
    bool ran = false;
    AgentClock::Timer timer = clock.singleShot(60, [&] { ran = true; });
    const QDateTime yearAgo = clock.now().addYears(-1);
    clock.setNow(yearAgo);
    EXPECT_EQ(clock.now(), yearAgo);
    EXPECT_EQ(clock.bootTime(), 1000);
    EXPECT_EQ(clock.timerDelays(), QList<double>({60}));
    clock.advance(60);
    EXPECT_TRUE(ran);
    EXPECT_EQ(clock.now(), yearAgo.addSecs(60));
}

TEST(ManualClock, SleepReturnsOnceAdvancedPastItsEnd) {
    ManualClock clock;
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        clock.sleepFor(10);
        woke = true;
    });
    // The sleep must have begun before time moves. If it began at 9 it would end at 19, the
    // advance to 10 would not reach it and join() would hang.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return clock.sleepers() == 1; }));
    clock.advance(9);
    EXPECT_FALSE(woke);
    clock.advance(1);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(clock.sleepers(), 0);
    clock.sleepFor(0);  // returns at once
}

TEST(ManualClock, RepeatingTimerRunsEveryTurnOfAnAdvanceAtItsDueTimes) {
    ManualClock clock;
    QList<double> turns;
    AgentClock::Timer timer = clock.repeatingTimer(5, [&] { turns.append(clock.bootTime() - 1000); });
    EXPECT_EQ(clock.timerDelays(), QList<double>({5}));
    clock.advance(4.9);
    EXPECT_TRUE(turns.isEmpty());
    // The clock ends at 4.9 + 12.1 = 17, so three turns fall into one advance and the next, at 20,
    // is 3 away.
    clock.advance(12.1);
    EXPECT_EQ(turns, QList<double>({5, 10, 15}));
    EXPECT_EQ(clock.timerDelays(), QList<double>({3}));

    // Replacing the field's handle cancels the turns; so does a turn that clears its own handle.
    timer = clock.repeatingTimer(1, [&] {
        turns.append(-1);
        timer = AgentClock::Timer();
    });
    // Ten turns would fit in here, but the first one drops its handle, so a single -1 is recorded.
    clock.advance(10);
    EXPECT_EQ(turns, QList<double>({5, 10, 15, -1}));
    EXPECT_FALSE(timer.isActive());
    EXPECT_TRUE(clock.timerDelays().isEmpty());

    // Without its context the turns stop; a zero interval counts as a millisecond.
    auto context = std::make_unique<QObject>();
    int orphanTurns = 0;
    AgentClock::Timer orphaned = clock.repeatingTimer(0, [&] { ++orphanTurns; }, context.get());
    // At a millisecond each, turns come at 1 ms and 2 ms; the third would need 3 ms.
    clock.advance(0.0025);
    EXPECT_EQ(orphanTurns, 2);
    context.reset();
    clock.advance(1);
    EXPECT_EQ(orphanTurns, 2);
}
