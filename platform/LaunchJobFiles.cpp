#include "platform/LaunchJobFiles.h"

#include <plist/plist.h>

#include <QUrl>
#include <QVariantList>
#include <algorithm>

#include "foundation/PathCodec.h"
#include "foundation/ValueReading.h"

namespace {

const QString kLabel = QStringLiteral("Label");
const QString kProgram = QStringLiteral("Program");
const QString kProgramArguments = QStringLiteral("ProgramArguments");
const QString kRunAtLoad = QStringLiteral("RunAtLoad");
const QString kKeepAlive = QStringLiteral("KeepAlive");
const QString kThrottleInterval = QStringLiteral("ThrottleInterval");
const QString kNice = QStringLiteral("Nice");
const QString kStandardOutPath = QStringLiteral("StandardOutPath");
const QString kStandardErrorPath = QStringLiteral("StandardErrorPath");

// A property list larger than this is no job description.
constexpr qsizetype kMaxPropertyListSize = 1 << 20;
constexpr int kMaxDepth = 16;

bool fail(QString* error, const QString& text) {
    if (error) *error = text;
    return false;
}

// A text a property list or a unit can hold as it is: no NUL and no byte that is not UTF-8.
bool isWritableText(const QString& text) { return !text.contains(QChar(0)) && !PathCodec::holdsRawBytes(text); }

plist_t nodeOf(const QVariant& value, int depth, QString* error) {
    if (depth > kMaxDepth) {
        fail(error, QStringLiteral("the job is nested too deeply"));
        return nullptr;
    }
    switch (value.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(value.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
        // Negative values are written as signed integers.
        return plist_new_uint(uint64_t(value.toLongLong()));
    case QMetaType::ULongLong:
        return plist_new_uint(value.toULongLong());
    case QMetaType::Double:
        return plist_new_real(value.toDouble());
    case QMetaType::QString: {
        const QString text = value.toString();
        if (!isWritableText(text)) {
            fail(error, QStringLiteral("a text of the job cannot be written: %1").arg(PathCodec::display(text)));
            return nullptr;
        }
        return plist_new_string(text.toUtf8().constData());
    }
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        return plist_new_data(bytes.constData(), uint64_t(bytes.size()));
    }
    case QMetaType::QVariantList: {
        plist_t array = plist_new_array();
        for (const QVariant& item : value.toList()) {
            plist_t node = nodeOf(item, depth + 1, error);
            if (!node) {
                plist_free(array);
                return nullptr;
            }
            plist_array_append_item(array, node);
        }
        return array;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = value.toMap();
        plist_t dict = plist_new_dict();
        for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
            plist_t node = isWritableText(it.key()) ? nodeOf(it.value(), depth + 1, error) : nullptr;
            if (!node) {
                if (!isWritableText(it.key())) fail(error, QStringLiteral("a key of the job cannot be written"));
                plist_free(dict);
                return nullptr;
            }
            plist_dict_set_item(dict, it.key().toUtf8().constData(), node);
        }
        return dict;
    }
    default:
        fail(error, QStringLiteral("a value of the job is of a kind a property list does not hold"));
        return nullptr;
    }
}

QString textValue(const QVariant& value) { return value.typeId() == QMetaType::QString ? value.toString() : QString(); }

// An argument of ExecStart: quoted, with what systemd would read otherwise escaped ("\", the
// quote, "%" specifiers, "$" variables, control characters, and bytes that are not UTF-8).
QByteArray quotedArgument(const QString& argument) {
    QByteArray out = "\"";
    const auto hex = [&out](uint byte) { out += "\\x" + QByteArray::number(byte | 0x100, 16).right(2); };
    for (qsizetype i = 0; i < argument.size(); ++i) {
        const QChar c = argument.at(i);
        const char16_t unit = c.unicode();
        if (unit >= 0xDC80 && unit <= 0xDCFF) {
            hex(unit - 0xDC00);  // a byte the name held that is not UTF-8
            continue;
        }
        switch (unit) {
        case u'\\': out += "\\\\"; break;
        case u'"': out += "\\\""; break;
        case u'%': out += "%%"; break;
        case u'$': out += "$$"; break;
        default:
            if (unit < 0x20 || unit == 0x7F) {
                hex(unit);
            } else if (c.isHighSurrogate() && i + 1 < argument.size() && argument.at(i + 1).isLowSurrogate()) {
                out += QString(argument.constData() + i, 2).toUtf8();
                ++i;
            } else {
                out += QString(c).toUtf8();
            }
        }
    }
    return out + "\"";
}

// A path a unit's "append:" can hold: absolute, UTF-8, no control character, nothing that the
// line's parser would trim. "%" is written "%%".
std::optional<QByteArray> appendTarget(const QString& path) {
    if (!path.startsWith(QLatin1Char('/')) || !isWritableText(path) || path.trimmed() != path) return std::nullopt;
    if (std::any_of(path.cbegin(), path.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; }))
        return std::nullopt;
    return path.toUtf8().replace("%", "%%");
}

struct UnitParts {
    QByteArray unitLines;
    QByteArray serviceHead;  // before ExecStart
    QByteArray serviceLines;
    QByteArray wantedBy;
};

// The daemon's own job, whose program speaks the service manager's notify protocol.
const QString kDaemonLabel = QStringLiteral("com.quelvane.Kelvora");

// What the daemon's unit adds. It is ready only once it is enrolled with the console, which takes
// as long as the console is out of reach: no start timeout, and the boot's targets are not
// ordered after it (the default dependencies would make multi-user.target wait), so the default
// dependencies that still hold are listed.
//
// The hardening takes away nothing that the daemon, its plugins or the programs it starts (the
// user agent as the console user, systemctl, the detached uninstall) do. Left out on purpose:
// ProtectSystem, ProtectHome, PrivateTmp, PrivateDevices, DeviceAllow and ProtectKernelModules
// (threat scans read, and quarantine moves, files anywhere; the uninstall and login items write
// users' folders; the user agent needs its display's sockets and devices), ProtectHostname (the
// daemon would not see a new host name), ProtectClock (its device rule), ProcSubset (machine
// facts read /proc), RestrictSUIDSGID (a quarantined set-id program could not be restored as it
// was), MemoryDenyWriteExecute and RestrictNamespaces (JIT engines and sandboxes in plugins and
// the user agent), the @privileged, @debug and @resources system-call groups and CAP_SETUID,
// CAP_SETGID, CAP_KILL, CAP_SYS_PTRACE, CAP_SYS_ADMIN, CAP_DAC_*, CAP_FOWNER, CAP_CHOWN,
// CAP_LINUX_IMMUTABLE, CAP_BPF and CAP_SYS_NICE/RESOURCE (starting the user agent as its user,
// stopping and reading other users' processes, file-access notifications, scans and quarantine),
// PrivateNetwork, PrivateUsers, IPAddressDeny and User= (a root agent that talks to a console
// at any address).
const char kDaemonUnitLines[] =
    "Wants=network-online.target\n"
    "After=network-online.target\n"
    "# Ready only once enrolled with the console, which may take long: the boot's targets do not\n"
    "# wait for it, so the default dependencies that still hold are listed.\n"
    "DefaultDependencies=no\n"
    "Requires=sysinit.target\n"
    "After=sysinit.target basic.target\n"
    "Conflicts=shutdown.target\n"
    "Before=shutdown.target\n";
const char kDaemonServiceHead[] =
    "Type=notify\n"
    "NotifyAccess=main\n"
    "TimeoutStartSec=infinity\n";
const char kKillModeComment[] =
    "# process: the uninstall that the console asks for runs in a process the daemon starts, which\n"
    "# removes this unit and must outlive the daemon's stop; only the daemon gets the stop signal.\n";
const char kDaemonHardening[] =
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=~CAP_SYS_MODULE CAP_SYS_RAWIO CAP_SYS_TIME CAP_WAKE_ALARM CAP_SYS_BOOT CAP_SYS_PACCT "
    "CAP_SYS_TTY_CONFIG CAP_SYS_CHROOT CAP_MKNOD CAP_BLOCK_SUSPEND CAP_LEASE CAP_IPC_LOCK CAP_MAC_ADMIN "
    "CAP_MAC_OVERRIDE CAP_NET_ADMIN CAP_NET_BIND_SERVICE CAP_NET_BROADCAST CAP_NET_RAW CAP_AUDIT_CONTROL "
    "CAP_AUDIT_READ CAP_AUDIT_WRITE\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectProc=invisible\n"
    "PrivateMounts=yes\n"
    "LockPersonality=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=~@clock @cpu-emulation @module @mount @obsolete @raw-io @reboot @swap\n"
    "SystemCallErrorNumber=EPERM\n";

// "file://" and the path, percent-encoded, with "%" written "%%" for the unit's specifiers.
QByteArray fileURI(const QString& path) {
    QByteArray uri = "file://" + QUrl::toPercentEncoding(path, "/");
    return uri.replace("%", "%%");
}

std::optional<QByteArray> unitOf(const QVariantMap& job, const UnitParts& parts, QString* error) {
    const QString label = LaunchJobFiles::label(job);
    if (!LaunchJobFiles::isUsableLabel(label)) {
        fail(error, QStringLiteral("the job has no usable label"));
        return std::nullopt;
    }
    const QStringList arguments = LaunchJobFiles::programArguments(job);
    if (arguments.isEmpty() || !arguments.first().startsWith(QLatin1Char('/'))) {
        fail(error, QStringLiteral("the job's program is no absolute path"));
        return std::nullopt;
    }
    if (std::any_of(arguments.cbegin(), arguments.cend(), [](const QString& a) { return a.contains(QChar(0)); })) {
        fail(error, QStringLiteral("an argument of the job holds a NUL character"));
        return std::nullopt;
    }
    QByteArrayList quoted;
    for (const QString& argument : arguments) quoted.append(quotedArgument(argument));

    QByteArray unit = "[Unit]\nDescription=" + label.toUtf8() + "\n" + parts.unitLines;
    unit += "\n[Service]\n" + parts.serviceHead + "ExecStart=" + quoted.join(' ') + "\n";
    if (ValueReading::boolValue(job.value(kKeepAlive))) {
        const qint64 throttle = job.contains(kThrottleInterval) ? ValueReading::integerValue(job.value(kThrottleInterval)) : 0;
        unit += "Restart=always\nRestartSec=" +
                QByteArray::number(throttle > 0 ? throttle : LaunchJobFiles::kDefaultThrottleSeconds) + "\n";
    }
    unit += parts.serviceLines;
    if (ValueReading::boolValue(job.value(kRunAtLoad))) unit += "\n[Install]\nWantedBy=" + parts.wantedBy + "\n";
    return unit;
}

}  // namespace

QString LaunchJobFiles::label(const QVariantMap& job) { return textValue(job.value(kLabel)); }

bool LaunchJobFiles::isUsableLabel(const QString& label) {
    if (label.isEmpty() || label.startsWith(QLatin1Char('.')) || label.size() > 200) return false;
    return std::all_of(label.cbegin(), label.cend(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
               c == u'_' || c == u'-' || c == u':';
    });
}

QStringList LaunchJobFiles::programArguments(const QVariantMap& job) {
    QStringList arguments;
    for (const QVariant& item : job.value(kProgramArguments).toList()) arguments.append(textValue(item));
    const QString program = textValue(job.value(kProgram));
    if (!program.isEmpty()) {
        if (arguments.isEmpty())
            arguments.append(program);
        else
            arguments[0] = program;
    }
    if (!arguments.isEmpty() && arguments.first().isEmpty()) arguments.clear();
    return arguments;
}

QStringList LaunchJobFiles::programArgumentsOfPropertyList(const QByteArray& bytes) {
    if (bytes.isEmpty() || bytes.size() > kMaxPropertyListSize) return {};
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    if (!root) return {};
    QVariantMap job;
    if (plist_get_node_type(root) == PLIST_DICT) {
        const auto text = [](plist_t node) {
            uint64_t length = 0;
            const char* data = node && plist_get_node_type(node) == PLIST_STRING ? plist_get_string_ptr(node, &length) : nullptr;
            return data ? QString::fromUtf8(data, qsizetype(length)) : QString();
        };
        if (plist_t program = plist_dict_get_item(root, "Program")) job.insert(kProgram, text(program));
        plist_t list = plist_dict_get_item(root, "ProgramArguments");
        if (list && plist_get_node_type(list) == PLIST_ARRAY) {
            QVariantList arguments;
            for (uint32_t i = 0; i < plist_array_get_size(list); ++i) arguments.append(text(plist_array_get_item(list, i)));
            job.insert(kProgramArguments, arguments);
        }
    }
    plist_free(root);
    return programArguments(job);
}

std::optional<QByteArray> LaunchJobFiles::propertyList(const QVariantMap& job, QString* error) {
    plist_t root = nodeOf(job, 0, error);
    if (!root) return std::nullopt;
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    QByteArray bytes(xml, qsizetype(length));
    plist_to_xml_free(xml);
    plist_free(root);
    // The document type line names a definition that no reader fetches; readers take the
    // document without it.
    const qsizetype doctype = bytes.indexOf("<!DOCTYPE");
    if (doctype >= 0) {
        const qsizetype end = bytes.indexOf('\n', doctype);
        if (end > doctype) bytes.remove(doctype, end - doctype + 1);
    }
    return bytes;
}

std::optional<QByteArray> LaunchJobFiles::systemUnit(const QVariantMap& job, QString* error) {
    UnitParts parts;
    if (job.contains(kNice)) {
        const qint64 nice = std::clamp<qint64>(ValueReading::integerValue(job.value(kNice)), -20, 19);
        parts.serviceLines += "Nice=" + QByteArray::number(nice) + "\n";
    }
    const bool daemon = LaunchJobFiles::label(job) == kDaemonLabel;
    if (daemon) {
        const QStringList program = LaunchJobFiles::programArguments(job);
        if (!program.isEmpty() && program.first().startsWith(QLatin1Char('/')) && isWritableText(program.first())) {
            const QString folder = program.first().left(program.first().lastIndexOf(QLatin1Char('/')) + 1);
            parts.unitLines += "Documentation=" + fileURI(folder + QStringLiteral("README.md")) + "\n";
        }
        parts.unitLines += kDaemonUnitLines;
        parts.serviceHead = kDaemonServiceHead;
    }
    parts.serviceLines += "UMask=0077\n";
    if (daemon) parts.serviceLines += kKillModeComment;
    parts.serviceLines += "KillMode=process\n";
    const struct {
        const QString& key;
        const char* directive;
    } outputs[] = {{kStandardOutPath, "StandardOutput"}, {kStandardErrorPath, "StandardError"}};
    for (const auto& output : outputs) {
        if (!job.contains(output.key)) continue;
        const std::optional<QByteArray> target = appendTarget(textValue(job.value(output.key)));
        if (!target) {
            fail(error, QStringLiteral("the job's %1 cannot be a unit's output").arg(output.key));
            return std::nullopt;
        }
        parts.serviceLines += QByteArray(output.directive) + "=append:" + *target + "\n";
    }
    if (daemon) parts.serviceLines += kDaemonHardening;
    parts.wantedBy = "multi-user.target";
    return unitOf(job, parts, error);
}

std::optional<QByteArray> LaunchJobFiles::userUnit(const QVariantMap& job, QString* error) {
    UnitParts parts;
    // The user agent never runs in root's own session.
    parts.unitLines = "ConditionUser=!root\n";
    parts.wantedBy = "default.target";
    return unitOf(job, parts, error);
}
