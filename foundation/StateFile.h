// The daemon's state files in its Data folder ("settings.dat", "queuedCommands.dat", ...): each
// holds one keyed archive encrypted with the file key (or, for a file that holds no secret, the
// archive in the clear), and is written whole and atomically with mode 0600. The Data folder is
// made with mode 0700 when it is missing. A few hold one line of text instead ("policy.dat");
// their functions live in StateFileText.cpp.
#pragma once

#include <QSet>
#include <QString>
#include <QVariant>

class StateFile {
public:
    // The Data folder joined with the file name; makes the Data folder (and its parents) when it
    // is missing.
    static QString dataFilePath(const QString& fileName);

    enum class Status {
        Ok,
        Missing,  // nothing at the path
        Failed,   // unreadable, not decrypted or not decoded; the reason says which
    };

    struct Contents {
        Status status = Status::Failed;
        QVariant root;   // the archive's root value when status is Ok
        QString reason;  // what failed, for a log line, when status is Failed
        bool ok() const { return status == Status::Ok; }
    };

    // Reads, decrypts and decodes the file with secure coding: every object must be of a class in
    // the allow-list. The decoder's limits grow with the file, so a state file that grows (a long
    // queue) still loads: it may hold as many objects as it has bytes.
    static Contents read(const QString& path, const QSet<QString>& allowedClasses);

    // Archives and encrypts the value and replaces the file with it atomically (mode 0600): the
    // previous file stays until the new one is complete. False, with the reason, when nothing
    // was written.
    static bool write(const QString& path, const QVariant& root, QString* reason = nullptr);

    // The same for a file that holds the archive in the clear, not encrypted.
    static Contents readPlain(const QString& path, const QSet<QString>& allowedClasses);
    static bool writePlain(const QString& path, const QVariant& root, QString* reason = nullptr);

    // The text form: one line, the file encryption's text form of the value (the base64 text of
    // its encrypted UTF-8 bytes), with no line end. `root` holds the decrypted text; an empty file
    // or one that does not decrypt to a text fails.
    static Contents readText(const QString& path);
    // Encrypts the text and replaces the file with its line atomically (mode 0600).
    static bool writeText(const QString& path, const QString& text, QString* reason = nullptr);

    // Removes the temporaries that a replace cut short by a kill leaves beside the state files of
    // the Data folder ("<name>.dat.XXXXXX", "<name>.txt.XXXXXX"); the number removed.
    static int removeInterruptedTemporaries();

    // Removes the file; true when nothing is left at the path.
    static bool remove(const QString& path);

private:
    static Contents readFile(const QString& path, const QSet<QString>& allowedClasses, bool encrypted);
    static bool writeFile(const QString& path, const QVariant& root, bool encrypt, QString* reason);
};
