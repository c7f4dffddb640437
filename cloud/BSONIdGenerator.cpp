/*
 * Builds a 12-byte id from the clock, the machine's serial number, the process id and a counter,
 * then writes it as hexadecimal. generate() gathers the inputs and objectId() only packs them, so
 * equal inputs give equal bytes. The atomic counter is the one state shared between threads.
 */
#include "cloud/BSONIdGenerator.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <atomic>
#include <cstdint>
#include <unistd.h>

#include "inventory/MachineInfo.h"

namespace {

// Ids made so far by this process. Unsigned, so that it wraps when it runs over.
std::atomic<quint32> idCounter{0};

// The number's low `size` bytes, most significant first, at the destination.
void putBigEndian(char* destination, quint64 value, int size) {
    unsigned char littleEndian[8];
    // Shifting gives the same byte order on any processor; the reversed copy then puts the high
    // byte first: 0x0102 with size 2 is held as 02 01 and written as 01 02.
    for (int i = 0; i < 8; ++i) littleEndian[i] = static_cast<unsigned char>(value >> (8 * i));
    bson_swap_endian_len(destination, littleEndian, size);
}

}  // namespace

int bson_swap_endian_len(void* destination, const void* source, int length) {
    if (length < 1) return 0;
    auto* out = static_cast<unsigned char*>(destination);
    const auto* in = static_cast<const unsigned char*>(source);
    for (int i = 0; i < length; ++i) out[i] = in[length - 1 - i];
    return length;
}

QString BSONIdGenerator::generate() {
    // fetch_add hands each caller its own number, so ids made within one second differ until the
    // low 24 bits repeat, after 16,777,216 ids.
    const quint32 counter = idCounter.fetch_add(1);
    return bson_oid_to_string(objectId(QDateTime::currentSecsSinceEpoch(),
                                       MachineInfo::getSerialNumber().value_or(QString()), ::getpid(), counter));
}

QByteArray BSONIdGenerator::objectId(qint64 secondsSince1970, const QString& serialNumber, qint64 pid, quint32 counter) {
    QByteArray oid(12, '\0');
    char* bytes = oid.data();
    putBigEndian(bytes, static_cast<quint64>(secondsSince1970) & 0xffffffffu, 4);
    const QByteArray md5 = md5HashFromString(serialNumber).toLatin1();
    // Characters of the text go in, not digest bytes: a text starting "d41" gives the bytes 31 34
    // 64.
    bytes[4] = md5.at(2);
    bytes[5] = md5.at(1);
    bytes[6] = md5.at(0);
    putBigEndian(bytes + 7, static_cast<quint64>(pid) & 0xffffu, 2);
    putBigEndian(bytes + 9, counter & 0xffffffu, 3);
    return oid;
}

QString BSONIdGenerator::md5HashFromString(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString BSONIdGenerator::bson_oid_to_string(const QByteArray& oid) { return QString::fromLatin1(oid.toHex()); }
