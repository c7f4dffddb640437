// A system probe for tests: machine files under a folder of the test's own, and the interfaces
// and host names the test sets. While a ScopedProbe lives, every machine fact comes from it.
#pragma once

#include <QTemporaryDir>
#include <memory>

#include "platform/SystemProbe.h"

namespace TestSupport {

class FakeSystemProbe : public SystemProbe {
public:
    FakeSystemProbe();

    QString path(const QString& absolutePath) const override { return root_ + absolutePath; }
    QList<ProbedInterface> interfaces() const override { return interfaceList; }
    std::optional<QString> hostName() const override { return kernelHostName; }
    std::optional<QString> canonicalName(const QString& hostName) const override;
    QString machine() const override { return machineType; }

    // Writes a machine file ("/etc/machine-id") under the probe's root.
    void writeFile(const QString& absolutePath, const QByteArray& bytes) const;
    const QString& root() const { return root_; }

    QList<ProbedInterface> interfaceList;
    std::optional<QString> kernelHostName;
    std::optional<QString> canonical;
    QString machineType = QStringLiteral("x86_64");

private:
    QTemporaryDir dir_;
    QString root_;
};

// An interface entry: name, index, address bytes ("00:1a:..." or "" for none), IPv4 addresses.
ProbedInterface probedInterface(const QString& name, unsigned index, const QString& mac,
                                const QStringList& ipv4, bool physical = true);

// Puts a probe in place for one test; the Linux probe comes back afterwards.
class ScopedProbe {
public:
    explicit ScopedProbe(std::shared_ptr<SystemProbe> probe) { SystemProbe::setCurrentForTesting(std::move(probe)); }
    ~ScopedProbe() { SystemProbe::setCurrentForTesting(nullptr); }
    ScopedProbe(const ScopedProbe&) = delete;
    ScopedProbe& operator=(const ScopedProbe&) = delete;
};

}  // namespace TestSupport
