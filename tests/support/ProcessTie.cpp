#include "support/ProcessTie.h"

#include <QProcess>
#include <QStandardPaths>
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace TestSupport {

void endWithTest(QProcess& process) {
    const pid_t starter = ::getpid();
    // Runs in the child between fork and exec: async-signal-safe calls only.
    process.setChildProcessModifier([starter] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test ended between the fork and the prctl: the signal would never come.
        if (::getppid() != starter) ::_exit(127);
    });
}

bool canSwitchUsers() { return ::geteuid() == 0 && !QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty(); }

QPair<QString, QStringList> asUser(uid_t uid, const QString& program, const QStringList& arguments) {
    const QString id = QString::number(uid);
    return {QStringLiteral("setpriv"), QStringList{"--reuid=" + id, "--regid=" + id, QStringLiteral("--clear-groups"),
                                                   QStringLiteral("--pdeathsig=keep"), program} +
                                           arguments};
}

}  // namespace TestSupport
