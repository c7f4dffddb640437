/*
 * Fills byte arrays from the kernel's random source and writes MD5 digests as hexadecimal text.
 */
#include "foundation/DataExtensions.h"

#include <QCryptographicHash>
#include <cerrno>
#include <sys/random.h>

namespace DataExtensions {

QByteArray randomData(qint64 length) {
    if (length <= 0) return QByteArray();
    QByteArray bytes(length, Qt::Uninitialized);
    char* next = bytes.data();
    qint64 left = length;
    while (left > 0) {
        const ssize_t got = ::getrandom(next, static_cast<size_t>(left), 0);
        if (got < 0) {
            // A signal can interrupt the call before it delivers anything; retrying is correct
            // because next and left are unchanged. Other errors discard the partial bytes.
            if (errno == EINTR) continue;
            return QByteArray();
        }
        next += got;
        left -= got;
    }
    return bytes;
}

QString MD5(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

}  // namespace DataExtensions
