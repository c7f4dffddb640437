#include "support/ProcessTie.h"

#include <QProcess>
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

}  // namespace TestSupport
