// The exclusions the console assigned to the machine: its items exactly as received (kept in
// "exclusions.dat" in the Data folder), one ExcludedItem per item, and the list of file paths
// excluded from malware protection, which plugins ask about.
//
// Paths are compared exactly as the console wrote them: Linux file systems tell letter case
// apart, so /tmp/Tools is not excluded when /tmp/tools is listed; nothing is resolved or
// normalised on either side.
//
// Threads. The controller parses on the main thread; plugins ask from any thread. The three lists
// form one immutable snapshot that a parse builds whole and swaps in under the list's lock, so a
// reader never sees them half refilled.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <memory>
#include <mutex>

#include "policy/ExcludedItem.h"

class Exclusions {
public:
    struct Lists {
        // The console's items as received.
        QVariantList exclusionsArray;
        // One record per item read, in the console's order.
        QList<ExcludedItem> excludedItems;
        // The excluded file paths, in the console's order (a path listed twice is here twice).
        QStringList excludedFilePaths;
    };

    // The shared list, made and loaded at first use and never destroyed.
    static Exclusions& instance();
    // A list of its own over the folder's "exclusions.dat" ("": the Data folder); loads it.
    explicit Exclusions(const QString& dataFolder = QString());
    Exclusions(const Exclusions&) = delete;
    Exclusions& operator=(const Exclusions&) = delete;

    // The Data folder's "exclusions.dat", making the folder when it is missing.
    static QString exclusionsFilePath();
    QString filePath() const;

    // Empties the lists and parses the file's items; a file that cannot be read counts as an
    // empty list (and is removed by the parse's save).
    void load();
    // Writes the items, or removes the file when there are none.
    void save();
    // Empties the items and saves; the records and the path list stay until the next parse.
    void reset();

    // Replaces everything with the console's items (nothing or an empty list empties it), then
    // saves and logs the path list. True when there were items and all were read. An item whose
    // texts the file cannot hold is left out, with a line naming the field. A malformed item (not
    // a dictionary, or a value of the wrong kind) is kept as received but gives no record and no
    // path, with a line naming its place; the items around it count as usual. An answer that is
    // not a list changes nothing.
    bool parseExclusionData(const QVariant& items);

    // The path list holds exactly this path.
    bool isFilePathExcluded(const QString& path) const;
    // A backslash or ":", "%" at both ends, or "HKU" at the start.
    static bool isWindowsPath(const QString& text);
    static bool pathHasWildcard(const QString& text);
    // The path list in the log.
    void debugExclusions() const;

    std::shared_ptr<const Lists> lists() const;
    QVariantList exclusionsArray() const { return lists()->exclusionsArray; }
    QList<ExcludedItem> excludedItems() const { return lists()->excludedItems; }
    QStringList excludedFilePaths() const { return lists()->excludedFilePaths; }

private:
    void setLists(std::shared_ptr<const Lists> lists);

    const QString dataFolder_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Lists> lists_;
    std::mutex saveMutex_;
};
