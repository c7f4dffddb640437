// Unpacks tar, gnutar, cpio and other archives the archive library reads, gzip-compressed or not,
// from a file or from memory, into a folder. For plugin bundles; the daemon's own archives are zip
// files (ZipArchive).
//
// Entries land only inside the folder, each step taken from the descriptor of the folder above:
// - a name that is absolute or has a ".." component is passed over;
// - a link found in the way (the folder's own entries included) is removed and never followed, as
//   is a file where a folder is needed;
// - a folder entry makes a folder; a file entry a file (0644 before the umask) holding its data;
//   a link, hard link, device or FIFO entry an empty regular file, never a link or a node;
// - more than 100,000 entries or 2 GiB of data (counted while reading) end the unpacking with NO.
// The mtree format, which reads the files its entries name from this machine's disk, is not read.
#pragma once

#include <QByteArray>
#include <QString>

class Unarchiver {
public:
    static constexpr qint64 kMaxEntries = 100000;
    static constexpr qint64 kMaxBytes = qint64(2) << 30;  // 2 GiB

    // Unpacks the archive file into the folder; NO when no regular file is at the path.
    static bool unzip(const QString& archivePath, const QString& folder);
    static bool unxar(const QString& archivePath, const QString& folder);
    // YES when the whole archive was read and closed without an error.
    static bool unpackArchive(const QByteArray& data, const QString& folder);

    // Test seam: other caps on entries and bytes (0 restores the default).
    static void setLimitsForTesting(qint64 maxEntries, qint64 maxBytes);
};
