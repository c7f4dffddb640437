// The built daemon on the paths where its queues fail: a Data folder on a small file system of its
// own that the test fills and empties (a full disk with jobs in hand, a kill while it is full, an
// idle kill after space returns), damage found while a large backlog drains, and a damaged file at
// the start.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "agent/shared/AgentSettings.h"
#include "e2e/DaemonHarness.h"
#include "foundation/FolderPaths.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"
#include "foundation/SystemLogger.h"
#include "support/CommittedRows.h"
#include "support/SmallDisk.h"
#include "support/TestConsole.h"

namespace {

using TestSupport::DaemonHarness;
using TestSupport::TestConsole;

const QString kSyncAnswered = QStringLiteral("Kelvora: Parsing sync response");
const QString kNothingToPost = QStringLiteral("Kelvora: There are no queued items to post.");

QString dataFolder() { return FolderPaths::getSystemFolderPath(SystemFolderTypeAgentData); }

QVariantList answerWith(const QVariant& body) {
    return {TestConsole::answer(200, QString::fromUtf8(QJsonDocument::fromVariant(body).toJson(QJsonDocument::Compact)))};
}

// The console's answers: syncs every two seconds, the first of them carrying `jobs` (level jobs
// with the ids "job-0", "job-1", ...), every result taken.
QVariantMap console(int jobs) {
    QVariantList list;
    for (int i = 0; i < jobs; ++i)
        list.append(QVariantMap{{"command", "command.logging.level.set"}, {"data", QVariantMap{{"value", "info"}}}, {"id", QString("job-%1").arg(i)}});
    const QVariantMap idle{{"polling_interval_seconds", 2}};
    QVariantMap first = idle;
    if (jobs > 0) first.insert("jobs", list);
    QVariantList syncs = answerWith(first);
    syncs.append(answerWith(idle));
    return {{"GET /api/v1/machine/sync", syncs},
            {"GET /api/v1/machine/policy", answerWith(QVariantMap{{"name", "Policy"}, {"etag", "pe-1"}})},
            {"GET /api/v1/machine/schedule", answerWith(QVariantList{})},
            {"GET /api/v1/machine/exclusions", answerWith(QVariantList{})},
            {"POST /api/v1/machine/results", QVariantList{TestConsole::answer(200, "{}")}}};
}

// A console that hands out jobs all the time: syncs every second, each of its first `answers` syncs
// answered (`answerDelay` seconds after it came) with `jobsPerAnswer` level jobs of their own
// ("job-<answer>-<n>"), idle syncs after them.
QVariantMap streamingConsole(int answers, int jobsPerAnswer, double answerDelay = 0) {
    QVariantMap script = console(0);
    const QVariantMap idle{{"polling_interval_seconds", 1}};
    QVariantList syncs;
    for (int a = 0; a < answers; ++a) {
        QVariantList jobs;
        for (int n = 0; n < jobsPerAnswer; ++n)
            jobs.append(QVariantMap{{"command", "command.logging.level.set"}, {"data", QVariantMap{{"value", "info"}}}, {"id", QString("job-%1-%2").arg(a).arg(n)}});
        QVariantMap answer = idle;
        answer.insert("jobs", jobs);
        QVariantMap reply = answerWith(answer).first().toMap();
        if (answerDelay > 0) reply.insert("delay", answerDelay);
        syncs.append(reply);
    }
    syncs.append(answerWith(idle));
    script.insert("GET /api/v1/machine/sync", syncs);
    return script;
}

// The answer a streamed job came with.
int answerOf(const QString& jobId) { return jobId.section('-', 1, 1).toInt(); }

const QString kSyncWaits = QStringLiteral("Kelvora: The sync waits until the queues can keep the jobs it brings");
const QString kAnswerInHand = QStringLiteral("jobs from Orvesta.");

// The daemon's Data folder on a small file system of its own.
class SmallDataDisk : public TestSupport::SmallDisk {
public:
    explicit SmallDataDisk(qint64 bytes = 64 * 1024 * 1024) : SmallDisk(dataFolder(), bytes) {}
};

// Per job id: the names of the events the console received for it, in order, each record once (a
// record posted again carries its trace id again); with `repeated`, how many posts repeated one.
QMap<QString, QStringList> eventsByJob(DaemonHarness& daemon, int* repeated = nullptr) {
    QMap<QString, QStringList> events;
    QSet<QString> traces;
    if (repeated) *repeated = 0;
    for (const DaemonHarness::PostedEvent& post : daemon.postedEvents()) {
        if (traces.contains(post.trace)) {
            if (repeated) ++*repeated;
            continue;
        }
        traces.insert(post.trace);
        if (post.jobId.startsWith(QLatin1String("job-"))) events[post.jobId].append(post.name);
    }
    return events;
}

int countOf(const QStringList& names, const QString& name) { return int(names.count(name)); }

// The console has an event of at least `jobs` jobs, and an outcome of each.
bool everyJobEnded(DaemonHarness& daemon, int jobs) {
    const QMap<QString, QStringList> events = eventsByJob(daemon);
    if (events.size() < jobs) return false;
    for (const QStringList& names : events) {
        if (countOf(names, "event.command.success") + countOf(names, "event.command.failure") == 0) return false;
    }
    return true;
}

}  // namespace

// The disk fills while a sync waits for the answer that brings its jobs: they are recorded and
// announced, but none runs while its start cannot be stored. Space comes back: what waited is stored
// without another change to carry it, each job runs once, and a kill once the daemon is idle loses
// and repeats nothing.
TEST(DaemonQueueFailures, JobsHeldOnAFullDiskRunOnceSpaceReturnsAndAnIdleKillLosesNothing) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    DaemonHarness daemon(console(0));
    ASSERT_TRUE(daemon.console().ok());
    SmallDataDisk disk;
    SKIP_UNLESS_SMALL_DISK(disk);
    daemon.storeRegistration();
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine(kSyncAnswered, 30000)) << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(daemon.waitForLine(kNothingToPost, 30000));

    // While the disk is full no sync goes out: the answer comes a second after its sync, the disk
    // filling meanwhile.
    QVariantMap script = console(10);
    QVariantList syncs = script.value("GET /api/v1/machine/sync").toList();
    QVariantMap late = syncs.first().toMap();
    late.insert("delay", 1.0);
    syncs.first() = late;
    script.insert("GET /api/v1/machine/sync", syncs);
    const qsizetype sent = daemon.outputSize();
    ASSERT_TRUE(daemon.console().setScript(script));
    ASSERT_TRUE(daemon.waitForLine("Kelvora: Syncing with Orvesta for updates...", 30000, sent));
    ASSERT_TRUE(disk.fill());
    ASSERT_TRUE(daemon.waitForLine(") cannot be stored now; it runs once it can.", 30000)) << daemon.lines().join('\n').toStdString();
    // The jobs whose start was stored before the disk refused (the database frees its own log's
    // room as it fills) ran; from the first one held on, none runs while the disk is full.
    const QString held = daemon.linesWith(") cannot be stored now; it runs once it can.").first().section("The start of job ", 1).section(' ', 0, 0);
    ASSERT_TRUE(held.startsWith("job-")) << held.toStdString();
    const QMap<QString, QStringList> whileFull = eventsByJob(daemon);
    for (auto it = whileFull.cbegin(); it != whileFull.cend(); ++it) {
        if (it.key().mid(4).toInt() >= held.mid(4).toInt()) {
            EXPECT_EQ(countOf(*it, "event.command.success"), 0) << it.key().toStdString();
        }
    }

    disk.empty();
    ASSERT_TRUE(daemon.waitForLine("Kelvora: The queues' changes are stored again", 60000)) << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            const QMap<QString, QStringList> events = eventsByJob(daemon);
            if (events.size() < 10) return false;
            for (const QStringList& names : events) {
                if (countOf(names, "event.command.success") == 0) return false;
            }
            return true;
        },
        60000))
        << daemon.lines().join('\n').toStdString();
    // Idle: everything posted and its removal stored (the log copied back after a second without
    // a write); then killed.
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            return daemon.queuedRequests().isEmpty() && QFile(StateFile::dataFilePath(QueueDatabase::kFileName) + "-wal").size() == 0;
        },
        30000));
    daemon.kill();

    const qsizetype before = daemon.postedEvents().size();
    const qsizetype restart = daemon.outputSize();
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine(kSyncAnswered, 30000, restart));
    ASSERT_TRUE(daemon.waitForLine(kNothingToPost, 30000, restart));
    daemon.stop();

    const QMap<QString, QStringList> events = eventsByJob(daemon);
    ASSERT_EQ(events.size(), 10);
    for (auto it = events.cbegin(); it != events.cend(); ++it) {
        EXPECT_EQ(countOf(*it, "event.command.received"), 1) << it.key().toStdString() << ": " << it->join(", ").toStdString();
        EXPECT_EQ(countOf(*it, "event.command.success"), 1) << it.key().toStdString() << ": " << it->join(", ").toStdString();
        EXPECT_EQ(countOf(*it, "event.command.failure"), 0) << it.key().toStdString();
    }
    // Nothing the console had before the kill came again.
    QSet<QString> traces;
    for (const DaemonHarness::PostedEvent& post : daemon.postedEvents().mid(0, before)) {
        EXPECT_FALSE(traces.contains(post.trace)) << post.name.toStdString();
        traces.insert(post.trace);
    }
    for (const DaemonHarness::PostedEvent& post : daemon.postedEvents().mid(before)) EXPECT_FALSE(traces.contains(post.trace)) << post.name.toStdString();
}

namespace {

// The daemon takes a sync of `jobs` jobs, the disk fills while they run and the daemon is killed
// once one is held; space comes back and it starts again, the console handing out nothing more.
// `restart` is where the second run's output begins.
void killWhileTheDiskIsFullAndStartAgain(DaemonHarness& daemon, SmallDataDisk& disk, int jobs, qsizetype& restart) {
    daemon.storeRegistration();
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine(kSyncAnswered, 30000)) << daemon.lines().join('\n').toStdString();

    ASSERT_TRUE(daemon.console().setScript(console(jobs)));
    ASSERT_TRUE(daemon.waitForLine(QString("Kelvora: Processing %1 jobs from Orvesta.").arg(jobs), 30000));
    ASSERT_TRUE(disk.fill());
    // Jobs that had not run yet are held; nothing is being stored.
    ASSERT_TRUE(daemon.waitForLine(") cannot be stored now; it runs once it can.", 30000)) << daemon.lines().join('\n').toStdString();
    daemon.kill();
    disk.empty();

    ASSERT_TRUE(daemon.console().setScript(console(0)));
    restart = daemon.outputSize();
    ASSERT_TRUE(daemon.start());
}

}  // namespace

// The disk fills while a sync's jobs run, and the daemon is killed while it is full: each job has
// exactly one outcome at the console over both runs (a record posted again after the kill is the
// same record), those held back running at the next start.
TEST(DaemonQueueFailures, AKillWhileTheDiskIsFullLeavesEachJobOneOutcome) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    constexpr int kJobs = 1000;
    DaemonHarness daemon(console(0));
    ASSERT_TRUE(daemon.console().ok());
    SmallDataDisk disk;
    SKIP_UNLESS_SMALL_DISK(disk);
    qsizetype restart = 0;
    ASSERT_NO_FATAL_FAILURE(killWhileTheDiskIsFullAndStartAgain(daemon, disk, kJobs, restart));
    ASSERT_TRUE(daemon.waitForLine("jobs in hand from the last run", 30000, restart)) << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return everyJobEnded(daemon, kJobs); }, 120000))
        << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(daemon.waitForLine(kNothingToPost, 30000, restart));
    daemon.stop();

    int failures = 0;
    int repeated = 0;
    const QMap<QString, QStringList> events = eventsByJob(daemon, &repeated);
    EXPECT_EQ(events.size(), kJobs);
    // Posted before the kill, their removal kept in memory: one window of records at most.
    EXPECT_LE(repeated, 64);
    for (auto it = events.cbegin(); it != events.cend(); ++it) {
        const int outcomes = countOf(*it, "event.command.success") + countOf(*it, "event.command.failure");
        EXPECT_EQ(outcomes, 1) << it.key().toStdString() << ": " << it->join(", ").toStdString();
        failures += countOf(*it, "event.command.failure");
    }
    // A failure only for a job the fill caught between its start and its end.
    EXPECT_LE(failures, 2);
}

// A backlog larger than the file's whole check at the start, with a damaged page in its middle: the
// damage is found while it drains, the file repaired, and the drain goes on to its end with every
// record that still reads, in order, once.
TEST(DaemonQueueFailures, DamageFoundWhileDrainingIsRepairedAndTheDrainGoesOn) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    DaemonHarness daemon(console(0));
    ASSERT_TRUE(daemon.console().ok());
    daemon.storeRegistration();
    const QStringList traces = DaemonHarness::queueResults(12000, 3000);
    ASSERT_EQ(traces.size(), 12000);
    ASSERT_GT(QFile(StateFile::dataFilePath(QueueDatabase::kFileName)).size(), 32 * 1024 * 1024);
    ASSERT_TRUE(TestSupport::damageMiddlePage(StateFile::dataFilePath(QueueDatabase::kFileName)));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine("rows were kept", 300000)) << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(daemon.waitForLine(kNothingToPost, 300000));
    daemon.stop();
    QStringList arrived;
    for (const DaemonHarness::PostedEvent& post : daemon.postedEvents()) {
        if (post.name == "event.backlog") arrived.append(post.trace);
    }
    EXPECT_GE(arrived.size(), 11900);
    qsizetype at = -1;
    for (const QString& trace : arrived) {
        const qsizetype found = traces.indexOf(trace, at + 1);
        ASSERT_GT(found, at) << "a record came twice or out of order";
        at = found;
    }
    EXPECT_EQ(daemon.linesWith("rows were kept").size(), 1);
    EXPECT_TRUE(daemon.queuedRequests().isEmpty());
}

// A file whose damage leads its scan back to earlier rows: the start repairs it in bounded time,
// syncs, and stops on its own.
TEST(DaemonQueueFailures, ADamagedFileIsRepairedAtTheStartWhateverItsScanGives) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    DaemonHarness daemon(console(0));
    ASSERT_TRUE(daemon.console().ok());
    daemon.storeRegistration();
    ASSERT_EQ(DaemonHarness::queueResults(60, 600).size(), 60);
    ASSERT_TRUE(TestSupport::damageWithAStaleLeaf(StateFile::dataFilePath(QueueDatabase::kFileName)));
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine(kSyncAnswered, 30000)) << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(daemon.waitForLine(kNothingToPost, 30000));
    daemon.stop();
    EXPECT_EQ(daemon.exitCode(), 0);
    EXPECT_EQ(daemon.linesWith("rows were kept").size(), 1);
    EXPECT_TRUE(daemon.linesWith("forced").isEmpty());
    int backlog = 0;
    for (const DaemonHarness::PostedEvent& post : daemon.postedEvents()) backlog += post.name == "event.backlog";
    EXPECT_GE(backlog, 40);
    EXPECT_LT(backlog, 60);
}

// The Data folder on a disk of 3 MB: a sync's jobs are held while the disk is full, the daemon is
// killed then, space comes back and it starts again. The held jobs run in a burst whose log never
// takes the room its own copy back needs: every job ends, each once.
TEST(DaemonQueueFailures, OnASmallDiskJobsHeldThroughAKillAllEndOnceSpaceIsBack) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    constexpr int kJobs = 300;
    DaemonHarness daemon(console(0));
    ASSERT_TRUE(daemon.console().ok());
    SmallDataDisk disk(3 * 1024 * 1024);
    SKIP_UNLESS_SMALL_DISK(disk);
    qsizetype restart = 0;
    ASSERT_NO_FATAL_FAILURE(killWhileTheDiskIsFullAndStartAgain(daemon, disk, kJobs, restart));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return everyJobEnded(daemon, kJobs); }, 120000))
        << daemon.lines().join('\n').right(20000).toStdString();
    ASSERT_TRUE(daemon.waitForLine(kNothingToPost, 30000, restart));
    daemon.stop();

    const QMap<QString, QStringList> events = eventsByJob(daemon);
    EXPECT_EQ(events.size(), kJobs);
    for (auto it = events.cbegin(); it != events.cend(); ++it) {
        const int outcomes = countOf(*it, "event.command.success") + countOf(*it, "event.command.failure");
        EXPECT_EQ(outcomes, 1) << it.key().toStdString() << ": " << it->join(", ").toStdString();
    }
    // Nothing was left unstored in the second run.
    EXPECT_TRUE(daemon.linesWith("could not be stored before the close").isEmpty());
}

// A damaged file at the start, and the daemon killed at each step of the repair's renames (by a
// signal injected into that very call): the next start finds either the damaged file or the
// complete copy, and every record that read is delivered, once.
TEST(DaemonQueueFailures, AKillAtEachStepOfARepairLosesNothing) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    if (QStandardPaths::findExecutable("strace").isEmpty()) GTEST_SKIP() << "strace is not installed (scripts/bootstrap installs it)";
    // The repair's renames: the damaged file, its -wal and -shm aside, then the copy into place.
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE(step);
        DaemonHarness daemon(console(0));
        ASSERT_TRUE(daemon.console().ok());
        const QString file = StateFile::dataFilePath(QueueDatabase::kFileName);
        daemon.storeRegistration();
        const QStringList traces = DaemonHarness::queueResults(2000, 600);
        ASSERT_EQ(traces.size(), 2000);
        ASSERT_TRUE(TestSupport::damageMiddlePage(file));
        QStringList readable;
        for (const QString& row : TestSupport::rowsThatReadById(file, 2000)) readable.append(traces.at(row.section(':', 0, 0).toInt() - 1));
        ASSERT_GT(readable.size(), 1900);

        QStringList strace{"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename"};
        for (const char* suffix : {"", "-wal", "-shm", ".new"}) strace << "-P" << file + suffix;
        strace << "-e" << QString("inject=rename:signal=KILL:when=%1").arg(step) << "--";
        ASSERT_TRUE(daemon.start({}, strace));
        ASSERT_TRUE(daemon.waitForExit(120000)) << daemon.lines().join('\n').toStdString();
        EXPECT_TRUE(daemon.linesWith("rows were kept").isEmpty()) << "the repair ended before the kill";

        const qsizetype restart = daemon.outputSize();
        ASSERT_TRUE(daemon.start());
        ASSERT_TRUE(daemon.waitForLine(kNothingToPost, 120000, restart)) << daemon.lines().join('\n').toStdString();
        daemon.stop();
        QStringList arrived;
        for (const DaemonHarness::PostedEvent& post : daemon.postedEvents()) {
            if (post.name == "event.backlog") arrived.append(post.trace);
        }
        EXPECT_EQ(arrived, readable);
        // The damaged file is set aside once; nothing of the copy is left beside it.
        EXPECT_EQ(QDir(QFileInfo(file).path()).entryList({QueueDatabase::kFileName + ".corrupt-*[0-9Z]"}, QDir::Files).size(), 1);
        EXPECT_FALSE(QFile::exists(file + ".new"));
    }
}

// A full disk: the daemon takes no job the console would hand out (they would be lost to a kill), so
// the console keeps them; killed while full, started again once space is back, it takes them then
// and every job has one outcome.
TEST(DaemonQueueFailures, NoJobIsTakenWhileTheDiskIsFullSoAKillLosesNone) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    constexpr int kAnswers = 6;
    constexpr int kJobsPerAnswer = 3;
    DaemonHarness daemon(console(0));
    ASSERT_TRUE(daemon.console().ok());
    SmallDataDisk disk;
    SKIP_UNLESS_SMALL_DISK(disk);
    daemon.storeRegistration();
    // The polls show in the debug lines.
    daemon.writeSettings([](AgentSettings& settings) { settings.setLogLevel(LogLevelDebug); });
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(daemon.waitForLine(kSyncAnswered, 30000)) << daemon.lines().join('\n').toStdString();
    ASSERT_TRUE(daemon.waitForLine(kNothingToPost, 30000));

    ASSERT_TRUE(disk.fill());
    const qsizetype full = daemon.outputSize();
    const int syncsBefore = daemon.console().countOf("GET", "/api/v1/machine/sync");
    ASSERT_TRUE(daemon.console().setScript(streamingConsole(kAnswers, kJobsPerAnswer)));
    ASSERT_TRUE(daemon.waitForLine(kSyncWaits, 30000, full)) << daemon.lines().join('\n').toStdString();
    // Polled three times more while full: not one sync goes out.
    const qsizetype polls = daemon.linesWith("Kelvora: getSync(No)").size();
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            return daemon.linesWith("Kelvora: getSync(No)").size() >= polls + 3 ||
                   daemon.console().countOf("GET", "/api/v1/machine/sync") > syncsBefore;
        },
        30000));
    EXPECT_EQ(daemon.console().countOf("GET", "/api/v1/machine/sync"), syncsBefore);
    EXPECT_EQ(daemon.linesWith(kSyncWaits).size(), 1);
    daemon.kill();
    disk.empty();

    const qsizetype restart = daemon.outputSize();
    ASSERT_TRUE(daemon.start());
    ASSERT_TRUE(TestSupport::waitUntil([&] { return everyJobEnded(daemon, kAnswers * kJobsPerAnswer); }, 120000))
        << daemon.lines().join('\n').right(20000).toStdString();
    ASSERT_TRUE(daemon.waitForLine(kNothingToPost, 30000, restart));
    daemon.stop();

    const QMap<QString, QStringList> events = eventsByJob(daemon);
    EXPECT_EQ(events.size(), kAnswers * kJobsPerAnswer);
    for (auto it = events.cbegin(); it != events.cend(); ++it) {
        EXPECT_EQ(countOf(*it, "event.command.received"), 1) << it.key().toStdString() << ": " << it->join(", ").toStdString();
        EXPECT_EQ(countOf(*it, "event.command.success"), 1) << it.key().toStdString() << ": " << it->join(", ").toStdString();
    }
}

// The disk fills and empties in turns while the console hands out jobs (each answer a moment after
// its sync), the disk filling once an answer is in hand or while a sync waits for its answer, and
// the daemon is killed while the disk is full, once it took writes again, or not at all: no job
// runs or is reported twice, and the only jobs without an outcome are those of the answer that came
// as the disk filled before a kill, one answer at most per kill.
TEST(DaemonQueueFailures, TheDiskFullAndFreeInTurnsUnderJobsAndKillsLosesAtMostTheAnswerThatCameAsItFilled) {
    SKIP_UNLESS_DAEMON_CAN_RUN();
    constexpr int kAnswers = 300;
    constexpr int kJobsPerAnswer = 3;
    DaemonHarness daemon(console(0));
    ASSERT_TRUE(daemon.console().ok());
    // Too long for the console's command line.
    ASSERT_TRUE(daemon.console().setScript(streamingConsole(kAnswers, kJobsPerAnswer, 0.3)));
    SmallDataDisk disk;
    SKIP_UNLESS_SMALL_DISK(disk);
    daemon.storeRegistration();
    ASSERT_TRUE(daemon.start());
    const auto served = [&] { return daemon.console().countOf("GET", "/api/v1/machine/sync"); };
    const auto next = [&](const QString& line) {
        const qsizetype from = daemon.outputSize();
        return daemon.waitForLine(line, 60000, from);
    };
    // The answers from the one that may have been on its way as the disk began to fill to a kill
    // while it was full.
    struct Window {
        int first;
        int end;
    };
    QList<Window> fillWindows;
    enum class Fill { OnceAnAnswerIsInHand, WhileASyncWaitsForItsAnswer };
    enum class Kill { WhileFull, OnceItTookWrites, None };
    const std::pair<Fill, Kill> rounds[] = {
        {Fill::OnceAnAnswerIsInHand, Kill::WhileFull},        {Fill::WhileASyncWaitsForItsAnswer, Kill::WhileFull},
        {Fill::OnceAnAnswerIsInHand, Kill::OnceItTookWrites}, {Fill::WhileASyncWaitsForItsAnswer, Kill::OnceItTookWrites},
        {Fill::WhileASyncWaitsForItsAnswer, Kill::None},      {Fill::OnceAnAnswerIsInHand, Kill::None},
        {Fill::WhileASyncWaitsForItsAnswer, Kill::WhileFull}, {Fill::WhileASyncWaitsForItsAnswer, Kill::OnceItTookWrites},
        {Fill::OnceAnAnswerIsInHand, Kill::WhileFull},        {Fill::WhileASyncWaitsForItsAnswer, Kill::WhileFull},
    };
    for (const auto& [fill, kill] : rounds) {
        SCOPED_TRACE(QString("fill %1, kill %2").arg(int(fill)).arg(int(kill)).toStdString());
        ASSERT_TRUE(next(kAnswerInHand)) << daemon.lines().join('\n').right(20000).toStdString();
        if (fill == Fill::WhileASyncWaitsForItsAnswer) {
            ASSERT_TRUE(next(QStringLiteral("Kelvora: Syncing with Orvesta for updates...")));
        }
        const int atFill = served();
        const qsizetype full = daemon.outputSize();
        ASSERT_TRUE(disk.fill());
        ASSERT_TRUE(daemon.waitForLine(kSyncWaits, 30000, full)) << daemon.lines().join('\n').right(20000).toStdString();
        if (kill == Kill::WhileFull) {
            fillWindows.append({atFill - 1, served()});
            daemon.kill();
            disk.empty();
            ASSERT_TRUE(daemon.start());
            continue;
        }
        disk.empty();
        if (kill == Kill::OnceItTookWrites) {
            // The sync goes on once the disk takes writes; killed with that answer's jobs in hand.
            ASSERT_TRUE(next(kAnswerInHand)) << daemon.lines().join('\n').right(20000).toStdString();
            daemon.kill();
            ASSERT_TRUE(daemon.start());
        }
    }
    // Space stays: everything handed out settles.
    const int handedOut = std::min(served() + 1, kAnswers);
    const auto lost = [&] {
        QStringList jobs;
        const QMap<QString, QStringList> events = eventsByJob(daemon);
        for (int a = 0; a < handedOut; ++a) {
            for (int n = 0; n < kJobsPerAnswer; ++n) {
                const QString jobId = QString("job-%1-%2").arg(a).arg(n);
                const QStringList names = events.value(jobId);
                if (countOf(names, "event.command.success") + countOf(names, "event.command.failure") == 0) jobs.append(jobId);
            }
        }
        return jobs;
    };
    ASSERT_TRUE(TestSupport::waitUntil([&] { return served() > handedOut + 1; }, 60000));
    ASSERT_TRUE(next(kNothingToPost));
    daemon.stop();

    const QMap<QString, QStringList> events = eventsByJob(daemon);
    for (auto it = events.cbegin(); it != events.cend(); ++it) {
        EXPECT_LE(countOf(*it, "event.command.received"), 1) << it.key().toStdString() << ": " << it->join(", ").toStdString();
        EXPECT_LE(countOf(*it, "event.command.success") + countOf(*it, "event.command.failure"), 1)
            << it.key().toStdString() << ": " << it->join(", ").toStdString();
    }
    // Each lost job belongs to the answer that came as the disk filled before a kill; one such
    // answer per kill at most.
    QMap<int, QSet<int>> answersLostPerWindow;
    const QStringList lostJobs = lost();
    for (const QString& jobId : lostJobs) {
        const int answer = answerOf(jobId);
        bool inWindow = false;
        for (qsizetype w = 0; w < fillWindows.size(); ++w) {
            if (answer >= fillWindows.at(w).first && answer < fillWindows.at(w).end) {
                answersLostPerWindow[int(w)].insert(answer);
                inWindow = true;
            }
        }
        EXPECT_TRUE(inWindow) << jobId.toStdString() << " was lost outside the moments the disk filled before a kill";
    }
    for (auto it = answersLostPerWindow.cbegin(); it != answersLostPerWindow.cend(); ++it) EXPECT_LE(it->size(), 1) << "fill " << it.key();
}
