// Brings the daemon's previous executable back when an update's executable cannot start.
//
// The install keeps the executable it replaces beside it (a second name of the same file, at
// keptPath) and puts the new one on trial (UpdateTrial keeps the record and the refusal). Every
// start of the daemon counts against the executable on trial until its start-up completes, which
// confirms it (the kept one then goes). A start that finds kFailedStartsToRollBack starts counted that never completed
// (the executable crashed, or the service manager ended it before it was ready) refuses the
// update's version and then puts the kept executable back in its place: the caller ends the
// process, and the service manager starts the kept executable, which logs one error line naming
// both versions. The refused version is not installed again until the update service offers
// another one.
//
// The roll-back's steps are each durable, and the refusal comes first: a process ended between
// any two of them leaves the version refused, and the next start finishes what is left (puts the
// kept executable back, or, when that start is the kept executable itself, says so).
//
// The record is "agentUpdate.dat" in the Data folder; the moves of the executables are renames
// within its folder, each made durable.
//
// Main thread (the start-up and the updater).
#pragma once

#include <QString>

#include "plugins/UpdateTrial.h"

class AgentUpdateTrial : public UpdateTrial {
public:
    static constexpr int kFailedStartsToRollBack = 2;

    // The trial of the daemon's executable at the path.
    explicit AgentUpdateTrial(QString executable);
    // The trial of the running daemon's own executable.
    static AgentUpdateTrial forRunningDaemon();

    // Before the install replaces the executable: keeps it at keptPath. False and why when it
    // could not (the install then does not go on).
    bool keepInstalled(QString* error);
    // The new executable is in place: its starts are counted from now.
    void beginTrial(const QString& version, const QString& previousVersion) { recordTrial(version, previousVersion); }

    enum class Start {
        Normal,      // nothing on trial, or the executable on trial may start once more
        RolledBack,  // the kept executable is back in place: the caller ends the process
        Restored     // the first start of the kept executable after a roll-back (its line is logged)
    };
    // Counts the start of the daemon (not of a command-line run) against the executable on trial.
    Start beginStart();
    // The daemon's start-up completed: the executable on trial is confirmed.
    void startupCompleted();

protected:
    // The steps of a roll-back, in their order.
    enum class RollBackStep {
        Refused,      // the record refuses the version and says the roll-back is under way
        KeptPutBack,  // the kept executable is back in place
        Settled       // the record says the roll-back is done
    };
    // After each step of a roll-back, where the process may end (a test ends the roll-back there).
    virtual void rollBackStepDone(RollBackStep) {}

private:
    bool restoreKept(QString* error);
    // Puts the kept executable back under the refusal already written, then settles the refusal;
    // false and why when the executable could not be put back.
    bool finishRollBack(const QVariantMap& refused, QString* error);
    // The kept executable cannot be put back: one error line, and the record is emptied.
    void cannotRestore(const QString& version, qint64 failedStarts, const QString& error);
};
