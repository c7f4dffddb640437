// Helper processes of a test (private buses, peers, the daemon under test) must not outlive the
// test program, even when it aborts: a lingering one keeps holding the test runner's output pipe,
// and the runner then waits for the test's whole time limit.
#pragma once

#include <QPair>
#include <QString>
#include <QStringList>
#include <sys/types.h>

class QProcess;

namespace TestSupport {

// The process, when QProcess starts it next, is killed (SIGKILL) as soon as the thread that
// started it ends; a process whose starter is already gone ends at once. The test program's
// helpers are started on its main thread, which ends only with the program.
void endWithTest(QProcess& process);

// Whether helpers can run as other users here: root, with setpriv.
bool canSwitchUsers();
// The program (setpriv) and arguments that run the command as that user, in the group of the same
// id, without supplementary groups. The change of user clears the death signal that endWithTest
// gives; setpriv gives it again.
QPair<QString, QStringList> asUser(uid_t uid, const QString& program, const QStringList& arguments);

}  // namespace TestSupport
