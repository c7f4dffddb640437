/*
 * Supplies the process's current probe and the file reading that it shares. readText builds on
 * readFile, which opens whatever path() returns for the requested name.
 */
#include "platform/SystemProbe.h"

#include <QFile>

#include "platform/LinuxSystemProbe.h"
#include "platform/PlatformSlot.h"

namespace {
PlatformSlot<SystemProbe>& slot() {
    // The holder is not deleted, so it outlasts static objects destroyed at exit.
    static auto* holder = new PlatformSlot<SystemProbe>(
        [] { return std::make_shared<LinuxSystemProbe>(QStringLiteral("/")); });
    return *holder;
}
}  // namespace

std::shared_ptr<SystemProbe> SystemProbe::current() { return slot().get(); }

void SystemProbe::setCurrentForTesting(std::shared_ptr<SystemProbe> probe) { slot().set(std::move(probe)); }

std::optional<QByteArray> SystemProbe::readFile(const QString& absolutePath, qint64 limit) const {
    QFile file(path(absolutePath));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Files under /proc and /sys report no size: read until the end or the limit.
    QByteArray bytes;
    char buffer[8192];
    while (bytes.size() < limit) {
        // With a limit of 10000 the reads ask for at most 8192 and then 1808 bytes; longer content
        // is cut without an error.
        const qint64 got = file.read(buffer, std::min<qint64>(sizeof buffer, limit - bytes.size()));
        // A failed read discards the bytes already gathered.
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        bytes.append(buffer, got);
    }
    return bytes;
}

std::optional<QString> SystemProbe::readText(const QString& absolutePath) const {
    const std::optional<QByteArray> bytes = readFile(absolutePath);
    if (!bytes) return std::nullopt;
    return QString::fromUtf8(*bytes).trimmed();
}
