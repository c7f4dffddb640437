// Diagnostic packages: a list of files turned into one zip file in a target folder. Each file is
// copied into the scratch folder "temp_files" of the target folder, on the way decrypted with the
// file key and, for the archived state files, turned into readable text; the scratch folder's files
// are then zipped, each at the top level under its own name, and the scratch folder is removed
// whatever the outcome.
//
// A package leaves the machine, so it carries no credential and nothing that a user could lead
// root to read:
// - the text forms of archives and JSON texts show "xxxxxx" as the value of every token key, at
//   every depth (Redaction); decrypted bytes that have no text form are left out;
// - a settings file of KEY=VALUE lines (addSettingsFilePath) shows "xxxxxx" as the value of every
//   token key;
// - every file is opened without following a link in its last component and without waiting
//   (O_NONBLOCK), and copied only when the opened item is a regular file; inside a user's home
//   folder every folder on the way is opened the same way, and the file must be the user's or
//   root's and have one link (UserFolderWalk);
// - a file longer than 256 MiB, or one that would take the scratch files past 1 GiB, is left out
//   with "Failed to copy file: <path>".
// Files are streamed in 64 KiB chunks; only files to decrypt, convert or mask are read whole, up
// to 64 MiB.
//
// Builds run one at a time in the process (they would share the scratch folder). The package is
// "diagnostic_info-" + the UTC time as "yyyyMMddHHmmss" + ".zip", mode 0600, in the target folder;
// a name already taken moves it to the next second, so that no package is ever overwritten.
//
// A packager is used by one thread at a time.
#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include "foundation/AgentClock.h"

class FilePackager {
public:
    enum Decryption : qint64 {
        DecryptionNone = 0,
        DecryptionRC4 = 1,   // the data form of RC4Encrypt with the file key
        DecryptionAES = 2,   // DataAESCrypt with the file key: the encrypted keyed archives
        DecryptionText = 3,  // FileEncryption::decryptString of the file's text: the policy file
    };
    enum DataConversion : qint64 {
        DataConversionNone = 0,  // the bytes under the file's own name
        DataConversionText = 1,  // readable text under the file's name with ".txt" appended
    };

    // One file to package. Any other decryption code counts as none; any other conversion code
    // writes nothing for the entry.
    struct Entry {
        QString filePath;
        qint64 decryption = DecryptionNone;
        qint64 dataConversion = DataConversionNone;
        // A KEY=VALUE settings file whose token values are masked (addSettingsFilePath).
        bool masksTokenValues = false;

        bool operator==(const Entry&) const = default;
    };

    static inline const QString kPackageNamePrefix = QStringLiteral("diagnostic_info-");
    static inline const QString kPackageNameSuffix = QStringLiteral(".zip");
    static inline const QString kScratchFolderName = QStringLiteral("temp_files");
    static constexpr qint64 kMaxFileBytes = qint64(256) << 20;
    static constexpr qint64 kMaxScratchBytes = qint64(1) << 30;
    static constexpr qint64 kMaxWholeReadBytes = qint64(64) << 20;

    // No entries; the package is named by the clock's time.
    explicit FilePackager(std::shared_ptr<AgentClock> clock = AgentClock::systemClock());

    // Each adds an entry when an item exists at the path (links followed); true when it did.
    bool addFilePath(const QString& path);
    bool addFilePath(const QString& path, qint64 decryptAlgorithm);
    bool addFilePath(const QString& path, qint64 decryptAlgorithm, qint64 dataConversion);
    // A settings file of KEY=VALUE lines (its encoding named by a byte-order mark, else UTF-8),
    // packaged under its own name as UTF-8 text in which the value of every line whose key names
    // a credential is "xxxxxx". A file that is not such text is left out.
    bool addSettingsFilePath(const QString& path);
    // When the folder exists: every item of its listing without descent (links left out) whose
    // name does not end in ".DS_Store", added as by addFilePath; true when one was added.
    bool addFilesInPath(const QString& folder);
    // The same listing, keeping the names that begin with the prefix and end with the suffix;
    // only the given one is tested when the other is absent, and nothing is kept when both are.
    bool addFilesInPath(const QString& folder, const std::optional<QString>& prefix,
                        const std::optional<QString>& extension);

    // Builds the package; true when it was made, its path then in packageFilePath. False at once,
    // without touching anything, when the target folder does not exist or there are no entries.
    bool buildPackageFile();

    // The text form of an unarchived object, with "xxxxxx" as the value of every token key at
    // every depth: a dictionary's compact JSON, a list's indented JSON; for a dictionary that JSON
    // cannot carry (it holds a date) one line "<key>: <value's description>\n" per key, the keys
    // sorted by the locale's order without regard to case. Nothing for an absent value, a value of
    // another kind or a list that JSON cannot carry.
    static std::optional<QString> buildJSONString(const QVariant& object);

    QList<Entry> filePaths() const { return filePaths_; }
    void setFilePaths(const QList<Entry>& entries) { filePaths_ = entries; }
    QString targetFolderPath() const { return targetFolderPath_; }
    void setTargetFolderPath(const QString& path) { targetFolderPath_ = path; }
    // "" from the start of a build until a package has been made.
    QString packageFilePath() const { return packageFilePath_; }
    void setPackageFilePath(const QString& path) { packageFilePath_ = path; }

    // Test seams: other caps on one file and on the scratch files (0 restores the default), and a
    // zip step that fails.
    static void setLimitsForTesting(qint64 maxFileBytes, qint64 maxScratchBytes);
    static void setZipFailsForTesting(bool fails);

private:
    bool addEntry(const Entry& entry);
    bool addListing(const QString& folder, const std::function<bool(const QString& name)>& keep);
    bool build();

    const std::shared_ptr<AgentClock> clock_;
    QList<Entry> filePaths_;
    QString targetFolderPath_;
    QString packageFilePath_;
};
