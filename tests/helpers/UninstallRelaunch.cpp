// Started by the Uninstaller tests by a relative name. Without arguments it starts the external
// uninstall, prints whether it was started and ends; when KELVORA_RELAUNCH_REPLACE names a file, it
// first renames that file over its own executable, as an update replaces the daemon. Started again with "-uninstall" it waits until
// the first process has ended, writes to its standard output (a pipe of the first process would end
// it now), then writes what it was given to the file named by KELVORA_RELAUNCH_RECORD.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>

#include "plugins/Uninstaller.h"

namespace {

std::string linkOf(const char* path) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path, target, sizeof target - 1);
    return length < 0 ? std::string("?") : std::string(target, size_t(length));
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        if (const char* replacement = std::getenv("KELVORA_RELAUNCH_REPLACE")) {
            if (std::rename(replacement, linkOf("/proc/self/exe").c_str()) != 0) return 2;
        }
        setenv("KELVORA_RELAUNCH_PARENT", std::to_string(getpid()).c_str(), 1);
        std::printf("launched %s\n", Uninstaller::uninstallAgent(true) ? "YES" : "NO");
        return 0;
    }
    const char* recordPath = std::getenv("KELVORA_RELAUNCH_RECORD");
    const char* parent = std::getenv("KELVORA_RELAUNCH_PARENT");
    if (!recordPath || !parent) return 2;
    const pid_t parentPid = pid_t(std::atoi(parent));
    for (int i = 0; i < 1000 && alive(parentPid); ++i) {
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    for (int i = 0; i < 1000; ++i) std::printf("uninstalling\n");
    std::fflush(stdout);

    std::string text = "exe " + linkOf("/proc/self/exe") + "\n";
    text += "fd1 " + linkOf("/proc/self/fd/1") + "\n";
    text += std::string("session ") + (getsid(0) == getpid() ? "own" : "inherited") + "\n";
    text += std::string("parent ") + (alive(parentPid) ? "alive" : "gone") + "\n";
    for (int i = 0; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";
    const std::string temporary = std::string(recordPath) + ".part";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (!file) return 2;
    std::fwrite(text.data(), 1, text.size(), file);
    if (std::fclose(file) != 0 || std::rename(temporary.c_str(), recordPath) != 0) return 2;
    return 0;
}
