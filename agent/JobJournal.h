// The console jobs in hand: the jobs of a sync answer (or a pushed command) are recorded before the
// first of them runs, and each leaves when its end is stored. A job's records in the request store
// move its entry in the same transaction ("event.command.received" marks it started, its success or
// failure closes it), and so does its hand-over to the command queue, which answers for it then.
//
// At the next start the entries left tell what a kill or a restart cut short: a job that was started
// and never ended is reported failed (its failure closes it, so it is reported once); a job that was
// never started runs then, in its order. So a job runs only once its started mark is on the disk: a
// job whose mark cannot be stored now is held back and marked held (announced, not started: kept in
// order behind its mark), and runs when the disk takes writes again, or once at the next start,
// which does not announce it again.
//
// An entry that cannot be read because something outside it fails (the file key cannot be read) is
// left as it is and read again later; only one whose own bytes do not read is reported failed. A
// journal that cannot be read at all at the start (the database is not open yet) is read whole at a
// later call; the jobs recorded in this run before that are not among what it gives.
//
// The jobs of an answer are taken only when they can be kept (whyJobsCannotBeKept): while changes
// wait for the disk, or while the file system has less than kAnswerRoom free.
//
// One row per job in the queues' database (QueueDatabase, "queues.db" in the Data folder), its
// command, data and id in an encrypted keyed archive. Main thread.
#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "foundation/QueueDatabase.h"

class JobJournal {
public:
    struct Job {
        QString command;
        std::optional<QString> data;
        QString jobId;
        // Held before it ran in the last run, after its "event.command.received" went out: it is
        // not announced again.
        bool announced = false;
    };

    // The room the file system of the queues must have free before a sync, so that the jobs of its
    // answer and the log of their commit fit: 2 MiB. An answer of a thousand jobs takes about
    // 0.8 MB there; the rest leaves room for jobs with more data. The database keeps its own reserve
    // for copying its log back beside this (QueueDatabase), so a disk this full still stores.
    static constexpr qint64 kAnswerRoom = 2 * 1024 * 1024;

    JobJournal();
    ~JobJournal();
    JobJournal(const JobJournal&) = delete;
    JobJournal& operator=(const JobJournal&) = delete;

    // Records the jobs that carry an id, in one transaction, before any of them runs. False when
    // they could not be committed now (they run all the same; the database stores them with the
    // next change that it can store).
    bool record(const QList<Job>& jobs);
    // Closes a job whose end has no record of its own (the restart that ends the process).
    void finish(const QString& jobId);
    // Marks the job started, or held (announced, held back before it ran); true when the mark is on
    // the disk now.
    bool markStarted(const QString& jobId, bool started);
    // Whether everything written to the queues' database is on the disk (see QueueDatabase).
    bool allStored();
    // Why the jobs of an answer taken now could not all be kept, nothing when they can: the queues'
    // database is not open (a read-only disk among the causes) or changes wait for the disk, or its
    // file system is mounted read-only or has less than kAnswerRoom free.
    std::optional<QString> whyJobsCannotBeKept();
    // Calls `listener` when what waited for the disk is stored (QueueDatabase::onStored).
    std::shared_ptr<void> onStored(QueueDatabase::Listener listener);

    struct Leftovers {
        QList<Job> notStarted;   // to run, in their order
        QStringList unfinished;  // started and never ended: to report failed
        qsizetype unreadable = 0;  // entries left for a later read: something outside them failed
        // Something could not be read now (those entries, or the journal itself): a later call with
        // `onlyUnreadable` reads it again.
        bool incomplete = false;
    };
    // What the jobs in hand hold now (read at start, before new jobs come). With `onlyUnreadable`,
    // only what an earlier call could not read: its entries, or the whole journal while no call
    // could read it (without the jobs recorded here meanwhile).
    Leftovers leftovers(bool onlyUnreadable = false);

    // Joins the writes this thread makes to the queues' database until it ends (see
    // QueueDatabase::Joint): a job's records that run nothing are stored in one commit.
    QueueDatabase::Joint joinedWrites();

    // Closes the journal's hold on the database (at shutdown).
    void close();

private:
    QueueDatabase* database();

    std::shared_ptr<QueueDatabase> database_;
    bool databaseTried_ = false;
    QList<qint64> unreadable_;
    // A read of the whole journal succeeded; until then, the ids of the jobs recorded here.
    bool wholeRead_ = false;
    QSet<QString> recordedBeforeRead_;
};
