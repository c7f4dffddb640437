// Keyed archives: the object graph, in a binary property list, in which the state files are kept
// and the user agent's socket messages travel.
//
// Shape: "$archiver" "NSKeyedArchiver", "$version" 100000, "$top" {"root": UID}, and "$objects",
// whose first entry is "$null" (UID 0 means nil). Texts, numbers and data stand in "$objects" as
// they are; every other object is a dictionary whose "$class" refers to a class descriptor
// ("$classname", "$classes" ending in "NSObject"). Dictionaries keep "NS.keys" and "NS.objects",
// arrays "NS.objects", dates "NS.time" (seconds since 2001-01-01 UTC), URLs "NS.base" and
// "NS.relative"; NSNull has no keys. Records of the system's own classes are KeyedRecord values.
//
// Values: QVariantMap (text keys), QVariantList, QStringList, QString, integers (stored as 64-bit
// two's complement), double, bool, QByteArray, QDateTime, QUrl, QVariant::fromValue(nullptr) for
// NSNull, KeyedRecord. A root of QVariant() is archived as nil and reads back as QVariant().
// Texts holding U+0000 or a lone surrogate, and dates more than about three million years from
// 2001, are neither written nor read: the writer refuses exactly what the reader refuses.
//
// The decoder faces bytes from unprivileged local users (the socket is world-writable) and from
// files that may be damaged, so it accepts binary property lists only and checks everything before
// a value comes out:
// - a pre-scan of the raw bytes, without recursion, before the property-list parser sees them:
//   the trailer, the offset table and every reference must lie inside the bytes; containers may
//   nest at most `maxDepth` deep; the tree expanded from the top object, every shared reference
//   counted at each use, holds at most `maxNodes` objects and at most four times `maxBytes` bytes
//   of text and data; 16-byte integers, sets and texts holding U+0000 or broken UTF-16 are refused;
// - the object graph: every UID in range, each object decoded once, no cycles, dictionary keys
//   that are texts, every class in the caller's allow-list, at most `maxDepth` nested containers
//   and `maxNodes` values with shared objects counted at each use.
// The input itself may be at most `maxBytes` long. Any failure gives no value and a reason for the
// caller's log; no input makes the decoder crash, hang or allocate without bound (it is fuzzed).
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <QVariant>
#include <optional>

#include "foundation/KeyedRecord.h"

struct KeyedArchiveLimits {
    int maxDepth = 64;
    qint64 maxNodes = 100000;
    qint64 maxBytes = 1024 * 1024;
};

class KeyedArchive {
public:
    // The archive of a value; empty when the value holds something that cannot be archived (the
    // reason says what). The cost is linear in the number of objects.
    static QByteArray archivedData(const QVariant& root, QString* reason = nullptr);

    // The root value of an archive, decoded with secure coding: every object must be of a class
    // named in `allowedClasses` ("NSDictionary", "NSArray", "NSString", "NSNumber", "NSDate",
    // "NSURL", "NSData", "NSNull", or a record's class name). The NSMutable variants of an allowed
    // class are read as that class. No value, and the reason, for anything malformed or refused.
    static std::optional<QVariant> unarchivedObject(const QByteArray& data, const QSet<QString>& allowedClasses,
                                                    QString* reason = nullptr);
    static std::optional<QVariant> unarchivedObject(const QByteArray& data, const QSet<QString>& allowedClasses,
                                                    const KeyedArchiveLimits& limits, QString* reason = nullptr);

    // Whether the writer takes a text (no U+0000, no lone surrogate) or a date (valid, within the
    // reader's range). A store checks what enters it, so that each of its saves succeeds.
    static bool canArchiveText(const QString& text);
    static bool canArchiveDate(const QDateTime& date);

    // Every value class the codec knows, for archives that may hold any of them.
    static QSet<QString> valueClasses();
};
