#include "platform/LaunchJobFiles.h"

#include <plist/plist.h>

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
    QByteArray serviceLines;
    QByteArray wantedBy;
};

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
    unit += "\n[Service]\nExecStart=" + quoted.join(' ') + "\n";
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
    parts.serviceLines += "UMask=0077\nKillMode=process\n";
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
