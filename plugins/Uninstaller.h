// Removes the daemon's installation: its launch jobs, the running user agent, the plugins, the
// state, log and diagnostics folders, each user's user-agent folder and the install folder. Either
// in this process, printing its progress on standard output, or in a new process of the daemon's
// own executable started with "-uninstall". Class operations only.
//
// Everything is removed by a descriptor walk that follows no link: from the root folder, or from
// the user's home folder for what lies in a home. A link in the way is removed itself, never
// followed, and nothing beyond the listed paths is touched.
#pragma once

#include <QString>
#include <functional>

class Uninstaller {
public:
    // The launch items: the daemon's job and the user agent's.
    enum LaunchItem : int { LaunchItemDaemon = 0, LaunchItemUserAgent = 1 };

    // external: starts the external uninstall and answers whether the process was started;
    // otherwise removes everything here and answers whether the install folder was removed.
    static bool uninstallAgent(bool external);
    // Starts the running executable (/proc/self/exe) with "-uninstall", detached, in a session of
    // its own and with its standard output on /dev/null; returns once it runs. False when it could
    // not be started.
    static bool launchExternalUninstall();
    static bool removeLaunchItem(int item);
    static bool unloadLaunchItem(int item);
    static bool removeLaunchItems();
    // Removes what is at the path, a folder with everything in it; true only when something was
    // there and is gone.
    static bool removeFiles(const QString& path);
    static bool removeFiles(const QString& name, const QString& baseFolderPath);
    static bool stopUserAgent();
    static bool launchDaemonExists(const QString& label);
    // Prints the text and a line break on standard output.
    static void logMsg(const QString& text);
    // Points standard error at /dev/null for the rest of the process.
    static void discardStdErrLogging();

    // What removes every plugin bundle (the plugin manager's removal, given YES); set by the
    // daemon when it makes its plugin manager. Without one the plugins go with the PlugIns folder.
    using PluginRemoval = std::function<void(bool)>;
    static void setPluginRemoval(PluginRemoval removal);

    // The executable that "-uninstall" is started from: /proc/self/exe, without the " (deleted)"
    // the system adds once the file was replaced.
    static QString ownExecutablePath();
};
