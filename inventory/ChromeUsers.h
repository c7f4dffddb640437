// The names of a user's Google Chrome profiles, read from the browser's "Local State" file
// ("<home>/.config/google-chrome/Local State"). Root reads it through a UserFolderWalk: no link is
// followed, and the file counts only as a regular file with one link, owned by the home folder's
// owner or root, of at most 8 MiB. The operations keep no state.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

class ChromeUsers {
public:
    // The calling user's "Local State" file, and the one under a home folder (a trailing "/" or
    // none gives the same path).
    static QString chromeStateFilePath();
    static QString chromeStateFilePath(const QString& homeFolder);

    // The keys of "profile" / "info_cache" (the profile folders' names). An empty list when the
    // file is missing, unreadable or not UTF-8, or a value on the way is no JSON object; nullopt
    // when the text is not JSON or "profile" or "info_cache" is missing.
    static std::optional<QStringList> getChromeUsers(const QString& homeFolder);
    static std::optional<QStringList> getChromeUsers();
};
