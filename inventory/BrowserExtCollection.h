// A list of web-browser extensions that its user fills, filtered by user and browser profile, and
// written as two plain-text reports: a flat one and an indented one. Each property is read and
// set whole under the collection's lock; a caller that changes a list reads it, changes the copy
// and sets it back, and serialises such changes itself.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "inventory/BrowserExtensionItem.h"

class BrowserExtCollection {
public:
    using Extensions = QList<std::shared_ptr<BrowserExtensionItem>>;

    // Three empty lists.
    BrowserExtCollection() = default;
    BrowserExtCollection(const BrowserExtCollection&) = delete;
    BrowserExtCollection& operator=(const BrowserExtCollection&) = delete;

    // The item at the index, its filePath or its name; nullptr / nullopt outside 0 .. count - 1.
    std::shared_ptr<BrowserExtensionItem> getExtension(qint64 index) const;
    qint64 getExtensionCount() const;
    std::optional<QString> getExtensionFilePath(qint64 index) const;
    std::optional<QString> getExtensionName(qint64 index) const;

    // The items whose userName, profileName, or both equal the arguments exactly, in list order.
    Extensions extensionsForUserName(const QString& userName) const;
    Extensions extensionsForBrowserProfile(const QString& profileName) const;
    Extensions extensionsForBrowserProfile(const QString& profileName, const QString& userName) const;

    // Append unless an equal text is already there.
    void addUserName(const QString& userName);
    void addProfileName(const QString& profileName);

    // The flat report: per user "user name: <user>", then per profile with items for that user
    // "profile name: <profile>" and each item's block, then the blocks of the items that belong
    // to no profile and no user. A block is "Name: <getName>", "Path: <filePath>" and
    // "Modified: <date in UTC, 2019-05-01 12:00:00 +0000>" ("" when the path has no date).
    QStringList getSystemReportInfo() const;
    // The indented report: the same, with the user's bare name at level 0, each profile at
    // level 1, its items' blocks at level 2 and the items of no profile and no user at level 1.
    QStringList getSystemReportInfoExt() const;
    // Appends the text after four blanks per level (none for a level of 0 or less).
    static void addSystemReportItem(QStringList& lines, const QString& item, int32_t indent);
    // Appends an item's block at the level, then a line holding one blank.
    static void addSystemReportExtensionItem(QStringList& lines, const BrowserExtensionItem& extension, int32_t indent);
    // Appends an item's block, unindented.
    static void addSystemReportExtension(QStringList& lines, const BrowserExtensionItem& extension);
    // The text contains ".DS_Store".
    static bool shouldFileBeIgnored(const QString& path);

    Extensions extensionList() const;
    void setExtensionList(const Extensions& list);
    QStringList userNameList() const;
    void setUserNameList(const QStringList& list);
    QStringList profileNameList() const;
    void setProfileNameList(const QStringList& list);

private:
    template <typename Accept>
    Extensions extensionsWhere(const Accept& accept) const;

    mutable std::mutex mutex_;
    Extensions extensionList_;
    QStringList userNameList_;
    QStringList profileNameList_;
};
