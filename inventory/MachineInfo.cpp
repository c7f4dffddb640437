/*
 * Answers queries about the machine by reading kernel files, the interface list and the mount
 * table through the current SystemProbe, then shaping the raw data into the reported form. The
 * helpers in the unnamed namespace hold the choices: which interface an en0-style name means, and
 * which source supplies the UUID or host name. Results build on one another, so a change can
 * travel: getMachineID hashes what getHardwareUUID, getSerialNumber and getMACAddress return, and
 * whatever alters one of them alters the ID. Apart from constant tables and patterns nothing is
 * kept between calls, and no call needs another before it.
 */
#include "inventory/MachineInfo.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>
#include <cstdio>

#include "foundation/FileSystemCalls.h"
#include "foundation/LocalTimeZone.h"
#include "foundation/LogFormat.h"
#include "foundation/Utility.h"
#include "platform/MountTable.h"
#include "platform/OsRelease.h"
#include "platform/SystemProbe.h"

namespace {

// These two texts are data as well as messages: getMACAddress returns them in place of an address
// and getMachineID hashes that, so rewording one changes the ID of a machine whose en0 address
// cannot be read.
const QString kNoInterfaceFailure = QStringLiteral("if_nametoindex failure");
const QString kAddressReadFailure = QStringLiteral("sysctl msgBuffer failure");

// The key under which /etc/machine-id becomes the hardware UUID of a machine without DMI. It is
// not a secret (the machine-id is what stays private); it only makes the derived value this
// application's own. Changing it changes the machine ID of every such machine.
constexpr char kMachineUuidKey[] = "com.quelvane.Kelvora.hardware-uuid";

// The order matters: interfaceAliases serves the names from first to last, so en0 gets the first
// spare interface.
const QStringList& aliasNames() {
    static const QStringList names = {QStringLiteral("en0"), QStringLiteral("en1"), QStringLiteral("en2")};
    return names;
}

// The kernel names that the names en0, en1 and en2 stand for: an interface of that name when
// there is one, else the next physical interface in index order not so named.
QHash<QString, QString> interfaceAliases(const QList<ProbedInterface>& interfaces) {
    const QStringList& aliases = aliasNames();
    QSet<QString> present;
    for (const ProbedInterface& entry : interfaces) present.insert(entry.name);
    QStringList spare;
    // Interfaces already called en0, en1 or en2 are kept out of the spares, so no interface can
    // end up under two aliases.
    for (const ProbedInterface& entry : interfaces) {
        if (entry.physical && !aliases.contains(entry.name)) spare.append(entry.name);
    }
    QHash<QString, QString> table;
    // With physical interfaces eth0, en1 and wlan0 in that order, the spares are eth0 and wlan0,
    // and the table becomes en0 -> eth0, en1 -> en1, en2 -> wlan0. An alias left over when the
    // spares run out gets no entry.
    for (const QString& alias : aliases) {
        if (present.contains(alias)) {
            table.insert(alias, alias);
        } else if (!spare.isEmpty()) {
            table.insert(alias, spare.takeFirst());
        }
    }
    return table;
}

// The result points into the caller's list, which must stay alive and unchanged while the pointer
// is used. Null means that no interface has the name.
const ProbedInterface* findInterface(const QList<ProbedInterface>& interfaces, const QString& name) {
    const QString kernelName = aliasNames().contains(name) ? interfaceAliases(interfaces).value(name) : name;
    // An alias without an entry in the table comes back as an empty name, which must not be
    // searched for as if it were a kernel name.
    if (kernelName.isEmpty()) return nullptr;
    for (const ProbedInterface& entry : interfaces) {
        if (entry.name == kernelName) return &entry;
    }
    return nullptr;
}

// The MAC address of an interface, or the text of the failure.
struct MacLookup {
    std::optional<QString> address;
    QString failure;
};

// Takes the null that findInterface gives for an unknown name, so callers pass its result straight
// in. When the address is absent, the failure text says which of the two steps went wrong.
MacLookup macAddressOf(const ProbedInterface* entry) {
    if (!entry) return {std::nullopt, kNoInterfaceFailure};
    const QByteArray& bytes = entry->hardwareAddress;
    // An address of another length, an empty one included, counts as unreadable; this also keeps
    // the loop below within the array.
    if (bytes.size() != 6) return {std::nullopt, kAddressReadFailure};
    QString text;
    for (int i = 0; i < 6; ++i) {
        if (i) text += QLatin1Char(':');
        // The cast keeps a byte of 0x80 or more from turning negative where char is signed. Width
        // 2 with a '0' fill writes 0x0A as "0A", so the text always has 17 characters.
        text += QStringLiteral("%1").arg(static_cast<uchar>(bytes[i]), 2, 16, QLatin1Char('0')).toUpper();
    }
    return {text, QString()};
}

// Both UUID sources end here, so the hardware UUID has a single spelling; getMachineID hashes the
// text, where a change of case would matter.
QString uuidText(const QUuid& uuid) { return uuid.toString(QUuid::WithoutBraces).toUpper(); }

// The DMI UUID, unless it is missing, unreadable, or one of the values that say "not set"
// (all zeros, all ones).
std::optional<QString> dmiUuid(const SystemProbe& probe) {
    const std::optional<QString> text = probe.readText(QStringLiteral("/sys/class/dmi/id/product_uuid"));
    if (!text) return std::nullopt;
    const QUuid uuid = QUuid::fromString(*text);
    // QUuid::fromString gives the null UUID for text it cannot parse, so isNull rejects malformed
    // text along with all zeros.
    if (uuid.isNull() || uuid == QUuid(QStringLiteral("ffffffff-ffff-ffff-ffff-ffffffffffff"))) return std::nullopt;
    return uuidText(uuid);
}

// A UUID made from /etc/machine-id: the first 16 bytes of its HMAC-SHA256 under this
// application's key, marked as a random-form (version 4) UUID.
std::optional<QString> machineIdUuid(const SystemProbe& probe) {
    const std::optional<QString> text = probe.readText(QStringLiteral("/etc/machine-id"));
    static const QRegularExpression machineIdForm(QStringLiteral("^[0-9a-fA-F]{32}$"));
    // Anything but 32 hexadecimal digits is refused, so a placeholder word in the file cannot
    // become an identity shared by several machines.
    if (!text || !machineIdForm.match(*text).hasMatch()) return std::nullopt;
    // Lower-casing first makes the result independent of the case in the file. The message is the
    // first argument and the key the second; swapping them would give other UUIDs.
    QByteArray bytes = QMessageAuthenticationCode::hash(text->toLower().toLatin1(), QByteArray(kMachineUuidKey),
                                                        QCryptographicHash::Sha256)
                           .left(16);
    // The high half of byte 6 holds the version and the top two bits of byte 8 the variant. For
    // example, 0xB7 becomes 0x47 here, and 0xE5 becomes 0xA5 on the next line; the other 122 bits
    // stay as hashed.
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    return uuidText(QUuid::fromRfc4122(bytes));
}

// An unreadable /etc/machine-info and one with a missing or empty PRETTY_HOSTNAME are treated
// alike: both fall through to the kernel's name, which may itself be absent.
std::optional<QString> localizedHostName(const SystemProbe& probe) {
    if (const std::optional<QByteArray> info = probe.readFile(QStringLiteral("/etc/machine-info"))) {
        const QString pretty = OsRelease::parseAssignments(*info).value(QStringLiteral("PRETTY_HOSTNAME"));
        if (!pretty.isEmpty()) return pretty;
    }
    return probe.hostName();
}

// The architecture this process was built for, in the kernel's words; "" when it is none of the
// x86 family, so that the kernel's own machine type decides.
QString processArchitecture() {
#if defined(__x86_64__) && !defined(__ILP32__)
    return QStringLiteral("x86_64");
#elif defined(__i386__)
    return QStringLiteral("i686");
#else
    return QString();
#endif
}

// A udev link name writes unsafe characters as \xHH.
QString decodeUdevName(const QString& name) {
    // Bytes are gathered first and decoded as UTF-8 only at the end, because one character may
    // span several escapes: "\xc3\xa9" is a single "é".
    QByteArray bytes;
    const QByteArray raw = name.toUtf8();
    for (qsizetype i = 0; i < raw.size(); ++i) {
        // The bound on i + 3 ensures that both digits exist. A backslash that starts no valid
        // escape is copied as it stands.
        if (raw[i] == '\\' && i + 3 < raw.size() && raw[i + 1] == 'x') {
            bool ok = false;
            const int value = raw.mid(i + 2, 2).toInt(&ok, 16);
            if (ok) {
                bytes.append(static_cast<char>(value));
                // Together with the loop's own increment this skips the four characters of the
                // escape, so "My\x20Disk" becomes "My Disk".
                i += 3;
                continue;
            }
        }
        bytes.append(raw[i]);
    }
    return QString::fromUtf8(bytes);
}

}  // namespace

std::optional<QString> MachineInfo::getSerialNumber() {
    // Nil only when there is no serial at all; an empty one is "" and adds nothing to the ID.
    return SystemProbe::current()->readText(QStringLiteral("/sys/class/dmi/id/product_serial"));
}

// The DMI value takes precedence, and the machine-id is read only when dmiUuid rejects it.
// Reversing the order would change the machine ID wherever both exist.
QString MachineInfo::getHardwareUUID() {
    const std::shared_ptr<SystemProbe> probe = SystemProbe::current();
    if (std::optional<QString> uuid = dmiUuid(*probe)) return *uuid;
    return machineIdUuid(*probe).value_or(QString());
}

// Here en0 is resolved through interfaceAliases, so on a machine without an interface of that name
// this is the address of the first spare physical one. An interface that later appears as en0
// takes its place.
QString MachineInfo::getMACAddress() {
    const QList<ProbedInterface> interfaces = SystemProbe::current()->interfaces();
    const MacLookup lookup = macAddressOf(findInterface(interfaces, QStringLiteral("en0")));
    return lookup.address.value_or(lookup.failure);
}

// The fallback covers an unreadable product name and an empty one, since sysCtlValue returns ""
// for both.
QString MachineInfo::getMachineModel() {
    const QString model = sysCtlValue(QStringLiteral("hw.model"));
    return model.isEmpty() ? QStringLiteral("Apple Computer") : model;
}

std::optional<QVariantList> MachineInfo::getUSBDevices() {
    const std::shared_ptr<SystemProbe> probe = SystemProbe::current();
    const QDir devices(probe->path(QStringLiteral("/sys/bus/usb/devices")));
    if (!devices.exists()) return std::nullopt;
    QVariantList result;
    // Sorting by name keeps the result independent of the order in which the directory happens to
    // be read.
    const QStringList names =
        devices.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        // An entry such as "1-2:1.0" is skipped, while "1-2" and a root hub such as "usb1" are
        // kept.
        if (name.contains(QLatin1Char(':'))) continue;  // an interface of a device, not a device
        const QString base = QStringLiteral("/sys/bus/usb/devices/") + name + QLatin1Char('/');
        QVariantMap device;
        // An attribute the device does not offer becomes "", so each map has all three keys.
        device.insert(QStringLiteral("name"), probe->readText(base + QStringLiteral("product")).value_or(QString()));
        device.insert(QStringLiteral("manufacturer"),
                      probe->readText(base + QStringLiteral("manufacturer")).value_or(QString()));
        device.insert(QStringLiteral("serial"), probe->readText(base + QStringLiteral("serial")).value_or(QString()));
        result.append(device);
    }
    return result;
}

QString MachineInfo::getMachineID() {
    // The order of the three parts and the lack of a separator are part of the ID; changing either
    // gives machines new IDs.
    return SHA1(LogFormat::format(QStringLiteral("%1%2%3"), getHardwareUUID(), getSerialNumber(), getMACAddress()));
}

// The match is a case-sensitive substring test on the product name. The fallback model contains
// neither word, so a machine without a product name is reported as not virtual.
bool MachineInfo::isRunningVM() {
    const QString model = getMachineModel();
    return model.contains(QLatin1String("VMware")) || model.contains(QLatin1String("Parallels"));
}

QString MachineInfo::SHA1(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().toUpper());
}

std::optional<QString> MachineInfo::getHostName() { return localizedHostName(*SystemProbe::current()); }

std::optional<QString> MachineInfo::getFullyQualifiedHostName() {
    const std::shared_ptr<SystemProbe> probe = SystemProbe::current();
    // The kernel's name goes in before the canonical one because fullyQualifiedHostName lets the
    // later match win. Without a host name the list stays empty and the localized name is the
    // answer.
    QStringList names;
    if (const std::optional<QString> host = probe->hostName()) {
        names.append(*host);
        if (const std::optional<QString> canonical = probe->canonicalName(*host)) names.append(*canonical);
    }
    return fullyQualifiedHostName(localizedHostName(*probe), names);
}

QString MachineInfo::getDomainName() { return QString(); }

QString MachineInfo::getDHCPScopeName() { return QString(); }

std::optional<QString> MachineInfo::getMachineName() { return getHostName(); }

QString MachineInfo::getIPAddress() {
    QString address = QStringLiteral("0.0.0.0");
    for (const ProbedInterface& entry : SystemProbe::current()->interfaces()) {
        // Each interface with an IPv4 address overwrites the previous choice, whatever its name.
        // getNetworkInterfaces differs: it keeps to en0..en2 and takes an interface's first
        // address.
        if (!entry.ipv4Addresses.isEmpty()) address = entry.ipv4Addresses.last();
    }
    return address;
}

QString MachineInfo::getSystemVersion() { return Utility::getSystemVersion(); }

QString MachineInfo::getOSVersion() {
    const std::optional<std::array<qint64, 3>> numbers = OsRelease::read().versionNumbers();
    // With no version numbers the call gives "x.x.x", so the text still has three parts.
    if (!numbers) return getOSVersionInfo(false);
    return QStringLiteral("%1.%2.%3").arg((*numbers)[0]).arg((*numbers)[1]).arg((*numbers)[2]);
}

QString MachineInfo::getOSPlatform() { return QStringLiteral("MacOS"); }

QString MachineInfo::sysCtlValue(const QString& name) {
    // A fixed table: the name selects a source and is never part of a path.
    static const QHash<QString, QString> files = {
        {QStringLiteral("kern.osrelease"), QStringLiteral("/proc/sys/kernel/osrelease")},
        {QStringLiteral("kern.osversion"), QStringLiteral("/proc/sys/kernel/version")},
        {QStringLiteral("hw.model"), QStringLiteral("/sys/class/dmi/id/product_name")},
    };
    const std::shared_ptr<SystemProbe> probe = SystemProbe::current();
    if (name == QLatin1String("hw.machine")) return probe->machine();
    const auto file = files.constFind(name);
    if (file == files.constEnd()) return QString();
    return probe->readText(*file).value_or(QString());
}

QString MachineInfo::getOSVersionInfo(bool withBuild) {
    const std::optional<std::array<qint64, 3>> numbers = OsRelease::read().versionNumbers();
    QStringList parts;
    for (int i = 0; i < 3; ++i) parts.append(numbers ? QString::number((*numbers)[i]) : QStringLiteral("x"));
    if (!withBuild) return parts.join(QLatin1Char('.'));
    // Version 22.4.0 on kernel release 6.8.0 gives "22.4.0 (6.8.0)". Passing both values in one
    // arg call keeps a percent sign in the first from being taken for a place marker.
    return QStringLiteral("%1 (%2)").arg(parts.join(QLatin1Char('.')), sysCtlValue(QStringLiteral("kern.osrelease")));
}

QString MachineInfo::getOSArchitecture() {
    // The build of this process takes precedence over the kernel: a 32-bit x86 build reports "x86"
    // even on a 64-bit kernel.
    const QString process = processArchitecture();
    return osArchitectureForMachine(process.isEmpty() ? sysCtlValue(QStringLiteral("hw.machine")) : process);
}

QStringList MachineInfo::getMountedVolumes() {
    QStringList paths;
    for (const MountEntry& entry : MountTable::read(*SystemProbe::current())) {
        // A mount point that occurs more than once, as when one file system is mounted over
        // another, keeps its first position.
        if (!paths.contains(entry.mountPoint)) paths.append(entry.mountPoint);
    }
    return paths;
}

std::optional<QString> MachineInfo::getVolumeName(const QString& path) {
    const std::shared_ptr<SystemProbe> probe = SystemProbe::current();
    const std::optional<MountEntry> volume = MountTable::volumeHolding(*probe, path);
    // Only a source under /dev/ can match a label link; a tmpfs or a network share ends here
    // without a name.
    if (!volume || !volume->source.startsWith(QLatin1String("/dev/"))) return std::nullopt;
    // Both sides are compared as canonical paths, since the mount table may name a device through
    // a link, as /dev/mapper names often are.
    const QString device = QFileInfo(probe->path(volume->source)).canonicalFilePath();
    // This check must come before the loop: a dangling label link also has an empty canonical path
    // and would otherwise match a device that cannot be resolved.
    if (device.isEmpty()) return std::nullopt;
    const QDir labels(probe->path(QStringLiteral("/dev/disk/by-label")));
    for (const QFileInfo& link : labels.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        if (link.canonicalFilePath() == device) return decodeUdevName(link.fileName());
    }
    return std::nullopt;
}

MemInfo MachineInfo::getSystemMemoryInfo() {
    // /proc/meminfo in kB: total, free, and the active and inactive page lists; what is in
    // neither list nor free is held by the kernel (wired).
    QHash<QString, qint64> figures;
    if (const std::optional<QByteArray> text = SystemProbe::current()->readFile(QStringLiteral("/proc/meminfo"))) {
        for (const QByteArray& line : text->split('\n')) {
            // The line "MemTotal:   16384 kB" splits into "MemTotal:", "16384" and "kB"; it is
            // stored under "MemTotal", without the colon, as 16777216 bytes.
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 2 || !fields[0].endsWith(':')) continue;
            bool ok = false;
            const qint64 kilobytes = fields[1].toLongLong(&ok);
            if (ok && kilobytes >= 0) figures.insert(QString::fromLatin1(fields[0].chopped(1)), kilobytes * 1024);
        }
    }
    static const QStringList needed = {QStringLiteral("MemTotal"), QStringLiteral("MemFree"),
                                       QStringLiteral("Active"), QStringLiteral("Inactive")};
    // The four figures are used together or not at all. One missing key, or an unreadable file,
    // clears the table, and the record is then all zeros rather than a mix of real and absent
    // values.
    for (const QString& key : needed) {
        if (!figures.contains(key)) {
            std::fputs("Failed to get VM statistics.\n", stderr);
            figures.clear();
            break;
        }
    }
    const qint64 physical = figures.value(QStringLiteral("MemTotal"));
    const qint64 free = figures.value(QStringLiteral("MemFree"));
    const qint64 active = figures.value(QStringLiteral("Active"));
    const qint64 inactive = figures.value(QStringLiteral("Inactive"));
    // With 1000 total, 200 free, 400 active and 300 inactive, wired is 100 and used is 500. The
    // figures need not add up exactly, so the floor of 0 prevents a negative remainder; total may
    // then exceed physMemTotal.
    const qint64 wired = std::max<qint64>(0, physical - free - active - inactive);

    MemInfo info;
    const qint64 total = free + active + inactive + wired;
    const qint64 used = active + wired;
    info.setTotal(total);
    info.setVirtMemTotal(total);
    info.setFree(free);
    info.setPhysMemFree(free);
    info.setUsed(used);
    info.setPhysMemTotal(physical);
    // This equals free plus inactive, so it is larger than physMemFree whenever inactive pages
    // exist: 500 against 200 in the example above.
    info.setVirtMemFree(total - used);
    return info;
}

QList<NetworkCardInfo> MachineInfo::getNetworkInterfaces() {
    const QList<ProbedInterface> interfaces = SystemProbe::current()->interfaces();
    QHash<QString, QString> aliasOfKernelName;
    const QHash<QString, QString> aliases = interfaceAliases(interfaces);
    // The table can be turned round without loss because interfaceAliases gives each kernel name
    // to at most one alias.
    for (auto it = aliases.begin(); it != aliases.end(); ++it) aliasOfKernelName.insert(it.value(), it.key());

    QList<NetworkCardInfo> cards;
    for (const ProbedInterface& entry : interfaces) {
        if (!aliasOfKernelName.contains(entry.name) || entry.ipv4Addresses.isEmpty()) continue;
        NetworkCardInfo card;
        card.setIfaceName(aliasOfKernelName.value(entry.name));
        card.setDesc(entry.name);
        // A card whose address cannot be read is still listed, with no MAC address; the failure
        // text is dropped.
        card.setMacAddress(macAddressOf(&entry).address);
        card.setIpAddresses({entry.ipv4Addresses.first()});
        cards.append(card);
    }
    return cards;
}

QString MachineInfo::getNetworkInterfacesString() {
    QString text;
    for (const NetworkCardInfo& card : getNetworkInterfaces()) text += card.toString() + QLatin1Char('\n');
    return text;
}

// Unlike getMACAddress, this returns nil on failure, so a caller cannot mistake a failure text for
// an address.
std::optional<QString> MachineInfo::getMacAddress(const QString& name) {
    const QList<ProbedInterface> interfaces = SystemProbe::current()->interfaces();
    return macAddressOf(findInterface(interfaces, name)).address;
}

QString MachineInfo::getLanguageCulture() { return Utility::getLanguage(); }

QString MachineInfo::getTimeZoneLocale() { return QString::fromUtf8(LocalTimeZone::current().id()); }

std::optional<QString> MachineInfo::fullyQualifiedHostName(const std::optional<QString>& localizedName,
                                                          const QStringList& hostNames) {
    std::optional<QString> result = localizedName;
    for (const QString& name : hostNames) {
        // There is no early exit, so a later match replaces an earlier one: "My Box" with the
        // names "box" and "box.local" gives "box.local". The comparison is case-sensitive.
        if (name.endsWith(QLatin1String(".local"))) result = name;
    }
    return result;
}

QString MachineInfo::osArchitectureForMachine(const QString& machine) {
    if (machine == QLatin1String("x86_64")) return QStringLiteral("amd64");
    // The anchors demand the whole name, so "i686" matches but a longer text that merely contains
    // it does not.
    static const QRegularExpression x86(QStringLiteral("^i[3-9]86$"));
    if (x86.match(machine).hasMatch()) return QStringLiteral("x86");
    return QStringLiteral("Intel64");
}
