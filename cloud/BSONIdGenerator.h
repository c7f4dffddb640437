// Object ids in the 12-byte form of BSON ObjectIds, for plugins: the time in seconds, three
// characters of the MD5 text of the machine's serial number, the process id and a process-wide
// counter, each most significant byte first, written as 24 lowercase hexadecimal digits.
#pragma once

#include <QByteArray>
#include <QString>

class BSONIdGenerator {
public:
    // A new id of this process, now: the counter, which counts every id from 0, takes part
    // with its low 24 bits.
    static QString generate();
    // The 12 bytes of an id: bytes 0-3 the seconds since 1970 (their low 32 bits); 4-6 the
    // third, second and first character of the MD5 text of the serial number ("" when the
    // machine has none); 7-8 the pid's low 16 bits; 9-11 the counter's low 24 bits.
    static QByteArray objectId(qint64 secondsSince1970, const QString& serialNumber, qint64 pid, quint32 counter);
    // The MD5 of the text's UTF-8 bytes as 32 lowercase hexadecimal digits.
    static QString md5HashFromString(const QString& text);
    // Each byte as two lowercase hexadecimal digits, high nibble first.
    static QString bson_oid_to_string(const QByteArray& oid);
};

// Copies `length` bytes from the source to the destination in reverse order (destination byte i
// is source byte length-1-i); gives the number of bytes copied (0 for a length below 1).
int bson_swap_endian_len(void* destination, const void* source, int length);
