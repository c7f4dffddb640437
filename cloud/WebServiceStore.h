// The persistent first-in, first-out queue of console posts. Every event and result bound for
// the console's results endpoint becomes a RequestEntry here first and leaves only when the
// console has taken it or refused it for good. The store keeps the queue (oldest first), an
// index of its records by guid, the in-flight mark of the posting loop, and the file
// "queuedRequests.dat" in the Data folder. It posts nothing itself.
//
// The file is a keyed archive in the clear (its records hold no credential), mode 0600, whose
// root is the array of records; it is replaced whole and atomically at every add, update and
// successful remove, and there is no file while the queue is empty. The in-flight mark is never
// saved. A record holding what the archive cannot hold (a text with U+0000 or a lone surrogate,
// a date out of range) stays queued and is posted, but is left out of the file: one record never
// stops the saves. An unreadable file is kept as "queuedRequests.dat.corrupt".
//
// Threads: records are added from any thread while the posting loop runs on the main thread. The
// queue, the index and the mark are guarded by one lock; a save holds a lock of its own over its
// snapshot and its write, so saves reach the file in the order of the changes and readers never
// wait on the disk.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <memory>
#include <mutex>
#include <optional>

#include "cloud/RequestEntry.h"

class WebServiceStore {
public:
    // The shared store: made and loaded from the Data folder's file at first use.
    static WebServiceStore& instance();

    // A store of "queuedRequests.dat" in the Data folder, or of the given file, loaded from it.
    WebServiceStore();
    explicit WebServiceStore(const QString& dataFilePath);
    WebServiceStore(const WebServiceStore&) = delete;
    WebServiceStore& operator=(const WebServiceStore&) = delete;

    // Indexes the record under its guid, appends it to the queue and saves: the file holds it
    // when this returns (unless the archive cannot hold it).
    void add(const std::shared_ptr<RequestEntry>& request);
    // Saves the changes made to a queued record; the record keeps its place. A record that is no
    // longer queued changes nothing.
    void update(const std::shared_ptr<RequestEntry>& request);
    // removeEntry, and a save when it removed something.
    bool remove(const std::shared_ptr<RequestEntry>& request);
    // Takes the record out of the queue and the index without saving; YES when a record left the
    // queue. A record indexed under its guid leaves with its index entry (or, when the queue holds
    // another record of that guid instead, that one does; the queue empties with the index). A
    // record not indexed leaves only when the queue holds that very record. The in-flight mark is
    // cleared when the index ends empty.
    bool removeEntry(const std::shared_ptr<RequestEntry>& request);
    // Empties the queue and the index and deletes the file; the in-flight mark stays.
    void emptyStore();
    // A copy of the queue, oldest first.
    QList<std::shared_ptr<RequestEntry>> getAllEntries() const;

    // Replaces the queue with the file's records and cleans them up. A missing file changes
    // nothing; one that cannot be read or decoded leaves the queue empty, is logged and is
    // renamed with ".corrupt" appended.
    void load();
    // Rewrites the file from the queue, or removes it when the queue is empty.
    void save();
    // Drops the stored records that are stale: every record of result type 0, and every
    // "event.agent.start" that follows another one with nothing but type-0 records between; the
    // first of such a run stays with its job id made "". Saves once when it dropped any.
    void cleanupStoredRequests();

    // The queue's length and its first record (nullptr when empty), as the posting loop reads
    // them.
    qsizetype count() const;
    std::shared_ptr<RequestEntry> front() const;
    // A copy of the index.
    QHash<QString, std::shared_ptr<RequestEntry>> entries() const;
    QString dataFilePath() const;
    void setDataFilePath(const QString& path);
    // The in-flight mark: set while a post of the first record is under way.
    bool processing() const;
    void setProcessing(bool processing);

private:
    bool removeEntryLocked(const std::shared_ptr<RequestEntry>& request);
    // Logs the coding key of a field of the record that the file cannot hold, if any.
    static void reportUnstorable(const char* operation, const RequestEntry& request);

    mutable std::mutex mutex_;
    QList<std::shared_ptr<RequestEntry>> requests_;
    QHash<QString, std::shared_ptr<RequestEntry>> entries_;
    QString dataFilePath_;
    bool processing_ = false;

    std::mutex saveMutex_;
};
