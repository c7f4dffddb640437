// The login items: the programs a desktop session starts when a user logs in, kept as
// freedesktop autostart entries (".desktop" files).
// - A user's items are the entries of "<home>/.config/autostart" for each home folder, in the
//   order of their file names' bytes; an entry marked "Hidden=true" is no item. Root reads them
//   through a UserFolderWalk: no link is followed, and a file counts only as a regular file with
//   one link, owned by that user or root, of at most 64 KiB.
// - The session's items are those the calling user's session starts: "/etc/xdg/autostart" under
//   the root merged by file name with the calling user's own folder, whose entry wins (and, when
//   hidden, hides the system's).
// - Removing an item hides it, every other line of its file kept: the user's own file is rewritten
//   whole, keeping its owner, group and mode; a system entry gets a hidden copy of the same name in
//   the calling user's folder. "/etc/xdg" is never written.
// The operations keep no state and may be called from any thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <optional>

#include "inventory/LoginItemEntry.h"

class LoginItems {
public:
    using Entries = QList<std::shared_ptr<LoginItemEntry>>;

    // The session's items that name a program that is there, in file-name order, each with its
    // URL and, as its name, the program's file name (percent-decoded, ".app" and the extension
    // dropped from a name ending in ".app").
    static Entries loginItems();
    // The names of loginItems, in the same order.
    static QStringList loginItemNames();
    // removeLoginItemURL with the entry's URL; false without one.
    static bool removeLoginItem(const LoginItemEntry& entry);
    // removeLoginItemURL with the URL of the first session item of that name; false when none has it.
    static bool removeLoginItemName(const QString& name);
    // Hides the first item of that name and user among enumerateLoginItems, in its user's own
    // file; true when the file was rewritten.
    static bool removeLoginItemName(const QString& name, const QString& user);
    // Hides the first session item whose URL equals the URL and whose hiding succeeds.
    static bool removeLoginItemURL(const QUrl& url);

    // Every user's items, users in home-folder order: name "Name" less a trailing ".app" (absent
    // without one), URL that of "Exec" (absent without one or when its program is not there),
    // user the home folder's name, plistFilePath the entry's file.
    static Entries enumerateLoginItems();
    // One single-key map per user whose autostart folder could be read: user name -> items.
    static QList<QMap<QString, Entries>> enumerateLoginItemsForUsers();

    // The program that an "Exec" value's bytes (UTF-8) name: the value's first field, absolute or
    // looked up in /usr/local/sbin, /usr/local/bin, /usr/sbin, /usr/bin, /sbin and /bin, under
    // the root; its file URL when something is there (nothing is mounted to find out), else
    // nullopt.
    static std::optional<QUrl> getFileURLFromAliasData(const QByteArray& data);
};
