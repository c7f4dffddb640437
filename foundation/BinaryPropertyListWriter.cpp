#include "foundation/BinaryPropertyListWriter.h"

#include <cstring>

namespace {

// The fewest of 1, 2, 4 or 8 bytes that hold the value.
int sizeFor(quint64 value) {
    if (value <= 0xFF) return 1;
    if (value <= 0xFFFF) return 2;
    if (value <= 0xFFFFFFFFull) return 4;
    return 8;
}

int exponentOf(int size) { return size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3; }

char* putBigEndian(char* out, quint64 value, int size) {
    for (int i = size - 1; i >= 0; --i) *out++ = char(value >> (8 * i));
    return out;
}

void appendBigEndian(QByteArray& out, quint64 value, int size) {
    for (int i = size - 1; i >= 0; --i) out.append(char(value >> (8 * i)));
}

// The marker of an object with a count: the count in the marker's low half when it is below 15,
// else 0xF there and the count as an integer object after it.
qsizetype markerSize(quint64 count) { return count < 15 ? 1 : 2 + sizeFor(count); }

char* putMarker(char* out, unsigned type, quint64 count) {
    if (count < 15) {
        *out++ = char(type << 4 | count);
        return out;
    }
    const int size = sizeFor(count);
    *out++ = char(type << 4 | 0xF);
    *out++ = char(0x10 | exponentOf(size));
    return putBigEndian(out, count, size);
}

void appendMarker(QByteArray& out, unsigned type, quint64 count) {
    char marker[10];
    out.append(marker, putMarker(marker, type, count) - marker);
}

constexpr char kHeader[] = "bplist00";
constexpr qsizetype kHeaderSize = 8;
constexpr qsizetype kTrailerSize = 32;

}  // namespace

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::addScalar(const QByteArray& encoded) {
    objects_.push_back(Object{Object::Scalar, scalars_.size(), encoded.size()});
    scalars_.append(encoded);
    return objects_.size() - 1;
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::shared(QHash<quint64, Ref>& table, quint64 key,
                                                               const QByteArray& encoded) {
    const auto found = table.constFind(key);
    if (found != table.constEnd()) return *found;
    const Ref ref = addScalar(encoded);
    table.insert(key, ref);
    return ref;
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::string(const QString& text) {
    const auto found = strings_.constFind(text);
    if (found != strings_.constEnd()) return *found;
    const QChar* units = text.constData();
    const qsizetype count = text.size();
    bool ascii = true;
    for (qsizetype i = 0; i < count && ascii; ++i) ascii = units[i].unicode() < 0x80;
    QByteArray encoded;
    if (ascii) {
        encoded.reserve(markerSize(count) + count);
        appendMarker(encoded, 0x5, quint64(count));
        for (qsizetype i = 0; i < count; ++i) encoded.append(char(units[i].unicode()));
    } else {
        encoded.reserve(markerSize(count) + 2 * count);
        appendMarker(encoded, 0x6, quint64(count));
        for (qsizetype i = 0; i < count; ++i) appendBigEndian(encoded, units[i].unicode(), 2);
    }
    const Ref ref = addScalar(encoded);
    strings_.insert(text, ref);
    return ref;
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::integer(qint64 value) {
    const quint64 bits = quint64(value);
    const int size = value < 0 ? 8 : sizeFor(bits);
    QByteArray encoded;
    encoded.append(char(0x10 | exponentOf(size)));
    appendBigEndian(encoded, bits, size);
    return shared(integers_, bits, encoded);
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::real(double value) {
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    QByteArray encoded;
    encoded.append(char(0x23));
    appendBigEndian(encoded, bits, 8);
    return shared(reals_, bits, encoded);
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::boolean(bool value) {
    Ref& ref = booleans_[value ? 1 : 0];
    if (ref == ~Ref(0)) ref = addScalar(QByteArray(1, value ? char(0x09) : char(0x08)));
    return ref;
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::uid(quint64 value) {
    const int size = sizeFor(value);
    QByteArray encoded;
    encoded.append(char(0x80 | (size - 1)));
    appendBigEndian(encoded, value, size);
    return shared(uids_, value, encoded);
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::data(const QByteArray& bytes) {
    QByteArray encoded;
    encoded.reserve(markerSize(quint64(bytes.size())) + bytes.size());
    appendMarker(encoded, 0x4, quint64(bytes.size()));
    encoded.append(bytes);
    return addScalar(encoded);
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::array(const std::vector<Ref>& members) {
    objects_.push_back(Object{Object::Array, qsizetype(references_.size()), qsizetype(members.size())});
    references_.insert(references_.end(), members.begin(), members.end());
    return objects_.size() - 1;
}

BinaryPropertyListWriter::Ref BinaryPropertyListWriter::dictionary(const std::vector<Ref>& keys,
                                                                   const std::vector<Ref>& values) {
    objects_.push_back(Object{Object::Dictionary, qsizetype(references_.size()), qsizetype(keys.size())});
    references_.insert(references_.end(), keys.begin(), keys.end());
    references_.insert(references_.end(), values.begin(), values.end());
    return objects_.size() - 1;
}

QByteArray BinaryPropertyListWriter::finish(Ref top) const {
    const quint64 count = objects_.size();
    const int referenceSize = sizeFor(count > 0 ? count - 1 : 0);

    // The size of every part is known before anything is written: one buffer, filled once.
    qsizetype tableOffset = kHeaderSize + scalars_.size();
    for (const Object& object : objects_) {
        if (object.kind == Object::Scalar) continue;
        const qsizetype references = object.kind == Object::Array ? object.length : 2 * object.length;
        tableOffset += markerSize(quint64(object.length)) + references * referenceSize;
    }
    const int offsetSize = sizeFor(quint64(tableOffset));
    QByteArray out(tableOffset + qsizetype(count) * offsetSize + kTrailerSize, Qt::Uninitialized);

    char* const begin = out.data();
    char* at = begin;
    std::memcpy(at, kHeader, kHeaderSize);
    at += kHeaderSize;
    char* table = begin + tableOffset;
    for (const Object& object : objects_) {
        table = putBigEndian(table, quint64(at - begin), offsetSize);
        if (object.kind == Object::Scalar) {
            std::memcpy(at, scalars_.constData() + object.start, size_t(object.length));
            at += object.length;
            continue;
        }
        at = putMarker(at, object.kind == Object::Array ? 0xA : 0xD, quint64(object.length));
        const qsizetype references = object.kind == Object::Array ? object.length : 2 * object.length;
        for (qsizetype i = 0; i < references; ++i) at = putBigEndian(at, references_[size_t(object.start + i)], referenceSize);
    }

    // The trailer: five unused bytes, the sort version, the two sizes, the object count, the top
    // object and the offset table's place.
    std::memset(table, 0, 6);
    table += 6;
    *table++ = char(offsetSize);
    *table++ = char(referenceSize);
    table = putBigEndian(table, count, 8);
    table = putBigEndian(table, top, 8);
    putBigEndian(table, quint64(tableOffset), 8);
    return out;
}
