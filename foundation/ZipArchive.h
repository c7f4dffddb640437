// Unpacking of the update and plugin archives (zip files) into a folder of their own, as root,
// without letting an archive reach anything outside that folder.
//
// The folder is made new (mode 0700) and the archive unpacks only inside it:
// - an absolute name, a ".." component, an entry that lies under a link or whose name an entry
//   of another kind already took, a link that is absolute or resolves outside the folder, a
//   device, FIFO or socket, an encrypted entry or one of an unknown method, a CRC or size that
//   does not match the data, more than 100,000 entries or more than 2 GiB of inflated data
//   (counted while inflating) refuse the whole archive;
// - folders are made 0755, files 0644, or 0755 when the entry's Unix mode has an execute bit
//   (code signatures record that bit); nothing is set-id or writable by group or others;
// - every step below the folder is taken from the descriptor of the folder above it, and no link
//   is followed.
// A refused archive leaves nothing behind: the new folder is removed with all it holds.
#pragma once

#include <QString>

class ZipArchive {
public:
    enum class Result {
        Ok,
        Unreadable,         // no regular file at the archive path, or no zip file
        CannotCreate,       // the folder exists already, or cannot be made
        UnsafeName,         // an empty or absolute name, a ".." component, too deep a path
        EntryUnderLink,     // a name whose folders pass through a link
        NameClash,          // a name taken by an entry of another kind
        LinkLeadsOut,       // a link that is absolute or resolves outside the folder
        SpecialFile,        // a device, FIFO or socket
        Unsupported,        // an encrypted entry, a compression method other than stored and deflate
        BadChecksum,        // data whose CRC does not match
        Corrupt,            // any other damage: bad headers, data shorter or longer than declared
        TooManyEntries,
        TooLarge,           // more inflated bytes than allowed
        WriteFailed,        // the disk refused a write
    };

    static constexpr qint64 kMaxEntries = 100000;
    static constexpr qint64 kMaxInflatedBytes = qint64(2) << 30;  // 2 GiB
    // Deeper names are refused: removal of a refused tree must be able to reach every level.
    static constexpr int kMaxDepth = 256;

    // Unpacks the archive at archivePath into a new folder at folderPath (its parent must exist).
    static Result unpack(const QString& archivePath, const QString& folderPath);

    // A short English text for a result, for log lines.
    static QString resultText(Result result);

    // Test seam: other caps on entries and inflated bytes (0 restores the default).
    static void setLimitsForTesting(qint64 maxEntries, qint64 maxInflatedBytes);
};
