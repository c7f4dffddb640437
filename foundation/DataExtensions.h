// Helpers on data: MD5 text and random bytes.
#pragma once

#include <QByteArray>
#include <QString>

namespace DataExtensions {

// That many bytes from the system's strong random source; empty for a count of 0 or less.
QByteArray randomData(qint64 length);
// The MD5 of all the bytes as 32 lowercase hexadecimal characters.
QString MD5(const QByteArray& data);

}  // namespace DataExtensions
