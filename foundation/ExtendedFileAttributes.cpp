/*
 * Reads and writes extended attributes through the system's xattr calls, adding the "user." prefix
 * to each name on the way in and stripping it on the way out. Both bulk methods go through the
 * single-value ones, so the name check applies to them too. Nothing is kept between calls, and a
 * failure comes back as false or nullopt without its errno.
 */
#include "foundation/ExtendedFileAttributes.h"

#include <cerrno>
#include <sys/xattr.h>

#include "foundation/PathCodec.h"

namespace {

const QByteArray kNamespace = QByteArrayLiteral("user.");

// The stored name; nullopt for a name that cannot be passed to the system. Names, like file
// names, keep bytes that are not UTF-8 (PathCodec).
std::optional<QByteArray> storedName(const QString& name) {
    const QByteArray bytes = PathCodec::encode(name);
    // The system reads the name as a C string, so a zero byte inside would cut it short and reach
    // another attribute.
    if (bytes.contains('\0')) return std::nullopt;
    return kNamespace + bytes;
}

}  // namespace

bool ExtendedFileAttributes::setValue(const QVariant& value, const QString& name, const QString& path) {
    QByteArray bytes;
    switch (value.typeId()) {
    case QMetaType::QString:
        bytes = value.toString().toUtf8();
        break;
    case QMetaType::QByteArray:
        bytes = value.toByteArray();
        break;
    default:
        return false;
    }
    const auto attribute = storedName(name);
    if (!attribute || path.isEmpty()) return false;
    // Flags of 0 create the attribute or replace an existing one.
    return ::setxattr(PathCodec::encode(path).constData(), attribute->constData(), bytes.constData(),
                      static_cast<size_t>(bytes.size()), 0) == 0;
}

std::optional<QByteArray> ExtendedFileAttributes::getDataValueForName(const QString& name,
                                                                       const QString& path) {
    const auto attribute = storedName(name);
    if (!attribute || path.isEmpty()) return std::nullopt;
    // A value longer than the buffer makes the call fail instead of being cut, so a partial value
    // is never returned.
    QByteArray buffer(kMaxValueSize, Qt::Uninitialized);
    const ssize_t length = ::getxattr(PathCodec::encode(path).constData(), attribute->constData(),
                                      buffer.data(), static_cast<size_t>(buffer.size()));
    if (length < 0) return std::nullopt;
    buffer.truncate(length);
    return buffer;
}

std::optional<QVariantMap> ExtendedFileAttributes::getAllValuesOnFile(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    QByteArray list(kMaxNameListSize, Qt::Uninitialized);
    const ssize_t length = ::listxattr(PathCodec::encode(path).constData(), list.data(),
                                       static_cast<size_t>(list.size()));
    if (length < 0) return std::nullopt;
    list.truncate(length);

    QVariantMap values;
    // Each name ends with a zero byte, so the split also gives an empty last piece, which the
    // prefix test drops.
    for (const QByteArray& attribute : list.split('\0')) {
        if (!attribute.startsWith(kNamespace)) continue;
        const QString name = PathCodec::decode(attribute.mid(kNamespace.size()));
        if (const auto value = getDataValueForName(name, path)) values.insert(name, *value);
    }
    return values;
}

bool ExtendedFileAttributes::setAllValuesOnFile(const QString& path, const QVariantMap& attributes) {
    bool all = true;
    for (auto it = attributes.constBegin(); it != attributes.constEnd(); ++it) {
        // A failed write does not stop the loop: later entries are still tried and earlier ones
        // stay written.
        if (!setValue(it.value(), it.key(), path)) all = false;
    }
    return all;
}
