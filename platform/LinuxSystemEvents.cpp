/*
 * Turns login manager signals and jumps of the real-time clock into the events willSleep, didWake,
 * willPowerOff and clockChanged. start() sets up two independent watches, so one can fail while
 * the other works. On the bus side an owner must be known before signals count or inhibitors are
 * asked for; the owner comes from a first query or from a later owner change. Inhibit calls are
 * asynchronous, and a generation number per kind sorts out replies that a release or a newer
 * request has overtaken.
 */
#include "platform/LinuxSystemEvents.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "BuildConfig.h"
#include "foundation/SystemLogger.h"
#include "platform/BusSignalReceiver.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kPrepareForSleep = QStringLiteral("PrepareForSleep");
const QString kPrepareForShutdown = QStringLiteral("PrepareForShutdown");

// The clock timer's expiry lies this far ahead: it only ever ends by a change of the clock.
constexpr time_t kFarExpirySeconds = time_t(100) * 365 * 86400;

// Resetting the variable to -1 makes a second call harmless; closing a stale number could hit a
// descriptor opened since.
void closeDescriptor(int& fd) {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
}

}  // namespace

// bus_ stays empty here, and startLoginManagerWatch() then picks the system bus.
LinuxSystemEvents::LinuxSystemEvents() = default;

LinuxSystemEvents::LinuxSystemEvents(const QDBusConnection& bus) : bus_(bus) {}

LinuxSystemEvents::~LinuxSystemEvents() {
    for (Inhibitor& inhibitor : inhibitors_) closeDescriptor(inhibitor.fd);
    // The notifier goes before its descriptor is closed, so that it never watches a closed or
    // reused number.
    delete clockNotifier_;
    closeDescriptor(clockFd_);
}

void LinuxSystemEvents::start() {
    // A second start would leak the first timer descriptor and connect the signals twice.
    if (started_) return;
    started_ = true;
    startClockWatch();
    startLoginManagerWatch();
}

bool LinuxSystemEvents::holdsSleepInhibitor() const { return inhibitors_[Sleep].fd >= 0; }

bool LinuxSystemEvents::holdsShutdownInhibitor() const { return inhibitors_[Shutdown].fd >= 0; }

// ---- Clock ------------------------------------------------------------------------------------

void LinuxSystemEvents::startClockWatch() {
    // Non-blocking, so that a wake-up with nothing to read cannot stall the event loop. If no
    // timer can be made, clock changes go unreported and the login manager is still watched.
    clockFd_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (clockFd_ < 0) return;
    armClockTimer();
    clockNotifier_ = new QSocketNotifier(clockFd_, QSocketNotifier::Read);
    connect(clockNotifier_, &QSocketNotifier::activated, this, [this] { clockTimerReadable(); });
}

void LinuxSystemEvents::armClockTimer() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    itimerspec expiry{};
    // The cancel flag takes effect only together with an absolute expiry on a real-time clock,
    // hence a point in time and not a span: now plus 3153600000 seconds.
    expiry.it_value.tv_sec = now.tv_sec + kFarExpirySeconds;
    ::timerfd_settime(clockFd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &expiry, nullptr);
}

void LinuxSystemEvents::clockTimerReadable() {
    std::uint64_t expirations = 0;
    const ssize_t got = ::read(clockFd_, &expirations, sizeof expirations);
    if (got < 0 && errno == ECANCELED) {
        // Armed before the event goes out, so the timer already counts from the new time while the
        // receivers run.
        armClockTimer();
        emit clockChanged();
        return;
    }
    // The far expiry was reached after all: armed again from now.
    if (got == ssize_t(sizeof expirations)) armClockTimer();
}

// ---- Login manager --------------------------------------------------------------------------

void LinuxSystemEvents::startLoginManagerWatch() {
    if (!bus_) bus_ = QDBusConnection::systemBus();
    if (!bus_->isConnected()) {
        reportNoLoginManager();
        return;
    }
    signalReceiver_ = new BusSignalReceiver([this](const QDBusMessage& message) { loginManagerSignal(message); }, this);
    // The signals and the owner watcher are connected before the owner is asked for, so a change
    // in between is not missed.
    for (const QString& name : {kPrepareForSleep, kPrepareForShutdown})
        bus_->connect(kService, kPath, kManagerInterface, name, signalReceiver_, BusSignalReceiver::slot());

    auto* ownerWatcher = new QDBusServiceWatcher(kService, *bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(ownerWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) { loginManagerOwnerChanged(newOwner); });

    // The name's owner now; a change seen before the answer arrives is newer than the answer.
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                       QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    call << kService;
    auto* pending = new QDBusPendingCallWatcher(bus_->asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, pending] {
        pending->deleteLater();
        // If the watcher has already reported an owner, this answer may name the former one and is
        // dropped.
        if (ownerSeen_) return;
        const QDBusPendingReply<QString> reply = *pending;
        // With no login manager running the bus answers with an error. The watcher stays
        // connected, so one that starts later is still picked up.
        if (reply.isError() || reply.value().isEmpty()) {
            reportNoLoginManager();
            return;
        }
        loginManagerOwnerChanged(reply.value());
    });
}

void LinuxSystemEvents::loginManagerOwnerChanged(const QString& owner) {
    ownerSeen_ = true;
    owner_ = owner;
    // Inhibitors of a former owner mean nothing to the new one.
    releaseInhibitor(Sleep);
    releaseInhibitor(Shutdown);
    // An empty owner means that the service left the bus: both inhibitors stay released until a
    // new owner appears.
    if (owner_.isEmpty()) return;
    takeInhibitor(Sleep);
    takeInhibitor(Shutdown);
}

void LinuxSystemEvents::loginManagerSignal(const QDBusMessage& message) {
    // Anyone on the bus may send a signal under the login manager's path and interface; only its
    // owner speaks for the machine.
    if (owner_.isEmpty() || message.service() != owner_) return;
    if (message.path() != kPath || message.interface() != kManagerInterface) return;
    const QList<QVariant> arguments = message.arguments();
    // toBool() would turn other types into some truth value, so anything but exactly one boolean
    // is ignored.
    if (arguments.size() != 1 || arguments.constFirst().typeId() != QMetaType::Bool) return;
    const bool starting = arguments.constFirst().toBool();
    if (message.member() == kPrepareForSleep) {
        if (starting) {
            // The order matters: directly connected receivers have returned when emit ends, and
            // only then does closing the inhibitor let the machine go on to sleep.
            emit willSleep();
            releaseInhibitor(Sleep);
        } else {
            // Asked for before the receivers of didWake run, so their work does not hold up the
            // request for the next sleep.
            takeInhibitor(Sleep);
            emit didWake();
        }
    } else if (message.member() == kPrepareForShutdown) {
        if (starting) {
            emit willPowerOff();
            releaseInhibitor(Shutdown);
        } else {
            takeInhibitor(Shutdown);
        }
    }
}

// Drops what is held and asks for a new inhibitor; the descriptor arrives later through
// inhibitorTaken(). Without a bus or an owner the call ends early, and the next owner change asks
// again.
void LinuxSystemEvents::takeInhibitor(Kind kind) {
    Inhibitor& inhibitor = inhibitors_[kind];
    closeDescriptor(inhibitor.fd);
    inhibitor.wanted = true;
    // The reply carries this number. If a request gets 1 and a release raises the count to 2
    // before the answer, the late descriptor no longer matches and is closed.
    const quint64 generation = ++inhibitor.generation;
    if (!bus_ || !bus_->isConnected() || owner_.isEmpty()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kManagerInterface, QStringLiteral("Inhibit"));
    call << (kind == Sleep ? QStringLiteral("sleep") : QStringLiteral("shutdown"))
         << QString::fromUtf8(BuildConfig::kDisplayName)
         << (kind == Sleep ? QStringLiteral("Telling the console that the machine sleeps")
                           : QStringLiteral("Telling the console that the machine shuts down"))
         << QStringLiteral("delay");
    auto* pending = new QDBusPendingCallWatcher(bus_->asyncCall(call), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, pending, kind, generation] {
        pending->deleteLater();
        // Stays -1 on an error reply, an invalid descriptor or a failed copy; inhibitorTaken()
        // then does nothing.
        int fd = -1;
        {
            const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *pending;
            // A copy of our own: Qt's copies go with the reply.
            if (!reply.isError() && reply.value().isValid())
                fd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
        }
        inhibitorTaken(kind, generation, fd);
    });
}

// Takes over ownership of fd: it is either stored for a later release or closed at once. An
// unwanted one left open would go on delaying the machine.
void LinuxSystemEvents::inhibitorTaken(Kind kind, quint64 generation, int fd) {
    if (fd < 0) return;
    Inhibitor& inhibitor = inhibitors_[kind];
    // Released or asked for again while the call was under way: this one is not held.
    if (!inhibitor.wanted || generation != inhibitor.generation || inhibitor.fd >= 0) {
        ::close(fd);
        return;
    }
    inhibitor.fd = fd;
}

void LinuxSystemEvents::releaseInhibitor(Kind kind) {
    Inhibitor& inhibitor = inhibitors_[kind];
    inhibitor.wanted = false;
    // Nothing may be held yet because the call is still under way; the new number makes its reply
    // void.
    ++inhibitor.generation;
    closeDescriptor(inhibitor.fd);
}

void LinuxSystemEvents::reportNoLoginManager() {
    // Both a missing bus and a missing owner lead here; the flag keeps it to one line per object.
    if (reportedNoLoginManager_) return;
    reportedNoLoginManager_ = true;
    SystemLogger::instance().info(
        QStringLiteral("Kelvora: No login manager on the system bus: sleep, wake and power-off are not watched."));
}
