#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "agent/shared/CommandQueue.h"
#include "agent/JobJournal.h"
#include "cloud/WebServiceStore.h"
#include "foundation/QueueDatabase.h"
#include "foundation/RC4Encrypt.h"
#include "foundation/StateFile.h"
#include "support/SmallDisk.h"
#include "support/TestSupport.h"

using TestSupport::ScopedRoot;

namespace {

std::shared_ptr<RequestEntry> eventOf(const QString& eventName, const QString& jobId) {
    const std::shared_ptr<RequestEntry> record = RequestEntry::requestEntry();
    record->setResultType(7);
    record->setEventName(eventName);
    record->setJobId(jobId);
    return record;
}

std::shared_ptr<CommandContext> jobContext(const QString& jobId) {
    auto context = std::make_shared<CommandContext>();
    context->setJobId(jobId);
    return context;
}

QStringList idsOf(const QList<JobJournal::Job>& jobs) {
    QStringList ids;
    for (const JobJournal::Job& job : jobs) ids.append(job.jobId);
    return ids;
}

}  // namespace

// A job's records move it through the journal in the same transaction: received starts it, its
// success or failure closes it, the command queue takes it over; what is left tells the next start
// what to report failed and what to run.
TEST(JobJournal, StoredRecordsMoveTheJobsAndLeftoversTellWhatToDo) {
    ScopedRoot root;
    WebServiceStore store(StateFile::dataFilePath("queuedRequests.dat"));
    CommandQueue queue;
    {
        JobJournal journal;
        ASSERT_TRUE(journal.record({{"command.logging.level.set", QString("{'value':'debug'}"), "done"},
                                    {"command.service.diag", std::nullopt, "running"},
                                    {"command.threat.scan", QString("{}"), "handed"},
                                    {"command.asset.refresh", std::nullopt, "waiting"},
                                    {"command.unknown", std::nullopt, ""},
                                    {"command.other", QString("x"), "waiting-too"}}));
        store.add(eventOf("event.command.received", "done"));
        store.add(eventOf("event.command.success", "done"));
        store.add(eventOf("event.command.received", "running"));
        store.add(eventOf("event.command.received", "handed"));
        ASSERT_TRUE(queue.addCommand(QString("command.threat.scan"), jobContext("handed"), QString("{}"), CommandStateProcessing));
        // An event of another job or without a job id moves nothing.
        store.add(eventOf("event.command.success", "elsewhere"));
        store.add(eventOf("event.agent.start", ""));
    }
    JobJournal atStart;
    const JobJournal::Leftovers leftovers = atStart.leftovers();
    EXPECT_EQ(leftovers.unfinished, QStringList{"running"});
    EXPECT_EQ(idsOf(leftovers.notStarted), QStringList({"waiting", "waiting-too"}));
    ASSERT_EQ(leftovers.notStarted.size(), 2);
    EXPECT_EQ(leftovers.notStarted.at(0).command, QString("command.asset.refresh"));
    EXPECT_EQ(leftovers.notStarted.at(0).data, std::nullopt);
    EXPECT_EQ(leftovers.notStarted.at(1).data, QString("x"));

    // The failure reported for the unfinished job closes it: it is reported once.
    store.add(eventOf("event.command.failure", "running"));
    EXPECT_TRUE(atStart.leftovers().unfinished.isEmpty());
    // A restart's own job is closed without a record.
    atStart.finish("waiting");
    EXPECT_EQ(idsOf(atStart.leftovers().notStarted), QStringList{"waiting-too"});
}

// A job's end also ends its command left running or failed in the queue (so a command that
// completed just before a kill is not reported failed as well); a pending one stays.
TEST(JobJournal, AJobsEndClosesItsRunningAndFailedCommandsOnly) {
    ScopedRoot root;
    WebServiceStore store(StateFile::dataFilePath("queuedRequests.dat"));
    {
        CommandQueue queue;
        ASSERT_TRUE(queue.addCommand(QString("command.threat.scan"), jobContext("ran"), QString("{}"), CommandStateProcessing));
        ASSERT_TRUE(queue.addCommand(QString("command.threat.scan"), jobContext("failed"), QString("{}"), CommandStateFailed));
        ASSERT_TRUE(queue.addCommand(QString("command.threat.scan"), jobContext("waits"), QString("{}"), CommandStatePending));
        store.add(eventOf("event.command.success", "ran"));
        store.add(eventOf("event.command.failure", "failed"));
        store.add(eventOf("event.command.failure", "waits"));
    }
    CommandQueue reloaded;
    reloaded.load();
    ASSERT_EQ(reloaded.count(), 1);
    EXPECT_EQ(reloaded.nextCommand()->context()->jobId(), QString("waits"));
    EXPECT_EQ(reloaded.nextCommand()->state(), CommandStatePending);
}

// The started mark of a job says whether it reached the disk; one held back is marked not started
// behind it, and whatever order the kept marks reach the disk in, the last one counts.
TEST(JobJournal, AStartedMarkSaysWhetherItIsOnTheDisk) {
    ScopedRoot root;
    JobJournal journal;
    ASSERT_TRUE(journal.record({{"command.threat.scan", QString("{}"), "held"}, {"command.threat.scan", QString("{}"), "ran"}}));
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(StateFile::dataFilePath(QueueDatabase::kFileName));
    database->setRetryWaitForTesting(60);
    EXPECT_TRUE(journal.allStored());
    EXPECT_TRUE(journal.markStarted("ran", true));

    database->setFaultForTesting("UPDATE jobs", SQLITE_FULL);
    EXPECT_FALSE(journal.markStarted("held", true));
    EXPECT_FALSE(journal.allStored());
    journal.markStarted("held", false);
    database->setFaultForTesting({}, 0);
    database->setRetryWaitForTesting(0);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return journal.allStored(); }, 10000));
    const JobJournal::Leftovers leftovers = JobJournal().leftovers();
    EXPECT_EQ(leftovers.unfinished, QStringList{"ran"});
    EXPECT_EQ(idsOf(leftovers.notStarted), QStringList{"held"});
    // Its "event.command.received" went out when it was held: it is not announced again.
    ASSERT_EQ(leftovers.notStarted.size(), 1);
    EXPECT_TRUE(leftovers.notStarted.first().announced);
}

// An entry that cannot be read because the file key cannot be read now stays, is neither run nor
// reported, and is read again later; one whose own bytes are damaged is reported failed.
TEST(JobJournal, AnEntryTheKeyCannotReadNowIsReadAgainLater) {
    ScopedRoot root;
    {
        JobJournal journal;
        ASSERT_TRUE(journal.record({{"command.threat.scan", QString("{}"), "later"}, {"command.threat.scan", QString("{}"), "broken"}}));
    }
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(StateFile::dataFilePath(QueueDatabase::kFileName));
    ASSERT_TRUE(database->write([](QueueDatabase::Transaction& transaction) {
        return transaction.exec("UPDATE jobs SET job = ? WHERE job_id = 'broken'", {QByteArray(32, 'x')});
    }));
    JobJournal journal;
    const QString key = RC4Encrypt::keyFilePath();
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0666), 0);
    JobJournal::Leftovers leftovers = journal.leftovers();
    EXPECT_TRUE(leftovers.notStarted.isEmpty());
    EXPECT_TRUE(leftovers.unfinished.isEmpty());
    EXPECT_EQ(leftovers.unreadable, 2);

    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0600), 0);
    leftovers = journal.leftovers(true);
    EXPECT_EQ(idsOf(leftovers.notStarted), QStringList{"later"});
    EXPECT_EQ(leftovers.unfinished, QStringList{"broken"});
    EXPECT_EQ(leftovers.unreadable, 0);
}

// A read that fails leaves nothing behind: what it should have read is read by a later call, the
// whole journal while it has never been read (without the jobs recorded here meanwhile, which are
// this run's own), the entries the key could not read while they wait.
TEST(JobJournal, WhatAReadCouldNotTakeIsReadByALaterCall) {
    ScopedRoot root;
    {
        JobJournal lastRun;
        ASSERT_TRUE(lastRun.record({{"command.threat.scan", QString("{}"), "left"}, {"command.threat.scan", QString("{}"), "keyed"}}));
    }
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(StateFile::dataFilePath(QueueDatabase::kFileName));
    JobJournal journal;
    database->setFaultForTesting("FROM jobs ORDER BY id", SQLITE_IOERR);
    JobJournal::Leftovers leftovers = journal.leftovers();
    EXPECT_TRUE(leftovers.incomplete);
    EXPECT_TRUE(leftovers.notStarted.isEmpty());
    // This run's job, recorded before the journal could be read.
    ASSERT_TRUE(journal.record({{"command.threat.scan", QString("{}"), "this-run"}}));
    database->setFaultForTesting({}, 0);

    // The key cannot be read when the journal reads at last: those entries wait.
    const QString key = RC4Encrypt::keyFilePath();
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0666), 0);
    leftovers = journal.leftovers(true);
    EXPECT_TRUE(leftovers.incomplete);
    EXPECT_EQ(leftovers.unreadable, 2);
    EXPECT_TRUE(leftovers.notStarted.isEmpty());
    // Their next read fails too: they still wait.
    database->setFaultForTesting("FROM jobs WHERE id", SQLITE_IOERR);
    ASSERT_EQ(::chmod(QFile::encodeName(key).constData(), 0600), 0);
    leftovers = journal.leftovers(true);
    EXPECT_TRUE(leftovers.incomplete);
    EXPECT_EQ(leftovers.unreadable, 2);
    database->setFaultForTesting({}, 0);
    leftovers = journal.leftovers(true);
    EXPECT_FALSE(leftovers.incomplete);
    EXPECT_EQ(idsOf(leftovers.notStarted), QStringList({"left", "keyed"}));
    EXPECT_TRUE(journal.leftovers(true).notStarted.isEmpty());
}

// The jobs of an answer can be kept only while the queues store their changes and the disk has
// room for an answer's jobs; the reason says which.
TEST(JobJournal, JobsCanBeKeptWhileChangesAreStoredAndTheDiskHasAnAnswersRoom) {
    ScopedRoot root;
    TestSupport::SmallDisk disk(QFileInfo(StateFile::dataFilePath(QueueDatabase::kFileName)).path(), 4 * JobJournal::kAnswerRoom);
    SKIP_UNLESS_SMALL_DISK(disk);
    // Full from the start: the database cannot be opened until it has room.
    ASSERT_TRUE(disk.fill());
    JobJournal journal;
    const std::optional<QString> notOpen = journal.whyJobsCannotBeKept();
    ASSERT_TRUE(notOpen);
    EXPECT_TRUE(notOpen->contains("cannot be opened now")) << notOpen->toStdString();
    disk.empty();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !journal.whyJobsCannotBeKept(); }, 10000));

    ASSERT_TRUE(disk.fill(JobJournal::kAnswerRoom - 64 * 1024));
    const std::optional<QString> lowRoom = journal.whyJobsCannotBeKept();
    ASSERT_TRUE(lowRoom);
    EXPECT_TRUE(lowRoom->contains(QString("less than %1").arg(JobJournal::kAnswerRoom))) << lowRoom->toStdString();
    disk.empty();
    EXPECT_EQ(journal.whyJobsCannotBeKept(), std::nullopt);

    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(StateFile::dataFilePath(QueueDatabase::kFileName));
    database->setRetryWaitForTesting(60);
    database->setFaultForTesting("COMMIT", SQLITE_IOERR);
    EXPECT_FALSE(journal.markStarted("job", true));
    const std::optional<QString> waiting = journal.whyJobsCannotBeKept();
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(waiting->contains("wait for the disk")) << waiting->toStdString();
    database->setFaultForTesting({}, 0);
    database->setRetryWaitForTesting(0);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return journal.allStored(); }, 10000));
    EXPECT_EQ(journal.whyJobsCannotBeKept(), std::nullopt);
}

// A file system mounted read-only keeps none of an answer's jobs, however much room it has: the
// sync waits for it as for a full disk.
TEST(JobJournal, JobsCannotBeKeptOnAFileSystemMountedReadOnly) {
    ScopedRoot root;
    const QString folder = QFileInfo(StateFile::dataFilePath(QueueDatabase::kFileName)).path();
    TestSupport::SmallDisk disk(folder, 4 * JobJournal::kAnswerRoom);
    SKIP_UNLESS_SMALL_DISK(disk);
    JobJournal journal;
    ASSERT_EQ(journal.whyJobsCannotBeKept(), std::nullopt);
    const QByteArray path = QFile::encodeName(folder);
    ASSERT_EQ(::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    const std::optional<QString> readOnly = journal.whyJobsCannotBeKept();
    ::umount2(path.constData(), MNT_DETACH);
    ASSERT_TRUE(readOnly);
    EXPECT_TRUE(readOnly->contains("read-only")) << readOnly->toStdString();
}
