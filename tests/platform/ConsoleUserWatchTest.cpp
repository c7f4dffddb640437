/*
 * Checks how ConsoleUserWatch keeps and renews its answer, with a manual clock and a fake source
 * that either announces changes or stays silent. The same steps run for both kinds of source,
 * which differ in whether age ends an answer and in who starts the second question.
 */
#include <gtest/gtest.h>

#include "foundation/ManualClock.h"
#include "platform/ConsoleUserWatch.h"
#include "support/FakeConsoleUser.h"
#include "support/TestSupport.h"

namespace {

using User = ConsoleUser::User;

}  // namespace

TEST(ConsoleUserWatch, KeepsTheAnswerUntilAChangeOrForASecond) {
    for (const bool announces : {true, false}) {
        SCOPED_TRACE(announces ? "a source that announces changes" : "a silent source");
        TestSupport::ScopedConsoleUser console;
        console.fake->setSilent(!announces);
        console.fake->setUser(User{1000, "first"});
        const auto clock = std::make_shared<ManualClock>();
        ConsoleUserWatch watch(clock);
        int answers = 0;
        watch.setAnswered([&] { ++answers; });
        // Creating the watch asks nothing: there is no answer until refresh is called.
        EXPECT_FALSE(watch.isCurrent());
        EXPECT_EQ(watch.user(), std::nullopt);

        watch.refresh();
        // A second call while the first question is still open joins it, so the source is queried
        // once.
        watch.refresh();
        ASSERT_TRUE(TestSupport::waitUntil([&] { return answers == 1; }));
        EXPECT_TRUE(watch.isCurrent());
        EXPECT_EQ(watch.user(), (User{1000, "first"}));
        EXPECT_EQ(console.fake->queries(), 1);

        // Time alone ends only a silent source's answer.
        clock->advance(ConsoleUserWatch::kMaxAgeSecs - 0.1);
        EXPECT_TRUE(watch.isCurrent());
        // The clock now stands 0.1 seconds past kMaxAgeSecs, after having been 0.1 short of it.
        clock->advance(0.2);
        EXPECT_EQ(watch.isCurrent(), announces);

        // An announced change is asked for at once; a silent one waits for the next question.
        console.fake->setUser(User{1001, "second"});
        if (announces) {
            ASSERT_TRUE(TestSupport::waitUntil([&] { return answers == 2; }));
            EXPECT_TRUE(watch.isCurrent());
            EXPECT_EQ(watch.user(), (User{1001, "second"}));
        } else {
            // An outdated answer is still returned, since user() itself does not ask the source.
            EXPECT_EQ(watch.user(), (User{1000, "first"}));
            watch.refresh();
            ASSERT_TRUE(TestSupport::waitUntil([&] { return answers == 2; }));
            EXPECT_EQ(watch.user(), (User{1001, "second"}));
        }
        // Both branches end with two queries, so neither the announcement nor the expiry caused an
        // extra one.
        EXPECT_EQ(console.fake->queries(), 2);
        EXPECT_EQ(watch.questions(), 2);
    }
}
