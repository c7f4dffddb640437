/*
 * Lists and hides the programs that start with a desktop session, as described by ".desktop"
 * files. The session view merges the system folder with the caller's own and keeps entries whose
 * program is found on disk; the per-user view goes through the home folders and keeps visible
 * entries even without a program. Removal deletes no file: it rewrites a user's entry in hidden
 * form, or covers a system entry with a hidden one of the same name, which wins at the next merge.
 * Nothing is cached, so each call reads the folders anew.
 */
#include "inventory/LoginItems.h"

#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/FolderPaths.h"
#include "foundation/PathCodec.h"
#include "foundation/StrictUtf8.h"
#include "foundation/UserFolderWalk.h"
#include "inventory/AutostartEntry.h"

namespace {

constexpr qint64 kMaxEntryBytes = 64 * 1024;
// The mode desktop sessions give the autostart entries they write.
constexpr mode_t kOverrideMode = 0644;
const QString kAutostartFolder = QStringLiteral(".config/autostart");
const QString kSystemAutostartFolder = QStringLiteral("/etc/xdg/autostart");
const QString kEntryExtension = QStringLiteral(".desktop");
const QString kAppExtension = QStringLiteral(".app");
// The order decides which file a bare program name means: "tool" in both /usr/local/bin and
// /usr/bin gives the first. The PATH variable plays no part.
const char* const kProgramFolders[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// One entry file of an autostart folder.
struct EntryFile {
    QString fileName;
    AutostartEntry entry;
    // Kept beside the parsed entry because hiddenForm() works from the file's bytes.
    QByteArray bytes;
};

// The readable entries of an autostart folder, hidden ones included, in file-name order.
QList<EntryFile> readEntries(const UserFolderWalk& folder) {
    QList<EntryFile> files;
    for (const QString& name : folder.entryNames()) {
        if (!name.endsWith(kEntryExtension)) continue;
        const auto file = folder.readFile(name, kMaxEntryBytes);
        // A file that cannot be read or parsed is left out and does not stop the rest.
        if (!file) continue;
        const auto entry = AutostartEntry::parse(file->bytes);
        if (entry) files.append({name, *entry, file->bytes});
    }
    return files;
}

UserFolderWalk userAutostartFolder(const QString& home) { return UserFolderWalk(home).folder(kAutostartFolder); }

// The calling user's own autostart folder; its files count when the caller (or root) owns them.
UserFolderWalk callerAutostartFolder(bool create) {
    return UserFolderWalk(FolderPaths::homeFolder(), ::geteuid()).folder(kAutostartFolder, create);
}

// "/home/ann/" gives "ann". The loop leaves a lone "/" in place, and the result is then "".
QString lastComponent(const QString& path) {
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    return trimmed.mid(trimmed.lastIndexOf(QLatin1Char('/')) + 1);
}

// "Mail.app" gives "Mail"; an absent name stays absent.
std::optional<QString> withoutAppExtension(const std::optional<QString>& name) {
    if (name && name->endsWith(kAppExtension)) return name->chopped(kAppExtension.size());
    return name;
}

std::optional<QUrl> programURL(const AutostartEntry& entry) {
    if (!entry.exec) return std::nullopt;
    return LoginItems::getFileURLFromAliasData(entry.exec->toUtf8());
}

// The name of a session item: its URL's last path component, percent-decoded; one ending in
// ".app" loses its extension.
QString nameFromURL(const QUrl& url) {
    // The path is split while still encoded, so an encoded "/" cannot count as a separator. A last
    // component "My%20Tool.app" gives "My Tool".
    const QString component = lastComponent(url.path(QUrl::FullyEncoded));
    QString name = QUrl::fromPercentEncoding(component.toUtf8());
    if (name.endsWith(kAppExtension)) name.chop(kAppExtension.size());
    return name;
}

LoginItems::Entries userEntries(const QString& home, const QList<EntryFile>& files) {
    LoginItems::Entries entries;
    const QString user = lastComponent(home);
    const QString folder = home + QLatin1Char('/') + kAutostartFolder + QLatin1Char('/');
    for (const EntryFile& file : files) {
        if (file.entry.hidden) continue;
        // The URL may be absent here; the entry is listed all the same, under the name its file
        // gives.
        auto entry = LoginItemEntry::initWithURL(programURL(file.entry), withoutAppExtension(file.entry.name), user);
        entry->setPlistFilePath(folder + file.fileName);
        entries.append(entry);
    }
    return entries;
}

// Hides an entry of the folder, read anew: it must still be a visible entry that `stillMeant`
// accepts. The file is replaced whole, keeping its owner, group and mode.
template <typename Accept>
bool hideEntry(const UserFolderWalk& folder, const QString& fileName, const Accept& stillMeant) {
    // The file may have changed since it was listed, so the checks and the hidden form use the
    // bytes read now, not the earlier ones.
    const auto file = folder.readFile(fileName, kMaxEntryBytes);
    if (!file) return false;
    const auto entry = AutostartEntry::parse(file->bytes);
    // An entry that is already hidden gives false, so hiding the same one twice succeeds only
    // once.
    if (!entry || entry->hidden || !stillMeant(*entry)) return false;
    const auto hidden = AutostartEntry::hiddenForm(file->bytes);
    return hidden && folder.replaceFile(fileName, *file, *hidden);
}

// The session's entries: the system's merged by file name with the caller's own, whose entry
// wins; hidden ones dropped; in the order of the file names' bytes.
struct SessionEntry {
    EntryFile file;
    bool fromUser = false;
};

QList<SessionEntry> sessionEntries() {
    std::map<QByteArray, SessionEntry> merged;
    const UserFolderWalk system(FolderPaths::systemPath(kSystemAutostartFolder), ::geteuid());
    for (const EntryFile& file : readEntries(system)) merged[PathCodec::encode(file.fileName)] = {file, false};
    // Must run after the system's entries, since the later assignment replaces the earlier one. A
    // user file that readEntries drops, such as one that does not parse, overrides nothing.
    for (const EntryFile& file : readEntries(callerAutostartFolder(false)))
        merged[PathCodec::encode(file.fileName)] = {file, true};
    QList<SessionEntry> entries;
    for (const auto& [key, entry] : merged) {
        // Hidden entries are dropped only after the merge. If they were left out sooner, a hidden
        // user entry could not cover the visible system entry of the same name, and a removed item
        // would come back.
        if (!entry.file.entry.hidden) entries.append(entry);
    }
    return entries;
}

bool hideSessionEntry(const SessionEntry& session, const QUrl& url) {
    if (session.fromUser) {
        // The test is repeated on the file as read again: an entry that now starts another program
        // is left alone.
        return hideEntry(callerAutostartFolder(false), session.file.fileName,
                         [&url](const AutostartEntry& entry) { return programURL(entry) == url; });
    }
    // A system entry is hidden by an entry of the same name in the caller's own folder.
    const auto hidden = AutostartEntry::hiddenForm(session.file.bytes);
    // The folder is asked for with create set, since a caller without entries may have no
    // autostart folder yet.
    return hidden && callerAutostartFolder(true).createFile(session.file.fileName, *hidden, kOverrideMode);
}

}  // namespace

LoginItems::Entries LoginItems::loginItems() {
    Entries entries;
    for (const SessionEntry& session : sessionEntries()) {
        const auto url = programURL(session.file.entry);
        // The name comes from the program, not from the entry: one named "Mail" that runs
        // /usr/bin/mailer is listed as "mailer". The user stays "".
        if (url) entries.append(LoginItemEntry::initWithURL(url, nameFromURL(*url)));
    }
    return entries;
}

QStringList LoginItems::loginItemNames() {
    QStringList names;
    for (const auto& entry : loginItems()) names.append(entry->name().value_or(QString()));
    return names;
}

// Only the URL counts. The entry's name and user are not looked at, and the search covers the
// caller's session even when the entry names another user.
bool LoginItems::removeLoginItem(const LoginItemEntry& entry) {
    const auto url = entry.url();
    return url && removeLoginItemURL(*url);
}

bool LoginItems::removeLoginItemName(const QString& name) {
    for (const auto& entry : loginItems()) {
        // The first item with the name settles the result; a later one with the same name is not
        // tried when this removal fails.
        if (entry->name() == name) return removeLoginItem(*entry);
    }
    return false;
}

// Works on the named user's own folder and compares the name written in the entry, less ".app",
// where the form without a user compares the program's file name. An entry without a name never
// matches. The first match settles the result, but a home without a match lets the search go on to
// another home with the same last component.
bool LoginItems::removeLoginItemName(const QString& name, const QString& user) {
    for (const QString& home : FolderPaths::getUserFolderPaths()) {
        if (lastComponent(home) != user) continue;
        const UserFolderWalk folder = userAutostartFolder(home);
        for (const EntryFile& file : readEntries(folder)) {
            if (file.entry.hidden || withoutAppExtension(file.entry.name) != name) continue;
            return hideEntry(folder, file.fileName, [&name](const AutostartEntry& entry) {
                return withoutAppExtension(entry.name) == name;
            });
        }
    }
    return false;
}

bool LoginItems::removeLoginItemURL(const QUrl& url) {
    for (const SessionEntry& session : sessionEntries()) {
        // An entry whose program is not found equals no URL. When hiding fails, the search goes on
        // to the next entry with this URL; it stops at the first success, so one call hides at
        // most one entry.
        if (programURL(session.file.entry) == url && hideSessionEntry(session, url)) return true;
    }
    return false;
}

LoginItems::Entries LoginItems::enumerateLoginItems() {
    Entries entries;
    for (const QString& home : FolderPaths::getUserFolderPaths()) {
        const UserFolderWalk folder = userAutostartFolder(home);
        if (folder.isOpen()) entries.append(userEntries(home, readEntries(folder)));
    }
    return entries;
}

QList<QMap<QString, LoginItems::Entries>> LoginItems::enumerateLoginItemsForUsers() {
    QList<QMap<QString, Entries>> users;
    for (const QString& home : FolderPaths::getUserFolderPaths()) {
        const UserFolderWalk folder = userAutostartFolder(home);
        // A home whose folder cannot be opened gets no map, while an open folder without visible
        // entries gives its user an empty list.
        if (!folder.isOpen()) continue;
        // One map per home, each with a single key, keeps "/home/ann" and "/srv/ann" apart, where
        // one shared map would let the second replace the first.
        QMap<QString, Entries> user;
        user.insert(lastComponent(home), userEntries(home, readEntries(folder)));
        users.append(user);
    }
    return users;
}

// Takes the text of a command and finds the file of its program. An absolute path is the only
// candidate, a bare name is tried in each program folder, and a relative path such as "bin/tool"
// has no candidates and gives nullopt.
std::optional<QUrl> LoginItems::getFileURLFromAliasData(const QByteArray& data) {
    const auto text = StrictUtf8::decode(data);
    if (!text) return std::nullopt;
    const auto program = AutostartEntry::programField(*text);
    // A zero character would end the path early in the system call, so that another file would be
    // tested than the one the URL names.
    if (!program || program->contains(QChar(0))) return std::nullopt;
    QStringList candidates;
    if (program->startsWith(QLatin1Char('/'))) {
        candidates.append(FolderPaths::systemPath(*program));
    } else if (!program->contains(QLatin1Char('/'))) {
        for (const char* folder : kProgramFolders)
            candidates.append(FolderPaths::systemPath(QLatin1String(folder) + QLatin1Char('/') + *program));
    }
    for (const QString& candidate : candidates) {
        struct stat st {};
        // Links are followed, so a broken one counts as missing. Existence is enough: neither the
        // kind of file nor its execute permission is tested. The flag keeps the test from setting
        // off an automount.
        if (::fstatat(AT_FDCWD, PathCodec::encode(candidate).constData(), &st, AT_NO_AUTOMOUNT) == 0)
            return QUrl::fromLocalFile(candidate);
    }
    return std::nullopt;
}
