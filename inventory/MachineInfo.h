// The facts that identify the machine and describe it to the console. Every query asks the system
// probe afresh, keeps no state and may run on any thread.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <optional>

#include "inventory/MemInfo.h"
#include "inventory/NetworkCardInfo.h"

class MachineInfo {
public:
    // The DMI product serial number; nil when there is none at all, "" when it is empty.
    static std::optional<QString> getSerialNumber();
    // The DMI product UUID in upper case (8-4-4-4-12). A machine without one gets a UUID derived
    // from /etc/machine-id, so that such machines differ without the machine-id itself leaving
    // the machine; "" when neither is there.
    static QString getHardwareUUID();
    // The MAC address of en0, or the text of the failure in its place.
    static QString getMACAddress();
    // The DMI product name; "Apple Computer" when there is none.
    static QString getMachineModel();
    // One dictionary per USB device: "name", "manufacturer", "serial"; nil when the devices
    // cannot be listed.
    static std::optional<QVariantList> getUSBDevices();
    // The upper-case SHA-1 of the hardware UUID, the serial number ("(null)" when nil) and the
    // MAC address of en0 (or its failure text), joined.
    static QString getMachineID();
    static bool isRunningVM();
    // The upper-case hexadecimal SHA-1 of the text's UTF-8 bytes.
    static QString SHA1(const QString& text);
    // The localized host name: PRETTY_HOSTNAME of /etc/machine-info, else the kernel's host name.
    static std::optional<QString> getHostName();
    // The last of the host's names that ends in ".local", else the localized name.
    static std::optional<QString> getFullyQualifiedHostName();
    static QString getDomainName();
    static QString getDHCPScopeName();
    static std::optional<QString> getMachineName();
    // The last IPv4 address of the interface list; "0.0.0.0" when there is none.
    static QString getIPAddress();
    // The OS's pretty name with the kernel release in parentheses; getOSVersionInfo(true) when
    // the OS does not name itself.
    static QString getSystemVersion();
    // "major.minor.patch" of the OS release; getOSVersionInfo(false) when it has no version.
    static QString getOSVersion();
    static QString getOSPlatform();
    // The value of one of the kernel variables "kern.osrelease", "kern.osversion", "hw.machine"
    // and "hw.model"; "" for any other name or when it cannot be read.
    static QString sysCtlValue(const QString& name);
    // The OS release's three numbers ("x" for each when it has no version), with the kernel
    // release in parentheses when withBuild is set.
    static QString getOSVersionInfo(bool withBuild);
    static QString getOSArchitecture();
    // The mount points in the mount table's order, each once.
    static QStringList getMountedVolumes();
    // The label of the file system that holds the path; nil when it has none or it cannot be read.
    static std::optional<QString> getVolumeName(const QString& path);
    static MemInfo getSystemMemoryInfo();
    // en0, en1 and en2 that have an IPv4 address, in the interface list's order.
    static QList<NetworkCardInfo> getNetworkInterfaces();
    // Each interface's toString followed by "\n".
    static QString getNetworkInterfacesString();
    // The MAC address of an interface, named by its kernel name or as en0..en2; nil when it
    // cannot be read.
    static std::optional<QString> getMacAddress(const QString& name);
    // The process's locale identifier ("en_US").
    static QString getLanguageCulture();
    // The name of the local time zone ("Europe/Berlin").
    static QString getTimeZoneLocale();

    // Rules behind the queries, as pure functions.
    // The fully qualified name: the last name ending in ".local", else the localized name.
    static std::optional<QString> fullyQualifiedHostName(const std::optional<QString>& localizedName,
                                                         const QStringList& hostNames);
    // x86_64 -> "amd64", i386..i986 -> "x86", anything else "Intel64".
    static QString osArchitectureForMachine(const QString& machine);
};
