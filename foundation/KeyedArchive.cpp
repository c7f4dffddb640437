/*
 * Converts between QVariant trees and binary property lists in NSKeyedArchiver form. Reading runs
 * three stages in a fixed order: a scan of the raw bytes, the libplist parse, then a decoder that
 * follows UIDs through "$objects" from the root; the later stages rely on what the scan has
 * refused. Writing is a single recursive walk that gives objects their UIDs as it meets them and
 * builds the property list alongside. A step that fails stores its reason and returns false, the
 * false ends the calls above it, and the entry point hands the reason to its caller. Text and date
 * checks, the depth rule and the ban on nil in collections exist on both sides and have to change
 * together.
 */
#include "foundation/KeyedArchive.h"
#include "foundation/BinaryPropertyListWriter.h"
#include "foundation/ValueReading.h"

#include <QDateTime>
#include <QHash>
#include <QUrl>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <plist/plist.h>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// Seconds from 1970-01-01 to 2001-01-01, the epoch of archived dates.
constexpr qint64 kReferenceDateOffset = 978307200;
// Archived dates beyond this many seconds from 2001 are refused (about three million years).
constexpr double kLargestDateSeconds = 1e14;
// The decoder accepts this "$version" alone and the encoder writes it, so changing it makes
// archives written earlier unreadable.
constexpr quint64 kArchiveVersion = 100000;

// The instant, in milliseconds since 1970, that an archived date (seconds since 2001) reads as.
qint64 millisecondsOfArchivedSeconds(double seconds) {
    // Rounds to the nearest millisecond instead of cutting off, because a value such as 0.001 has
    // no exact double and could land just below its millisecond. Example: 0.5 gives (0.5 +
    // 978307200) * 1000 = 978307200500.
    return std::llround((seconds + static_cast<double>(kReferenceDateOffset)) * 1000.0);
}

// The seconds since 2001 to archive for an instant. Far from 2001 not every millisecond has a
// double of its own: of the doubles next to the plain quotient, the one that reads back as that
// very millisecond is taken when there is one, so that a date read from an archive is written
// back unchanged and a save after a load changes nothing.
double archivedSecondsOf(qint64 msecs) {
    // Example: 978307200500 ms gives 978307200.5 - 978307200 = 0.5, which reads back as the same
    // instant in the first turn of the loop.
    const double plain = static_cast<double>(msecs) / 1000.0 - static_cast<double>(kReferenceDateOffset);
    double seconds = plain;
    for (int step = 0; step < 8 && std::isfinite(seconds); ++step) {
        const qint64 reads = millisecondsOfArchivedSeconds(seconds);
        if (reads == msecs) return seconds;
        // A larger number of seconds never reads as an earlier instant, so a reading that is too
        // low calls for the next double up and one that is too high for the next double down.
        seconds = std::nextafter(seconds, reads < msecs ? HUGE_VAL : -HUGE_VAL);
    }
    // No double tried reads as this instant. Around 1e14 seconds neighbouring doubles lie about 16
    // ms apart, so most milliseconds there have none, and the plain quotient is the closest that
    // can be stored.
    return plain;
}

// Why the writer refuses a text; nullopt when it takes it. The reader refuses U+0000 and a lone
// surrogate in any text.
std::optional<QString> textRefusal(const QString& text) {
    const QChar* units = text.constData();
    const qsizetype count = text.size();
    for (qsizetype i = 0; i < count; ++i) {
        const char16_t unit = units[i].unicode();
        if (unit == 0) return QStringLiteral("text holds U+0000");
        // The pair is tested before the single surrogate: a high unit followed by a low one is one
        // character, and skipping its second half keeps the next turn from reporting it as lone.
        // D83D DE00 passes, DE00 by itself is refused. The index test comes before the look ahead,
        // so a text ending in a high surrogate is not read past its end.
        if (QChar::isHighSurrogate(unit) && i + 1 < count && QChar::isLowSurrogate(units[i + 1].unicode())) {
            ++i;
        } else if (QChar::isSurrogate(unit)) {
            return QStringLiteral("text holds a lone surrogate");
        }
    }
    return std::nullopt;
}

// The archived seconds of a date; nullopt when the reader would refuse them.
std::optional<double> archivableSeconds(const QDateTime& date) {
    // An invalid date has no instant, so it is turned down before its milliseconds are asked for.
    if (!date.isValid()) return std::nullopt;
    const double seconds = archivedSecondsOf(date.toMSecsSinceEpoch());
    // The same bound as in decodeDate; if the two differed, the encoder could write a date that
    // the decoder then refuses.
    if (!std::isfinite(seconds) || std::fabs(seconds) > kLargestDateSeconds) return std::nullopt;
    return seconds;
}

// Selects how decodeClassed reads an object that names a class. Record belongs to no entry of the
// class table; it is what remains for a name the table does not hold.
enum class ObjectKind { Dictionary, Array, String, Data, Date, Url, Null, Record };

// One row of the table that decodeClassed searches by exact class name.
struct BuiltinClass {
    const char* name;
    ObjectKind kind;
    // The name looked up in the caller's allowed set in place of the archived one: allowing
    // NSArray admits NSMutableArray too, while allowing only NSMutableArray admits neither.
    const char* allowedAs;
};

// The platform classes the codec reads; the mutable variants stand for their base class.
constexpr BuiltinClass kBuiltinClasses[] = {
    {"NSDictionary", ObjectKind::Dictionary, "NSDictionary"},
    {"NSMutableDictionary", ObjectKind::Dictionary, "NSDictionary"},
    {"NSArray", ObjectKind::Array, "NSArray"},
    {"NSMutableArray", ObjectKind::Array, "NSArray"},
    {"NSString", ObjectKind::String, "NSString"},
    {"NSMutableString", ObjectKind::String, "NSString"},
    {"NSData", ObjectKind::Data, "NSData"},
    {"NSMutableData", ObjectKind::Data, "NSData"},
    {"NSDate", ObjectKind::Date, "NSDate"},
    {"NSURL", ObjectKind::Url, "NSURL"},
    {"NSNull", ObjectKind::Null, "NSNull"},
};

// Shifts in one byte at a time, the most significant first: 01 02 with size 2 gives 0x0102 = 258.
// The caller must have checked that the bytes exist and that size is at most 8, since a ninth byte
// would push the first one out.
quint64 readBigEndian(const uchar* bytes, unsigned size) {
    quint64 value = 0;
    for (unsigned i = 0; i < size; ++i) value = (value << 8) | bytes[i];
    return value;
}

// The failure of a step, kept for the caller's log.
class Step {
public:
    const QString& reason() const { return reason_; }

protected:
    // Returns false every time, so that "return fail(...)" both records the reason and ends the
    // step. Callers stop at the first false, which keeps the innermost and most exact reason from
    // being overwritten.
    bool fail(const QString& text) {
        reason_ = text;
        return false;
    }
    QString reason_;
};

// ---- pre-scan of the raw bytes ----------------------------------------------------------------

// Walks the binary property list from its top object with an explicit stack, as the parser would
// expand it, and refuses whatever could make the parser read outside the bytes, recurse deeply,
// expand shared references without bound or abort.
class BinaryPlistScan : public Step {
public:
    // Keeps a pointer into the caller's bytes and a reference to its limits, so both must outlive
    // the scan.
    BinaryPlistScan(const QByteArray& bytes, const KeyedArchiveLimits& limits)
        : bytes_(reinterpret_cast<const uchar*>(bytes.constData())),
          size_(static_cast<quint64>(bytes.size())),
          limits_(limits) {}

    // Checks the trailer first, since every later position is computed from it, and then visits
    // the objects from the top one. It returns true only after the stack has run empty without a
    // refusal.
    bool run() {
        constexpr quint64 kHeader = 8;
        constexpr quint64 kTrailer = 32;
        if (size_ < kHeader || std::memcmp(bytes_, "bplist", 6) != 0) return fail(QStringLiteral("not a binary property list"));
        if (std::memcmp(bytes_ + 6, "00", 2) != 0) return fail(QStringLiteral("unsupported binary property list version"));
        // The smallest list that can hold anything: 8 bytes of header, at least one more byte and
        // 32 of trailer, 41 in all. Below that the trailer would overlap the header.
        if (size_ < kHeader + 1 + kTrailer) return fail(QStringLiteral("truncated binary property list"));
        const uchar* trailer = bytes_ + size_ - kTrailer;
        offsetSize_ = trailer[6];
        referenceSize_ = trailer[7];
        objectCount_ = readBigEndian(trailer + 8, 8);
        const quint64 top = readBigEndian(trailer + 16, 8);
        tableOffset_ = readBigEndian(trailer + 24, 8);
        // The upper bound keeps a number within the quint64 that readBigEndian fills. The lower
        // bound matters for the divisions below, where a size of zero would be the divisor.
        if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8)
            return fail(QStringLiteral("bad offset or reference size"));
        if (objectCount_ == 0 || top >= objectCount_) return fail(QStringLiteral("top object out of range"));
        // The table has to begin after at least one byte of objects and before the trailer. From
        // here on its offset also serves as the end of the object area in the bounds checks.
        if (tableOffset_ <= kHeader || tableOffset_ >= size_ - kTrailer) return fail(QStringLiteral("offset table out of range"));
        // Divides instead of multiplying, so a huge object count cannot wrap around and pass.
        // Example: 100 bytes with the table at 50 leave 100 - 32 - 50 = 18 bytes, room for 9
        // offsets of 2 bytes.
        if (objectCount_ > (size_ - kTrailer - tableOffset_) / offsetSize_) return fail(QStringLiteral("truncated offset table"));
        // Allocates by the object count, which is why the count is first held against the size of
        // the table.
        checked_.assign(objectCount_, false);

        // One reference still to be visited. An object that is referred to from several places
        // gets an item for each, since the parser expands it each time.
        struct Item {
            quint64 index;
            int depth;
            bool key;
        };
        std::vector<Item> stack{{top, 1, false}};
        // The top object is the first node; the others are counted as they are pushed.
        qint64 nodes = 1;
        quint64 payload = 0;
        // Text and data are counted at each visit, not once per object: a text of 1000 bytes
        // referred to 50 times weighs 50000. A negative maxBytes is raised to 0, because the cast
        // would turn it into an enormous limit.
        const quint64 payloadLimit = 4 * static_cast<quint64>(std::max<qint64>(limits_.maxBytes, 0));
        while (!stack.empty()) {
            const Item item = stack.back();
            stack.pop_back();
            const quint64 offset = readBigEndian(bytes_ + tableOffset_ + item.index * offsetSize_, offsetSize_);
            // Only an offset inside the object area may be used, because the marker is read from
            // it next.
            if (offset < kHeader || offset >= tableOffset_) return fail(QStringLiteral("object offset out of range"));
            const uchar marker = bytes_[offset];
            const unsigned type = marker >> 4;
            const unsigned low = marker & 0x0f;
            quint64 pos = offset + 1;
            // Types 5 and 6 are the ASCII and the UTF-16 texts; no other object may stand where a
            // dictionary expects a key.
            if (item.key && type != 0x5 && type != 0x6) return fail(QStringLiteral("dictionary key is not a text"));
            quint64 count = 0;
            switch (type) {
            case 0x0:
                // Of the single-byte objects only false (8) and true (9) pass; null and fill bytes
                // are refused.
                if (low != 0x8 && low != 0x9) return fail(QStringLiteral("unsupported object marker"));
                break;
            case 0x1:
                // The low nibble is an exponent: 3 means 1 << 3 = 8 bytes. The 16-byte form is
                // valid in the format but does not fit the 64-bit values used here, so it gets a
                // reason of its own.
                if (low == 4) return fail(QStringLiteral("16-byte integer"));
                if (low > 3) return fail(QStringLiteral("bad integer size"));
                if (!need(pos, 1u << low)) return false;
                break;
            case 0x2:
                if (low != 2 && low != 3) return fail(QStringLiteral("bad real size"));
                if (!need(pos, 1u << low)) return false;
                break;
            case 0x3:
                if (low != 3) return fail(QStringLiteral("bad date size"));
                if (!need(pos, 8)) return false;
                break;
            case 0x4:
            case 0x5:
                // The order matters: readCount moves pos past a separate count, and need has to
                // measure from the first content byte.
                if (!readCount(pos, low, count) || !need(pos, count)) return false;
                payload += count;
                // Contents are examined at the first visit only, so many references to one long
                // text do not scan it again. Its size still counts each time.
                if (type == 0x5 && !checked_[item.index]) {
                    if (std::memchr(bytes_ + pos, 0, count)) return fail(QStringLiteral("text holds U+0000"));
                    checked_[item.index] = true;
                }
                break;
            case 0x6:
                if (!readCount(pos, low, count)) return false;
                // The count is in 16-bit units. Halving the room that is left avoids doubling a
                // count that could overflow.
                if (count > (tableOffset_ - pos) / 2) return fail(QStringLiteral("object runs past its end"));
                payload += 2 * count;
                if (!checked_[item.index]) {
                    if (!checkUtf16(bytes_ + pos, count)) return false;
                    checked_[item.index] = true;
                }
                break;
            case 0x8:
                // The low nibble is one less than the size: 0, 1, 3 and 7 stand for UIDs of 1, 2,
                // 4 and 8 bytes.
                if (low != 0 && low != 1 && low != 3 && low != 7) return fail(QStringLiteral("bad UID size"));
                if (!need(pos, low + 1)) return false;
                break;
            case 0xA:
            case 0xD: {
                // This also ends a container that holds itself: each round puts it one level
                // deeper, until the depth or the node limit refuses it.
                if (item.depth > limits_.maxDepth) return fail(QStringLiteral("nesting deeper than %1").arg(limits_.maxDepth));
                if (!readCount(pos, low, count)) return false;
                // Bytes of references for one entry: with 2-byte references an array member takes
                // 2 and a dictionary entry 4, one for the key and one for the value.
                const quint64 perEntry = (type == 0xD ? 2 : 1) * referenceSize_;
                if (count > (tableOffset_ - pos) / perEntry) return fail(QStringLiteral("object runs past its end"));
                const quint64 references = (type == 0xD ? 2 : 1) * count;
                for (quint64 i = 0; i < references; ++i) {
                    const quint64 reference = readBigEndian(bytes_ + pos + i * referenceSize_, referenceSize_);
                    if (reference >= objectCount_) return fail(QStringLiteral("object reference out of range"));
                    // Counted at the push and not at the pop, so the stack itself cannot grow past
                    // the node limit.
                    if (++nodes > limits_.maxNodes) return fail(QStringLiteral("more than %1 objects").arg(limits_.maxNodes));
                    // A dictionary lists all its key references first and then all its values, so
                    // the first count references are the keys. With 3 entries, 0 to 2 are keys and
                    // 3 to 5 values.
                    stack.push_back({reference, item.depth + 1, type == 0xD && i < count});
                }
                break;
            }
            default:
                return fail(QStringLiteral("unsupported object marker"));
            }
            // Tested after every object. One visit adds no more than the length of the file, so
            // the sum is refused long before it could wrap.
            if (payload > payloadLimit) return fail(QStringLiteral("more than %1 bytes of text and data").arg(payloadLimit));
        }
        return true;
    }

private:

    // The position is compared first, because the subtraction would wrap for a pos beyond the
    // table. With the table at 100, position 98 has room for 2 bytes but not for 3.
    bool need(quint64 pos, quint64 length) {
        if (pos > tableOffset_ || length > tableOffset_ - pos) return fail(QStringLiteral("object runs past its end"));
        return true;
    }

    // The element count of a marker: its low nibble, or the integer that follows when that is 0xF.
    bool readCount(quint64& pos, unsigned low, quint64& count) {
        // A small count leaves pos alone, as the contents follow the marker directly.
        if (low != 0xf) {
            count = low;
            return true;
        }
        if (!need(pos, 1)) return false;
        const uchar marker = bytes_[pos];
        if ((marker >> 4) != 0x1 || (marker & 0x0f) > 3) return fail(QStringLiteral("bad count"));
        const unsigned size = 1u << (marker & 0x0f);
        if (!need(pos + 1, size)) return false;
        count = readBigEndian(bytes_ + pos + 1, size);
        // Steps over the integer's marker and its bytes. Example: a text marker 5F followed by 10
        // 14 has size 1 and count 20, and pos moves on by 2 to the first character.
        pos += 1 + size;
        return true;
    }

    // Reads units of two bytes, high byte first; the caller has made sure that 2 * count bytes are
    // there. Since a full pair is skipped as one, a low surrogate met at the top of the loop has
    // no partner before it.
    bool checkUtf16(const uchar* units, quint64 count) {
        for (quint64 i = 0; i < count; ++i) {
            const unsigned unit = (units[2 * i] << 8) | units[2 * i + 1];
            if (unit == 0) return fail(QStringLiteral("text holds U+0000"));
            if (unit >= 0xdc00 && unit <= 0xdfff) return fail(QStringLiteral("broken UTF-16 text"));
            if (unit >= 0xd800 && unit <= 0xdbff) {
                // A high surrogate as the last unit has no partner, and reading one would go past
                // the text.
                if (i + 1 >= count) return fail(QStringLiteral("broken UTF-16 text"));
                const unsigned next = (units[2 * i + 2] << 8) | units[2 * i + 3];
                if (next < 0xdc00 || next > 0xdfff) return fail(QStringLiteral("broken UTF-16 text"));
                ++i;
            }
        }
        return true;
    }

    const uchar* bytes_;
    quint64 size_;
    const KeyedArchiveLimits& limits_;
    unsigned offsetSize_ = 0;
    unsigned referenceSize_ = 0;
    quint64 objectCount_ = 0;
    quint64 tableOffset_ = 0;
    // By object index: set once a text's characters have passed.
    std::vector<bool> checked_;
};

// ---- reading the parsed property list ---------------------------------------------------------

std::vector<plist_t> arrayItems(plist_t array) {
    // Collects the members so that callers can index and count them. The nodes are borrowed from
    // the parsed tree and last only as long as it does; the iterator is allocated by libplist and
    // is freed here.
    std::vector<plist_t> items;
    items.reserve(plist_array_get_size(array));
    plist_array_iter iter = nullptr;
    plist_array_new_iter(array, &iter);
    for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(array, iter, &item);
        if (!item) break;
        items.push_back(item);
    }
    std::free(iter);
    return items;
}

// Accepts a null node, so the result of a dictionary lookup can be passed straight in: a missing
// key and a wrong type both give false. The out parameter is written only on success.
bool stringValue(plist_t node, QString& out) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return false;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(node, &length);
    if (!text || length > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
    // The length comes from the node and not from a terminator, so a zero byte inside the text
    // would be carried into the QString; the encoder refuses such texts too.
    if (std::memchr(text, 0, length)) return false;
    out = QString::fromUtf8(text, static_cast<qsizetype>(length));
    return true;
}

bool isText(plist_t node, const char* expected) {
    QString text;
    return stringValue(node, text) && text == QLatin1String(expected);
}

// Takes a null node as well. Nothing means that there is no UID here, while 0 is a real answer
// that stands for nil, so callers have to test the two separately.
std::optional<quint64> uidValue(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_UID) return std::nullopt;
    uint64_t value = 0;
    plist_get_uid_val(node, &value);
    return value;
}

// A number stored inline (a coder's integer, double or boolean value) or in "$objects".
std::optional<QVariant> numberValue(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // The unsigned 64-bit pattern is taken as signed, which brings negative numbers back: all
        // bits set becomes -1. The encoder refuses unsigned values above the signed range for the
        // same reason.
        return QVariant(static_cast<qint64>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return QVariant(value);
    }
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return QVariant(value != 0);
    }
    default:
        return std::nullopt;
    }
}

// Copies the bytes, so the value outlives the parsed property list. The caller has checked that
// the node is data.
QByteArray dataValue(plist_t node) {
    uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(node, &length);
    return QByteArray(bytes, static_cast<qsizetype>(length));
}

// Turns the parsed property list into a value by following UIDs recursively. An object is decoded
// once and its result reused wherever its UID appears again, while its depth and size are counted
// anew at each use.
class GraphDecoder : public Step {
public:
    GraphDecoder(const QSet<QString>& allowed, const KeyedArchiveLimits& limits) : allowed_(allowed), limits_(limits) {}

    bool decode(plist_t root, QVariant& out) {
        if (!root || plist_get_node_type(root) != PLIST_DICT) return fail(QStringLiteral("not a keyed archive"));
        if (!isText(plist_dict_get_item(root, "$archiver"), "NSKeyedArchiver")) return fail(QStringLiteral("not a keyed archive"));
        plist_t version = plist_dict_get_item(root, "$version");
        uint64_t versionValue = 0;
        if (!version || plist_get_node_type(version) != PLIST_UINT) return fail(QStringLiteral("not a keyed archive"));
        plist_get_uint_val(version, &versionValue);
        if (versionValue != kArchiveVersion) return fail(QStringLiteral("unsupported archive version"));
        plist_t objects = plist_dict_get_item(root, "$objects");
        plist_t top = plist_dict_get_item(root, "$top");
        if (!objects || plist_get_node_type(objects) != PLIST_ARRAY || !top || plist_get_node_type(top) != PLIST_DICT)
            return fail(QStringLiteral("not a keyed archive"));
        objects_ = arrayItems(objects);
        // UID 0 means nil everywhere in the decoder, so slot 0 must hold the marker text;
        // otherwise a real object there would be taken for nil.
        if (objects_.empty() || !isText(objects_[0], "$null")) return fail(QStringLiteral("archive objects do not begin with $null"));
        // One entry for each archive object, so that a UID that is in range for one vector is in
        // range for the other.
        memo_.assign(objects_.size(), Memo());
        const std::optional<quint64> rootUid = uidValue(plist_dict_get_item(top, "root"));
        if (!rootUid) return fail(QStringLiteral("archive has no root"));
        // An archived nil is a success with an invalid QVariant, which differs from the failure
        // that returns false.
        if (*rootUid == 0) {
            out = QVariant();
            return true;
        }
        Decoded decoded;
        if (!object(*rootUid, 0, decoded)) return false;
        out = decoded.value;
        return true;
    }

private:
    // A value with its cost. A text has height 0, a list of texts 1 and a list of such lists 2; a
    // list that holds the same text twice has 3 nodes.
    struct Decoded {
        QVariant value;
        int height = 0;     // containers nested in the value, itself included
        qint64 nodes = 1;   // values in the value's tree, shared ones counted at each use
    };
    // Active marks an object whose members are still being decoded; reaching it again in that
    // state means that it contains itself.
    struct Memo {
        enum State : quint8 { Unseen, Active, Done } state = Unseen;
        Decoded decoded;
    };
    struct ClassInfo {
        QString name;
        QStringList superclasses;
    };

    bool allowed(const QString& className) {
        if (allowed_.contains(className)) return true;
        return fail(QStringLiteral("class %1 is not allowed").arg(className));
    }

    // The object that a UID names, at `depth` containers below the root; UID 0 (nil) is the
    // caller's to handle.
    bool object(quint64 uid, int depth, Decoded& out) {
        if (uid >= objects_.size()) return fail(QStringLiteral("UID %1 out of range").arg(uid));
        // Without this test a list that holds its own UID would recurse, because its memo entry is
        // filled only after its members are done.
        if (memo_[uid].state == Memo::Active) return fail(QStringLiteral("cycle through UID %1").arg(uid));
        if (memo_[uid].state == Memo::Unseen) {
            memo_[uid].state = Memo::Active;
            Decoded decoded;
            if (!decodeObject(objects_[uid], depth, decoded)) return false;
            // Stored only after a full decode. A failure leaves the entry Active, which does no
            // harm because the whole decode ends with it.
            memo_[uid].decoded = std::move(decoded);
            memo_[uid].state = Memo::Done;
        }
        const Decoded& done = memo_[uid].decoded;
        // Checked at each use, since a shared object may have been decoded first at a shallower
        // place. With a limit of 10, a value of height 4 fits at depth 6 (6 + 4 = 10) but not at
        // depth 7.
        if (depth + done.height > limits_.maxDepth) return fail(QStringLiteral("nesting deeper than %1").arg(limits_.maxDepth));
        if (done.nodes > limits_.maxNodes) return fail(QStringLiteral("more than %1 values").arg(limits_.maxNodes));
        out = done;
        return true;
    }

    // A member of a container: a UID that is not nil.
    bool member(plist_t node, int depth, Decoded& out) {
        const std::optional<quint64> uid = uidValue(node);
        if (!uid) return fail(QStringLiteral("container member is not a UID"));
        // A Foundation collection cannot hold nil; a deliberate gap is archived as an NSNull
        // object, which has a UID of its own.
        if (*uid == 0) return fail(QStringLiteral("nil inside a collection"));
        return object(*uid, depth, out);
    }

    // Adds a member's counts to its container's.
    bool add(Decoded& container, const Decoded& member) {
        // The member sits one level inside, hence the + 1: members of heights 0 and 2 give a
        // container of height 3.
        container.height = std::max(container.height, member.height + 1);
        // Adding whole trees makes shared objects count in full. Twenty lists, each holding the
        // one before it twice and the first a single text twice, are few objects but add up to
        // 2097151 values.
        container.nodes += member.nodes;
        if (container.nodes > limits_.maxNodes) return fail(QStringLiteral("more than %1 values").arg(limits_.maxNodes));
        return true;
    }

    // Texts, numbers and data may lie in "$objects" as bare property-list values without a
    // "$class". The class to be allowed then follows from the node type; only dictionaries carry a
    // class name to look up.
    bool decodeObject(plist_t node, int depth, Decoded& out) {
        switch (plist_get_node_type(node)) {
        case PLIST_STRING: {
            if (!allowed(QStringLiteral("NSString"))) return false;
            QString text;
            if (!stringValue(node, text)) return fail(QStringLiteral("unreadable text"));
            out.value = text;
            return true;
        }
        case PLIST_UINT:
        case PLIST_REAL:
        case PLIST_BOOLEAN:
            if (!allowed(QStringLiteral("NSNumber"))) return false;
            // The three cases above are exactly those for which numberValue gives a result, so it
            // can be dereferenced directly.
            out.value = *numberValue(node);
            return true;
        case PLIST_DATA:
            if (!allowed(QStringLiteral("NSData"))) return false;
            out.value = dataValue(node);
            return true;
        case PLIST_DICT:
            return decodeClassed(node, depth, out);
        default:
            return fail(QStringLiteral("unexpected object in the archive"));
        }
    }

    bool classInfo(plist_t object, ClassInfo& info) {
        const std::optional<quint64> uid = uidValue(plist_dict_get_item(object, "$class"));
        // UID 0 is refused too, since the "$null" text there is no class descriptor.
        if (!uid || *uid == 0 || *uid >= objects_.size()) return fail(QStringLiteral("object without a valid $class"));
        // Cached by the UID of the descriptor, so a long list of objects of one class reads its
        // descriptor once.
        auto cached = classes_.constFind(*uid);
        if (cached != classes_.constEnd()) {
            info = *cached;
            return true;
        }
        plist_t descriptor = objects_[*uid];
        if (plist_get_node_type(descriptor) != PLIST_DICT || !stringValue(plist_dict_get_item(descriptor, "$classname"), info.name))
            return fail(QStringLiteral("bad class descriptor"));
        if (plist_t chain = plist_dict_get_item(descriptor, "$classes")) {
            if (plist_get_node_type(chain) != PLIST_ARRAY) return fail(QStringLiteral("bad class descriptor"));
            const std::vector<plist_t> names = arrayItems(chain);
            // Begins at 1 because the first entry is the class itself. NSObject is dropped here
            // and added again by classRef: "$classes" of Sub, Base, NSObject gives the
            // superclasses Base.
            for (size_t i = 1; i < names.size(); ++i) {
                QString name;
                if (!stringValue(names[i], name)) return fail(QStringLiteral("bad class descriptor"));
                if (name != QLatin1String("NSObject")) info.superclasses << name;
            }
        }
        classes_.insert(*uid, info);
        return true;
    }

    // Looks up the class, checks that it is allowed, and only then reads the contents with the
    // method for its kind.
    bool decodeClassed(plist_t node, int depth, Decoded& out) {
        ClassInfo info;
        if (!classInfo(node, info)) return false;
        ObjectKind kind = ObjectKind::Record;
        QString allowedAs = info.name;
        for (const BuiltinClass& builtin : kBuiltinClasses) {
            if (info.name == QLatin1String(builtin.name)) {
                kind = builtin.kind;
                allowedAs = QLatin1String(builtin.allowedAs);
                break;
            }
        }
        // An NS class outside the table is refused even when the caller allows its name, so a
        // platform class cannot pass for a record. Any other name that is not empty counts as a
        // record class.
        if (kind == ObjectKind::Record && (info.name.isEmpty() || info.name.startsWith(QLatin1String("NS"))))
            return fail(QStringLiteral("class %1 is not supported").arg(info.name));
        // Comes before any member is touched, so the contents of a class that is not allowed are
        // not decoded.
        if (!allowed(allowedAs)) return false;

        switch (kind) {
        case ObjectKind::Dictionary: return decodeDictionary(node, depth, out);
        case ObjectKind::Array: return decodeArray(node, depth, out);
        case ObjectKind::String: {
            QString text;
            if (!stringValue(plist_dict_get_item(node, "NS.string"), text)) return fail(QStringLiteral("bad string object"));
            out.value = text;
            return true;
        }
        case ObjectKind::Data: {
            plist_t data = plist_dict_get_item(node, "NS.data");
            if (!data || plist_get_node_type(data) != PLIST_DATA) return fail(QStringLiteral("bad data object"));
            out.value = dataValue(data);
            return true;
        }
        case ObjectKind::Date: return decodeDate(node, out);
        case ObjectKind::Url: return decodeUrl(node, depth, out);
        case ObjectKind::Null:
            // A QVariant holding nullptr is valid, unlike the invalid one that stands for nil, so
            // it can be a member of a list or a dictionary.
            out.value = QVariant::fromValue(nullptr);
            return true;
        case ObjectKind::Record: return decodeRecord(node, info, depth, out);
        }
        return false;
    }

    bool enterContainer(int depth) {
        // Tested on the way down, before the members recurse, because the height is known only
        // afterwards. With a limit of 3, a container with two others around it is accepted and one
        // with three is not.
        if (depth + 1 > limits_.maxDepth) return fail(QStringLiteral("nesting deeper than %1").arg(limits_.maxDepth));
        return true;
    }

    bool memberList(plist_t node, const char* key, std::vector<plist_t>& members) {
        plist_t list = plist_dict_get_item(node, key);
        if (!list || plist_get_node_type(list) != PLIST_ARRAY) return fail(QStringLiteral("collection without %1").arg(QLatin1String(key)));
        members = arrayItems(list);
        return true;
    }

    bool decodeDictionary(plist_t node, int depth, Decoded& out) {
        if (!enterContainer(depth)) return false;
        std::vector<plist_t> keys;
        std::vector<plist_t> values;
        if (!memberList(node, "NS.keys", keys) || !memberList(node, "NS.objects", values)) return false;
        // Keys and values are paired by position alone, so lists of different lengths have no
        // meaning.
        if (keys.size() != values.size()) return fail(QStringLiteral("dictionary keys and objects differ in number"));
        QVariantMap map;
        // A container has height 1 even when it is empty; add can only raise it.
        out.height = 1;
        for (size_t i = 0; i < keys.size(); ++i) {
            Decoded key;
            Decoded value;
            if (!member(keys[i], depth + 1, key)) return false;
            if (key.value.typeId() != QMetaType::QString) return fail(QStringLiteral("dictionary key is not a text"));
            // The key counts as a value of its own, so a dictionary with one plain pair has 3
            // nodes.
            if (!member(values[i], depth + 1, value) || !add(out, key) || !add(out, value)) return false;
            // The map orders entries by key, so the order in the archive is not kept, and a
            // repeated key leaves its last value.
            map.insert(key.value.toString(), value.value);
        }
        out.value = map;
        return true;
    }

    bool decodeArray(plist_t node, int depth, Decoded& out) {
        if (!enterContainer(depth)) return false;
        std::vector<plist_t> members;
        if (!memberList(node, "NS.objects", members)) return false;
        QVariantList list;
        list.reserve(static_cast<qsizetype>(members.size()));
        out.height = 1;
        for (plist_t item : members) {
            Decoded value;
            if (!member(item, depth + 1, value) || !add(out, value)) return false;
            list.append(value.value);
        }
        out.value = list;
        return true;
    }

    bool decodeDate(plist_t node, Decoded& out) {
        plist_t time = plist_dict_get_item(node, "NS.time");
        const std::optional<QVariant> seconds = time ? numberValue(time) : std::nullopt;
        if (!seconds || seconds->typeId() == QMetaType::Bool) return fail(QStringLiteral("bad date object"));
        const double value = seconds->toDouble();
        // Has to come before the conversion, since llround has no defined result for NaN or for
        // values beyond 64 bits. The largest seconds allowed give about 1e17 ms, which fits.
        if (!std::isfinite(value) || std::fabs(value) > kLargestDateSeconds) return fail(QStringLiteral("date out of range"));
        const QDateTime date = QDateTime::fromMSecsSinceEpoch(millisecondsOfArchivedSeconds(value), Qt::UTC);
        if (!date.isValid()) return fail(QStringLiteral("date out of range"));
        out.value = date;
        return true;
    }

    // A URL counts as a container of its texts, so that a chain of bases nests like one.
    bool decodeUrl(plist_t node, int depth, Decoded& out) {
        if (!enterContainer(depth)) return false;
        const std::optional<quint64> baseUid = uidValue(plist_dict_get_item(node, "NS.base"));
        plist_t relativeNode = plist_dict_get_item(node, "NS.relative");
        // NS.base must be present even when there is no base; it then holds UID 0. NS.relative
        // must be a UID as well, and member refuses nil for it.
        if (!baseUid || !uidValue(relativeNode)) return fail(QStringLiteral("bad URL object"));
        Decoded relative;
        // Adding the text is what raises the height to 1 here, so it is not set beforehand.
        if (!member(relativeNode, depth + 1, relative) || !add(out, relative)) return false;
        if (relative.value.typeId() != QMetaType::QString) return fail(QStringLiteral("bad URL object"));
        QUrl url(relative.value.toString());
        if (*baseUid != 0) {
            Decoded base;
            if (!object(*baseUid, depth + 1, base) || !add(out, base)) return false;
            if (base.value.typeId() != QMetaType::QUrl) return fail(QStringLiteral("bad URL base"));
            // Joins base and relative text into one URL. The split is not kept: written again, the
            // value has a nil base and its whole text in NS.relative.
            url = base.value.toUrl().resolved(url);
        }
        out.value = url;
        return true;
    }

    bool decodeRecord(plist_t node, const ClassInfo& info, int depth, Decoded& out) {
        if (!enterContainer(depth)) return false;
        KeyedRecord record;
        record.className = info.name;
        record.superclasses = info.superclasses;
        out.height = 1;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        // libplist allocates both the iterator and each key for the caller. The holders free them
        // on every way out of the loop, including the early returns.
        const std::unique_ptr<void, decltype(&std::free)> iterHolder(iter, &std::free);
        for (;;) {
            char* rawKey = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &rawKey, &value);
            const std::unique_ptr<char, decltype(&std::free)> keyHolder(rawKey, &std::free);
            // The iterator reports its end by leaving the value null.
            if (!value) break;
            const QString name = QString::fromUtf8(rawKey);
            if (name == QLatin1String("$class")) continue;
            // Names beginning with $ belong to the archive format, and encodeRecord refuses them
            // as well. "$class" has been skipped above because classInfo has read it.
            if (name.startsWith(QLatin1Char('$'))) return fail(QStringLiteral("reserved key %1 in a %2").arg(name, info.name));
            Decoded field;
            // A field has one of three forms: a UID that leads to another object, or a number or
            // data stored in place. An inline text, list or dictionary is refused below.
            if (const std::optional<quint64> uid = uidValue(value)) {
                if (*uid == 0) continue;  // an encoded nil: the key is absent
                if (!object(*uid, depth + 1, field)) return false;
            } else if (std::optional<QVariant> number = numberValue(value)) {
                field.value = *number;
            } else if (plist_get_node_type(value) == PLIST_DATA) {
                field.value = dataValue(value);
            } else {
                return fail(QStringLiteral("bad value under %1 in a %2").arg(name, info.name));
            }
            if (!add(out, field)) return false;
            record.fields.insert(name, field.value);
        }
        out.value = QVariant::fromValue(record);
        return true;
    }

    const QSet<QString>& allowed_;
    const KeyedArchiveLimits& limits_;
    // Nodes borrowed from the parsed tree, by UID; the tree must stay alive while the decoder
    // works.
    std::vector<plist_t> objects_;
    std::vector<Memo> memo_;
    QHash<quint64, ClassInfo> classes_;
};

// ---- writing ------------------------------------------------------------------------------------

enum class NumberKind { None, Integer, Real, Boolean };

// Signed and unsigned become one kind because the archive has one integer form; integerRef then
// tells them apart again by their range.
NumberKind numberKind(const QVariant& value) {
    switch (ValueReading::numberKind(value)) {
    case ValueReading::NumberKind::Boolean: return NumberKind::Boolean;
    case ValueReading::NumberKind::Signed:
    case ValueReading::NumberKind::Unsigned: return NumberKind::Integer;
    case ValueReading::NumberKind::Real: return NumberKind::Real;
    case ValueReading::NumberKind::None: break;
    }
    return NumberKind::None;
}

// Builds the archive's object graph straight into a binary property list. "$objects" holds one
// property-list object per archive object, in UID order; the property-list objects themselves
// (texts, numbers, UIDs) are shared by value by the writer. Whatever the reader refuses is refused
// here, so that an archive written is an archive that reads.
class GraphEncoder : public Step {
public:
    using Ref = BinaryPropertyListWriter::Ref;

    bool encode(const QVariant& root, QByteArray& out) {
        // Sized after this thread's last archive: a store writes much the same archive each time.
        thread_local std::pair<size_t, qsizetype> last{0, 0};  // objects, texts
        // Both figures are only hints from this thread's last successful encode and do not affect
        // the result.
        objects_.reserve(last.first);
        stringUids_.reserve(last.second);
        // Must be the first object, so that UID 0 stays reserved for nil. The encoder does not
        // clear its tables, so one encoder serves one archive.
        objects_.push_back(plist_.string(QStringLiteral("$null")));
        quint64 rootUid = 0;
        // An invalid root leaves the UID at 0, which the decoder reads back as an invalid value.
        // An invalid value deeper inside a collection is an error instead.
        if (root.isValid() && !encodeObject(root, 0, rootUid)) return false;

        const Ref top = plist_.dictionary({plist_.string(QStringLiteral("root"))}, {plist_.uid(rootUid)});
        const Ref archive = plist_.dictionary(
            {plist_.string(QStringLiteral("$version")), plist_.string(QStringLiteral("$archiver")),
             plist_.string(QStringLiteral("$top")), plist_.string(QStringLiteral("$objects"))},
            {plist_.integer(kArchiveVersion), plist_.string(QStringLiteral("NSKeyedArchiver")), top, plist_.array(objects_)});
        out = plist_.finish(archive);
        last = {objects_.size(), stringUids_.size()};
        return true;
    }

private:
    // Fills a reserved slot until set replaces it; every container encoder that succeeds does so
    // before it returns.
    static constexpr Ref kUnset = ~Ref(0);

    // The keys of the archive's own objects, written once each.
    struct Keys {
        explicit Keys(BinaryPropertyListWriter& plist)
            : nsKeys(plist.string(QStringLiteral("NS.keys"))),
              nsObjects(plist.string(QStringLiteral("NS.objects"))),
              klass(plist.string(QStringLiteral("$class"))),
              nsTime(plist.string(QStringLiteral("NS.time"))),
              nsBase(plist.string(QStringLiteral("NS.base"))),
              nsRelative(plist.string(QStringLiteral("NS.relative"))),
              className(plist.string(QStringLiteral("$classname"))),
              classes(plist.string(QStringLiteral("$classes"))) {}
        Ref nsKeys, nsObjects, klass, nsTime, nsBase, nsRelative, className, classes;
    };

    // The UID is the position in "$objects", so entries may be replaced in place but not removed
    // or moved.
    quint64 append(Ref object) {
        objects_.push_back(object);
        return objects_.size() - 1;
    }

    // A UID for an object whose members are archived first; set() puts the object in its place.
    quint64 reserve() { return append(kUnset); }
    void set(quint64 uid, Ref object) { objects_[uid] = object; }

    bool checkText(const QString& text) {
        if (const std::optional<QString> refusal = textRefusal(text)) return fail(*refusal);
        return true;
    }

    // The reference to a class's descriptor (a UID), the descriptor written at its first use.
    bool classRef(const QString& name, const QStringList& superclasses, Ref& ref) {
        auto found = classRefs_.constFind(name);
        if (found != classRefs_.constEnd()) {
            ref = *found;
            return true;
        }
        if (!checkText(name)) return false;
        // Lists the class itself, then its superclasses, then NSObject, the order that classInfo
        // expects when it skips the first entry.
        std::vector<Ref> chain{plist_.string(name)};
        for (const QString& superclass : superclasses) {
            if (!checkText(superclass)) return false;
            chain.push_back(plist_.string(superclass));
        }
        chain.push_back(plist_.string(QStringLiteral("NSObject")));
        const quint64 uid =
            append(plist_.dictionary({keys_.className, keys_.classes}, {plist_.string(name), plist_.array(chain)}));
        ref = plist_.uid(uid);
        classRefs_.insert(name, ref);
        return true;
    }

    bool integerRef(const QVariant& value, Ref& ref) {
        // Only the 64-bit unsigned types can exceed the signed range; narrower ones always fit.
        // Without the test 2^63 would be read back as a negative number.
        if (value.typeId() == QMetaType::ULongLong || value.typeId() == QMetaType::ULong) {
            const qulonglong unsignedValue = value.toULongLong();
            if (unsignedValue > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
                return fail(QStringLiteral("integer beyond the 64-bit signed range"));
        }
        ref = plist_.integer(value.toLongLong());
        return true;
    }

    // A number or boolean as a property-list value.
    bool numberRef(const QVariant& value, NumberKind kind, Ref& ref) {
        switch (kind) {
        case NumberKind::Boolean: ref = plist_.boolean(value.toBool()); return true;
        case NumberKind::Real: ref = plist_.real(value.toDouble()); return true;
        case NumberKind::Integer: return integerRef(value, ref);
        // Callers rule this kind out beforehand, so no reason is recorded for it.
        case NumberKind::None: break;
        }
        return false;
    }

    bool enterContainer(int depth) {
        // Measures against the default limits, which the reader uses when its caller gives none. A
        // reader called with a lower limit may still refuse an archive written here.
        if (depth + 1 > KeyedArchiveLimits().maxDepth)
            return fail(QStringLiteral("nesting deeper than %1").arg(KeyedArchiveLimits().maxDepth));
        return true;
    }

    // Gives equal texts one UID, searching by address first and by content second. The characters
    // are checked only when a text is new, since every text in the tables has passed already.
    bool encodeString(const QString& text, quint64& uid) {
        // The keys of the dictionaries in a long list repeat in every entry, mostly as the very
        // same shared text: a pointer comparison finds them before the text is hashed. A slot
        // holds its text, so the memory it points to stays that text's.
        Recent& recent = recent_[(quintptr(text.constData()) >> 4) % recent_.size()];
        // An unused slot holds a null text. The size is compared as well because the same address
        // alone does not prove the same length.
        if (!recent.text.isNull() && recent.text.constData() == text.constData() && recent.text.size() == text.size()) {
            uid = recent.uid;
            return true;
        }
        auto found = stringUids_.constFind(text);
        if (found != stringUids_.constEnd()) {
            uid = *found;
        } else {
            if (!checkText(text)) return false;
            // Each text is one archive object: its property-list string is written once anyway.
            uid = append(plist_.newString(text));
            stringUids_.insert(text, uid);
        }
        // Also done after a hit in the hash, so that the next use of this very text is found by
        // its address.
        recent = Recent{text, uid};
        return true;
    }

    // Members are gathered on one stack shared by every level: a container's members lie above
    // the mark it took, and are taken off once its object is written.
    template <typename Members>
    bool encodeMembers(const Members& values, int depth, size_t& count) {
        // Nested containers cut the stack back to their own marks when they finish, so what lies
        // above this mark at the end belongs to this container alone.
        const size_t mark = stack_.size();
        for (const auto& member : values) {
            quint64 uid = 0;
            // A QStringList yields texts that need neither a validity test nor a depth, while a
            // QVariantList yields values of any kind.
            if constexpr (std::is_same_v<std::decay_t<decltype(member)>, QString>) {
                if (!encodeString(member, uid)) return false;
            } else {
                if (!member.isValid()) return fail(QStringLiteral("nil inside a collection"));
                if (!encodeObject(member, depth + 1, uid)) return false;
            }
            stack_.push_back(plist_.uid(uid));
        }
        // The references stay on the stack: the caller writes them and takes them off. After a
        // failure they are left there, as the whole encode is given up.
        count = stack_.size() - mark;
        return true;
    }

    template <typename Map>
    bool encodeDictionary(const Map& map, int depth, quint64 uid) {
        const size_t mark = stack_.size();
        for (auto it = map.begin(); it != map.end(); ++it) {
            quint64 keyUid = 0;
            quint64 valueUid = 0;
            if (!it.value().isValid()) return fail(QStringLiteral("nil inside a collection"));
            if (!encodeString(it.key(), keyUid) || !encodeObject(it.value(), depth + 1, valueUid)) return false;
            stack_.push_back(plist_.uid(keyUid));
            stack_.push_back(plist_.uid(valueUid));
        }
        Ref classRefValue = 0;
        if (!classRef(QStringLiteral("NSDictionary"), {}, classRefValue)) return false;
        // NS.keys holds the even entries above the mark, NS.objects the odd ones: both are laid
        // out after them, keys then values, and written from there.
        const size_t count = (stack_.size() - mark) / 2;
        // Example with two pairs: k1 v1 k2 v2 grows to eight entries, of which 4 and 5 become k1
        // k2, and 6 and 7 become v1 v2.
        stack_.resize(mark + 4 * count);
        for (size_t i = 0; i < count; ++i) {
            stack_[mark + 2 * count + i] = stack_[mark + 2 * i];
            stack_[mark + 3 * count + i] = stack_[mark + 2 * i + 1];
        }
        // The pointers are taken only after the resize, which may have moved the stack to other
        // memory.
        const Ref keys = plist_.array(stack_.data() + mark + 2 * count, count);
        const Ref values = plist_.array(stack_.data() + mark + 3 * count, count);
        stack_.resize(mark);
        const Ref pairs[] = {keys_.nsKeys, keys, keys_.nsObjects, values, keys_.klass, classRefValue};
        set(uid, plist_.dictionaryOfPairs(pairs, 3));
        return true;
    }

    bool encodeRecord(const KeyedRecord& record, int depth, quint64 uid) {
        // Mirrors decodeClassed, which would not read such a name as a record.
        if (record.className.isEmpty() || record.className.startsWith(QLatin1String("NS")))
            return fail(QStringLiteral("bad record class name %1").arg(record.className));
        const size_t mark = stack_.size();
        for (auto it = record.fields.begin(); it != record.fields.end(); ++it) {
            if (it.key().startsWith(QLatin1Char('$'))) return fail(QStringLiteral("reserved record key %1").arg(it.key()));
            // A nil field is left out, and the decoder skips a field that holds UID 0, so both
            // forms read as an absent key.
            if (!it.value().isValid()) continue;
            // Field names go straight to the property-list writer and not through encodeString, so
            // they need this check of their own.
            if (!checkText(it.key())) return false;
            Ref value = 0;
            // Numbers are stored in place under their key; every other value becomes an object of
            // its own and is referred to by UID.
            if (const NumberKind kind = numberKind(it.value()); kind != NumberKind::None) {
                if (!numberRef(it.value(), kind, value)) return false;
            } else {
                quint64 fieldUid = 0;
                if (!encodeObject(it.value(), depth + 1, fieldUid)) return false;
                value = plist_.uid(fieldUid);
            }
            stack_.push_back(plist_.string(it.key()));
            stack_.push_back(value);
        }
        Ref classRefValue = 0;
        if (!classRef(record.className, record.superclasses, classRefValue)) return false;
        // The class reference joins the fields as one more pair, so the number of pairs is half of
        // what lies above the mark.
        stack_.push_back(keys_.klass);
        stack_.push_back(classRefValue);
        set(uid, plist_.dictionaryOfPairs(stack_.data() + mark, (stack_.size() - mark) / 2));
        stack_.resize(mark);
        return true;
    }

    bool encodeArray(const QVariant& value, int depth, quint64 uid) {
        const size_t mark = stack_.size();
        size_t count = 0;
        // Reads the list in place through the type just tested, which spares turning a QStringList
        // into a list of variants. The caller admits only these two types.
        const bool encoded = value.typeId() == QMetaType::QStringList
                                 ? encodeMembers(*static_cast<const QStringList*>(value.constData()), depth, count)
                                 : encodeMembers(*static_cast<const QVariantList*>(value.constData()), depth, count);
        Ref classRefValue = 0;
        if (!encoded || !classRef(QStringLiteral("NSArray"), {}, classRefValue)) return false;
        const Ref members = plist_.array(stack_.data() + mark, count);
        stack_.resize(mark);
        const Ref pairs[] = {keys_.nsObjects, members, keys_.klass, classRefValue};
        set(uid, plist_.dictionaryOfPairs(pairs, 2));
        return true;
    }

    // Gives a value its UID. Equal texts share one, whereas each number, date or data value gets a
    // new object at every occurrence.
    bool encodeObject(const QVariant& value, int depth, quint64& uid) {
        if (const NumberKind kind = numberKind(value); kind != NumberKind::None) {
            Ref number = 0;
            if (!numberRef(value, kind, number)) return false;
            uid = append(number);
            return true;
        }
        switch (value.typeId()) {
        case QMetaType::QString:
            return encodeString(*static_cast<const QString*>(value.constData()), uid);
        case QMetaType::QByteArray:
            uid = append(plist_.data(*static_cast<const QByteArray*>(value.constData())));
            return true;
        case QMetaType::QVariantMap:
            if (!enterContainer(depth)) return false;
            // Taken before the members are encoded, so a container precedes its contents: a
            // dictionary at the root has UID 1. The slot is filled once the members' UIDs are
            // known.
            uid = reserve();
            return encodeDictionary(*static_cast<const QVariantMap*>(value.constData()), depth, uid);
        case QMetaType::QVariantHash:
            if (!enterContainer(depth)) return false;
            uid = reserve();
            // Goes through a map so that the entries come out in key order; the order of a hash
            // may differ between runs for the same contents.
            return encodeDictionary(value.toMap(), depth, uid);
        case QMetaType::QVariantList:
        case QMetaType::QStringList:
            if (!enterContainer(depth)) return false;
            uid = reserve();
            return encodeArray(value, depth, uid);
        case QMetaType::QDateTime: {
            const QDateTime date = value.toDateTime();
            // archivableSeconds would refuse an invalid date too; the separate test gives it a
            // reason different from a date out of range.
            if (!date.isValid()) return fail(QStringLiteral("invalid date"));
            const std::optional<double> seconds = archivableSeconds(date);
            if (!seconds) return fail(QStringLiteral("date out of range"));
            Ref classRefValue = 0;
            if (!classRef(QStringLiteral("NSDate"), {}, classRefValue)) return false;
            const Ref pairs[] = {keys_.nsTime, plist_.real(*seconds), keys_.klass, classRefValue};
            uid = append(plist_.dictionaryOfPairs(pairs, 2));
            return true;
        }
        case QMetaType::QUrl: {
            // A URL holds only a text but counts as a container, because decodeUrl counts it as
            // one; otherwise a URL at the deepest level could be written and not read.
            if (!enterContainer(depth)) return false;
            uid = reserve();
            quint64 relative = 0;
            Ref classRefValue = 0;
            if (!encodeString(value.toUrl().toString(QUrl::FullyEncoded), relative) ||
                !classRef(QStringLiteral("NSURL"), {}, classRefValue))
                return false;
            // The base is written as nil and the fully encoded URL goes into NS.relative, so
            // decoding needs no second URL.
            const Ref pairs[] = {keys_.nsBase, plist_.uid(0), keys_.nsRelative, plist_.uid(relative), keys_.klass, classRefValue};
            set(uid, plist_.dictionaryOfPairs(pairs, 3));
            return true;
        }
        case QMetaType::Nullptr: {
            Ref classRefValue = 0;
            if (!classRef(QStringLiteral("NSNull"), {}, classRefValue)) return false;
            const Ref pairs[] = {keys_.klass, classRefValue};
            uid = append(plist_.dictionaryOfPairs(pairs, 1));
            return true;
        }
        default:
            break;
        }
        // The type id of KeyedRecord is assigned at run time, so it cannot be a case label in the
        // switch above.
        if (value.metaType() == QMetaType::fromType<KeyedRecord>()) {
            if (!enterContainer(depth)) return false;
            uid = reserve();
            return encodeRecord(value.value<KeyedRecord>(), depth, uid);
        }
        return fail(QStringLiteral("a value of type %1 cannot be archived").arg(QLatin1String(value.typeName() ? value.typeName() : "?")));
    }

    BinaryPropertyListWriter plist_;
    // Must stay declared after plist_: members are constructed in the order of their declaration,
    // and this one writes its texts into plist_ at once.
    Keys keys_{plist_};
    std::vector<Ref> objects_;  // by UID
    std::vector<Ref> stack_;    // members of the containers being written
    QHash<QString, quint64> stringUids_;
    struct Recent {
        QString text;
        quint64 uid = 0;
    };
    // Slots are chosen by the address of a text without its low four bits: 0x1230 shifted gives
    // 291, and 291 % 64 is slot 35. Two texts that meet in one slot only replace each other, and
    // the hash still finds both.
    std::array<Recent, 64> recent_;
    // By class name, the UID reference to the descriptor already written.
    QHash<QString, Ref> classRefs_;
};

// Frees a parsed property list when it goes out of scope.
struct PlistHolder {
    plist_t node = nullptr;
    ~PlistHolder() {
        if (node) plist_free(node);
    }
};

}  // namespace

// An empty result means failure, because even an invalid root gives an archive with bytes in it.
// The reason is optional and is left untouched on success.
QByteArray KeyedArchive::archivedData(const QVariant& root, QString* reason) {
    GraphEncoder encoder;
    QByteArray bytes;
    if (!encoder.encode(root, bytes)) {
        if (reason) *reason = encoder.reason();
        return {};
    }
    return bytes;
}

std::optional<QVariant> KeyedArchive::unarchivedObject(const QByteArray& data, const QSet<QString>& allowedClasses,
                                                       QString* reason) {
    // The temporary limits live until the call returns, which is long enough for the scan and the
    // decoder that refer to them.
    return unarchivedObject(data, allowedClasses, KeyedArchiveLimits(), reason);
}

std::optional<QVariant> KeyedArchive::unarchivedObject(const QByteArray& data, const QSet<QString>& allowedClasses,
                                                       const KeyedArchiveLimits& limits, QString* reason) {
    auto refuse = [reason](const QString& text) -> std::optional<QVariant> {
        if (reason) *reason = text;
        return std::nullopt;
    };
    // The second test is independent of the caller's limits: the parser takes a 32-bit length, and
    // a longer input would be cut short by the cast below.
    if (data.size() > limits.maxBytes || static_cast<quint64>(data.size()) > std::numeric_limits<uint32_t>::max())
        return refuse(QStringLiteral("larger than %1 bytes").arg(limits.maxBytes));

    // Has to run before plist_from_bin, since it bounds the depth, the expansion and every offset
    // that the parser will follow.
    BinaryPlistScan scan(data, limits);
    if (!scan.run()) return refuse(scan.reason());

    // Declared before the decoder and therefore freed after it, as the decoder holds nodes of this
    // tree. The decoded value consists of copies and does not need the tree.
    PlistHolder parsed;
    plist_from_bin(data.constData(), static_cast<uint32_t>(data.size()), &parsed.node);
    if (!parsed.node) return refuse(QStringLiteral("malformed binary property list"));

    GraphDecoder decoder(allowedClasses, limits);
    QVariant value;
    if (!decoder.decode(parsed.node, value)) return refuse(decoder.reason());
    // For an archived nil this is a filled optional around an invalid QVariant, so callers must
    // test the optional and the value separately.
    return value;
}

// Uses the encoder's own test, so a caller can ask in advance and get the same answer that
// archiving would give.
bool KeyedArchive::canArchiveText(const QString& text) { return !textRefusal(text); }

bool KeyedArchive::canArchiveDate(const QDateTime& date) { return archivableSeconds(date).has_value(); }

// Base names are enough, as the mutable variants are checked under them. Record classes are not
// included; a caller that expects records has to add their names.
QSet<QString> KeyedArchive::valueClasses() {
    return {QStringLiteral("NSDictionary"), QStringLiteral("NSArray"), QStringLiteral("NSString"),
            QStringLiteral("NSNumber"),     QStringLiteral("NSDate"),  QStringLiteral("NSURL"),
            QStringLiteral("NSData"),       QStringLiteral("NSNull")};
}
