/*
 * Finds out who is at the machine's console. The user query first asks the login manager over
 * D-Bus for the active session of seat0 and that session's properties; only when that question
 * gets no usable reply does it scan the login records for the newest login on a display. A reply
 * that nobody is there is final and does not lead to the scan. The change callback carries no
 * user, so a listener has to query again.
 */
#include "platform/LinuxConsoleUser.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <paths.h>
#include <utmp.h>

#include "foundation/FileSystemCalls.h"
#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "foundation/UserDatabase.h"
#include "platform/BusSignalReceiver.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManagerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSeatPath = QStringLiteral("/org/freedesktop/login1/seat/seat0");
const QString kSeatInterface = QStringLiteral("org.freedesktop.login1.Seat");
const QString kSessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
// A login-records file is a few kilobytes; a larger one is not read beyond this.
constexpr qint64 kMaxLoginRecordsBytes = 4 << 20;

// What the login manager said: answered is false when it could not be asked.
struct LoginManagerAnswer {
    bool answered = false;
    // Empty while answered is true means that nobody is at the console.
    std::optional<ConsoleUser::User> user;
};

QDBusMessage callProperties(QDBusConnection& bus, const QString& path, const QString& method,
                            const QVariantList& arguments, const QDeadlineTimer& deadline) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, path, kProperties, method);
    call.setArguments(arguments);
    // Both calls share one deadline: with 1000 ms in all and 900 spent on the first, the second
    // gets about 100. The floor of 1 keeps the timeout positive once the deadline has passed, as
    // QtDBus takes -1 for its own default.
    const int remaining = int(std::max<qint64>(deadline.remainingTime(), 1));
    return bus.call(call, QDBus::Block, remaining);
}

// A structure of a text or object path and a number or path, as the login manager's references
// to sessions "(so)" and users "(uo)" are; false for any other shape.
bool readSessionReference(const QVariant& value, QString& id, QString& path) {
    if (value.userType() != qMetaTypeId<QDBusArgument>()) return false;
    // Has to be const: the const overloads of beginStructure and endStructure read, the others
    // write.
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("(so)")) return false;
    QDBusObjectPath objectPath;
    argument.beginStructure();
    argument >> id >> objectPath;
    argument.endStructure();
    path = objectPath.path();
    return true;
}

// Leaves uid untouched when it returns false; the caller then drops its half-filled user.
bool readUserReference(const QVariant& value, uid_t& uid) {
    if (value.userType() != qMetaTypeId<QDBusArgument>()) return false;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("(uo)")) return false;
    uint number = 0;
    QDBusObjectPath objectPath;
    argument.beginStructure();
    argument >> number >> objectPath;
    argument.endStructure();
    uid = uid_t(number);
    return true;
}

LoginManagerAnswer askLoginManager(QDBusConnection& bus, int timeoutMs) {
    if (!bus.isConnected()) return {};
    const QDeadlineTimer deadline(timeoutMs);
    const QDBusMessage seat = callProperties(bus, kSeatPath, QStringLiteral("Get"),
                                             {kSeatInterface, QStringLiteral("ActiveSession")}, deadline);
    // An error reply or a timeout here leaves answered false, which sends the caller on to the
    // login records.
    if (seat.type() != QDBusMessage::ReplyMessage || seat.arguments().isEmpty()) return {};
    QString id;
    QString sessionPath;
    // Properties.Get wraps the value in a D-Bus variant, which has to be unwrapped before the
    // structure inside can be read.
    if (!readSessionReference(seat.arguments().constFirst().value<QDBusVariant>().variant(), id, sessionPath)) return {};
    // No active session: the path "/".
    if (id.isEmpty() || sessionPath.isEmpty() || sessionPath == QLatin1String("/")) return {true, std::nullopt};

    const QDBusMessage session = callProperties(bus, sessionPath, QStringLiteral("GetAll"), {kSessionInterface}, deadline);
    // A session that ended between the two calls leaves nobody at the console.
    if (session.type() != QDBusMessage::ReplyMessage || session.arguments().isEmpty()) return {true, std::nullopt};
    const QVariantMap properties = qdbus_cast<QVariantMap>(session.arguments().constFirst());
    // A login screen runs in a session of its own, of class "greeter", and so counts as nobody.
    if (properties.value(QStringLiteral("Class")).toString() != QLatin1String("user")) return {true, std::nullopt};
    ConsoleUser::User user;
    if (!readUserReference(properties.value(QStringLiteral("User")), user.uid)) return {true, std::nullopt};
    user.name = properties.value(QStringLiteral("Name")).toString();
    return {true, user};
}

// A fixed-size field of a record: its bytes up to the first NUL.
QByteArray fieldBytes(const char* field, size_t size) { return QByteArray(field, qsizetype(strnlen(field, size))); }

// Accepts ":0" and ":0.1"; refuses "tty2", "pts/0" and "host:0", so text and remote logins do not
// count.
bool isDisplay(const QByteArray& text) {
    static const QRegularExpression display(QStringLiteral("^:[0-9]+(\\.[0-9]+)?$"));
    return display.match(QString::fromLatin1(text)).hasMatch();
}

}  // namespace

LinuxConsoleUser::LinuxConsoleUser(const QDBusConnection& bus, const QString& utmpPath, int timeoutMs)
    : bus_(bus), utmpPath_(utmpPath), timeoutMs_(timeoutMs) {}

std::optional<ConsoleUser::User> LinuxConsoleUser::user() {
    const LoginManagerAnswer answer = askLoginManager(bus_, timeoutMs_);
    // Tells which source served the latest query; each call overwrites it.
    answeredByLoginManager_ = answer.answered;
    if (answer.answered) return answer.user;
    return userFromLoginRecords(utmpPath_.isEmpty() ? FolderPaths::systemPath(QStringLiteral(_PATH_UTMP)) : utmpPath_);
}

bool LinuxConsoleUser::watchChanges(QObject* context, std::function<void()> changed) {
    if (!context || !bus_.isConnected()) return false;
    // Signals are taken only from the owner of the login manager's name.
    auto* receiver = new BusSignalReceiver([changed](const QDBusMessage&) { changed(); }, context);
    bool connected = bus_.connect(kService, kSeatPath, kProperties, QStringLiteral("PropertiesChanged"), receiver,
                                  BusSignalReceiver::slot());
    for (const QString& name : {QStringLiteral("SessionNew"), QStringLiteral("SessionRemoved")})
        connected = bus_.connect(kService, kManagerPath, kManagerInterface, name, receiver, BusSignalReceiver::slot()) && connected;
    // A login manager that stops or restarts may come back with other sessions, so a change of the
    // name's owner is reported as a change too.
    auto* ownerWatcher = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange, context);
    QObject::connect(ownerWatcher, &QDBusServiceWatcher::serviceOwnerChanged, context, [changed] { changed(); });
    if (connected) watching_ = true;
    return connected;
}

std::optional<ConsoleUser::User> LinuxConsoleUser::userFromLoginRecords(const QString& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO before fstat can refuse it.
    FileSystemCalls::Descriptor file(::open(PathCodec::encode(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;

    std::optional<User> newest;
    qint64 newestTime = 0;
    utmp record {};
    qint64 total = 0;
    while (total + qint64(sizeof record) <= kMaxLoginRecordsBytes) {
        size_t got = 0;
        while (got < sizeof record) {
            const ssize_t n = ::read(file.get(), reinterpret_cast<char*>(&record) + got, sizeof record - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        // End of file, a read error or a truncated last record: the scan ends with what was found
        // so far.
        if (got < sizeof record) break;
        total += qint64(sizeof record);
        if (record.ut_type != USER_PROCESS) continue;
        const QByteArray name = fieldBytes(record.ut_user, sizeof record.ut_user);
        if (name.isEmpty()) continue;
        // The display may stand in either field: line ":0", or line "tty2" with host ":0".
        if (!isDisplay(fieldBytes(record.ut_line, sizeof record.ut_line)) &&
            !isDisplay(fieldBytes(record.ut_host, sizeof record.ut_host)))
            continue;
        // In microseconds, so that logins within one second still compare: 5 s and 20 µs give
        // 5000020.
        const qint64 time = qint64(record.ut_tv.tv_sec) * 1000000 + record.ut_tv.tv_usec;
        // On equal times the later record in the file wins.
        if (newest && time < newestTime) continue;
        passwd entry {};
        QByteArray buffer;
        // A name without an account is skipped before newestTime moves, so it cannot displace an
        // older login that does resolve.
        if (!UserDatabase::userEntry(name.constData(), entry, buffer)) continue;
        newest = User{entry.pw_uid, PathCodec::decode(name)};
        newestTime = time;
    }
    return newest;
}
