/*
 * Builds a binary property list in a single buffer. Scalars are encoded into it as they are added;
 * containers are only recorded in lists, because the width of their references depends on the
 * final number of objects. finish() then works out the remaining sizes, writes the containers, the
 * offset table and the trailer, and hands the buffer out. A reference is an object's index in
 * `places`, which holds a scalar's offset or a flagged container index. The constructor takes the
 * working lists from the thread's keep and the destructor may give them back.
 */
#include "foundation/BinaryPropertyListWriter.h"

#include <algorithm>
#include <cstring>

namespace {

// The fewest of 1, 2, 4 or 8 bytes that hold the value.
int sizeFor(quint64 value) {
    if (value <= 0xFF) return 1;
    if (value <= 0xFFFF) return 2;
    if (value <= 0xFFFFFFFFull) return 4;
    return 8;
}

// The fewest bytes, 1 to 8, that hold the value: the width of the references and of the offsets.
// A large archive needs three where a power of two would take four.
int widthFor(quint64 value) {
    // 70000 (0x11170) is still nonzero after shifts by 8 and 16 but not by 24, so it takes 3.
    // Testing the width first keeps the shift below 64 bits.
    int width = 1;
    while (width < 8 && value >> (8 * width)) ++width;
    return width;
}

// The integer marker stores the size as a power of two: 8 bytes give 3, hence the marker 0x13.
int exponentOf(int size) { return size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3; }

// Most significant byte first: 0x1234 in two bytes becomes 0x12, 0x34. The place after the last
// byte is returned, so that writes can be chained.
char* putBigEndian(char* out, quint64 value, int size) {
    for (int i = size - 1; i >= 0; --i) *out++ = char(value >> (8 * i));
    return out;
}

void appendBigEndian(QByteArray& out, quint64 value, int size) {
    char bytes[8];
    out.append(bytes, putBigEndian(bytes, value, size) - bytes);
}

// The marker of an object with a count: the count in the marker's low half when it is below 15,
// else 0xF there and the count as an integer object after it.
qsizetype markerSize(quint64 count) { return count < 15 ? 1 : 2 + sizeFor(count); }

char* putMarker(char* out, unsigned type, quint64 count) {
    if (count < 15) {
        *out++ = char(type << 4 | count);
        return out;
    }
    // A text marker (type 5) with count 300 becomes 0x5F, 0x11, 0x01, 0x2C: four bytes, as
    // markerSize() must predict for finish() to place the table correctly.
    const int size = sizeFor(count);
    *out++ = char(type << 4 | 0xF);
    *out++ = char(0x10 | exponentOf(size));
    return putBigEndian(out, count, size);
}

void appendMarker(QByteArray& out, unsigned type, quint64 count) {
    // Room for the longest marker: its own byte, the integer's marker and eight bytes of count.
    char marker[10];
    out.append(marker, putMarker(marker, type, count) - marker);
}

constexpr char kHeader[] = "bplist00";
// Given apart from the array, whose size also counts the terminating null.
constexpr qsizetype kHeaderSize = 8;
constexpr qsizetype kTrailerSize = 32;
// The most of its working lists a thread keeps for its next writer.
constexpr size_t kKeptListBytes = 16 * 1024 * 1024;

// What a thread keeps between writers: the lists, and the size of its last property list.
struct Kept {
    BinaryPropertyListWriter::Lists lists;
    qsizetype lastSize = 0;
};

Kept& kept() {
    // One keep per thread, so writers on different threads need no lock.
    thread_local Kept keep;
    return keep;
}

}  // namespace

size_t BinaryPropertyListWriter::Lists::bytes() const {
    // Capacities, not sizes: cleared lists still hold their memory, and that is what the limit is
    // about.
    return places.capacity() * sizeof(quint32) + containers.capacity() * sizeof(Container) +
           references.capacity() * sizeof(Ref) + smallUids.capacity() * sizeof(Ref);
}

void BinaryPropertyListWriter::Lists::clear() {
    // Clearing keeps the capacity for the next writer. Emptying smallUids also matters for
    // correctness: a slot left filled would name an object of the earlier property list.
    places.clear();
    containers.clear();
    references.clear();
    smallUids.clear();
}

BinaryPropertyListWriter::BinaryPropertyListWriter() {
    Kept& keep = kept();
    // The keep is left with empty lists, so a second writer alive on the same thread never shares
    // these.
    std::swap(lists_, keep.lists);
    // An eighth of slack lets the file grow a little without regrowing the buffer: a last size of
    // 800 bytes reserves 900.
    out_.reserve(std::max(keep.lastSize + keep.lastSize / 8, kHeaderSize));
    out_.append(kHeader, kHeaderSize);
}

BinaryPropertyListWriter::~BinaryPropertyListWriter() {
    Kept& keep = kept();
    // Another writer of this thread may have kept its lists meanwhile: the larger lists stay.
    if (lists_.bytes() <= kKeptListBytes && lists_.bytes() > keep.lists.bytes()) {
        // Must come before the swap, since the next writer starts with these lists as they are.
        lists_.clear();
        std::swap(lists_, keep.lists);
    }
}

template <typename Encode>
BinaryPropertyListWriter::Ref BinaryPropertyListWriter::addScalar(const Encode& encode) {
    // Taken before the encoding is appended, so the offset points at the object's marker byte.
    lists_.places.push_back(quint32(out_.size()));
    encode(out_);
    return Ref(lists_.places.size() - 1);
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::addContainer(bool dictionary, size_t length) {
    // The top bit tells a container's index from a scalar's offset: the third container is stored
    // as 0x80000002.
    lists_.places.push_back(kContainerBit | quint32(lists_.containers.size()));
    // The start is the present end of `references`, so the caller has to append this container's
    // references next, before another container is added. For a dictionary the length counts
    // pairs, and twice as many references follow.
    lists_.containers.push_back(Container{quint32(lists_.references.size()), quint32(length), dictionary});
    return Ref(lists_.places.size() - 1);
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::string(const QString& text) {
    const auto found = strings_.constFind(text);
    if (found != strings_.constEnd()) return *found;
    const Ref ref = newString(text);
    strings_.insert(text, ref);
    return ref;
}

// Leaves no entry in strings_, so a later string() call with the same text writes it again.
BinaryPropertyListWriter::Ref BinaryPropertyListWriter::newString(const QString& text) {
    const QChar* units = text.constData();
    const qsizetype count = text.size();
    bool ascii = true;
    for (qsizetype i = 0; i < count && ascii; ++i) ascii = units[i].unicode() < 0x80;
    return addScalar([&](QByteArray& out) {
        // The count is in UTF-16 units in both forms, so a character beyond U+FFFF counts as two.
        appendMarker(out, ascii ? 0x5 : 0x6, quint64(count));
        const qsizetype start = out.size();
        out.resize(start + (ascii ? count : 2 * count));
        char* at = out.data() + start;
        for (qsizetype i = 0; i < count; ++i) {
            const char16_t unit = units[i].unicode();
            if (!ascii) *at++ = char(unit >> 8);
            *at++ = char(unit);
        }
    });
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::integer(qint64 value) {
    const quint64 bits = quint64(value);
    const auto found = integers_.constFind(bits);
    if (found != integers_.constEnd()) return *found;
    // Shorter integers are read as unsigned, so a negative one needs all eight bytes: -1 is 0x13
    // followed by eight 0xFF.
    const int size = value < 0 ? 8 : sizeFor(bits);
    const Ref ref = addScalar([&](QByteArray& out) {
        out.append(char(0x10 | exponentOf(size)));
        appendBigEndian(out, bits, size);
    });
    integers_.insert(bits, ref);
    return ref;
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::real(double value) {
    quint64 bits = 0;
    // Sharing goes by the bit pattern: 0.0 and -0.0 stay two objects, and a NaN matches an
    // identical NaN, which a comparison of doubles would not do.
    std::memcpy(&bits, &value, sizeof bits);
    const auto found = reals_.constFind(bits);
    if (found != reals_.constEnd()) return *found;
    const Ref ref = addScalar([&](QByteArray& out) {
        out.append(char(0x23));
        appendBigEndian(out, bits, 8);
    });
    reals_.insert(bits, ref);
    return ref;
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::boolean(bool value) {
    Ref& ref = booleans_[value ? 1 : 0];
    if (ref == kNone) ref = addScalar([&](QByteArray& out) { out.append(value ? char(0x09) : char(0x08)); });
    return ref;
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::uid(quint64 value) {
    // Smaller values index a plain table; larger ones go to the hash, so that a single huge UID
    // does not stretch the table.
    constexpr quint64 kDense = 1 << 24;
    const bool dense = value < kDense;
    if (dense && value < lists_.smallUids.size() && lists_.smallUids[value] != kNone) return lists_.smallUids[value];
    if (!dense) {
        const auto found = uids_.constFind(value);
        if (found != uids_.constEnd()) return *found;
    }
    const int size = sizeFor(value);
    const Ref ref = addScalar([&](QByteArray& out) {
        // The low half holds the size less one: UID 300 is written as 0x81, 0x01, 0x2C.
        out.append(char(0x80 | (size - 1)));
        appendBigEndian(out, value, size);
    });
    if (dense) {
        std::vector<Ref>& small = lists_.smallUids;
        // At least doubles, so that rising UIDs do not resize the table each time: with 4 slots,
        // UID 4 makes it 8 and UID 100 makes it 101. New slots hold kNone, meaning not yet
        // written.
        if (value >= small.size()) small.resize(std::max<size_t>(value + 1, small.size() * 2), kNone);
        lists_.smallUids[value] = ref;
    } else {
        uids_.insert(value, ref);
    }
    return ref;
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::data(const QByteArray& bytes) {
    return addScalar([&](QByteArray& out) {
        appendMarker(out, 0x4, quint64(bytes.size()));
        out.append(bytes);
    });
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::array(const Ref* members, size_t count) {
    const Ref ref = addContainer(false, count);
    lists_.references.insert(lists_.references.end(), members, members + count);
    return ref;
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::dictionary(const std::vector<Ref>& keys,
                                                                   const std::vector<Ref>& values) {
    const Ref ref = addContainer(true, keys.size());
    lists_.references.insert(lists_.references.end(), keys.begin(), keys.end());
    lists_.references.insert(lists_.references.end(), values.begin(), values.end());
    return ref;
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::dictionaryOfPairs(const Ref* pairs, size_t count) {
    const Ref ref = addContainer(true, count);
    // Two passes regroup key, value, key, value into all keys and then all values, the order in
    // which finish() copies them out.
    for (size_t i = 0; i < count; ++i) lists_.references.push_back(pairs[2 * i]);
    for (size_t i = 0; i < count; ++i) lists_.references.push_back(pairs[2 * i + 1]);
    return ref;
}

QByteArray BinaryPropertyListWriter::finish(Ref top) {
    const quint64 count = lists_.places.size();
    // The highest reference is the count less one: 256 objects still fit in one byte each, 257
    // need two.
    const int referenceSize = widthFor(count > 0 ? count - 1 : 0);

    // The containers follow the scalars; every size is known before they are written, so the
    // buffer grows once.
    qsizetype tableOffset = out_.size();
    for (const Container& container : lists_.containers) {
        const qsizetype references = qsizetype(container.length) * (container.dictionary ? 2 : 1);
        // An array of 3 members with one-byte references adds 1 + 3 = 4 bytes, a dictionary of 3
        // pairs 1 + 6 = 7.
        tableOffset += markerSize(container.length) + references * referenceSize;
    }
    // Objects all lie before the table, so the width of its own offset is enough for each of
    // theirs.
    const int offsetSize = widthFor(quint64(tableOffset));
    const qsizetype scalarsEnd = out_.size();
    out_.resize(tableOffset + qsizetype(count) * offsetSize + kTrailerSize);

    char* const begin = out_.data();
    char* at = begin + scalarsEnd;
    std::vector<quint32> containerOffsets;
    containerOffsets.reserve(lists_.containers.size());
    for (const Container& container : lists_.containers) {
        // Noted in the order the containers were added, so the index stored in `places` finds the
        // right offset below.
        containerOffsets.push_back(quint32(at - begin));
        at = putMarker(at, container.dictionary ? 0xD : 0xA, container.length);
        const qsizetype references = qsizetype(container.length) * (container.dictionary ? 2 : 1);
        for (qsizetype i = 0; i < references; ++i)
            at = putBigEndian(at, lists_.references[size_t(container.start + i)], referenceSize);
    }

    char* table = begin + tableOffset;
    // The table follows the order of `places`, because a reference is a position in it.
    for (const quint32 place : lists_.places) {
        const quint32 offset = place & kContainerBit ? containerOffsets[place & ~kContainerBit] : place;
        table = putBigEndian(table, offset, offsetSize);
    }

    // The trailer: five unused bytes, the sort version, the two sizes, the object count, the top
    // object and the offset table's place.
    std::memset(table, 0, 6);
    table += 6;
    *table++ = char(offsetSize);
    *table++ = char(referenceSize);
    // Three numbers of eight bytes after the first eight bytes make up the 32 of kTrailerSize.
    table = putBigEndian(table, count, 8);
    table = putBigEndian(table, top, 8);
    putBigEndian(table, quint64(tableOffset), 8);
    // Read before the move below empties the buffer.
    kept().lastSize = out_.size();
    return std::move(out_);
}
