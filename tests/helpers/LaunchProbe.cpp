// Started by the launcher tests, often as another user: it writes what it was given (ids, groups,
// session, streams, folder, open descriptors, environment, arguments) to the record file named by
// its first argument ("-" for none), whole, then ends ("exit"), waits for a signal ("wait") or
// waits and ignores SIGTERM ("hold"), as its second argument says. Run without arguments, as a
// launch job runs a user agent, it records nothing and waits for a signal; when a file named
// after its executable with ".connect" appended holds a socket path and, on a second line, the
// path of a file to wait for, it first waits (at most 60 s) until that file exists and then
// connects to the socket, as a user agent does, and keeps the connection while it waits.
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

std::string linkOf(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
    return length < 0 ? std::string("?") : std::string(target, size_t(length));
}

std::string record(int argc, char** argv) {
    std::string text;
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    text += "pid " + std::to_string(getpid()) + "\n";
    text += "uid " + std::to_string(ruid) + " " + std::to_string(euid) + " " + std::to_string(suid) + "\n";
    text += "gid " + std::to_string(rgid) + " " + std::to_string(egid) + " " + std::to_string(sgid) + "\n";
    std::vector<gid_t> groups(size_t(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(int(groups.size()), groups.data());
    groups.resize(size_t(std::max(count, 0)));
    std::sort(groups.begin(), groups.end());
    text += "groups";
    for (gid_t group : groups) text += " " + std::to_string(group);
    text += "\n";
    text += std::string("session ") + (getsid(0) == getpid() ? "own" : "inherited") + "\n";
    for (int fd = 0; fd < 3; ++fd) text += "fd" + std::to_string(fd) + " " + linkOf("/proc/self/fd/" + std::to_string(fd)) + "\n";
    char folder[PATH_MAX];
    text += std::string("cwd ") + (getcwd(folder, sizeof folder) ? folder : "?") + "\n";
    // Descriptors beyond the standard three, less the one that lists them.
    text += "open";
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd > 2 && fd != dirfd(dir)) text += " " + std::to_string(fd);
        }
        closedir(dir);
    }
    text += "\n";
    for (char** variable = environ; *variable; ++variable) text += std::string("env ") + *variable + "\n";
    for (int i = 0; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";
    return text;
}

// The ".connect" file beside the executable: the socket to connect to once the second file exists.
void connectAsUserAgent() {
    const std::string self = linkOf("/proc/self/exe");
    std::ifstream instructions(self + ".connect");
    std::string socketPath;
    std::string goPath;
    if (!std::getline(instructions, socketPath) || !std::getline(instructions, goPath)) return;
    for (int waited = 0; access(goPath.c_str(), F_OK) != 0; ++waited) {
        if (waited >= 1200) return;
        usleep(50 * 1000);
    }
    const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (connection < 0 || socketPath.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Kept open while the probe waits.
    connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[2] : argc > 1 ? "exit" : "wait";
    if (mode == "hold") std::signal(SIGTERM, SIG_IGN);
    if (argc > 1 && std::strcmp(argv[1], "-") != 0) {
        // Written beside the record and renamed, so that a reader sees it whole or not at all.
        const std::string path = argv[1];
        const std::string temporary = path + ".part";
        // Taken before the record file is opened, which would show among the open descriptors.
        const std::string text = record(argc, argv);
        FILE* file = std::fopen(temporary.c_str(), "w");
        if (!file) return 2;
        std::fwrite(text.data(), 1, text.size(), file);
        if (std::fclose(file) != 0 || std::rename(temporary.c_str(), path.c_str()) != 0) return 2;
    }
    if (mode == "exit") return 0;
    if (argc == 1) connectAsUserAgent();
    for (;;) pause();
}
