// Test zip files, written by tests/peers/make_zip.py with python3's zipfile: any names, modes,
// links and special entries, and corrupted data.
#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>

namespace TestSupport {

// One entry (see make_zip.py for every key): a file with text data, or of another type.
QVariantMap zipEntry(const QString& name, const QString& data = {}, const QString& type = QStringLiteral("file"));

// Writes the zip at path: everything below `tree` (when given) with names starting with
// `prefix`, then the entries. False when the writer failed.
bool makeZip(const QString& path, const QVariantList& entries, const QString& tree = {}, const QString& prefix = {});

}  // namespace TestSupport
