/*
 * Finds, lists and terminates running applications by turning each question into a matcher and
 * running it over a list built anew from the process table. Lookups and the terminations by name
 * or identifier stop at the first match in start order, while those by pid and path go through
 * every match. Ending by pid falls back to the process table when no application took the request.
 * The plain process list takes another way: it reads the table's records directly, so it also
 * holds processes that are not applications.
 */
#include "inventory/Processes.h"

#include <QHash>
#include <algorithm>
#include <functional>
#include <limits>
#include <pwd.h>

#include "foundation/UserDatabase.h"
#include "platform/ProcessTable.h"

namespace {

// The CPU share of a whole process as the process list gives it: 2048 is one CPU kept busy.
constexpr double kFullProcessor = 2048.0;

using Matcher = std::function<bool(const RunningApplication&)>;

// The matcher holds its own copy of the text, so it does not depend on the caller's string staying
// alive.
Matcher byName(const QString& name) {
    return [name](const RunningApplication& app) { return app.localizedName() == name; };
}

Matcher byBundleID(const QString& bundleID) {
    return [bundleID](const RunningApplication& app) {
        // The presence test has to come first: reading an absent optional is undefined.
        return app.bundleIdentifier() && *app.bundleIdentifier() == bundleID;
    };
}

Matcher byFilePath(const QString& path) {
    return [path](const RunningApplication& app) { return app.executablePath() == path; };
}

// The list comes sorted by start time, so among several matches the one started earliest is
// returned.
std::optional<RunningApplication> firstMatch(const Matcher& matches) {
    for (const RunningApplication& app : Processes::runningProcesses()) {
        if (matches(app)) return app;
    }
    return std::nullopt;
}

bool terminateFirst(const Matcher& matches) {
    const std::optional<RunningApplication> app = firstMatch(matches);
    return app && app->terminate();
}

// Asks every matching application to terminate; true when any request was delivered.
bool terminateEvery(const Matcher& matches) {
    bool delivered = false;
    for (const RunningApplication& app : Processes::runningProcesses()) {
        // The loop goes on after a refused request as well as after a delivered one.
        if (matches(app) && app.terminate()) delivered = true;
    }
    return delivered;
}

}  // namespace

QList<RunningApplication> Processes::runningProcesses() {
    QList<RunningApplication> applications;
    const std::optional<QList<ProcessRecord>> records = ProcessTable::current().processes();
    if (!records) return applications;
    for (const ProcessRecord& record : *records) {
        if (!record.executablePath) continue;
        if (std::optional<RunningApplication> app =
                RunningApplication::fromProcess(record.pid, record.startTime, *record.executablePath))
            applications.append(std::move(*app));
    }
    // Equal start times fall back to the pid, so the same set of processes gives the same order on
    // each call.
    std::stable_sort(applications.begin(), applications.end(), [](const auto& a, const auto& b) {
        if (a.startTime() != b.startTime()) return a.startTime() < b.startTime();
        return a.processIdentifier() < b.processIdentifier();
    });
    return applications;
}

bool Processes::isApplicationRunning(const QString& name) { return firstMatch(byName(name)).has_value(); }

bool Processes::isApplicationBundleIDRunning(const QString& bundleID) {
    return firstMatch(byBundleID(bundleID)).has_value();
}

bool Processes::isApplicationFilePathRunning(const QString& path) { return firstMatch(byFilePath(path)).has_value(); }

bool Processes::terminateApplication(const QString& name) { return terminateFirst(byName(name)); }

bool Processes::terminateApplicationBundleID(const QString& bundleID) { return terminateFirst(byBundleID(bundleID)); }

bool Processes::terminateProcessById(pid_t pid) {
    // The group signal is a fallback: once an application has taken the request it is not sent.
    if (terminateEvery([pid](const RunningApplication& app) { return app.processIdentifier() == pid; })) return true;
    return ProcessTable::current().terminateGroupOf(pid);
}

bool Processes::terminateProcessFilePath(const QString& path) { return terminateEvery(byFilePath(path)); }

std::optional<RunningApplication> Processes::runningApplicationByName(const QString& name) {
    return firstMatch(byName(name));
}

std::optional<RunningApplication> Processes::runningApplicationByBundleID(const QString& bundleID) {
    return firstMatch(byBundleID(bundleID));
}

std::optional<RunningApplication> Processes::runningApplicationByFilePath(const QString& path) {
    return firstMatch(byFilePath(path));
}

ProcessInfo Processes::processInfo(pid_t pid) { return ProcessInfo(pid); }

std::optional<QVariantList> Processes::getBSDProcessList() {
    const std::optional<QList<ProcessRecord>> records = ProcessTable::current().processes();
    if (!records) return std::nullopt;
    QVariantList list;
    list.reserve(records->size());
    // Most processes belong to a few users: each one is looked up once.
    QHash<uid_t, std::optional<QString>> userNames;
    passwd entry{};
    QByteArray buffer;
    for (const ProcessRecord& record : *records) {
        // 500 of CPU time over an age of 1000 gives 1024, half a CPU; 3000 over 1000 gives 6144,
        // three CPUs. An age of 0 gives 0 instead of a division by zero.
        const double share = record.age > 0 ? double(record.cpuTime) * kFullProcessor / double(record.age) : 0.0;
        QVariantMap item;
        item.insert(QStringLiteral("cpuPercent"), qint64(std::min(share, double(std::numeric_limits<qint32>::max()))));
        item.insert(QStringLiteral("processID"), qint64(record.pid));
        item.insert(QStringLiteral("processName"), record.name);
        auto user = userNames.find(record.effectiveUid);
        if (user == userNames.end()) {
            std::optional<QString> name;
            // The name is copied into a QString here, because entry and buffer are used again for
            // the next user.
            if (UserDatabase::userEntry(record.effectiveUid, entry, buffer)) name = QString::fromUtf8(entry.pw_name);
            // A failed lookup is stored too, as an absent name, so it is not repeated for the next
            // process of that user.
            user = userNames.insert(record.effectiveUid, name);
        }
        if (*user) {
            item.insert(QStringLiteral("userID"), qint64(record.effectiveUid));
            item.insert(QStringLiteral("userName"), **user);
        }
        list.append(item);
    }
    return list;
}
