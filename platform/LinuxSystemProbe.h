// The system probe over a Linux machine: files under a root folder ("/" for the machine itself),
// the interfaces from getifaddrs, the host name from the kernel and the resolver.
#pragma once

#include "platform/SystemProbe.h"

class LinuxSystemProbe : public SystemProbe {
public:
    explicit LinuxSystemProbe(const QString& root);

    QString path(const QString& absolutePath) const override;
    QList<ProbedInterface> interfaces() const override;
    std::optional<QString> hostName() const override;
    // Asks the resolver on a worker thread and waits for it at most about two seconds; a lookup
    // that takes longer finishes on its own, and later calls for the same name wait for it.
    std::optional<QString> canonicalName(const QString& hostName) const override;
    QString machine() const override;

    // How long canonicalName waits for the resolver.
    static constexpr int kLookupWaitMs = 2000;

private:
    QString root_;
};
