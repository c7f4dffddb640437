/*
 * Removes the installed agent: its launch jobs and their property lists, the running user agent,
 * the plugins, the data and logs, and last the install folder. uninstallAgent drives the sequence,
 * or starts a separate process that does; launch jobs go through launchItemStep, and files through
 * removeFiles, which finds a start folder and walks down from it to the item. A failed step is
 * printed and the sequence goes on. The one piece of state set from outside is the plugin removal
 * callback, kept under a mutex, which has to be set before uninstallAgent reaches the plugins.
 */
#include "plugins/Uninstaller.h"

#include <QByteArray>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FolderPaths.h"
#include "foundation/LogFormat.h"
#include "foundation/PathCodec.h"
#include "foundation/SystemLogger.h"
#include "foundation/UserFolderWalk.h"
#include "inventory/Processes.h"
#include "platform/DetachedProcess.h"
#include "platform/LaunchJobControl.h"
#include "platform/ProcessTable.h"
#include "plugins/KelvoraLaunchJobs.h"

namespace {

// The closing slash matters: installedUserAgentExecutable appends the application's name directly
// to this path.
const QString kCurrentInstallFolder = QStringLiteral("/Library/Application Support/Quelvane/Quelvane Kelvora/");
const QString kOlderInstallFolder = QStringLiteral("/Library/Application Support/Quelvane/OrvestaAgent/");
// Appended to each user's library folder, hence the leading slash.
const QString kUserAgentFolder = QStringLiteral("/Application Support/Quelvane/Quelvane User Agent/");
const QString kUserAgentApplication = QStringLiteral("UserAgent.app");

// Made at first use and never destroyed, so that setPluginRemoval and uninstallAgent can lock it
// even while statics are being built or torn down.
std::mutex& pluginRemovalMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

Uninstaller::PluginRemoval& pluginRemovalStorage() {
    static auto* removal = new Uninstaller::PluginRemoval;
    return *removal;
}

void print(const QString& format) { Uninstaller::logMsg(format); }

// A call with no arguments picks the plain overload above, because a non-template wins over an
// empty pack; its text is then written as it stands, without a pass through the formatter.
template <typename... Args>
void print(const QString& format, const Args&... args) {
    Uninstaller::logMsg(LogFormat::format(format, args...));
}

QString shown(const QString& path) { return PathCodec::display(path); }

// "/a/b//" gives "/a/b"; "/" keeps its only slash and "" stays empty.
QString withoutTrailingSlashes(const QString& path) {
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    return trimmed;
}

// The path relative to the folder when it lies inside it ("" for the folder itself).
std::optional<QString> relativeTo(const QString& folder, const QString& path) {
    const QString base = withoutTrailingSlashes(folder);
    // The root needs its own case: the prefix test below would look for "//", which no ordinary
    // path begins with.
    if (base == QLatin1String("/")) return path.startsWith(QLatin1Char('/')) ? std::optional(path.mid(1)) : std::nullopt;
    if (path == base) return QString();
    // The slash is part of the prefix, so that a folder "/a/b" takes "/a/b/c" as "c" but does not
    // take "/a/bc".
    if (path.startsWith(base + QLatin1Char('/'))) return path.mid(base.size() + 1);
    return std::nullopt;
}

// Where a removal starts its walk: the user's home folder for a path in a home, else the root
// folder; and the path of the item relative to it.
struct Place {
    QString start;
    bool home = false;
    // Not empty and without a leading slash when it comes from placeOf.
    QString relative;
};

// Homes are tried before the root folder, since a path in a home usually lies under the root as
// well. A home folder itself has an empty relative path there and falls through to the root. The
// root folder itself gives nothing, so removeFiles cannot be made to remove it.
std::optional<Place> placeOf(const QString& path) {
    const QString item = withoutTrailingSlashes(path);
    for (const QString& home : FolderPaths::getUserFolderPaths()) {
        if (const std::optional<QString> relative = relativeTo(home, item); relative && !relative->isEmpty())
            return Place{home, true, *relative};
    }
    if (const std::optional<QString> relative = relativeTo(FolderPaths::rootFolder(), item); relative && !relative->isEmpty())
        return Place{FolderPaths::rootFolder(), false, *relative};
    return std::nullopt;
}

// The folder that holds the item, reached from the start one component at a time without
// following a link, and the item's name in it; a closed walk when the way is not there.
std::pair<UserFolderWalk, QString> parentOf(const Place& place) {
    // "Library/Logs/x" gives the parent "Library/Logs" and the name "x". For a plain "x" the index
    // is -1, so mid(0) takes the whole text and the parent is "".
    const qsizetype slash = place.relative.lastIndexOf(QLatin1Char('/'));
    const QString name = place.relative.mid(slash + 1);
    const QString parent = slash < 0 ? QString() : place.relative.left(slash);
    UserFolderWalk start = place.home ? UserFolderWalk(place.start) : UserFolderWalk(place.start, 0);
    return {start.folder(parent), name};
}

QString baseFolder() {
    const QString current = FolderPaths::systemPath(kCurrentInstallFolder);
    struct stat st {};
    // The older folder is the answer whenever the current one is not a folder, without a check
    // that the older one exists.
    if (::stat(PathCodec::encode(current).constData(), &st) == 0 && S_ISDIR(st.st_mode)) return current;
    return FolderPaths::systemPath(kOlderInstallFolder);
}

// Built from the current install folder, whatever baseFolder answers.
QString installedUserAgentExecutable() {
    return FolderPaths::systemPath(kCurrentInstallFolder) + kUserAgentApplication +
           QStringLiteral("/Contents/MacOS/UserAgent");
}

// One launch-job operation, with the "EXCEPTION:" line of a failure the layer raised. The error
// of a failure, when the layer gave one.
bool guarded(const std::function<bool(LaunchJobControl&, QString*)>& operation, std::optional<QString>* error) {
    QString text;
    bool ok = false;
    try {
        // The shared pointer is held until the operation ends, which keeps the control object
        // alive throughout. Exceptions stop here and become false, so one failing job does not end
        // the whole uninstall.
        const std::shared_ptr<LaunchJobControl> control = LaunchJobControl::current();
        ok = operation(*control, &text);
    } catch (const std::exception& exception) {
        print(QStringLiteral("EXCEPTION: uninstallAgent: %1"), exception.what());
    } catch (...) {
        print(QStringLiteral("EXCEPTION: uninstallAgent: %1"), QStringLiteral("unknown exception"));
    }
    // The caller's error is written only for a failure that came with a text; otherwise it stays
    // without a value.
    if (!ok && !text.isEmpty()) *error = text;
    return ok;
}

// Unloads or removes a launch item, between its announcement and its outcome line. The daemon's
// job is touched only when its property list is there; without one nothing is tried and there is
// no error to show.
bool launchItemStep(int item, bool removing) {
    // An unknown item is refused before anything is printed.
    if (item != Uninstaller::LaunchItemDaemon && item != Uninstaller::LaunchItemUserAgent) return false;
    const bool daemon = item == Uninstaller::LaunchItemDaemon;
    struct Lines {
        const char* announce;
        const char* done;
        const char* failed;
    };
    static const Lines lines[2][2] = {
        {{"Unloading launch daemon: %1", "The agent endpoint was unloaded.",
          "ERROR: Unable to unload the agent endpoint daemon: %1"},
         {"Unloading launch agent: %1", "The user agent was unloaded.", "ERROR: Unable to unload the user agent: %1"}},
        {{"Removing launch daemon: %1", "The agent endpoint daemon was removed.",
          "ERROR: Unable to remove the agent endpoint daemon: %1"},
         {"Removing user agent: %1", "The user agent was removed.", "ERROR: Unable to remove the user agent: %1"}},
    };
    // The first index is the operation and the second the item: removing the daemon takes
    // lines[1][0], unloading the user agent lines[0][1].
    const Lines& text = lines[removing ? 1 : 0][daemon ? 0 : 1];
    const QString& label = daemon ? KelvoraLaunchJobs::kDaemonLabel : KelvoraLaunchJobs::kUserAgentLabel;
    const LaunchDomain domain = daemon ? LaunchDomain::Daemon : LaunchDomain::Agent;
    print(QString::fromLatin1(text.announce), label);
    std::optional<QString> error;
    bool ok = false;
    if (!daemon || Uninstaller::launchDaemonExists(label)) {
        ok = guarded([&](LaunchJobControl& control, QString* e) {
            return removing ? control.remove(label, domain, e) : control.unload(label, domain, e);
        }, &error);
    }
    if (ok)
        print(QString::fromLatin1(text.done));
    else
        print(QString::fromLatin1(text.failed), error);
    return ok;
}

}  // namespace

// With `external` the answer says only that the other process was started, not that its uninstall
// succeeded. Otherwise the work is done here, and the answer is that of the last removal, the
// install folder's.
bool Uninstaller::uninstallAgent(bool external) {
    if (external) return launchExternalUninstall();

    discardStdErrLogging();
    // Chosen once, before anything is deleted, so that every later step works on the same folder.
    const QString base = baseFolder();
    print(QStringLiteral("Uninstalling Orvesta Kelvora..."));
    print(QStringLiteral("Uninstalling from: %1"), shown(base));
    // Must come before the property lists are deleted below: launchItemStep leaves the daemon's
    // job alone once its list is gone.
    removeLaunchItem(LaunchItemDaemon);

    print(QStringLiteral("Removing endpoint files and folders..."));
    // Switched off before the log folder and the log file are deleted further down. Progress still
    // shows, since print writes to standard output.
    SystemLogger::instance().setEnable(false);
    removeFiles(FolderPaths::systemPath(QStringLiteral("/Library/LaunchDaemons/com.quelvane.OrvestaAgent.plist")));
    removeFiles(FolderPaths::systemPath(QStringLiteral("/Library/LaunchDaemons/com.quelvane.Kelvora.plist")));
    // The bus policy that lets root own the daemon's name goes with the daemon.
    removeFiles(FolderPaths::systemPath(QStringLiteral("/etc/dbus-1/system.d/com.quelvane.Kelvora.conf")));
    stopUserAgent();

    print(QStringLiteral("Unloading and removing endpoint user agent..."));
    unloadLaunchItem(LaunchItemUserAgent);
    removeLaunchItem(LaunchItemUserAgent);
    removeFiles(FolderPaths::systemPath(QStringLiteral("/Library/LaunchAgents/com.quelvane.UserAgent.plist")));

    // The callback is copied under the lock and called outside it: the mutex is not recursive, so
    // a callback that itself called setPluginRemoval would otherwise deadlock.
    PluginRemoval removal;
    {
        std::lock_guard lock(pluginRemovalMutex());
        removal = pluginRemovalStorage();
    }
    // Runs while the "PlugIns" and "Data" folders are still there; both are deleted below.
    if (removal) removal(true);
    // Stopped a second time because the first stop came while the launch job could still be loaded
    // and start it again. By now the job's removal has been tried, and the application's files are
    // about to go.
    stopUserAgent();

    for (const char* name : {"Data", "Diagnostics", "Logs"}) removeFiles(QString::fromLatin1(name), base);
    removeFiles(FolderPaths::systemPath(QStringLiteral("/var/log/com.quelvane.Kelvora.log")));
    for (const QString& library : FolderPaths::getUserLibraryFolderPaths()) removeFiles(library + kUserAgentFolder);
    for (const char* name : {"Temp", "PlugIns", "settings.txt", "KelvoraDaemon", "UserAgent.app"})
        removeFiles(QString::fromLatin1(name), base);
    // Takes whatever the named removals left behind. Only this outcome is returned: it is false
    // when the folder was not there, and also when it could not be removed.
    const bool removed = removeFiles(base);
    print(QStringLiteral("\nKelvora uninstall complete.\n"));
    return removed;
}

QString Uninstaller::ownExecutablePath() { return ProcessTable::ownExecutablePath(); }

bool Uninstaller::launchExternalUninstall() {
    // The running executable, not the first argument: that may be a relative path or a name
    // found on the PATH. Its standard output goes nowhere rather than into a pipe nobody reads,
    // where a write would end it once this process is gone.
    DetachedProcess::Request request;
    request.program = ownExecutablePath();
    request.arguments = {QStringLiteral("-uninstall")};
    request.keepStandardError = true;
    return DetachedProcess::start(request).has_value();
}

bool Uninstaller::removeLaunchItem(int item) { return launchItemStep(item, true); }

bool Uninstaller::unloadLaunchItem(int item) { return launchItemStep(item, false); }

// Both outcomes are printed, but only the user agent's is returned.
bool Uninstaller::removeLaunchItems() {
    const auto outcome = [](bool ok) { return ok ? QStringLiteral("Success!") : QStringLiteral("FAILED"); };
    print(QStringLiteral("Removing endpoint launch daemon."));
    print(outcome(removeLaunchItem(LaunchItemDaemon)));
    print(QStringLiteral("Removing endpoint user agent."));
    const bool removed = removeLaunchItem(LaunchItemUserAgent);
    print(outcome(removed));
    return removed;
}

// False covers a path with no place to start from, an item that is not there and a removal that
// failed; only the last prints an ERROR line. A missing item is therefore ordinary, and
// uninstallAgent can name files that may not exist.
bool Uninstaller::removeFiles(const QString& path) {
    print(QStringLiteral("Checking: %1"), shown(path));
    const std::optional<Place> place = placeOf(path);
    if (!place) return false;
    const auto [folder, name] = parentOf(*place);
    if (!folder.hasItem(name)) return false;
    print(QStringLiteral("Removing: %1"), shown(path));
    if (folder.removeItem(name)) return true;
    // Read straight after the failed removal, before print, whose own calls could change errno.
    // The text is copied because strerror's buffer may be reused.
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    print(QStringLiteral("ERROR: Could not remove file/folder: %1 : %2"), shown(path), reason);
    return false;
}

bool Uninstaller::removeFiles(const QString& name, const QString& baseFolderPath) {
    // Trimming first leaves exactly one slash at the joint: "/a/b/" and "Logs" give "/a/b/Logs".
    return removeFiles(withoutTrailingSlashes(baseFolderPath) + QLatin1Char('/') + name);
}

bool Uninstaller::stopUserAgent() {
    print(QStringLiteral("Stopping user agent..."));
    const QString executable = installedUserAgentExecutable();
    bool found = false;
    bool answer = false;
    // `running` is worked out as each call is made, after the earlier requests were sent, so an
    // agent that has already ended is not asked again. Each match overwrites `answer`: the last
    // one found decides whether the fallback below is needed.
    const auto test = [&](bool running, const QString& what, const std::function<bool()>& terminate) {
        if (!running) return;
        found = true;
        print(QStringLiteral("User agent running: %1"), shown(what));
        answer = terminate();
    };
    const QString name = kUserAgentApplication;
    const QString shortName = QStringLiteral("UserAgent");
    const QString identifier = QStringLiteral("com.quelvane.UserAgent");
    test(Processes::isApplicationRunning(name), name, [&] { return Processes::terminateApplication(name); });
    test(Processes::isApplicationRunning(shortName), shortName, [&] { return Processes::terminateApplication(shortName); });
    test(Processes::isApplicationBundleIDRunning(identifier), identifier,
         [&] { return Processes::terminateApplicationBundleID(identifier); });
    test(Processes::isApplicationFilePathRunning(executable), executable,
         [&] { return Processes::terminateProcessFilePath(executable); });

    // A refused request is followed by the end of every process of the installed user agent's
    // executable, and of nothing else.
    bool stopped = answer;
    if (found && !answer) stopped = Processes::terminateProcessFilePath(executable);
    if (found)
        print(QStringLiteral("User Agent was running.  Stop %1"), stopped ? QStringLiteral("Success!") : QStringLiteral("FAILED"));
    else
        print(QStringLiteral("User agent is not running."));
    // False also when no user agent was running, so it does not by itself mean a failed stop.
    return found && stopped;
}

bool Uninstaller::launchDaemonExists(const QString& label) {
    const QString path = FolderPaths::systemPath(QStringLiteral("/Library/LaunchDaemons/") + label + QStringLiteral(".plist"));
    struct stat st {};
    // stat follows links, so a link whose target is gone counts as no property list.
    return ::stat(PathCodec::encode(path).constData(), &st) == 0;
}

void Uninstaller::logMsg(const QString& text) {
    // The line break is added here, so a text that already ends with one leaves a blank line after
    // it.
    const QByteArray line = text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    // Flushed at each line, so that a reader of a pipe sees progress at once and lines are not
    // lost if the process ends abruptly.
    std::fflush(stdout);
}

void Uninstaller::discardStdErrLogging() {
    // Opened once and kept, so repeated calls use the same descriptor. If the open fails, standard
    // error stays as it was. The copy made by dup2 does not inherit close-on-exec, so programs
    // started later can inherit the discarded stream.
    static const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
}

// Replaces the earlier callback; an empty one makes uninstallAgent skip the plugin step. A run
// that has already taken its copy is not affected.
void Uninstaller::setPluginRemoval(PluginRemoval removal) {
    std::lock_guard lock(pluginRemovalMutex());
    pluginRemovalStorage() = std::move(removal);
}
