/*
 * Puts an updated executable through its trial period, from the swap on disk to its confirmation
 * or its roll-back. A fixture installs "old", keeps a copy, renames "new" over it and begins the
 * trial; each call of beginStart then stands for one start of the process. The tests read the
 * outcome from the returned value, the executable's bytes, the log and the recorded refusal. The
 * state of a trial outlives the object that began it, so a second AgentUpdateTrial on the same
 * path carries on where the first one stopped. The order matters: the installed file is kept
 * before it is replaced, and the trial begins after that.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "plugins/AgentUpdateTrial.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using TestSupport::LogCapture;
using TestSupport::readFile;
using TestSupport::ScopedRoot;
using TestSupport::writeFile;

namespace {

using Start = AgentUpdateTrial::Start;

// An installed daemon ("old") replaced by an update ("new", version 2.0.0) as the updater does it:
// the installed one kept, the new one renamed over it, its trial begun.
struct Installed {
    // Declared first because the executable's path, and through it the trial, are built from it;
    // members are initialised in the order they are declared.
    ScopedRoot root;
    LogCapture log;
    const QString executable = root.path() + "/KelvoraDaemon";
    AgentUpdateTrial trial{executable};

    Installed() {
        EXPECT_TRUE(writeFile(executable, "old"));
        QString error;
        // Has to run while the path still holds "old": after the swap below there would be no
        // earlier bytes left to keep.
        EXPECT_TRUE(trial.keepInstalled(&error)) << error.toStdString();
        EXPECT_TRUE(writeFile(executable + ".new", "new"));
        // QFile::rename does not overwrite an existing file, so the installed one is removed
        // first.
        EXPECT_TRUE(QFile::remove(executable) && QFile::rename(executable + ".new", executable));
        // The version on trial comes first, then the one it replaced, which a roll-back names as
        // restored.
        trial.beginTrial("2.0.0", "1.0.0");
    }
};

}  // namespace

TEST(AgentUpdateTrial, AnExecutableThatNeverCompletesItsStartUpIsRolledBackOnItsThirdStart) {
    Installed installed;
    AgentUpdateTrial& trial = installed.trial;
    EXPECT_EQ(trial.keptPath(), installed.root.path() + "/.KelvoraDaemon.previous");
    EXPECT_EQ(readFile(trial.keptPath()), "old");

    // No start-up is reported as completed between these calls, so each one leaves another
    // unfinished start behind. The first two still run the new version; the third finds 2
    // unfinished starts and rolls back.
    EXPECT_EQ(trial.beginStart(), Start::Normal);
    EXPECT_EQ(trial.beginStart(), Start::Normal);
    EXPECT_EQ(readFile(installed.executable), "new");
    EXPECT_EQ(trial.refusal(), std::nullopt);

    EXPECT_EQ(trial.beginStart(), Start::RolledBack);
    EXPECT_EQ(readFile(installed.executable), "old");
    // The roll-back uses up the kept executable, so nothing is left beside the restored one.
    EXPECT_FALSE(QFile::exists(trial.keptPath()));
    EXPECT_EQ(installed.log.linesWith("Kelvora: Version 2.0.0 did not complete its start-up 2 times: version 1.0.0 is restored.").size(), 1);

    // The restored executable says so once, and refuses that version until another is offered.
    const QString restoredLine =
        "Kelvora: The update to version 2.0.0 did not complete its start-up 2 times: version 1.0.0 was restored and runs again.";
    // From here the same object plays the restored executable: its first start reports the
    // restoration, later ones are ordinary starts.
    EXPECT_EQ(trial.beginStart(), Start::Restored);
    EXPECT_EQ(trial.beginStart(), Start::Normal);
    EXPECT_EQ(installed.log.linesWith(restoredLine).size(), 1);
    ASSERT_TRUE(trial.refusal().has_value());
    EXPECT_EQ(trial.refusal()->version, "2.0.0");
    EXPECT_EQ(trial.refusal()->restoredVersion, "1.0.0");
    // The refused version is reported as an update that was not installed, and the list is empty
    // again once the refusal has ended.
    EXPECT_EQ(trial.failedUpdates(),
              QVariantList({QVariantMap{{"package", "zul.mac.daemon"}, {"semver", "2.0.0"}, {"installed", false}}}));
    // Asking twice shows that a repeated offer of 2.0.0 does not wear the refusal out. The offer
    // of 2.0.1 ends it, which is why 2.0.0 is accepted in the last call; the order of these four
    // calls is part of the test.
    EXPECT_TRUE(trial.refusesOffer("2.0.0"));
    EXPECT_TRUE(trial.refusesOffer("2.0.0"));
    EXPECT_FALSE(trial.refusesOffer("2.0.1"));
    EXPECT_FALSE(trial.refusesOffer("2.0.0"));
    EXPECT_TRUE(trial.failedUpdates().isEmpty());
}

TEST(AgentUpdateTrial, ACompletedStartUpConfirmsTheUpdate) {
    Installed installed;
    AgentUpdateTrial& trial = installed.trial;
    EXPECT_EQ(trial.beginStart(), Start::Normal);
    EXPECT_EQ(trial.beginStart(), Start::Normal);
    // Completion comes after the second start, the last moment at which the update can still be
    // confirmed: a third unfinished start would roll it back.
    trial.startupCompleted();
    EXPECT_FALSE(QFile::exists(trial.keptPath()));
    // Three more starts are as many as led to the roll-back in the test above, so they show that
    // starts are no longer counted.
    for (int start = 0; start < 3; ++start) EXPECT_EQ(trial.beginStart(), Start::Normal);
    EXPECT_EQ(readFile(installed.executable), "new");
    EXPECT_EQ(installed.log.linesWith("Kelvora: Version 2.0.0 completed its start-up: the update is confirmed.").size(), 1);
    // Nothing on trial: a completed start-up changes nothing.
    trial.startupCompleted();
    EXPECT_EQ(installed.log.linesWith("the update is confirmed.").size(), 1);
}

TEST(AgentUpdateTrial, WithoutAKeptExecutableTheUpdateStaysAndIsNoLongerOnTrial) {
    Installed installed;
    AgentUpdateTrial& trial = installed.trial;
    // Takes away the file a roll-back needs before the first start, so the third start has nothing
    // to put back.
    EXPECT_TRUE(QFile::remove(trial.keptPath()));
    EXPECT_EQ(trial.beginStart(), Start::Normal);
    EXPECT_EQ(trial.beginStart(), Start::Normal);
    EXPECT_EQ(trial.beginStart(), Start::Normal);
    EXPECT_EQ(readFile(installed.executable), "new");
    // The third start logs this and returns Normal where it would otherwise return RolledBack. No
    // refusal is recorded, as the new version goes on running.
    EXPECT_EQ(installed.log.linesWith("and the previous executable cannot be restored: ").size(), 1);
    EXPECT_EQ(trial.beginStart(), Start::Normal);
    EXPECT_EQ(trial.refusal(), std::nullopt);
}

namespace {

// A trial whose roll-back ends after the step, as when the process ends there.
class EndedAfter : public AgentUpdateTrial {
public:
    using AgentUpdateTrial::RollBackStep;
    // Carries no data. Thrown out of the roll-back, it skips the steps still to come, while what
    // earlier steps wrote to disk stays, much as when a process dies.
    struct Ended {};
    EndedAfter(const QString& executable, RollBackStep step) : AgentUpdateTrial(executable), step_(step) {}

protected:
    // Called once a step has taken effect: after KeptPutBack, for instance, the installed file
    // already reads "old".
    void rollBackStepDone(RollBackStep done) override {
        if (done == step_) throw Ended{};
    }

private:
    RollBackStep step_;
};

}  // namespace

// The process may end after any step of a roll-back: the version stays refused, and the next start
// finishes the roll-back (the refused executable puts the kept one back; the kept one says it runs
// again), each line once.
TEST(AgentUpdateTrial, ARollBackEndedAfterAnyStepLeavesTheVersionRefusedAndTheNextStartFinishesIt) {
    using Step = EndedAfter::RollBackStep;
    struct Case {
        const char* name;
        Step step;
        QByteArray installedAfter;  // the executable the next start is
        Start nextStart;
    };
    // The installed bytes decide who starts next. After Refused the file is still "new", so the
    // new version starts again and has to finish the roll-back; after the two later steps it is
    // "old", and the restored version starts.
    const Case cases[] = {
        {"refusal written", Step::Refused, "new", Start::RolledBack},
        {"kept executable put back", Step::KeptPutBack, "old", Start::Restored},
        {"refusal settled", Step::Settled, "old", Start::Restored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installed installed;
        EXPECT_EQ(installed.trial.beginStart(), Start::Normal);
        EXPECT_EQ(installed.trial.beginStart(), Start::Normal);
        // A separate object on the same path. The two starts made through the first object count
        // for it too, so its first beginStart is the third start and goes into the roll-back.
        EndedAfter ended(installed.executable, c.step);
        EXPECT_THROW(ended.beginStart(), EndedAfter::Ended);
        EXPECT_EQ(readFile(installed.executable), c.installedAfter);
        // The refusal is the first step written, so it is there whichever step the roll-back ended
        // after.
        ASSERT_TRUE(ended.refusal().has_value());
        EXPECT_EQ(ended.refusal()->version, "2.0.0");

        AgentUpdateTrial next(installed.executable);
        EXPECT_EQ(next.beginStart(), c.nextStart);
        // Only the case that ended after Refused takes this extra start: the one before it did the
        // roll-back, and this one is the first of the restored executable.
        if (c.nextStart == Start::RolledBack) {
            EXPECT_EQ(next.beginStart(), Start::Restored);
        }
        EXPECT_EQ(next.beginStart(), Start::Normal);
        // A completed start-up of the restored version must not clear the refusal, which the
        // checks below still expect.
        next.startupCompleted();
        EXPECT_EQ(readFile(installed.executable), "old");
        EXPECT_FALSE(QFile::exists(next.keptPath()));
        ASSERT_TRUE(next.refusal().has_value());
        EXPECT_EQ(next.refusal()->version, "2.0.0");
        EXPECT_EQ(next.refusal()->restoredVersion, "1.0.0");
        EXPECT_TRUE(next.refusesOffer("2.0.0"));
        // The capture spans all three trial objects, so a count of 1 means that the interrupted
        // roll-back and the one that finished it did not both log the line.
        EXPECT_EQ(installed.log.linesWith("Kelvora: Version 2.0.0 did not complete its start-up 2 times: version 1.0.0 is restored.").size(), 1);
        EXPECT_EQ(installed.log.linesWith("version 1.0.0 was restored and runs again.").size(), 1);
        EXPECT_TRUE(installed.log.linesWith("cannot be restored").isEmpty());
    }
}
