#include "platform/DetachedProcess.h"

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/PathCodec.h"

extern char** environ;

namespace {

// What the intermediate child and the program's child tell the caller through the status pipe.
// Each record is written whole in one call (far below PIPE_BUF), so records never interleave.
struct Record {
    enum Kind : int32_t { Started = 1, Failed = 2 };
    int32_t kind = 0;
    int32_t step = 0;
    int32_t error = 0;
    int32_t pid = 0;
};

enum Step : int32_t { ForkStep = 1, SessionStep, StreamsStep, GroupsStep, GroupStep, UserStep, CheckStep, ExecStep };

QString stepText(int32_t step) {
    switch (step) {
    case ForkStep: return QStringLiteral("fork");
    case SessionStep: return QStringLiteral("start a session");
    case StreamsStep: return QStringLiteral("open /dev/null");
    case GroupsStep: return QStringLiteral("set the groups");
    case GroupStep: return QStringLiteral("set the group");
    case UserStep: return QStringLiteral("set the user");
    case CheckStep: return QStringLiteral("confirm the identity");
    case ExecStep: return QStringLiteral("run the program");
    default: return QStringLiteral("start");
    }
}

// Everything the child uses, made before the fork.
struct Prepared {
    QByteArray program;
    QList<QByteArray> argumentBytes;
    QList<QByteArray> environmentBytes;
    std::vector<char*> argv;
    std::vector<char*> envp;
    bool ownEnvironment = false;
    bool dropIdentity = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::vector<gid_t> groupsSeen;  // room for the check
    QByteArray workingFolder;
    bool keepStandardError = false;
    int maxDescriptor = 1024;
};

void writeRecord(int fd, const Record& record) {
    // Nothing can be done about a failed report in the child: the caller then sees no failure
    // record, and the exit status of the intermediate child still tells it apart.
    while (::write(fd, &record, sizeof record) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void fail(int fd, int32_t step) {
    Record record;
    record.kind = Record::Failed;
    record.step = step;
    record.error = errno;
    writeRecord(fd, record);
    ::_exit(127);
}

bool sameGroups(const Prepared& p, int count) {
    if (count != int(p.groups.size())) return false;
    for (int i = 0; i < count; ++i) {
        bool found = false;
        for (gid_t wanted : p.groups) found = found || wanted == p.groupsSeen[size_t(i)];
        if (!found) return false;
    }
    return true;
}

// The program's own process. Only async-signal-safe calls from here on.
[[noreturn]] void runProgram(Prepared& p, int statusFd) {
    if (::setsid() < 0) fail(statusFd, SessionStep);

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);

    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
        (!p.keepStandardError && ::dup2(null, STDERR_FILENO) < 0))
        fail(statusFd, StreamsStep);

    if (p.dropIdentity) {
        if (::setgroups(p.groups.size(), p.groups.data()) != 0) fail(statusFd, GroupsStep);
        if (::setresgid(p.gid, p.gid, p.gid) != 0) fail(statusFd, GroupStep);
        if (::setresuid(p.uid, p.uid, p.uid) != 0) fail(statusFd, UserStep);
        uid_t ruid = 0, euid = 0, suid = 0;
        gid_t rgid = 0, egid = 0, sgid = 0;
        const int count = ::getgroups(int(p.groupsSeen.size()), p.groupsSeen.data());
        errno = EPERM;
        if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 || ruid != p.uid ||
            euid != p.uid || suid != p.uid || rgid != p.gid || egid != p.gid || sgid != p.gid || !sameGroups(p, count))
            fail(statusFd, CheckStep);
        if (p.uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) {
            errno = EPERM;
            fail(statusFd, CheckStep);
        }
    }

    // A process that cannot enter even "/" still runs, in the folder it started in.
    if (p.workingFolder.isEmpty() || ::chdir(p.workingFolder.constData()) != 0) (void)!::chdir("/");

    // Every descriptor of ours closes at the exec, the status pipe included.
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
        for (int fd = 3; fd < p.maxDescriptor; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }

    if (p.ownEnvironment)
        ::execve(p.program.constData(), p.argv.data(), p.envp.data());
    else
        ::execve(p.program.constData(), p.argv.data(), environ);
    fail(statusFd, ExecStep);
}

}  // namespace

std::optional<pid_t> DetachedProcess::start(const Request& request, QString* error) {
    const auto failed = [error](const QString& text) {
        if (error) *error = text;
        return std::nullopt;
    };
    if (!request.program.startsWith(QLatin1Char('/'))) return failed(QStringLiteral("the program is no absolute path"));

    Prepared p;
    p.program = PathCodec::encode(request.program);
    p.argumentBytes.append(p.program);
    // Arguments are often paths: a byte of a name that is not UTF-8 goes back as that byte.
    for (const QString& argument : request.arguments) p.argumentBytes.append(PathCodec::encode(argument));
    for (QByteArray& bytes : p.argumentBytes) {
        if (bytes.contains('\0')) return failed(QStringLiteral("an argument holds a NUL character"));
        p.argv.push_back(bytes.data());
    }
    p.argv.push_back(nullptr);
    if (request.environment) {
        p.ownEnvironment = true;
        for (const QString& entry : *request.environment) p.environmentBytes.append(PathCodec::encode(entry));
        for (QByteArray& bytes : p.environmentBytes) {
            if (bytes.contains('\0')) return failed(QStringLiteral("an environment entry holds a NUL character"));
            p.envp.push_back(bytes.data());
        }
        p.envp.push_back(nullptr);
    }
    if (request.identity) {
        p.dropIdentity = true;
        p.uid = request.identity->uid;
        p.gid = request.identity->gid;
        p.groups.assign(request.identity->groups.begin(), request.identity->groups.end());
        p.groupsSeen.resize(p.groups.size() + 1);
    }
    p.workingFolder = PathCodec::encode(request.workingFolder);
    p.keepStandardError = request.keepStandardError;
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        p.maxDescriptor = int(std::min<rlim_t>(limit.rlim_cur, 1 << 20));

    // Both ends above the standard streams, which the child puts /dev/null on.
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return failed(QStringLiteral("no pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    for (int& end : ends) {
        if (end > STDERR_FILENO) continue;
        const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(end);
        end = moved;
    }
    if (ends[0] < 0 || ends[1] < 0) {
        for (int end : ends)
            if (end >= 0) ::close(end);
        return failed(QStringLiteral("no pipe"));
    }

    const pid_t middle = ::fork();
    if (middle == 0) {
        ::close(ends[0]);
        const pid_t child = ::fork();
        if (child == 0) runProgram(p, ends[1]);
        if (child < 0) fail(ends[1], ForkStep);
        Record started;
        started.kind = Record::Started;
        started.pid = int32_t(child);
        writeRecord(ends[1], started);
        ::_exit(0);
    }
    const int forkError = errno;
    ::close(ends[1]);
    if (middle < 0) {
        ::close(ends[0]);
        return failed(QStringLiteral("could not fork: %1").arg(QString::fromLocal8Bit(std::strerror(forkError))));
    }

    // The pipe reaches its end once the intermediate child has left and the program has been
    // run (or given up).
    std::optional<pid_t> pid;
    std::optional<Record> failure;
    for (;;) {
        Record record;
        const ssize_t got = ::read(ends[0], &record, sizeof record);
        if (got < 0 && errno == EINTR) continue;
        if (got != ssize_t(sizeof record)) break;
        if (record.kind == Record::Started) pid = pid_t(record.pid);
        if (record.kind == Record::Failed) failure = record;
    }
    ::close(ends[0]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }

    if (failure)
        return failed(QStringLiteral("could not %1: %2")
                          .arg(stepText(failure->step), QString::fromLocal8Bit(std::strerror(failure->error))));
    if (!pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return failed(QStringLiteral("could not start the program"));
    return pid;
}
