/*
 * Puts a newly installed user agent bundle through its trial, using real bundle folders and the
 * record kept beside them. A completed start confirms the new bundle and drops the kept one, while
 * a second failed start exchanges the kept bundle back and leaves a refusal of the failed version.
 * The state lives on disk and not in the trial object, so the tests make fresh trial objects over
 * the same bundle path to stand for a restarted daemon. An install goes in a fixed order: the
 * bundles are exchanged with the old one moved to the kept path, then the trial begins.
 * Interrupted installs and roll-backs are set up by doing only part of that work by hand.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <cstdio>
#include <fcntl.h>
#include <vector>

#include "foundation/PathCodec.h"
#include "plugins/AgentUpdateTrial.h"
#include "plugins/UserAgentUpdateTrial.h"
#include "support/TestSupport.h"
#include "support/UserAgentTrialFixture.h"

using TestSupport::UserAgentTrialInstall;

namespace {

using AfterFailure = UserAgentUpdateTrial::AfterFailure;

const QString kConfirmedLine = "UserAgentUpdater: User agent version 2.0.0 completed its start-up: the update is confirmed.";
const QString kRolledBackLine =
    "ERROR   UserAgentUpdater: User agent version 2.0.0 did not complete its start-up 2 times: version 1.0.0 is restored.";

// The daemon's watch reports a start that failed (its result expected) or one that completed.
struct Step {
    bool completed;
    // Compared only for a failed step; a completed one returns nothing to check.
    AfterFailure afterFailure = AfterFailure::NotOnTrial;
};
const Step kCompleted{true};
Step failed(AfterFailure after) { return {false, after}; }

}  // namespace

TEST(UserAgentUpdateTrial, EachWayATrialEndsLeavesTheBundlesAndTheRecordItShould) {
    const struct {
        const char* name;
        std::vector<Step> steps;
        QByteArray installed;
        QByteArray kept;  // "" none
        bool onTrial;
        // Read together with onTrial: both false means the update was confirmed, and refused alone
        // means it was rolled back.
        bool refused;
    } cases[] = {
        {"completed", {kCompleted}, "new", "", false, false},
        {"failed once", {failed(AfterFailure::StartAgain)}, "new", "old", true, false},
        {"failed once, then completed", {failed(AfterFailure::StartAgain), kCompleted}, "new", "", false, false},
        {"failed twice", {failed(AfterFailure::StartAgain), failed(AfterFailure::RolledBack)}, "old", "", false, true},
        // The restored version is not on trial: neither a connection nor a failure changes anything.
        {"failed twice, then completed or failed",
         {failed(AfterFailure::StartAgain), failed(AfterFailure::RolledBack), kCompleted, failed(AfterFailure::NotOnTrial)},
         "old", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UserAgentTrialInstall install;
        ASSERT_EQ(install.kept(), "old");
        ASSERT_TRUE(install.trial.onTrial());
        // Each step as a daemon started anew sees it: a trial of its own over the record.
        for (const Step& step : c.steps) {
            UserAgentUpdateTrial trial(install.bundle);
            if (step.completed)
                trial.startupCompleted();
            else
                EXPECT_EQ(trial.startFailed(), step.afterFailure);
        }
        EXPECT_EQ(install.installed(), c.installed);
        EXPECT_EQ(install.kept(), c.kept);
        // The kept bundle is the only hidden entry allowed, so a leftover from an exchange would
        // show up here.
        EXPECT_EQ(install.hidden(), c.kept.isEmpty() ? QStringList{} : QStringList{".UserAgent.app.previous"});
        // This trial object took none of the steps itself, so its answers must come from what the
        // others left on disk.
        EXPECT_EQ(install.trial.onTrial(), c.onTrial);
        // A trial still open has logged nothing yet, and a completed start after a roll-back must
        // not log a confirmation: "failed twice, then completed or failed" expects 0 here and 1
        // roll-back line.
        EXPECT_EQ(install.log.linesWith(kConfirmedLine).size(), !c.onTrial && !c.refused ? 1 : 0);
        EXPECT_EQ(install.log.linesWith(kRolledBackLine).size(), c.refused ? 1 : 0);
        EXPECT_EQ(install.trial.refusal().has_value(), c.refused);
    }
}

TEST(UserAgentUpdateTrial, ARolledBackVersionIsListedAndRefusedUntilAnotherIsOffered) {
    UserAgentTrialInstall install;
    UserAgentUpdateTrial& trial = install.trial;
    EXPECT_TRUE(trial.failedUpdates().isEmpty());
    EXPECT_FALSE(trial.refusesOffer("2.0.0"));
    EXPECT_EQ(trial.startFailed(), AfterFailure::StartAgain);
    EXPECT_EQ(trial.startFailed(), AfterFailure::RolledBack);

    ASSERT_TRUE(trial.refusal().has_value());
    EXPECT_EQ(trial.refusal()->version, "2.0.0");
    EXPECT_EQ(trial.refusal()->restoredVersion, "1.0.0");
    EXPECT_EQ(trial.failedUpdates(),
              QVariantList({QVariantMap{{"package", "zul.mac.useragent"}, {"semver", "2.0.0"}, {"installed", false}}}));
    // The daemon's record is another one.
    EXPECT_FALSE(AgentUpdateTrial(install.root.path() + "/KelvoraDaemon").refusal().has_value());
    // Asked twice because refusing an offer must not use the refusal up.
    EXPECT_TRUE(trial.refusesOffer("2.0.0"));
    EXPECT_TRUE(trial.refusesOffer("2.0.0"));
    // Offering a different version lifts the refusal as a side effect, so the order matters:
    // 2.0.0, refused just above, is accepted on the next call and no longer listed as failed.
    EXPECT_FALSE(trial.refusesOffer("2.0.1"));
    EXPECT_FALSE(trial.refusesOffer("2.0.0"));
    EXPECT_TRUE(trial.failedUpdates().isEmpty());
}

// The daemon may end between any two steps of an install, a roll-back or a confirmation; the
// state it leaves is whole, and the next daemon takes it up.
TEST(UserAgentUpdateTrial, ADaemonEndedBetweenTwoStepsLeavesAStateTheNextOneTakesUp) {
    {
        SCOPED_TRACE("install: the bundles exchanged, the trial not begun");
        UserAgentTrialInstall install;
        // Ends the fixture's own trial first, so the exchange below starts from a confirmed "new"
        // with no trial open.
        install.trial.startupCompleted();
        ASSERT_TRUE(install.replace("newer"));
        EXPECT_EQ(install.kept(), "new");
        // Not on trial: nothing goes back, the bundle stays.
        EXPECT_FALSE(install.trial.onTrial());
        EXPECT_EQ(install.trial.startFailed(), AfterFailure::NotOnTrial);
        EXPECT_EQ(install.installed(), "newer");
        // The next install keeps the bundle it replaces, not the one left over.
        ASSERT_TRUE(install.replace("newest"));
        install.trial.beginTrial("4.0.0", "3.0.0");
        EXPECT_EQ(install.kept(), "newer");
        EXPECT_TRUE(install.trial.onTrial());
    }
    {
        SCOPED_TRACE("roll-back: the kept bundle exchanged back, the record not written");
        UserAgentTrialInstall install;
        ASSERT_EQ(install.trial.startFailed(), AfterFailure::StartAgain);
        // Does the first half of a roll-back by hand. The exchange swaps both paths in one step,
        // so "old" is back in place and "new" sits at the kept path, while the record still says
        // the trial is open with one failure.
        ASSERT_EQ(::renameat2(AT_FDCWD, PathCodec::encode(install.trial.keptPath()).constData(), AT_FDCWD,
                              PathCodec::encode(install.bundle).constData(), RENAME_EXCHANGE),
                  0);
        // A connection of the restored user agent confirms nothing: the roll-back is finished.
        UserAgentUpdateTrial next(install.bundle);
        next.startupCompleted();
        EXPECT_EQ(install.installed(), "old");
        // The failed bundle that the exchange left at the kept path must be removed too.
        EXPECT_TRUE(install.hidden().isEmpty());
        EXPECT_FALSE(next.onTrial());
        ASSERT_TRUE(next.refusal().has_value());
        EXPECT_EQ(next.refusal()->version, "2.0.0");
        EXPECT_EQ(install.log.linesWith(kRolledBackLine).size(), 1);
        EXPECT_TRUE(install.log.linesWith(kConfirmedLine).isEmpty());
    }
    {
        SCOPED_TRACE("the kept bundle gone");
        UserAgentTrialInstall install;
        TestSupport::removeTree(install.trial.keptPath());
        // The first failure only asks for another start, so the missing bundle does not matter
        // yet.
        EXPECT_EQ(install.trial.startFailed(), AfterFailure::StartAgain);
        // The second failure has nothing to restore: the trial ends with "new" left in place, and
        // since no roll-back happened the version is not refused.
        EXPECT_EQ(install.trial.startFailed(), AfterFailure::NotOnTrial);
        EXPECT_EQ(install.installed(), "new");
        EXPECT_FALSE(install.trial.onTrial());
        EXPECT_FALSE(install.trial.refusal().has_value());
        EXPECT_EQ(install.log.linesWith("did not complete its start-up 2 times, and the previous bundle cannot be restored: ").size(), 1);
    }
}

TEST(UserAgentUpdateTrial, AnInstallOverNothingIsNotOnTrial) {
    TestSupport::ScopedRoot root;
    const QString bundle = root.path() + "/UserAgent.app";
    ASSERT_TRUE(TestSupport::writeFile(root.path() + "/source/Contents/version", "new"));
    UserAgentUpdateTrial trial(bundle);
    trial.clearKept();
    QString error;
    ASSERT_TRUE(PackageInstall::replaceBundle(root.path() + "/source", bundle, &error, trial.keptPath()));
    // An empty previous version goes with an install that replaced nothing; with no bundle to go
    // back to, no trial is opened.
    trial.beginTrial("2.0.0", "");
    EXPECT_FALSE(QFile::exists(trial.keptPath()));
    EXPECT_FALSE(trial.onTrial());
}
