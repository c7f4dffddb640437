#include "platform/NetworkState.h"

#include <QByteArray>
#include <algorithm>
#include <cctype>
#include <arpa/inet.h>
#include <net/route.h>

#include "platform/LinuxNetworkState.h"
#include "platform/PlatformSlot.h"
#include "platform/SystemProbe.h"

const QString NetworkState::kIPv4Key = QStringLiteral("State:/Network/Global/IPv4");
const QString NetworkState::kIPv6Key = QStringLiteral("State:/Network/Global/IPv6");

namespace {

// IPv6 address flag of /proc/net/if_inet6: duplicate address detection failed, so the address is
// not in use.
constexpr unsigned kAddressDadFailed = 0x08;
// Scope of /proc/net/if_inet6 for a global address.
constexpr unsigned kScopeGlobal = 0x00;

// The lines of a /proc table split into fields at white space; the header line is left to the
// caller's checks (its fields do not parse as numbers).
QList<QList<QByteArray>> tableRows(const SystemProbe& probe, const QString& path) {
    QList<QList<QByteArray>> rows;
    const std::optional<QByteArray> text = probe.readFile(path);
    if (!text) return rows;
    for (const QByteArray& line : text->split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 1) rows.append(fields);
    }
    return rows;
}

std::optional<quint32> hexNumber(const QByteArray& field, int digits) {
    if (field.size() != digits) return std::nullopt;
    bool ok = false;
    const quint32 value = field.toUInt(&ok, 16);
    return ok ? std::optional<quint32>(value) : std::nullopt;
}

std::optional<QString> ipv4Text(quint32 address) {
    if (address == 0) return std::nullopt;
    // The kernel prints the address as the number its bytes make in the machine's own order, so
    // the number's bytes in memory are the address's bytes in network order.
    in_addr raw{};
    raw.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &raw, text, sizeof text)) return std::nullopt;
    return QString::fromLatin1(text);
}

// An IPv6 address written as 32 hexadecimal digits; nullopt for anything else.
std::optional<QByteArray> ipv6Bytes(const QByteArray& field) {
    if (field.size() != 32) return std::nullopt;
    for (const char c : field)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return QByteArray::fromHex(field);
}

std::optional<QString> ipv6Text(const QByteArray& bytes) {
    if (bytes.size() != 16 || bytes.count('\0') == 16) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, bytes.constData(), text, sizeof text)) return std::nullopt;
    return QString::fromLatin1(text);
}

bool usableRoute(quint32 flags) { return (flags & RTF_UP) && !(flags & RTF_REJECT); }

// The IPv4 default route with the lowest metric (the first of equals): interface and gateway.
std::optional<NetworkKeyState> ipv4DefaultRoute(const SystemProbe& probe) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    std::optional<NetworkKeyState> best;
    qint64 bestMetric = 0;
    for (const QList<QByteArray>& row : tableRows(probe, QStringLiteral("/proc/net/route"))) {
        if (row.size() < 8) continue;
        const std::optional<quint32> destination = hexNumber(row[1], 8);
        const std::optional<quint32> gateway = hexNumber(row[2], 8);
        const std::optional<quint32> flags = hexNumber(row[3], 4);
        const std::optional<quint32> mask = hexNumber(row[7], 8);
        bool metricOk = false;
        const qint64 metric = row[6].toLongLong(&metricOk);
        if (!destination || !gateway || !flags || !mask || !metricOk) continue;
        if (*destination != 0 || *mask != 0 || !usableRoute(*flags)) continue;
        if (best && metric >= bestMetric) continue;
        best = NetworkKeyState{QString::fromUtf8(row[0]), {}, {}};
        if (*flags & RTF_GATEWAY) best->router = ipv4Text(*gateway).value_or(QString());
        bestMetric = metric;
    }
    return best;
}

// The IPv6 default route with the lowest metric (the first of equals): interface and gateway.
std::optional<NetworkKeyState> ipv6DefaultRoute(const SystemProbe& probe) {
    // destination prefix source prefix next-hop metric refcount use flags interface
    std::optional<NetworkKeyState> best;
    quint32 bestMetric = 0;
    for (const QList<QByteArray>& row : tableRows(probe, QStringLiteral("/proc/net/ipv6_route"))) {
        if (row.size() < 10) continue;
        const std::optional<QByteArray> destination = ipv6Bytes(row[0]);
        const std::optional<quint32> prefix = hexNumber(row[1], 2);
        const std::optional<QByteArray> nextHop = ipv6Bytes(row[4]);
        const std::optional<quint32> metric = hexNumber(row[5], 8);
        const std::optional<quint32> flags = hexNumber(row[8], 8);
        if (!destination || !prefix || !nextHop || !metric || !flags) continue;
        if (*prefix != 0 || destination->count('\0') != 16 || !usableRoute(*flags)) continue;
        if (best && *metric >= bestMetric) continue;
        best = NetworkKeyState{QString::fromUtf8(row[9]), {}, {}};
        if (*flags & RTF_GATEWAY) best->router = ipv6Text(*nextHop).value_or(QString());
        bestMetric = *metric;
    }
    return best;
}

// The interface's global IPv6 addresses that are in use, sorted (the kernel lists them in no
// fixed order).
QStringList ipv6GlobalAddresses(const SystemProbe& probe, const QString& interface) {
    // address index prefix scope flags interface
    QStringList addresses;
    for (const QList<QByteArray>& row : tableRows(probe, QStringLiteral("/proc/net/if_inet6"))) {
        if (row.size() < 6 || QString::fromUtf8(row[5]) != interface) continue;
        const std::optional<QByteArray> bytes = ipv6Bytes(row[0]);
        const std::optional<quint32> scope = hexNumber(row[3], 2);
        const std::optional<quint32> flags = hexNumber(row[4], 2);
        if (!bytes || !scope || !flags || *scope != kScopeGlobal || (*flags & kAddressDadFailed)) continue;
        if (const std::optional<QString> text = ipv6Text(*bytes)) addresses.append(*text);
    }
    addresses.sort();
    return addresses;
}

PlatformSlot<NetworkState>& slot() {
    static auto* holder = new PlatformSlot<NetworkState>([] { return std::make_shared<LinuxNetworkState>(); });
    return *holder;
}

}  // namespace

NetworkSnapshot NetworkState::takeSnapshot(const SystemProbe& probe) {
    NetworkSnapshot snapshot;
    snapshot.ipv4 = ipv4DefaultRoute(probe);
    if (snapshot.ipv4) {
        for (const ProbedInterface& entry : probe.interfaces()) {
            if (entry.name == snapshot.ipv4->interface) {
                snapshot.ipv4->addresses = entry.ipv4Addresses;
                break;
            }
        }
    }
    snapshot.ipv6 = ipv6DefaultRoute(probe);
    if (snapshot.ipv6) snapshot.ipv6->addresses = ipv6GlobalAddresses(probe, snapshot.ipv6->interface);
    return snapshot;
}

QStringList NetworkState::changedKeys(const NetworkSnapshot& before, const NetworkSnapshot& after) {
    QStringList keys;
    if (before.ipv4 != after.ipv4) keys.append(kIPv4Key);
    if (before.ipv6 != after.ipv6) keys.append(kIPv6Key);
    return keys;
}

std::shared_ptr<NetworkState> NetworkState::current() { return slot().get(); }

void NetworkState::setCurrentForTesting(std::shared_ptr<NetworkState> state) { slot().set(std::move(state)); }
