/*
 * Turns inotify records into folder events for registered handlers. The first add() starts a
 * detached thread that reads records in batches and passes them in order to dispatch(). That
 * copies the affected registrations under the mutex, calls their handlers without it, then removes
 * those that returned false. Registrations of one folder share a watch descriptor, and both maps
 * change together under the mutex.
 */
#include "platform/FolderEventWatcher.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/PathCodec.h"

namespace {

// IN_ONLYDIR makes add() fail on a path that is no folder. IN_IGNORED and IN_Q_OVERFLOW arrive
// without being asked for.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

struct Registration {
    quint64 id;
    FolderEventWatcher::Handler handler;
};

}  // namespace

struct FolderEventWatcher::State {
    std::mutex mutex;
    int fd = -1;
    bool started = false;
    quint64 nextId = 0;
    std::map<int, std::vector<Registration>> byWatch;  // inotify watch descriptor -> registrations
    std::map<quint64, int> watchOf;                     // registration -> watch descriptor

    // An id already gone is ignored, so remove() may follow a handler that ended its own
    // registration. The shared watch ends only with its last registration.
    void removeLocked(quint64 id) {
        const auto found = watchOf.find(id);
        if (found == watchOf.end()) return;
        const int wd = found->second;
        watchOf.erase(found);
        auto& list = byWatch[wd];
        std::erase_if(list, [id](const Registration& r) { return r.id == id; });
        if (list.empty()) {
            byWatch.erase(wd);
            ::inotify_rm_watch(fd, wd);
        }
    }

    // For a watch the kernel has already ended, hence no inotify_rm_watch here.
    void dropWatchLocked(int wd) {
        const auto found = byWatch.find(wd);
        if (found == byWatch.end()) return;
        for (const Registration& r : found->second) watchOf.erase(r.id);
        byWatch.erase(found);
    }

    void dispatch(const inotify_event& raw) {
        FolderEvent event{FolderEvent::EventsLost, QByteArray()};
        // A copy, so handlers run unlocked and may call add() or remove() without deadlock.
        std::vector<Registration> targets;
        {
            std::lock_guard lock(mutex);
            // An overflow record belongs to no watch (its descriptor is -1), so it must be handled
            // before the lookup and goes to every registration.
            if (raw.mask & IN_Q_OVERFLOW) {
                for (const auto& [wd, list] : byWatch) targets.insert(targets.end(), list.begin(), list.end());
            } else {
                const auto found = byWatch.find(raw.wd);
                if (found == byWatch.end()) return;
                targets = found->second;
                if (raw.mask & IN_IGNORED) {
                    event.kind = FolderEvent::WatchEnded;
                    dropWatchLocked(raw.wd);
                } else if (raw.mask & IN_DELETE_SELF) {
                    event.kind = FolderEvent::FolderDeleted;
                } else if (raw.mask & IN_MOVE_SELF) {
                    event.kind = FolderEvent::FolderMoved;
                } else if (raw.mask & IN_CREATE) {
                    event.kind = FolderEvent::EntryCreated;
                } else if (raw.mask & IN_DELETE) {
                    event.kind = FolderEvent::EntryDeleted;
                } else if (raw.mask & IN_MOVED_TO) {
                    event.kind = FolderEvent::EntryMovedIn;
                } else {
                    return;
                }
                if (raw.len > 0) event.name = QByteArray(raw.name);  // NUL-padded
            }
        }
        std::vector<quint64> finished;
        for (const Registration& r : targets) {
            if (!r.handler(event)) finished.push_back(r.id);
        }
        if (finished.empty()) return;
        std::lock_guard lock(mutex);
        for (const quint64 id : finished) removeLocked(id);
    }

    void run() {
        // Aligned for the cast below. A record takes at most 16 + 256 = 272 bytes, so at least 60
        // fit.
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) continue;
                return;
            }
            for (ssize_t offset = 0; offset < got;) {
                const auto* raw = reinterpret_cast<const inotify_event*>(buffer + offset);
                dispatch(*raw);
                // The length includes the padding: "a.txt" is padded to 16 bytes, so the step is
                // 32.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
            }
        }
    }
};

FolderEventWatcher& FolderEventWatcher::instance() {
    // Never destroyed: its thread runs for the life of the process.
    static auto* watcher = new FolderEventWatcher;
    return *watcher;
}

FolderEventWatcher::State* FolderEventWatcher::state() {
    static auto* state = new State;
    return state;
}

quint64 FolderEventWatcher::add(const QString& folder, Handler handler) {
    State* s = state();
    std::lock_guard lock(s->mutex);
    if (!s->started) {
        s->fd = ::inotify_init1(IN_CLOEXEC);
        if (s->fd < 0) return 0;
        std::thread([s] { s->run(); }).detach();
        // Set only after success, so a failed start is tried again by the next add().
        s->started = true;
    }
    // A folder already watched gives the same descriptor again. The mutex is held until the
    // registration is stored, so dispatch() cannot miss it for an early event.
    const int wd = ::inotify_add_watch(s->fd, PathCodec::encode(folder).constData(), kWatchMask);
    if (wd < 0) return 0;
    // Counts from 1, which leaves 0 to mean failure.
    const quint64 id = ++s->nextId;
    s->byWatch[wd].push_back(Registration{id, std::move(handler)});
    s->watchOf[id] = wd;
    return id;
}

void FolderEventWatcher::remove(quint64 id) {
    State* s = state();
    std::lock_guard lock(s->mutex);
    s->removeLocked(id);
}
