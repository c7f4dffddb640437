// Test zip files, written by tests/peers/make_zip.py with python3's zipfile: any names, modes,
// links and special entries, and corrupted data; and zip files read back by
// tests/peers/read_zip.py, a reader independent of ours.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

namespace TestSupport {

// One entry (see make_zip.py for every key): a file with text data, or of another type.
QVariantMap zipEntry(const QString& name, const QString& data = {}, const QString& type = QStringLiteral("file"));

// Writes the zip at path: everything below `tree` (when given) with names starting with
// `prefix`, then the entries. False when the writer failed.
bool makeZip(const QString& path, const QVariantList& entries, const QString& tree = {}, const QString& prefix = {});

// One entry of a zip as python3's zipfile reads it.
struct ReadZipEntry {
    QString name;
    QByteArray data;  // inflated, its CRC checked
    int method = 0;   // 0 stored, 8 deflated
    int flags = 0;    // the general-purpose flag bits
};

// The entries of the zip at path, in the order of its central directory; nothing when it is no
// zip or an entry does not read.
std::optional<QList<ReadZipEntry>> readZip(const QString& path);

}  // namespace TestSupport
