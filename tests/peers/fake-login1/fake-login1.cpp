// A stand-in for the machine's login manager on a private test bus.
//
//   kelvora_fake_login1 BUS_ADDRESS
//
// It owns "org.freedesktop.login1" on the bus and serves org.freedesktop.login1.Manager at
// /org/freedesktop/login1:
//   Inhibit(s what, s who, s why, s mode) -> h   one end of a pipe; the inhibitor is closed when
//                                               every copy of that end is closed
//   Reboot(b interactive)                       recorded; answered, or refused when told to
// and emits its PrepareForSleep(b) and PrepareForShutdown(b) signals when told to. It also serves
// org.freedesktop.login1.Seat at /org/freedesktop/login1/seat/seat0, whose ActiveSession (so) is
// ("", "/") until a session is set, and that session as org.freedesktop.login1.Session at
// /org/freedesktop/login1/session/ID with the properties Id (s), Name (s), Class (s), User (uo).
// Each change of the active session is announced as the seat's PropertiesChanged, naming
// ActiveSession as invalidated.
//
// Standard output: "ready" once the name is owned, then one JSON object per line:
//   {"call":"Inhibit","id":N,"what":..,"who":..,"why":..,"mode":..,"sender":..}
//   {"event":"inhibitorClosed","id":N}
//   {"call":"Reboot","interactive":false,"sender":..,"error":NAME or ""}
//   {"signal":"PrepareForSleep","start":true}  (and "PrepareForShutdown"), once emitted
//   {"command":"reboot-error","error":NAME}     (and "reboot-ok"), once in effect
//   {"command":"session","id":ID,"uid":N,"name":NAME,"class":CLASS}   once in effect
//   {"command":"no-session"}                    once in effect
//   {"error":TEXT}                              a command it does not know
// Standard input, one command per line; the program ends on "quit" or at the end of its input:
//   sleep true|false        emit PrepareForSleep
//   shutdown true|false     emit PrepareForShutdown
//   reboot-error NAME       answer later Reboot calls with the D-Bus error NAME
//   reboot-ok               answer later Reboot calls normally (the start)
//   session ID UID NAME CLASS   make this session (ID: letters and digits) seat0's active one
//   no-session              seat0 has no active session (the start)
//   quit
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QRegularExpression>
#include <memory>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kPath = QStringLiteral("/org/freedesktop/login1");

void report(const QJsonObject& object) {
    const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

}  // namespace

// The login manager's references to a session (so) and to a user (uo).
struct SessionReference {
    QString id;
    QDBusObjectPath path;
};
Q_DECLARE_METATYPE(SessionReference)

struct UserReference {
    uint uid = 0;
    QDBusObjectPath path;
};
Q_DECLARE_METATYPE(UserReference)

QDBusArgument& operator<<(QDBusArgument& argument, const SessionReference& reference) {
    argument.beginStructure();
    argument << reference.id << reference.path;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, SessionReference& reference) {
    argument.beginStructure();
    argument >> reference.id >> reference.path;
    argument.endStructure();
    return argument;
}
QDBusArgument& operator<<(QDBusArgument& argument, const UserReference& reference) {
    argument.beginStructure();
    argument << reference.uid << reference.path;
    argument.endStructure();
    return argument;
}
const QDBusArgument& operator>>(const QDBusArgument& argument, UserReference& reference) {
    argument.beginStructure();
    argument >> reference.uid >> reference.path;
    argument.endStructure();
    return argument;
}

class Seat : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Seat")
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(SessionReference ActiveSession READ activeSession)

public:
    QString id() const { return QStringLiteral("seat0"); }
    SessionReference activeSession() const { return active; }

    SessionReference active{QString(), QDBusObjectPath(QStringLiteral("/"))};
};

class Session : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Name READ name)
    Q_PROPERTY(QString Class READ sessionClass)
    Q_PROPERTY(UserReference User READ user)

public:
    Session(const QString& id, uint uid, const QString& name, const QString& sessionClass)
        : id_(id), name_(name), class_(sessionClass),
          user_{uid, QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/user/_%1").arg(uid))} {}

    QString id() const { return id_; }
    QString name() const { return name_; }
    QString sessionClass() const { return class_; }
    UserReference user() const { return user_; }
    QString path() const { return QStringLiteral("/org/freedesktop/login1/session/") + id_; }

private:
    QString id_;
    QString name_;
    QString class_;
    UserReference user_;
};

class Manager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    // Runs one command line; false when the program is to end.
    bool command(const QByteArray& line) {
        const QList<QByteArray> words = line.simplified().split(' ');
        const QByteArray& verb = words.value(0);
        const QByteArray argument = words.value(1);
        if (verb == "quit") return false;
        if ((verb == "sleep" || verb == "shutdown") && (argument == "true" || argument == "false")) {
            const bool start = argument == "true";
            if (verb == "sleep") {
                emit PrepareForSleep(start);
            } else {
                emit PrepareForShutdown(start);
            }
            report({{"signal", verb == "sleep" ? "PrepareForSleep" : "PrepareForShutdown"}, {"start", start}});
        } else if (verb == "reboot-error" && !argument.isEmpty()) {
            rebootError_ = QString::fromUtf8(argument);
            report({{"command", "reboot-error"}, {"error", rebootError_}});
        } else if (verb == "reboot-ok") {
            rebootError_.clear();
            report({{"command", "reboot-ok"}});
        } else if (verb == "session" && words.size() == 5 && sessionCommand(words)) {
            report({{"command", "session"}, {"id", session_->id()}, {"uid", qint64(session_->user().uid)},
                    {"name", session_->name()}, {"class", session_->sessionClass()}});
        } else if (verb == "no-session") {
            setSession(nullptr);
            report({{"command", "no-session"}});
        } else if (!verb.isEmpty()) {
            report({{"error", QStringLiteral("unknown command: ") + QString::fromUtf8(line)}});
        }
        return true;
    }

    // Registers seat0 on the bus; false when it cannot.
    bool serveSeat(const QDBusConnection& bus) {
        bus_ = bus;
        return bus_.registerObject(QStringLiteral("/org/freedesktop/login1/seat/seat0"), &seat_,
                                   QDBusConnection::ExportAllProperties);
    }

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode) {
        const int id = ++inhibitors_;
        report({{"call", "Inhibit"}, {"id", id}, {"what", what}, {"who", who}, {"why", why}, {"mode", mode},
                {"sender", message().service()}});
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            sendErrorReply(QDBusError::Failed, QStringLiteral("no pipe"));
            return {};
        }
        // The caller gets the writing end; this side sees the end of the pipe once it is closed.
        QDBusUnixFileDescriptor handed(ends[1]);
        ::close(ends[1]);
        auto* notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, notifier, [notifier, id] {
            char buffer[64];
            const ssize_t got = ::read(int(notifier->socket()), buffer, sizeof buffer);
            if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) return;
            notifier->setEnabled(false);
            ::close(int(notifier->socket()));
            notifier->deleteLater();
            report({{"event", "inhibitorClosed"}, {"id", id}});
        });
        return handed;
    }

    void Reboot(bool interactive) {
        report({{"call", "Reboot"}, {"interactive", interactive}, {"sender", message().service()},
                {"error", rebootError_}});
        if (!rebootError_.isEmpty()) sendErrorReply(rebootError_, QStringLiteral("refused by the test"));
    }

signals:
    void PrepareForSleep(bool start);
    void PrepareForShutdown(bool start);

private:
    // "session ID UID NAME CLASS"; false for a malformed line.
    bool sessionCommand(const QList<QByteArray>& words) {
        static const QRegularExpression idPattern(QStringLiteral("^[A-Za-z0-9]+$"));
        const QString id = QString::fromUtf8(words[1]);
        bool isNumber = false;
        const uint uid = words[2].toUInt(&isNumber);
        if (!idPattern.match(id).hasMatch() || !isNumber) return false;
        return setSession(std::make_unique<Session>(id, uid, QString::fromUtf8(words[3]), QString::fromUtf8(words[4])));
    }

    bool setSession(std::unique_ptr<Session> session) {
        if (session_) bus_.unregisterObject(session_->path());
        session_ = std::move(session);
        seat_.active = {QString(), QDBusObjectPath(QStringLiteral("/"))};
        if (session_) {
            if (!bus_.registerObject(session_->path(), session_.get(), QDBusConnection::ExportAllProperties)) return false;
            seat_.active = {session_->id(), QDBusObjectPath(session_->path())};
        }
        QDBusMessage changed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1/seat/seat0"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("PropertiesChanged"));
        changed << QStringLiteral("org.freedesktop.login1.Seat") << QVariantMap() << QStringList{QStringLiteral("ActiveSession")};
        bus_.send(changed);
        return true;
    }

    int inhibitors_ = 0;
    QString rebootError_;
    QDBusConnection bus_{QString()};
    Seat seat_;
    std::unique_ptr<Session> session_;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s BUS_ADDRESS\n", argv[0]);
        return 2;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(argv[1]), QStringLiteral("fake-login1"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "fake-login1: cannot connect: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    qDBusRegisterMetaType<SessionReference>();
    qDBusRegisterMetaType<UserReference>();
    Manager manager;
    if (!bus.registerObject(kPath, &manager, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
        !manager.serveSeat(bus)) {
        std::fprintf(stderr, "fake-login1: cannot register the object\n");
        return 1;
    }
    if (!bus.registerService(kService)) {
        std::fprintf(stderr, "fake-login1: cannot own %s: %s\n", qPrintable(kService), qPrintable(bus.lastError().message()));
        return 1;
    }

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (got <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buffer, got);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (!manager.command(line)) {
                input.setEnabled(false);
                app.quit();
                return;
            }
        }
    });

    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    return app.exec();
}

#include "fake-login1.moc"
