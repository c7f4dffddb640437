// Started by the Processes tests in a process group of its own. It starts a member of that group,
// then asks for pid 0, pid 1, the member and itself to be terminated; the group fallback must
// refuse each of them. It prints every answer and whether the member lived through them. A
// SIGTERM that got through ends this program before it prints "done".
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "inventory/Processes.h"

extern char** environ;

int main() {
    char program[] = "sleep";
    char seconds[] = "60";
    char* arguments[] = {program, seconds, nullptr};
    pid_t member = 0;
    if (posix_spawnp(&member, program, nullptr, nullptr, arguments, environ) != 0) return 2;

    const auto answer = [](bool sent) { return sent ? "YES" : "NO"; };
    std::printf("0 %s\n", answer(Processes::terminateProcessById(0)));
    std::printf("1 %s\n", answer(Processes::terminateProcessById(1)));
    std::printf("member %s\n", answer(Processes::terminateProcessById(member)));
    std::printf("self %s\n", answer(Processes::terminateProcessById(getpid())));

    // The member still runs when waiting finds nothing; then it ends by our SIGKILL, not a SIGTERM.
    int status = 0;
    const bool running = waitpid(member, &status, WNOHANG) == 0;
    kill(member, SIGKILL);
    waitpid(member, &status, 0);
    const bool killedByUs = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    std::printf("member %s\n", running && killedByUs ? "alive" : "ended");
    std::printf("done\n");
    return 0;
}
