/*
 * Keeps a job's property list and systemd unit on disk in step with what the service managers run.
 * Adding checks the job, writes the files and then starts it where that applies; removing works
 * backwards, stopping and disabling before the files are deleted. Daemon jobs go to the system
 * manager, while agent jobs go to the managers of individual users or, without a unit, straight to
 * a process launcher. The runner's acts() gates the systemctl calls but not the file changes, so
 * with an inactive runner the files are still written and deleted.
 */
#include "platform/LinuxLaunchJobControl.h"

#include <QSet>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "foundation/UserDatabase.h"
#include "foundation/ValueReading.h"
#include "platform/ConsoleUser.h"
#include "platform/LaunchJobFiles.h"
#include "platform/ProcessTable.h"
#include "platform/UserProcessLauncher.h"

using FileSystemCalls::Descriptor;

namespace {

// Property lists and units are read by the service managers of every user: 0644 in 0755 folders,
// whatever the daemon's umask.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;
// 1048576 bytes. A larger property list is treated as naming no program.
constexpr qint64 kMaxPropertyListSize = 1 << 20;

// Returns false so that callers can report and leave in one statement; a null error pointer is
// allowed.
bool fail(QString* error, const QString& text) {
    if (error) *error = text;
    return false;
}

// Reads errno, so it has to be called before another system call overwrites it.
QString systemError() { return QString::fromLocal8Bit(std::strerror(errno)); }

QString unitName(const QString& label) { return label + QStringLiteral(".service"); }

// lstat does not follow links, so a dangling link counts as present. A path that cannot be
// examined counts as absent.
bool exists(const QString& path) {
    struct stat st {};
    return ::lstat(PathCodec::encode(path).constData(), &st) == 0;
}

// Writes the file whole: a new file beside it, renamed over it once complete.
bool writeFile(const QString& path, const QByteArray& bytes, QString* error) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString folder = path.left(slash);
    if (!FileSystemCalls::makeFolders(folder, kFolderMode)) return fail(error, QStringLiteral("cannot make %1: %2").arg(PathCodec::display(folder), systemError()));
    const QByteArray target = PathCodec::encode(path);
    // The temporary file lies in the target's folder because rename is atomic within one file
    // system only. The process id keeps two processes apart, as in "x.plist.new-812", and a
    // leftover of the same name is unlinked first, since O_EXCL would refuse it.
    const QByteArray temporary = target + ".new-" + QByteArray::number(::getpid());
    ::unlink(temporary.constData());
    bool written = false;
    {
        const Descriptor out(::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
        // fchmod is needed because the umask narrows the mode given to open: a umask of 077 would
        // leave 0600. fsync comes before the rename so that the final name does not come to stand
        // for contents that have not reached the disk.
        written = out.get() >= 0 && ::fchmod(out.get(), kFileMode) == 0 && FileSystemCalls::writeAll(out.get(), bytes) &&
                  ::fsync(out.get()) == 0;
    }
    if (written && ::rename(temporary.constData(), target.constData()) == 0) return true;
    // The reason is saved before the unlink, which may change errno.
    const QString reason = systemError();
    ::unlink(temporary.constData());
    return fail(error, QStringLiteral("cannot write %1: %2").arg(PathCodec::display(path), reason));
}

// A file that is already gone counts as deleted, so callers need not check for it first.
bool deleteFile(const QString& path, QString* error) {
    if (::unlink(PathCodec::encode(path).constData()) == 0 || errno == ENOENT) return true;
    return fail(error, QStringLiteral("cannot delete %1: %2").arg(PathCodec::display(path), systemError()));
}

// A program the agent domain can start: an absolute path to an executable regular file.
bool isStartable(const QString& program) {
    if (!program.startsWith(QLatin1Char('/'))) return false;
    struct stat st {};
    // stat follows links, so a link to an executable qualifies. One execute bit of the three is
    // enough: 0744 passes even though others may not run it.
    return ::stat(PathCodec::encode(program).constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

// Gives the program and its arguments as stored on disk, or an empty list if the file is missing,
// too large or not a regular file.
QStringList programOfJobFile(const QString& propertyListPath) {
    // O_NONBLOCK keeps the open from hanging on a pipe put in the file's place. The type and size
    // are then taken from the open descriptor, so they describe the very file that is read.
    const Descriptor in(::open(PathCodec::encode(propertyListPath).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxPropertyListSize) return {};
    QByteArray bytes(qsizetype(st.st_size), Qt::Uninitialized);
    qsizetype done = 0;
    // A read may return less than asked for or be interrupted. If the file shrank meanwhile, the
    // loop ends early and the buffer is cut to what arrived.
    while (done < bytes.size()) {
        const ssize_t got = ::read(in.get(), bytes.data() + done, size_t(bytes.size() - done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += got;
    }
    bytes.truncate(done);
    return LaunchJobFiles::programArgumentsOfPropertyList(bytes);
}

std::optional<QString> userName(uid_t uid) {
    passwd entry{};
    QByteArray buffer;
    if (!UserDatabase::userEntry(uid, entry, buffer) || !entry.pw_name || !*entry.pw_name) return std::nullopt;
    return QString::fromUtf8(entry.pw_name);
}

// The processes whose executable is the program.
QList<ProcessRecord> processesOf(const QString& program) {
    // The comparison is by exact path. An unavailable process table gives an empty list, the same
    // as no match.
    QList<ProcessRecord> found;
    const std::optional<QList<ProcessRecord>> records = ProcessTable::current().processes();
    if (!records) return found;
    for (const ProcessRecord& record : *records) {
        if (record.executablePath == program) found.append(record);
    }
    return found;
}

// "--user -M <name>@": the arguments that address that user's service manager.
QStringList userManager(const QString& name) {
    // Plain "--user" would address the manager of the calling user, not that of the named one.
    return {QStringLiteral("--user"), QStringLiteral("-M"), name + QLatin1Char('@')};
}

}  // namespace

LinuxLaunchJobControl::LinuxLaunchJobControl(std::shared_ptr<SystemctlRunner> runner) : runner_(std::move(runner)) {}

// The label goes into the path unchecked; the methods below call isUsableLabel before they use the
// result. Label "a.b" in the agent domain gives "/Library/LaunchAgents/a.b.plist" under the root
// folder.
QString LinuxLaunchJobControl::propertyListPath(const QString& label, LaunchDomain domain) {
    const QString folder = domain == LaunchDomain::Daemon ? QStringLiteral("/Library/LaunchDaemons/")
                                                          : QStringLiteral("/Library/LaunchAgents/");
    return FolderPaths::systemPath(folder + label + QStringLiteral(".plist"));
}

QString LinuxLaunchJobControl::unitPath(const QString& label, LaunchDomain domain) {
    const QString folder = domain == LaunchDomain::Daemon ? QStringLiteral("/etc/systemd/system/")
                                                          : QStringLiteral("/etc/systemd/user/");
    return FolderPaths::systemPath(folder + unitName(label));
}

bool LinuxLaunchJobControl::run(const QStringList& arguments, QString* error) { return runner_->run(arguments, error); }

// Validation and conversion to a property list come before the first write, so a job that fails
// there leaves the disk untouched.
bool LinuxLaunchJobControl::add(const QVariantMap& job, LaunchDomain domain, QString* error) {
    if (!jobIsValid(job, error)) return false;
    const QString label = LaunchJobFiles::label(job);
    if (!LaunchJobFiles::isUsableLabel(label)) return fail(error, QStringLiteral("the job has no usable label"));
    const std::optional<QByteArray> propertyList = LaunchJobFiles::propertyList(job, error);
    if (!propertyList) return false;
    const QStringList program = LaunchJobFiles::programArguments(job);

    if (domain == LaunchDomain::Daemon) {
        // Both forms of a daemon job exist before either is written, and both are on disk before
        // load has systemd read the units again.
        const std::optional<QByteArray> unit = LaunchJobFiles::systemUnit(job, error);
        if (!unit || !writeFile(propertyListPath(label, domain), *propertyList, error) ||
            !writeFile(unitPath(label, domain), *unit, error))
            return false;
        return load(job, domain, error);
    }

    const bool runAtLoad = ValueReading::boolValue(job.value(QStringLiteral("RunAtLoad")));
    if (!writeFile(propertyListPath(label, domain), *propertyList, error)) return false;
    const QString unitFile = unitPath(label, domain);
    // Decided once, when the job is added: a program that becomes executable later gets no unit
    // until the job is added again.
    if (!program.isEmpty() && isStartable(program.first())) {
        const std::optional<QByteArray> unit = LaunchJobFiles::userUnit(job, error);
        if (!unit || !writeFile(unitFile, *unit, error)) return false;
        // The global enable makes links for later log-ins and starts nothing in sessions that are
        // already running; startAgent below covers the console user.
        if (runAtLoad && runner_->acts() &&
            !run({QStringLiteral("--global"), QStringLiteral("enable"), unitName(label)}, error))
            return false;
    } else if (!deleteFile(unitFile, error)) {
        // A unit left from an earlier job of this label would run that job's program.
        return false;
    }
    return runAtLoad ? startAgent(job, error) : true;
}

// For an agent, RunAtLoad is not consulted: loading is itself a request to start.
bool LinuxLaunchJobControl::load(const QVariantMap& job, LaunchDomain domain, QString* error) {
    if (domain == LaunchDomain::Agent) return startAgent(job, error);
    const QString label = LaunchJobFiles::label(job);
    if (!LaunchJobFiles::isUsableLabel(label)) return fail(error, QStringLiteral("the job has no usable label"));
    // Success here means that there was nothing to do, not that the daemon runs.
    if (!runner_->acts()) return true;
    // systemd works from the units it has loaded, so a file just written or changed takes effect
    // after this reload.
    if (!run({QStringLiteral("daemon-reload")}, error)) return false;
    // With RunAtLoad the unit is started now and at each boot, otherwise just now. Because of
    // --no-block, systemctl returns once the start is queued, so true means accepted, not running.
    if (ValueReading::boolValue(job.value(QStringLiteral("RunAtLoad"))))
        return run({QStringLiteral("enable"), QStringLiteral("--now"), QStringLiteral("--no-block"), unitName(label)}, error);
    return run({QStringLiteral("start"), QStringLiteral("--no-block"), unitName(label)}, error);
}

// Returns true also when there is nothing to start; false means an unusable label or a start that
// failed.
bool LinuxLaunchJobControl::startAgent(const QVariantMap& job, QString* error) {
    const QString label = LaunchJobFiles::label(job);
    if (!LaunchJobFiles::isUsableLabel(label)) return fail(error, QStringLiteral("the job has no usable label"));
    // Without a program that can run, or without a user at the console, the job is only known.
    const QStringList program = LaunchJobFiles::programArguments(job);
    if (program.isEmpty() || !isStartable(program.first())) return true;
    const std::shared_ptr<ConsoleUser> console = ConsoleUser::current();
    const std::optional<ConsoleUser::User> user = console ? console->user() : std::nullopt;
    if (!user || user->uid == 0) return true;

    // Each user's manager holds its own loaded units, so the reload goes to the same manager as
    // the start that follows it.
    if (runner_->acts() && exists(unitPath(label, LaunchDomain::Agent))) {
        const QStringList manager = userManager(user->name);
        return run(manager + QStringList{QStringLiteral("daemon-reload")}, error) &&
               run(manager + QStringList{QStringLiteral("start"), QStringLiteral("--no-block"), unitName(label)}, error);
    }
    // The launcher would start a second copy, hence this check. The systemd path above needs none,
    // as starting an active unit changes nothing.
    if (UserProcessLauncher::isRunning(program.first(), user->uid)) return true;
    // The first element is the program itself, so the arguments begin at the second:
    // "/opt/x/agent", "--quiet" launches the path with "--quiet".
    return UserProcessLauncher::launch(program.first(), program.mid(1), user->uid, error).has_value();
}

// Stops the job but leaves its files and its enabled state, so it can be loaded again. One of the
// two files is enough for the label to be known.
bool LinuxLaunchJobControl::unload(const QString& label, LaunchDomain domain, QString* error) {
    if (!LaunchJobFiles::isUsableLabel(label)) return fail(error, QStringLiteral("no job has that label"));
    const QString propertyList = propertyListPath(label, domain);
    const QString unit = unitPath(label, domain);
    const bool hasUnit = exists(unit);
    if (!exists(propertyList) && !hasUnit) return fail(error, QStringLiteral("no job is known by the label %1").arg(label));

    if (domain == LaunchDomain::Daemon) {
        if (!runner_->acts()) return true;
        return run({QStringLiteral("stop"), QStringLiteral("--no-block"), unitName(label)}, error);
    }

    bool ok = true;
    // The caller gives just a label, so the program comes from the stored property list. If that
    // cannot be read, no process is ended, though the unit is still stopped.
    const QStringList program = programOfJobFile(propertyList);
    // Taken before the stop, because these records tell which users' managers to address and which
    // processes to end afterwards.
    const QList<ProcessRecord> running = program.isEmpty() ? QList<ProcessRecord>() : processesOf(program.first());
    // The unit is stopped first in every manager that may run it, or it starts the program again.
    if (runner_->acts() && hasUnit) {
        // A set, so several copies under one user lead to one stop. With processes of uids 501,
        // 501 and 1000 and the console user 1000, two managers are addressed. The console user is
        // added even without a process, as the unit may be waiting to restart.
        QSet<uid_t> users;
        for (const ProcessRecord& record : running) users.insert(record.effectiveUid);
        const std::shared_ptr<ConsoleUser> console = ConsoleUser::current();
        if (const std::optional<ConsoleUser::User> user = console ? console->user() : std::nullopt) users.insert(user->uid);
        users.remove(0);
        for (uid_t uid : users) {
            const std::optional<QString> name = userName(uid);
            // A user without a name in the database is skipped without counting as a failure. A
            // failed stop is remembered, but the remaining users are still handled.
            if (name && !run(userManager(*name) + QStringList{QStringLiteral("stop"), QStringLiteral("--no-block"), unitName(label)},
                             error))
                ok = false;
        }
    }
    // The start time goes along because a pid can be reused after the list was taken. The result
    // is not checked.
    for (const ProcessRecord& record : running) ProcessTable::current().terminate(record.pid, record.startTime);
    return ok;
}

// Once the label is known, a failed step does not end the removal: later steps still run and the
// result turns false.
bool LinuxLaunchJobControl::remove(const QString& label, LaunchDomain domain, QString* error) {
    if (!LaunchJobFiles::isUsableLabel(label)) return fail(error, QStringLiteral("no job has that label"));
    const QString propertyList = propertyListPath(label, domain);
    const QString unit = unitPath(label, domain);
    const bool hasUnit = exists(unit);
    if (!exists(propertyList) && !hasUnit) return fail(error, QStringLiteral("no job is known by the label %1").arg(label));

    bool ok = true;
    if (domain == LaunchDomain::Daemon) {
        // Disabling comes before the deletion because systemctl reads the unit's install section
        // to find the links to remove.
        if (runner_->acts() && hasUnit &&
            !run({QStringLiteral("disable"), QStringLiteral("--now"), QStringLiteral("--no-block"), unitName(label)}, error))
            ok = false;
    } else {
        // This has to precede the deletion, since unload reads the program from the property list.
        if (!unload(label, domain, error)) ok = false;
        if (runner_->acts() && hasUnit && !run({QStringLiteral("--global"), QStringLiteral("disable"), unitName(label)}, error))
            ok = false;
    }
    // If the unit cannot be deleted, the property list is kept too, so a repeated remove can still
    // find the program.
    if (!deleteFile(unit, error) || !deleteFile(propertyList, error)) ok = false;
    // After the deletion, so that systemd drops the unit it still has loaded from the deleted
    // file.
    if (domain == LaunchDomain::Daemon && runner_->acts() && hasUnit && !run({QStringLiteral("daemon-reload")}, error))
        ok = false;
    return ok;
}
