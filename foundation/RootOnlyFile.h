// Reading and creating the small files that configure the daemon (keys, tokens, settings that an
// administrator places in the install folder). Such a file is trusted only when it is a regular
// file reached without following a link at its last component, owned by root (or by the daemon's
// own effective user) and not writable by group or others.
#pragma once

#include <QByteArray>
#include <QString>

class RootOnlyFile {
public:
    enum class Status {
        Ok,
        Missing,           // nothing at the path
        NotRegular,        // a symbolic link, a folder, a FIFO, a device, ...
        WrongOwner,        // owned by neither root nor the effective user
        WritableByOthers,  // group or others may write it
        TooLarge,          // larger than the caller's limit
        Unreadable,        // any other open or read failure
    };

    struct Contents {
        Status status = Status::Unreadable;
        QByteArray bytes;  // the whole file when status is Ok
        bool ok() const { return status == Status::Ok; }
    };

    // Opens the file with O_NOFOLLOW and O_NONBLOCK (a FIFO never blocks), checks it and reads at
    // most maxBytes.
    static Contents read(const QString& path, qint64 maxBytes);

    // Creates the file with the bytes, mode 0600, atomically and only when nothing is at the
    // path yet: the bytes are written to a temporary file beside it, which is then linked into
    // place (a link never replaces an existing file). Creates the parent folders when missing.
    // False when the file exists or cannot be written.
    static bool createExclusive(const QString& path, const QByteArray& bytes);

    // A short English reason for a status, for log lines.
    static QString statusText(Status status);
};
