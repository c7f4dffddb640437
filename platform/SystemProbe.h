// Where every fact about the machine comes from: its files under /sys, /proc, /etc and /dev, its
// network interfaces and its host names. Tests put a probe of their own in place of the Linux one,
// so that no fact depends on the machine the tests run on.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

// One network interface as the kernel lists it.
struct ProbedInterface {
    QString name;                // the kernel's name ("eth0")
    unsigned index = 0;          // the kernel's interface index
    QByteArray hardwareAddress;  // the link-level address bytes; empty when the link has none
    QStringList ipv4Addresses;   // dotted-decimal, the primary address first
    bool physical = false;       // backed by a device rather than made by software
};

class SystemProbe {
public:
    virtual ~SystemProbe() = default;

    // A machine file's path ("/etc/os-release") under the probe's root.
    virtual QString path(const QString& absolutePath) const = 0;
    // The interfaces in index order.
    virtual QList<ProbedInterface> interfaces() const = 0;
    // The kernel's host name; nullopt when it cannot be read.
    virtual std::optional<QString> hostName() const = 0;
    // The canonical name the resolver gives for a host name; nullopt when it gives none in time.
    virtual std::optional<QString> canonicalName(const QString& hostName) const = 0;
    // The kernel's machine type ("x86_64").
    virtual QString machine() const = 0;

    // The bytes of a machine file (at most `limit`); nullopt when it cannot be read.
    std::optional<QByteArray> readFile(const QString& absolutePath, qint64 limit = 1 << 20) const;
    // The file's text with surrounding white space removed; nullopt when it cannot be read.
    std::optional<QString> readText(const QString& absolutePath) const;

    // The probe in use: the Linux probe over "/" unless a test has set another.
    static std::shared_ptr<SystemProbe> current();
    // nullptr brings the Linux probe back.
    static void setCurrentForTesting(std::shared_ptr<SystemProbe> probe);
};
