/*
 * Holds the browser extensions found, with the user and profile names they are grouped by, and
 * answers lookups and text reports from them. The three lists share one mutex, which is held only
 * while a list is read, copied or changed; filters and reports work on copies, so file dates are
 * read without the lock. The reports go through users, then profiles, and pick the matching
 * extensions by both names, so an extension whose names are missing from the lists does not
 * appear. Each list is copied separately, so a report made during a change may mix old and new
 * state.
 */
#include "inventory/BrowserExtCollection.h"

#include "foundation/DateExtensions.h"
#include "foundation/FileManagerExtensions.h"

namespace {

// The three texts of an item's block in both reports.
QStringList blockTexts(const BrowserExtensionItem& extension) {
    const auto modified = FileManagerExtensions::fileModifiedDate(extension.filePath());
    // An unknown modification date still gives a third, empty text, so the block keeps its three
    // lines.
    return {QStringLiteral("Name: ") + extension.getName(), QStringLiteral("Path: ") + extension.filePath(),
            modified ? QStringLiteral("Modified: ") + DateExtensions::toString(*modified) : QString()};
}

}  // namespace

// Filters a copy of the list, keeping its order and passing over null entries. The results point
// to the same items as the collection, not to duplicates of them.
template <typename Accept>
BrowserExtCollection::Extensions BrowserExtCollection::extensionsWhere(const Accept& accept) const {
    Extensions found;
    for (const auto& extension : extensionList()) {
        if (extension && accept(*extension)) found.append(extension);
    }
    return found;
}

std::shared_ptr<BrowserExtensionItem> BrowserExtCollection::getExtension(qint64 index) const {
    std::lock_guard lock(mutex_);
    // With three entries, 0 to 2 are valid, while -1 and 3 give null. An entry that is itself null
    // also comes back as null, so callers have to test the result in any case.
    if (index < 0 || index >= extensionList_.size()) return nullptr;
    return extensionList_.at(index);
}

qint64 BrowserExtCollection::getExtensionCount() const {
    std::lock_guard lock(mutex_);
    return extensionList_.size();
}

std::optional<QString> BrowserExtCollection::getExtensionFilePath(qint64 index) const {
    // The null test is needed even for an index below an earlier getExtensionCount, since the list
    // may have been replaced between the two calls.
    const auto extension = getExtension(index);
    if (!extension) return std::nullopt;
    return extension->filePath();
}

std::optional<QString> BrowserExtCollection::getExtensionName(qint64 index) const {
    const auto extension = getExtension(index);
    if (!extension) return std::nullopt;
    return extension->name();
}

BrowserExtCollection::Extensions BrowserExtCollection::extensionsForUserName(const QString& userName) const {
    return extensionsWhere([&](const BrowserExtensionItem& item) { return item.userName() == userName; });
}

BrowserExtCollection::Extensions BrowserExtCollection::extensionsForBrowserProfile(const QString& profileName) const {
    return extensionsWhere([&](const BrowserExtensionItem& item) { return item.profileName() == profileName; });
}

// Both names must match, because two users can have profiles of the same name.
BrowserExtCollection::Extensions BrowserExtCollection::extensionsForBrowserProfile(const QString& profileName,
                                                                                   const QString& userName) const {
    return extensionsWhere([&](const BrowserExtensionItem& item) {
        return item.profileName() == profileName && item.userName() == userName;
    });
}

void BrowserExtCollection::addUserName(const QString& userName) {
    std::lock_guard lock(mutex_);
    // Keeps the first position of a name given twice; otherwise the reports would list that user's
    // extensions once for each copy.
    if (!userNameList_.contains(userName)) userNameList_.append(userName);
}

void BrowserExtCollection::addProfileName(const QString& profileName) {
    std::lock_guard lock(mutex_);
    if (!profileNameList_.contains(profileName)) profileNameList_.append(profileName);
}

QStringList BrowserExtCollection::getSystemReportInfo() const {
    QStringList lines;
    const QStringList profiles = profileNameList();
    // Extensions with an empty profile name and an empty user name belong to nobody in particular.
    // They are collected once here and repeated under each user, so an empty user list gives an
    // empty report.
    const Extensions unowned = extensionsForBrowserProfile(QString(""), QString(""));
    for (const QString& user : userNameList()) {
        lines.append(QStringLiteral("user name: ") + user);
        for (const QString& profile : profiles) {
            const Extensions extensions = extensionsForBrowserProfile(profile, user);
            // The profile list is common to all users, so a profile in which this user has no
            // extensions gets no heading. The user's own line is written regardless.
            if (extensions.isEmpty()) continue;
            lines.append(QStringLiteral("profile name: ") + profile);
            for (const auto& extension : extensions) addSystemReportExtension(lines, *extension);
        }
        for (const auto& extension : unowned) addSystemReportExtension(lines, *extension);
    }
    return lines;
}

// Walks the lists as getSystemReportInfo does, but shows the level by indentation in place of
// label texts: users at 0, profiles at 1, their extensions at 2, and extensions without an owner
// at 1, directly under the user.
QStringList BrowserExtCollection::getSystemReportInfoExt() const {
    QStringList lines;
    const QStringList profiles = profileNameList();
    const Extensions unowned = extensionsForBrowserProfile(QString(""), QString(""));
    for (const QString& user : userNameList()) {
        addSystemReportItem(lines, user, 0);
        for (const QString& profile : profiles) {
            const Extensions extensions = extensionsForBrowserProfile(profile, user);
            if (extensions.isEmpty()) continue;
            addSystemReportItem(lines, profile, 1);
            for (const auto& extension : extensions) addSystemReportExtensionItem(lines, *extension, 2);
        }
        for (const auto& extension : unowned) addSystemReportExtensionItem(lines, *extension, 1);
    }
    return lines;
}

void BrowserExtCollection::addSystemReportItem(QStringList& lines, const QString& item, int32_t indent) {
    // Each level is four blanks, so level 2 gives eight; a negative level counts as 0. Widening
    // before the multiplication keeps a large level from overflowing 32 bits.
    lines.append(QString(qMax<qsizetype>(0, qsizetype(indent) * 4), QLatin1Char(' ')) + item);
}

void BrowserExtCollection::addSystemReportExtensionItem(QStringList& lines, const BrowserExtensionItem& extension,
                                                        int32_t indent) {
    for (const QString& text : blockTexts(extension)) addSystemReportItem(lines, text, indent);
    // The line that separates blocks holds one blank at every level, so it is not an empty text.
    lines.append(QStringLiteral(" "));
}

void BrowserExtCollection::addSystemReportExtension(QStringList& lines, const BrowserExtensionItem& extension) {
    lines.append(blockTexts(extension));
}

// Matches anywhere in the path and by exact case, so a file inside a folder of that name is
// ignored as well.
bool BrowserExtCollection::shouldFileBeIgnored(const QString& path) { return path.contains(QLatin1String(".DS_Store")); }

BrowserExtCollection::Extensions BrowserExtCollection::extensionList() const {
    std::lock_guard lock(mutex_);
    // Hands out a copy, so the caller can go through it while another thread replaces the list;
    // the items themselves stay shared.
    return extensionList_;
}

void BrowserExtCollection::setExtensionList(const Extensions& list) {
    std::lock_guard lock(mutex_);
    extensionList_ = list;
}

QStringList BrowserExtCollection::userNameList() const {
    std::lock_guard lock(mutex_);
    return userNameList_;
}

void BrowserExtCollection::setUserNameList(const QStringList& list) {
    std::lock_guard lock(mutex_);
    // Replaces the list as given: duplicates are dropped only by addUserName, not here.
    userNameList_ = list;
}

QStringList BrowserExtCollection::profileNameList() const {
    std::lock_guard lock(mutex_);
    return profileNameList_;
}

void BrowserExtCollection::setProfileNameList(const QStringList& list) {
    std::lock_guard lock(mutex_);
    profileNameList_ = list;
}
