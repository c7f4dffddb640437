/*
 * Starts a detached program under another user's identity and tells whether such a program already
 * runs. The launch reads the user's entry and groups from the user database, builds a fresh
 * environment from them and hands the whole request to DetachedProcess. Nothing is started until
 * these lookups have succeeded. The running check is separate: it searches the process table and
 * starts nothing.
 */
#include "platform/UserProcessLauncher.h"

#include <QList>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include "foundation/PathCodec.h"
#include "foundation/UserDatabase.h"
#include "platform/DetachedProcess.h"
#include "platform/ProcessTable.h"

namespace {

// The user's groups as the group database lists them, the user's own group first.
std::optional<QList<gid_t>> groupsOf(const char* name, gid_t gid) {
    // A first guess at the number of groups; the loop enlarges it when the list does not fit.
    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
        QList<gid_t> groups(count);
        int found = count;
        if (::getgrouplist(name, gid, groups.data(), &found) >= 0) {
            groups.resize(found);
            return groups;
        }
        // A list that is too short normally reports the size it needs: 40 groups against 32 make
        // the next try 40. Without a larger number the size doubles, so eight tries reach 4096 at
        // most.
        if (found <= count) count *= 2;
        else count = found;
    }
    return std::nullopt;
}

}  // namespace

std::optional<pid_t> UserProcessLauncher::launch(const QString& program, const QStringList& arguments, uid_t uid,
                                                 QString* error) {
    const auto failed = [error](const QString& text) {
        if (error) *error = text;
        return std::nullopt;
    };
    if (uid == 0) return failed(QStringLiteral("nothing is started as root"));
    passwd entry{};
    QByteArray buffer;
    if (!UserDatabase::userEntry(uid, entry, buffer) || !entry.pw_name || !*entry.pw_name)
        return failed(QStringLiteral("the user %1 is unknown").arg(uid));
    const QByteArray name(entry.pw_name);
    const std::optional<QList<gid_t>> groups = groupsOf(entry.pw_name, entry.pw_gid);
    if (!groups) return failed(QStringLiteral("the groups of %1 cannot be read").arg(QString::fromUtf8(name)));

    const QString home = PathCodec::decode(QByteArray(entry.pw_dir ? entry.pw_dir : ""));
    // An empty shell field in the user database stands for /bin/sh.
    const QString shell =
        entry.pw_shell && *entry.pw_shell ? PathCodec::decode(QByteArray(entry.pw_shell)) : QStringLiteral("/bin/sh");
    QStringList environment{
        QStringLiteral("HOME=") + (home.isEmpty() ? QStringLiteral("/") : home),
        QStringLiteral("USER=") + QString::fromUtf8(name),
        QStringLiteral("LOGNAME=") + QString::fromUtf8(name),
        QStringLiteral("SHELL=") + shell,
        QStringLiteral("PATH=") + QLatin1String(kSearchPath),
    };
    // The runtime folder only where the user's session made one: a path to a missing or foreign
    // folder would have the program put its sockets elsewhere than its peers look.
    const QByteArray runtime = "/run/user/" + QByteArray::number(uid);
    struct stat st {};
    // lstat does not follow a link, so only a real folder owned by the user counts: for uid 1000,
    // /run/user/1000 owned by 1000.
    if (::lstat(runtime.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid)
        environment.append(QStringLiteral("XDG_RUNTIME_DIR=") + QString::fromLatin1(runtime));

    DetachedProcess::Request request;
    request.program = program;
    request.arguments = arguments;
    request.environment = environment;
    request.identity = DetachedProcess::Identity{uid, entry.pw_gid, *groups};
    request.workingFolder = home;
    return DetachedProcess::start(request, error);
}

bool UserProcessLauncher::isRunning(const QString& program, uid_t uid) {
    const std::optional<QList<ProcessRecord>> records = ProcessTable::current().processes();
    // A process table that cannot be read gives the same answer as no match, so false does not
    // prove that the program is absent.
    if (!records) return false;
    for (const ProcessRecord& record : *records) {
        if (record.effectiveUid == uid && record.executablePath == program) return true;
    }
    return false;
}
