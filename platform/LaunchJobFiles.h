// The files that stand for a launch job, each a pure function of the job description:
// - its property list (XML), which keeps the description as it is;
// - for a daemon job, a systemd system unit: ExecStart the program and its arguments (quoted),
//   "KeepAlive" -> Restart=always with RestartSec "ThrottleInterval" (10 s, the launch throttle,
//   when unset), "Nice" within Linux's -20..19, "StandardOutPath" and "StandardErrorPath" appended
//   to, UMask=0077 and KillMode=process (a process the daemon starts outlives its exit), and
//   "RunAtLoad" -> started at boot;
// - for an agent job, a systemd user unit, run in no root session: ExecStart, "KeepAlive" and
//   "ThrottleInterval" as above, "RunAtLoad" -> started at log-in.
// A job that no unit can express (no absolute program, a path a unit cannot hold) has none.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <optional>

namespace LaunchJobFiles {

// The job's "Label"; "" when it has none that is a text.
QString label(const QVariantMap& job);
// Whether the label can name the job's files: letters, digits, ".", "_", "-" and ":", not
// beginning with ".".
bool isUsableLabel(const QString& label);

// The program and its arguments: "ProgramArguments", with "Program" in place of its first
// element when the job names one; empty when the job names no program.
QStringList programArguments(const QVariantMap& job);
// The same read from a property list's bytes; empty when they hold no job.
QStringList programArgumentsOfPropertyList(const QByteArray& bytes);

// The property list; nullopt when a value cannot be written (a kind a property list does not
// hold, or a text holding bytes that are not UTF-8).
std::optional<QByteArray> propertyList(const QVariantMap& job, QString* error);
std::optional<QByteArray> systemUnit(const QVariantMap& job, QString* error);
std::optional<QByteArray> userUnit(const QVariantMap& job, QString* error);

// The launch throttle: what RestartSec is when the job gives no "ThrottleInterval".
constexpr qint64 kDefaultThrottleSeconds = 10;

}  // namespace LaunchJobFiles
