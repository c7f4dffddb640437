/*
 * Answers questions about the machine's interfaces, names and hardware type from system calls,
 * with file paths placed under a chosen root. The interface list merges the several entries
 * getifaddrs gives per interface into one, keyed by kernel index. The canonical name is looked up
 * on a detached thread, because getaddrinfo cannot be given a deadline. Callers share that lookup
 * through one global slot, whose mutex is separate from the mutex of the lookup itself.
 */
#include "platform/LinuxSystemProbe.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <arpa/inet.h>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <mutex>
#include <system_error>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

namespace {

// One resolver lookup, shared by the callers that ask for the same name while it runs.
struct CanonicalLookup {
    QByteArray host;
    // Guards finished and result. The host is set before the thread starts and not changed
    // afterwards, so it is read without this mutex.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<QString> result;
};

std::optional<QString> resolveCanonicalName(const QByteArray& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type keeps the resolver from listing an address once per type. The canonical name
    // stands in the first entry.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.constData(), nullptr, &hints, &list) != 0 || !list) return std::nullopt;
    std::optional<QString> name;
    if (list->ai_canonname && *list->ai_canonname) name = QString::fromUtf8(list->ai_canonname);
    freeaddrinfo(list);
    return name;
}

std::mutex& lookupMutex() {
    // Never deleted, so a detached lookup still running while the process exits finds a live
    // mutex; the slot below is kept for the same reason. Hold this mutex whenever the slot is
    // used.
    static auto* mutex = new std::mutex;
    return *mutex;
}

// The lookup in flight, if any (kept while it runs so that a slow resolver is asked once).
std::shared_ptr<CanonicalLookup>& lookupInFlight() {
    static auto* lookup = new std::shared_ptr<CanonicalLookup>;
    return *lookup;
}

}  // namespace

// cleanPath removes a trailing slash, so "/srv/test/" becomes "/srv/test" and path("/proc") gives
// "/srv/test/proc" without a double slash.
LinuxSystemProbe::LinuxSystemProbe(const QString& root) : root_(QDir::cleanPath(root)) {}

QString LinuxSystemProbe::path(const QString& absolutePath) const {
    if (root_ == QLatin1String("/")) return absolutePath;
    return root_ + absolutePath;
}

QList<ProbedInterface> LinuxSystemProbe::interfaces() const {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    // Keyed by kernel index, which joins the link and address entries of one interface and also
    // sorts the result.
    QMap<unsigned, ProbedInterface> byIndex;
    QMap<QString, unsigned> indexOfName;
    auto entryFor = [&](const QString& name) -> ProbedInterface* {
        unsigned index = indexOfName.value(name, 0);
        if (index == 0) {
            index = if_nametoindex(name.toUtf8().constData());
            // Index 0 means that no interface has this name, for instance because it vanished
            // after the list was made; its address is then skipped.
            if (index == 0) return nullptr;
            indexOfName.insert(name, index);
        }
        ProbedInterface& entry = byIndex[index];
        entry.index = index;
        entry.name = name;
        return &entry;
    };
    for (ifaddrs* item = list; item; item = item->ifa_next) {
        if (!item->ifa_name || !item->ifa_addr) continue;
        // An address label ("eth0:1") belongs to its interface.
        const QString name = QString::fromUtf8(item->ifa_name).section(QLatin1Char(':'), 0, 0);
        // A link entry carries the index itself, so it needs no lookup and spares the later
        // address entries one.
        if (item->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr);
            ProbedInterface& entry = byIndex[static_cast<unsigned>(link->sll_ifindex)];
            entry.index = static_cast<unsigned>(link->sll_ifindex);
            entry.name = name;
            indexOfName.insert(name, entry.index);
            // sll_addr holds 8 bytes, but the stated length can be greater: 6 for Ethernet is
            // kept, 20 is cut to 8 so that the copy stays inside the field.
            const int length = std::min<int>(link->sll_halen, sizeof link->sll_addr);
            entry.hardwareAddress = QByteArray(reinterpret_cast<const char*>(link->sll_addr), length);
        } else if (item->ifa_addr->sa_family == AF_INET) {
            ProbedInterface* entry = entryFor(name);
            if (!entry) continue;
            const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
            char text[INET_ADDRSTRLEN] = {};
            if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
                entry->ipv4Addresses.append(QString::fromLatin1(text));
        }
    }
    freeifaddrs(list);

    QList<ProbedInterface> result;
    for (ProbedInterface& entry : byIndex) {
        // The name becomes part of a path below; a slash or a leading dot, as in "..", could lead
        // to another folder.
        if (entry.name.isEmpty() || entry.name.contains(QLatin1Char('/')) || entry.name.startsWith(QLatin1Char('.')))
            continue;
        entry.physical = QFileInfo::exists(path(QStringLiteral("/sys/class/net/%1/device").arg(entry.name)));
        result.append(entry);
    }
    return result;
}

std::optional<QString> LinuxSystemProbe::hostName() const {
    char name[HOST_NAME_MAX + 1] = {};
    // The last byte is left out of the size and stays zero, so the text is terminated even when
    // the name was cut short.
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return QString::fromUtf8(name);
}

std::optional<QString> LinuxSystemProbe::canonicalName(const QString& hostName) const {
    const QByteArray host = hostName.toUtf8();
    if (host.isEmpty()) return std::nullopt;
    std::shared_ptr<CanonicalLookup> lookup;
    {
        std::lock_guard lock(lookupMutex());
        std::shared_ptr<CanonicalLookup>& inFlight = lookupInFlight();
        // Only a lookup for the same host is joined. Another host takes over the slot, while the
        // earlier thread runs on for those already waiting.
        if (inFlight && inFlight->host == host) {
            lookup = inFlight;
        } else {
            lookup = std::make_shared<CanonicalLookup>();
            lookup->host = host;
            try {
                // The thread holds its own shared pointer, so the lookup outlives a caller that
                // gave up waiting.
                std::thread([lookup] {
                    std::optional<QString> name = resolveCanonicalName(lookup->host);
                    {
                        std::lock_guard done(lookup->mutex);
                        lookup->result = std::move(name);
                        lookup->finished = true;
                    }
                    lookup->done.notify_all();
                    std::lock_guard lock(lookupMutex());
                    // Clears the slot only if it still holds this lookup, not a newer one for
                    // another host. Once it is empty, the next call asks the resolver afresh.
                    if (lookupInFlight() == lookup) lookupInFlight().reset();
                }).detach();
            } catch (const std::system_error&) {
                return std::nullopt;  // no thread to be had: no answer
            }
            // Stored while lookupMutex is still held, so even a very quick thread clears the slot
            // after this line; otherwise a finished lookup would remain there and keep giving its
            // old answer.
            inFlight = lookup;
        }
    }
    std::unique_lock wait(lookup->mutex);
    // The slot's mutex is free by now, so other callers are not held up. The predicate covers a
    // result that came before the wait as well as wake-ups without one.
    if (!lookup->done.wait_for(wait, std::chrono::milliseconds(kLookupWaitMs), [&] { return lookup->finished; }))
        return std::nullopt;
    return lookup->result;
}

QString LinuxSystemProbe::machine() const {
    utsname names{};
    if (uname(&names) != 0) return QString();
    return QString::fromUtf8(names.machine);
}
