// Running applications and processes. Every operation takes a fresh look at the system and keeps
// nothing, so all of them may be called on any thread. Texts are compared whole and exactly
// (letter case and blanks count); a value an application lacks never matches.
#pragma once

#include <QList>
#include <QString>
#include <QVariantList>
#include <optional>

#include "inventory/ProcessInfo.h"
#include "inventory/RunningApplication.h"

class Processes {
public:
    // The running applications, the earliest started first (then by pid).
    static QList<RunningApplication> runningProcesses();
    static bool isApplicationRunning(const QString& name);
    static bool isApplicationBundleIDRunning(const QString& bundleID);
    static bool isApplicationFilePathRunning(const QString& path);
    // The terminate request to the first application whose localized name (bundle identifier)
    // matches, and its answer; false when none matches.
    static bool terminateApplication(const QString& name);
    static bool terminateApplicationBundleID(const QString& bundleID);
    // The terminate request to every application with the pid; when none was delivered, SIGTERM
    // to the process's group, except for a pid or group of 1 or below and the caller's own group.
    // True when a request or the signal was delivered.
    static bool terminateProcessById(pid_t pid);
    // The terminate request to every application whose executable path matches; true when at
    // least one was delivered.
    static bool terminateProcessFilePath(const QString& path);
    static std::optional<RunningApplication> runningApplicationByName(const QString& name);
    static std::optional<RunningApplication> runningApplicationByBundleID(const QString& bundleID);
    static std::optional<RunningApplication> runningApplicationByFilePath(const QString& path);
    static ProcessInfo processInfo(pid_t pid);
    // One dictionary per process in pid order: "cpuPercent" (its CPU time over its life, 2048 being
    // one CPU), "processID", "processName", and "userID" and "userName" when the user database
    // knows its effective user. Nil when the process table cannot be listed.
    static std::optional<QVariantList> getBSDProcessList();
};
