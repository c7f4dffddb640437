// Brings the user agent's previous bundle back when an update's user agent cannot start.
//
// The install keeps the bundle it replaces at keptPath and puts the new one on trial. The daemon's
// own starts of the user agent count against the version on trial (UserAgentStartWatch decides
// how each ended): a start that completes its start-up confirms the version and removes the kept
// bundle; a failed start is counted, and the kFailedStartsToRollBack-th in a row exchanges the
// kept bundle back into place, removes the failed one, logs one error line naming both versions
// and refuses the update's version until the update service offers another one (UpdateTrial).
//
// The record is "userAgentUpdate.dat" in the Data folder. Every move of a bundle is one rename
// within its folder, made durable, so that the installed path always holds a whole bundle, and a
// bundle is removed only once no record names it. The trial notes the kept folder's identity
// (device and inode): a roll-back cut short between its exchange and its record is recognised by
// the installed path holding that folder, and is finished before the trial is used again.
//
// Main thread.
#pragma once

#include <QString>

#include "plugins/UpdateTrial.h"

class UserAgentUpdateTrial : public UpdateTrial {
public:
    static constexpr int kFailedStartsToRollBack = 2;

    // The trial of the user agent's bundle at the path.
    explicit UserAgentUpdateTrial(QString bundle);
    // The trial of the installed user agent (UserAgentUpdater::userAgentFilePath).
    static UserAgentUpdateTrial forInstalledUserAgent();

    // Before the install: removes what an earlier install kept, so that the bundle the install
    // replaces can be kept at keptPath.
    void clearKept();
    // After the install: the new bundle is on trial when the bundle it replaced is kept; otherwise
    // nothing is (there is nothing to go back to).
    void beginTrial(const QString& version, const QString& previousVersion);

    // A version is on trial.
    bool onTrial();

    enum class AfterFailure {
        StartAgain,  // counted: the version on trial is started once more
        RolledBack,  // the kept bundle is back in place: the caller starts it
        NotOnTrial   // nothing on trial (any more): nothing to do
    };
    // A start of the version on trial ended, or ran out of time, before its start-up completed.
    AfterFailure startFailed();
    // A start of the user agent completed its start-up: the version on trial is confirmed.
    void startupCompleted();

private:
    // The record, with a roll-back that was cut short finished first.
    QVariantMap settledRecord();
    // The kept bundle is in place: the version on trial is refused and the failed bundle goes.
    QVariantMap finishRollBack(const QVariantMap& trial);
};
