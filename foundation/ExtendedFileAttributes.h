// A file's extended attributes. Names are given and listed without a namespace and stored under
// "user.", so a caller can never reach the "security." or "trusted." attributes of the system;
// only "user." attributes are listed. Links are followed.
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

class ExtendedFileAttributes {
public:
    // Largest value read, and largest list of names read (every namespace counts), in bytes.
    static constexpr qsizetype kMaxValueSize = 32768;
    static constexpr qsizetype kMaxNameListSize = 4096;

    // Writes a text (its UTF-8 bytes, no terminating zero) or data; any other kind of value gives
    // false without writing. True when the system accepts the write.
    static bool setValue(const QVariant& value, const QString& name, const QString& path);
    // The attribute's bytes; nullopt when it is missing, cannot be read or is larger than
    // kMaxValueSize.
    static std::optional<QByteArray> getDataValueForName(const QString& name, const QString& path);
    // Every attribute name to its bytes (QByteArray values); a name whose value cannot be read is
    // left out. nullopt when the list of names cannot be read or is larger than kMaxNameListSize.
    static std::optional<QVariantMap> getAllValuesOnFile(const QString& path);
    // Writes every entry in key order; true only when every write succeeded (true for none).
    static bool setAllValuesOnFile(const QString& path, const QVariantMap& attributes);
};
