// Keeps a plugin that crashes the daemon from crashing it at every start. Plugins run inside the
// daemon's process: an exception is caught, but a crash (a signal) ends the daemon, and the
// service manager starts it again, loading the same plugin.
//
// Before the daemon enters a plugin's code at load and when it hands a plugin a command, it marks
// the call: a file named after the plugin in the Data folder's "PluginCalls" folder, holding this
// process's token, emptied when the call returns (the file stays open for the plugin's next call). The first use of the guard in a process reviews
// the marks that another process left: each names a plugin whose call that process never returned
// from, which counts one crash against the plugin ("pluginCrashes.dat", with the plugin's
// package version). A plugin that did not crash the last run starts again from none, unless it is
// set aside already: after kCrashesToSetAside crashes in a row the plugin is not loaded until a
// bundle of another version takes its place or the policy stops enabling it.
//
// A mark needs to outlive the process, not the machine: it is written to the file system but not
// flushed to the disk, so that it costs a call's dispatch almost nothing. The count is saved whole
// and atomically.
//
// Threads: any; one lock guards the guard's state, and no plugin is called under it.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <mutex>

class PluginCrashGuard {
public:
    static constexpr int kCrashesToSetAside = 2;

    PluginCrashGuard();
    ~PluginCrashGuard();
    PluginCrashGuard(const PluginCrashGuard&) = delete;
    PluginCrashGuard& operator=(const PluginCrashGuard&) = delete;

    // A call into a plugin in progress: its mark goes when the last call into that plugin ends.
    class Call {
    public:
        Call() = default;
        Call(Call&& other) noexcept;
        Call& operator=(Call&&) = delete;
        ~Call();

    private:
        friend class PluginCrashGuard;
        Call(PluginCrashGuard* guard, QString name) : guard_(guard), name_(std::move(name)) {}
        PluginCrashGuard* guard_ = nullptr;
        QString name_;
    };
    // Marks a call into the plugin of that package name (no mark for a name that is not a plain
    // file name).
    [[nodiscard]] Call enter(const QString& name);

    // The plugin crashed the daemon kCrashesToSetAside times in a row with the bundle now
    // installed. A count kept for another version of the bundle is dropped.
    bool isSetAside(const QString& name);
    // The crashes counted against the plugin in a row.
    int crashCount(const QString& name);
    // The set-aside plugins: package name and package version, in name order.
    struct SetAside {
        QString name;
        QString version;
    };
    QList<SetAside> setAsidePlugins();
    // Drops the counts of plugins that are not in the list (the policy no longer enables them).
    void keepOnly(const QStringList& names);

private:
    struct Count {
        int crashes = 0;
        QString version;
    };
    // Once per guard: takes the marks another process left and counts them.
    void reviewLocked();
    void leave(const QString& name);
    void saveLocked();
    static QString installedVersion(const QString& name);

    std::mutex mutex_;
    bool reviewed_ = false;
    const QByteArray token_;
    QString marksFolder_;
    QMap<QString, int> callsInProgress_;
    QHash<QString, int> markFiles_;  // open mark files, by plugin
    QMap<QString, Count> counts_;
};
