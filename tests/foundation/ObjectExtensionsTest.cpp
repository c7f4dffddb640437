/*
 * Posts calls to the main thread with performSelectorOnMainThread and checks where and when they
 * run, and that they are dropped once their context is destroyed. The waits in between give the
 * main thread time to take up what was posted.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <memory>
#include <thread>

#include "foundation/ObjectExtensions.h"
#include "support/TestSupport.h"

TEST(ObjectExtensions, DelayedCallFromAWorkerRunsOnTheMainThreadAfterTheDelay) {
    // A worker of Qt's pool, and a thread Qt knows nothing of.
    const std::function<void(std::function<void()>)> posters[] = {
        [](std::function<void()> post) { QThreadPool::globalInstance()->start(std::move(post)); },
        [](std::function<void()> post) { std::thread(std::move(post)).join(); },
    };
    for (const auto& poster : posters) {
        QObject context;
        std::atomic<bool> ran{false};
        QThread* ranOn = nullptr;
        qint64 ranAfterMs = -1;
        auto argument = std::make_shared<int>(7);
        QElapsedTimer clock;
        clock.start();
        poster([&, argument] {
            ObjectExtensions::performSelectorOnMainThread(
                &context,
                [&, argument] {
                    ranOn = QThread::currentThread();
                    ranAfterMs = clock.elapsed();
                    EXPECT_EQ(*argument, 7);
                    ran = true;
                },
                0.15);
        });
        // Drops the test's own reference, so the 7 read later is kept alive by the captured copies
        // alone.
        argument.reset();
        // The atomic is set last in the call, so once it reads true the plain ranOn and ranAfterMs
        // can be read here.
        ASSERT_TRUE(TestSupport::waitUntil([&] { return ran.load(); }));
        EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
        EXPECT_GE(ranAfterMs, 150);
    }
}

TEST(ObjectExtensions, DelayedCallIsDroppedWhenItsContextIsGone) {
    std::atomic<bool> ran{false};
    auto context = std::make_unique<QObject>();
    ObjectExtensions::performSelectorOnMainThread(context.get(), [&] { ran = true; }, 0.05);
    QCoreApplication::processEvents();  // the timer is armed
    context.reset();
    auto another = std::make_unique<QObject>();
    QThreadPool::globalInstance()->start([&] {
        ObjectExtensions::performSelectorOnMainThread(another.get(), [&] { ran = true; }, 0);
    });
    // The worker has to finish posting while its context still exists; only then does the reset
    // fall between posting and running.
    QThreadPool::globalInstance()->waitForDone();
    another.reset();  // before the main thread turned to it
    // The condition is never true, so this is a plain wait of 200 ms, well past the 50 ms delay of
    // the first call.
    TestSupport::waitUntil([] { return false; }, 200);
    EXPECT_FALSE(ran);
}
