// Remembers, per path, whether the text search should look into an item: links, named pipes and
// sockets are not searched. A remembered answer stays until reset, even when the item changes.
// The shared instance is used from several threads (plugins search on their own): every access
// takes the cache's lock.
#pragma once

#include <QHash>
#include <QString>
#include <QVariantMap>
#include <mutex>

class FileLookupCache {
public:
    // The shared cache, created empty on first use and kept until the process ends.
    static FileLookupCache& instance();

    FileLookupCache();
    FileLookupCache(const FileLookupCache&) = delete;
    FileLookupCache& operator=(const FileLookupCache&) = delete;

    // Forgets every remembered answer.
    void reset();
    // The remembered answer; otherwise false for a symbolic link, a named pipe or a socket and true
    // for anything else (a missing path included), remembered from then on.
    bool shouldScanFile(const QString& path);

    // A copy of the remembered answers: path to bool.
    QVariantMap cacheDictionary() const;
    // Replaces the remembered answers (each value read as a bool).
    void setCacheDictionary(const QVariantMap& dictionary);

private:
    mutable std::mutex mutex_;
    QHash<QString, bool> answers_;
};
