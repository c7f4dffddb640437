// Watches folders for entries that appear or go, for the whole process on one background thread
// (on Linux one inotify instance). Writes into existing files are not watched.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

struct FolderEvent {
    enum Kind {
        EntryCreated,   // an entry was created in the folder
        EntryDeleted,   // an entry was deleted
        EntryMovedIn,   // an entry was renamed into the folder (also over an existing one)
        FolderDeleted,  // the folder itself was deleted
        FolderMoved,    // the folder itself was renamed
        WatchEnded,     // the system ended the watch (the folder is gone); the registration ends
        EventsLost,     // the system's event queue overflowed: anything may have changed
    };
    Kind kind;
    QByteArray name;  // the entry's file name for the entry events; empty otherwise
};

class FolderEventWatcher {
public:
    // Runs on the watcher's thread and must return quickly; false ends the registration.
    using Handler = std::function<bool(const FolderEvent& event)>;

    static FolderEventWatcher& instance();

    // Starts delivering the folder's events to the handler; 0 when the folder cannot be watched.
    quint64 add(const QString& folder, Handler handler);
    // Ends a registration. A handler already running, or about to run for an event read before
    // the call, may still run once.
    void remove(quint64 id);

    FolderEventWatcher(const FolderEventWatcher&) = delete;
    FolderEventWatcher& operator=(const FolderEventWatcher&) = delete;

private:
    FolderEventWatcher() = default;
    struct State;
    State* state();
};
