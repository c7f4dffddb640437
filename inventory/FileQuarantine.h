// Takes files and folders out of the user's way: moves them into a removal folder in the calling
// user's Trash ("Quelvane Removals"), or into a folder the caller names, under a free name,
// clearing the immutable flag first. Keeps in memory the paths whose move failed; nothing else
// is kept on disk. The lists are guarded by the instance's lock.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantList>
#include <mutex>
#include <optional>

class FileQuarantine {
public:
    // The shared instance, made on first use and kept until the process ends.
    static FileQuarantine& instance();

    // Both lists absent. Tests make their own.
    FileQuarantine() = default;
    FileQuarantine(const FileQuarantine&) = delete;
    FileQuarantine& operator=(const FileQuarantine&) = delete;

    // Makes both lists, empty, when they are absent; then appends the object unless it is absent
    // (an invalid QVariant) or an equal one is there. Always true.
    bool addFileToQuarantine(const QVariant& object);
    // The lists; nullopt until the first addFileToQuarantine. While they are absent, failed moves
    // are not recorded.
    std::optional<QVariantList> quarantineFileArray() const;
    std::optional<QStringList> errorQuarantineFileArray() const;

    // moveFileToQuarantine on every path, in order, whatever each gives; true when one moved.
    bool moveFilesToQuarantine(const QStringList& paths);
    bool moveFilesToQuarantine(const QStringList& paths, const QString& quarantineFolder);
    // Moves the item into the folder, which must exist: a missing item or folder, and a failed
    // move, give false and record the path.
    bool moveFileToQuarantine(const QString& path, const QString& quarantineFolder);
    // Moves the item into the removal folder, made when missing. A missing item gives false and
    // no record; a failed move records the path and writes a line to the plain log.
    bool moveFileToQuarantine(const QString& path);
    // Keeps nothing.
    std::optional<QUrl> storeURL(const QUrl& url);

    // The path itself when nothing is there (not even a broken link); else the first free
    // "<path less its extension>_<n>.<extension>" for n = 2, 3, ...: "a/report.pdf" gives
    // "a/report_2.pdf", "a/report.tar.gz" gives "a/report.tar_2.gz", "a/notes" gives "a/notes_2.".
    static QString generateUniqueFilename(const QString& path);
    // The removal folder; the two give the same path.
    static QString quarantineFolderPath();
    static QString quarantineCatalogFolderPath();
    // Makes the removal folder and its missing parents; a failure is left for the move to meet.
    static void verifyQuarantinePath();

private:
    void recordFailure(const QString& path);

    mutable std::mutex mutex_;
    std::optional<QVariantList> quarantineFileArray_;
    std::optional<QStringList> errorQuarantineFileArray_;
};
