// The file work of a daemon or user-agent update: the downloaded archive unpacked into a folder
// of its own in the updates folder, the new executable or bundle found in its "build" folder, and
// that item put in the installed one's place.
//
// Nothing installed is ever written into: the new item is copied beside the installed one (same
// folder, so the same file system) under a hidden name and then renamed over it (a file) or
// exchanged with it (a bundle), so that the installed path always holds a whole old or a whole
// new item. A running executable cannot be written anyway (ETXTBSY), but it can be replaced.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class PackageInstall {
public:
    // Unpacks the archive into a new folder (mode 0700) in the updates folder. The folder, or
    // nullopt and why not.
    static std::optional<QString> unpack(const QString& archivePath, QString* error);

    // The first of the names inside the folder that is a regular file (a folder when `bundle`);
    // a link is never taken. nullopt when none is.
    static std::optional<QString> findItem(const QString& folder, const QStringList& names, bool bundle);

    // Copies the regular file beside the destination (mode 0755, synced to disk) and renames the
    // copy over the destination. False and why when it could not; the destination is then as it
    // was and no copy is left.
    static bool replaceFile(const QString& source, const QString& destination, QString* error);

    // Copies the bundle folder beside the destination (links kept as links, modes kept), syncs
    // it, exchanges it with the bundle at the destination (or renames it there when there is
    // none) and removes the old bundle, or renames it to `keepAt` when given (a path in the same
    // folder where nothing is; should that rename fail, the old bundle is removed). False and why
    // when it could not; the destination is then as it was and no copy is left.
    static bool replaceBundle(const QString& source, const QString& destination, QString* error,
                              const QString& keepAt = QString());

    // A new hidden name beside the path: ".<name>.<uuid>.new" in the same folder.
    static QString besidePath(const QString& path);
};
