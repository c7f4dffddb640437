/*
 * Turns the text files under /proc into process records and sends SIGTERM to a process or its
 * group. A listing collects the numeric folder names, reads the uptime once and hands each pid to
 * read(), which fetches stat, then status, then the exe link. A process can end between these
 * reads, so a missing stat or status yields nil and the listing leaves that pid out. The object
 * keeps no state of its own; listings and lookups fetch the current probe anew in each call.
 */
#include "platform/LinuxProcessTable.h"

#include <QByteArrayList>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/PathCodec.h"
#include "platform/SystemProbe.h"

namespace {

// What the kernel appends to the "exe" link once the file was replaced or removed.
constexpr char kDeletedSuffix[] = " (deleted)";

// The pidfd calls through syscall(2): the C library's header for them declares no C linkage.
int openPidDescriptor(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

bool sendSignal(int pidDescriptor, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidDescriptor, signal, nullptr, 0) == 0;
}

// The unit of the times in stat, asked for once and kept. Without a positive answer from sysconf,
// 100 is used.
quint64 ticksPerSecond() {
    static const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? quint64(ticks) : 100;
}

quint64 pageSize() {
    static const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? quint64(size) : 4096;
}

QString procPath(pid_t pid, const char* entry) {
    return QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(entry));
}

// A "stat" line: "pid (name) state ppid ...". The name may hold blanks and parentheses, so it
// runs from the first "(" to the last ")"; the figures follow the last ")".
struct StatLine {
    QString name;
    QByteArrayList fields;  // fields[0] is the state, the third figure of the line

    // The figure numbered as in proc(5) (14 for utime); nil when missing or not a number.
    std::optional<qint64> figure(int number) const {
        // The list starts at the third figure of the line, so figure 14 is fields[11] and figure
        // 22 is fields[19]; numbers 1 and 2 give a negative index and so nil.
        const qsizetype index = number - 3;
        if (index < 0 || index >= fields.size()) return std::nullopt;
        bool ok = false;
        const qint64 value = fields[index].toLongLong(&ok);
        return ok ? std::optional<qint64>(value) : std::nullopt;
    }
};

std::optional<StatLine> parseStat(const QByteArray& text) {
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.lastIndexOf(')');
    // From "7 (a) b) S 1" the name is "a) b" and the fields start at S; cutting at the first ")"
    // would shift the figures.
    if (open < 0 || close < open) return std::nullopt;
    StatLine line;
    line.name = QString::fromUtf8(text.mid(open + 1, close - open - 1));
    // simplified() drops the leading blank and the trailing newline; otherwise fields[0] would be
    // an empty piece instead of the state.
    line.fields = text.mid(close + 1).simplified().split(' ');
    return line;
}

// Nil and negative figures become 0, so that the cast cannot turn -1 into a huge unsigned value.
quint64 nonNegative(const std::optional<qint64>& value) { return value && *value > 0 ? quint64(*value) : 0; }

// Clock ticks since boot; 0 when /proc/uptime cannot be read.
quint64 uptimeTicks(const SystemProbe& probe) {
    const std::optional<QByteArray> text = probe.readFile(QStringLiteral("/proc/uptime"), 4096);
    if (!text) return 0;
    bool ok = false;
    // The first number is the uptime in seconds: "350.25 1200.00" at 100 ticks per second gives
    // 35025.
    const double seconds = text->simplified().split(' ').value(0).toDouble(&ok);
    return ok && seconds > 0 ? quint64(seconds * double(ticksPerSecond())) : 0;
}

// The second figure of the "Uid:" line: the effective user.
std::optional<uid_t> effectiveUid(const QByteArray& status) {
    for (const QByteArray& line : status.split('\n')) {
        if (!line.startsWith("Uid:")) continue;
        // Tabs become single blanks here, so a line with real user 1000 and effective user 0
        // splits into "Uid:", "1000", "0" and so on, and index 2 yields 0.
        const QByteArrayList figures = line.simplified().split(' ');
        bool ok = false;
        const qulonglong uid = figures.value(2).toULongLong(&ok);
        // A number beyond uid_t is refused, because cutting it down would name another user:
        // 4294967296 would become 0.
        if (ok && uid <= quint64(uid_t(-1))) return uid_t(uid);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<QByteArray> readLink(const QString& path) {
    const QByteArray encoded = PathCodec::encode(path);
    QByteArray target(256, Qt::Uninitialized);
    // readlink cuts a long target short without an error, so a completely filled buffer counts as
    // too small and is doubled, from 256 bytes up to 1 MiB; a target that fills even that gives
    // nil.
    for (;;) {
        const ssize_t length = ::readlink(encoded.constData(), target.data(), size_t(target.size()));
        if (length < 0) return std::nullopt;
        if (length < target.size()) return target.left(length);
        if (target.size() >= (1 << 20)) return std::nullopt;
        target.resize(target.size() * 2);
    }
}

// The executable an "exe" link names.
std::optional<QString> executableOfLink(const QString& link) {
    std::optional<QByteArray> target = readLink(link);
    if (!target || target->isEmpty()) return std::nullopt;
    // The array's size includes its closing zero byte, hence the minus one: ten characters are cut
    // off.
    if (target->endsWith(kDeletedSuffix)) target->chop(qsizetype(sizeof kDeletedSuffix - 1));
    return PathCodec::decode(*target);
}

std::optional<QString> executableOf(const SystemProbe& probe, pid_t pid) {
    return executableOfLink(probe.path(procPath(pid, "exe")));
}

std::optional<StatLine> readStat(const SystemProbe& probe, const QString& path) {
    const std::optional<QByteArray> text = probe.readFile(path, 4096);
    return text ? parseStat(*text) : std::nullopt;
}

}  // namespace

// The start time and the effective user are required, and without either there is no record. The
// other figures fall back to 0, and the executable path may stay nil, for instance when the link
// may not be read.
std::optional<ProcessRecord> LinuxProcessTable::read(const SystemProbe& probe, pid_t pid, quint64 uptime) {
    const std::optional<StatLine> stat = readStat(probe, procPath(pid, "stat"));
    const std::optional<qint64> startTime = stat ? stat->figure(22) : std::nullopt;
    if (!startTime) return std::nullopt;
    const std::optional<QByteArray> status = probe.readFile(procPath(pid, "status"), 64 << 10);
    const std::optional<uid_t> uid = status ? effectiveUid(*status) : std::nullopt;
    if (!uid) return std::nullopt;
    ProcessRecord record;
    record.pid = pid;
    record.name = stat->name;
    record.startTime = nonNegative(startTime);
    // Both values are ticks since boot: uptime 35025 and start 35000 give age 25. A process
    // started after the uptime was read, or an uptime of 0, gives age 0 instead of wrapping
    // around.
    record.age = uptime > record.startTime ? uptime - record.startTime : 0;
    record.effectiveUid = *uid;
    record.cpuTime = nonNegative(stat->figure(14)) + nonNegative(stat->figure(15));
    record.virtualSize = nonNegative(stat->figure(23));
    // The kernel counts resident memory in pages, unlike the virtual size in bytes: 300 pages of
    // 4096 bytes make 1228800.
    record.residentSize = nonNegative(stat->figure(24)) * pageSize();
    record.executablePath = executableOf(probe, pid);
    return record;
}

std::optional<QList<ProcessRecord>> LinuxProcessTable::processes() const {
    const std::shared_ptr<SystemProbe> probe = SystemProbe::current();
    DIR* folder = ::opendir(PathCodec::encode(probe->path(QStringLiteral("/proc"))).constData());
    if (!folder) return std::nullopt;
    QList<pid_t> pids;
    while (const dirent* entry = ::readdir(folder)) {
        const QByteArray name(entry->d_name);
        // all_of also accepts an empty name, and a long run of digits can overflow an int; toInt
        // rejects both.
        const bool digits = std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
        bool ok = false;
        const int pid = digits ? name.toInt(&ok) : 0;
        if (ok && pid > 0) pids.append(pid);
    }
    ::closedir(folder);
    std::sort(pids.begin(), pids.end());
    const quint64 uptime = uptimeTicks(*probe);
    QList<ProcessRecord> records;
    records.reserve(pids.size());
    for (pid_t pid : pids) {
        if (std::optional<ProcessRecord> record = read(*probe, pid, uptime)) records.append(std::move(*record));
    }
    return records;
}

std::optional<ProcessRecord> LinuxProcessTable::process(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    const std::shared_ptr<SystemProbe> probe = SystemProbe::current();
    return read(*probe, pid, uptimeTicks(*probe));
}

std::optional<quint64> LinuxProcessTable::mainThreadCpuTime(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    // The main thread's id equals the pid, and arg() replaces both %1 marks with it.
    const std::optional<StatLine> stat = readStat(*SystemProbe::current(), QStringLiteral("/proc/%1/task/%1/stat").arg(pid));
    if (!stat || !stat->figure(14) || !stat->figure(15)) return std::nullopt;
    return nonNegative(stat->figure(14)) + nonNegative(stat->figure(15));
}

bool LinuxProcessTable::terminate(pid_t pid, quint64 startTime) const {
    if (pid <= 1) return false;
    // The descriptor holds on to the process that has the pid now; if that is still the one
    // that started at startTime, the signal reaches it and no process that takes the pid later.
    const FileSystemCalls::Descriptor handle(openPidDescriptor(pid));
    if (handle.get() < 0) return false;
    const std::optional<StatLine> now = readStat(*SystemProbe::current(), procPath(pid, "stat"));
    const std::optional<qint64> nowStarted = now ? now->figure(22) : std::nullopt;
    // The start time tells two users of one pid apart. It must be in ticks since boot, as in
    // ProcessRecord::startTime.
    if (!nowStarted || quint64(*nowStarted) != startTime) return false;
    return sendSignal(handle.get(), SIGTERM);
}

bool LinuxProcessTable::terminateGroupOf(pid_t pid) const {
    if (pid <= 1) return false;
    const pid_t group = ::getpgid(pid);
    // A failed getpgid returns -1 and ends here too. The caller's own group is refused, since
    // killpg would also signal this process.
    if (group <= 1 || group == ::getpgrp()) return false;
    return ::killpg(group, SIGTERM) == 0;
}

// Reads the real /proc and not the probe's root; an unreadable link gives an empty string.
QString ProcessTable::ownExecutablePath() {
    return executableOfLink(QStringLiteral("/proc/self/exe")).value_or(QString());
}
