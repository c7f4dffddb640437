#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <atomic>
#include <csignal>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "cloud/WebServiceStore.h"
#include "foundation/KeyedArchive.h"
#include "foundation/PathCodec.h"
#include "foundation/QueueDatabase.h"
#include "foundation/StateFile.h"
#include "foundation/Utility.h"
#include "support/CommittedRows.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/PeerProcess.h"
#include "support/StoredAgain.h"
#include "support/TestSupport.h"

using TestSupport::LogCapture;
using TestSupport::ScopedRoot;
using Record = std::shared_ptr<RequestEntry>;

namespace {

Record makeRecord(const QString& eventName, qint32 resultType = 7, const QString& jobId = "job") {
    Record record = RequestEntry::requestEntry();
    record->setEventName(eventName);
    record->setResultType(resultType);
    record->setJobId(jobId);
    return record;
}

QStringList guidsOf(const QList<Record>& records) {
    QStringList guids;
    for (const Record& record : records) guids.append(record->guid().value_or("(none)"));
    return guids;
}

QStringList eventsOf(const QList<Record>& records) {
    QStringList events;
    for (const Record& record : records) events.append(record->eventName().value_or("(none)") + "/" + record->jobId().value_or("(none)"));
    return events;
}

// The guids of the records in the file, as a fresh store reads them.
QStringList guidsInFile(const QString& path) { return guidsOf(WebServiceStore(path).getAllEntries()); }

struct stat fileStatus(const QString& path) {
    struct stat st {};
    ::stat(PathCodec::encode(path).constData(), &st);
    return st;
}

// The archive of records written straight to the file.
void writeRecords(const QString& path, const QList<KeyedRecord>& records) {
    QVariantList array;
    for (const KeyedRecord& record : records) array.append(QVariant::fromValue(record));
    QString reason;
    ASSERT_TRUE(StateFile::writePlain(path, array, &reason)) << reason.toStdString();
}

QString storePath(const ScopedRoot& root) { return root.path() + "/queuedRequests.dat"; }

QString databasePath(const ScopedRoot& root) { return root.path() + "/" + QueueDatabase::kFileName; }

// Starts the next case with no database (no store of the folder may be open).
void removeDatabase(const ScopedRoot& root) {
    for (const char* suffix : {"", "-wal", "-shm"}) QFile::remove(databasePath(root) + suffix);
}

}  // namespace

TEST(WebServiceStore, EveryFieldRoundTripsThroughAnUnencryptedArchive) {
    ScopedRoot root;
    const QString path = storePath(root);
    const QDateTime created = QDateTime::fromString("2024-05-01T10:20:30.250Z", Qt::ISODateWithMs);
    const QDateTime started = QDateTime::fromString("2024-05-01T10:19:00Z", Qt::ISODate);
    Record record = RequestEntry::requestEntry();
    record->setApiURL("https://console.test/api/v1/machine/results");
    record->setHeaders(QVariantMap{{"qv_trace", "T-1"}, {"Accept", "application/json"}});
    record->setParameters(QVariantMap{{"type", "WENDRAKE_EVENT"}, {"duration_seconds", qint64(12)}, {"nested", QVariantList{1, "two"}}});
    record->setData(R"({"event":"ünïcode \"quoted\""})");
    record->setCreated(created);
    record->setContent("");
    record->setResultType(7);
    record->setEventName("event.command.success");
    record->setJobId("J-1");
    record->setScheduleId("S-1");
    record->setScheduleETAG("E-1");
    record->setDuration(5000000000LL);
    record->setRetry(4);
    record->setStartedAtLocal(started);
    record->setQv_trace("TRACE-1");
    record->setOtherHeaders(QVariantMap{{"qv_machine", "M"}, {"qv_orv_machine", "O"}});
    {
        WebServiceStore store(path);
        store.add(record);
    }

    WebServiceStore reloaded(path);
    ASSERT_EQ(reloaded.count(), 1);
    const Record read = reloaded.front();
    EXPECT_EQ(read->guid(), record->guid());
    EXPECT_EQ(read->guid()->size(), 36);
    EXPECT_EQ(read->guid(), read->guid()->toUpper());
    EXPECT_EQ(read->apiURL(), record->apiURL());
    EXPECT_EQ(read->headers(), record->headers());
    EXPECT_EQ(read->parameters(), record->parameters());
    EXPECT_EQ(read->data(), record->data());
    EXPECT_EQ(read->created(), created);
    EXPECT_EQ(read->content(), QString(""));
    EXPECT_EQ(read->resultType(), 7);
    EXPECT_EQ(read->eventName(), record->eventName());
    EXPECT_EQ(read->jobId(), record->jobId());
    EXPECT_EQ(read->scheduleId(), record->scheduleId());
    EXPECT_EQ(read->scheduleETAG(), record->scheduleETAG());
    EXPECT_EQ(read->duration(), 5000000000LL);
    EXPECT_EQ(read->startedAtLocal(), started);
    EXPECT_EQ(read->qv_trace(), record->qv_trace());
    EXPECT_EQ(read->otherHeaders(), record->otherHeaders());
    EXPECT_EQ(read->retry(), 0);
    EXPECT_EQ(read->sequence(), 0);
    EXPECT_EQ(reloaded.entries().value(*record->guid()), read);
    EXPECT_FALSE(reloaded.processing());

    // The database is the owner's alone; an independent reader sees the queue's file form (as a
    // diagnostic package carries it) as a plain keyed archive of RequestEntry records.
    EXPECT_EQ(Utility::filePermissions(databasePath(root)) & 07777, 0600u);
    const QString exported = root.path() + "/exported.dat";
    ASSERT_TRUE(WebServiceStore::writeFileForm(databasePath(root), exported));
    QProcess python;
    python.start(TestSupport::PeerProcess::python3(), {"-c", R"(
import plistlib, sys
archive = plistlib.load(open(sys.argv[1], "rb"))
objects = archive["$objects"]
root = objects[archive["$top"]["root"].data]
record = objects[root["NS.objects"][0].data]
cls = objects[record["$class"].data]
print(archive["$archiver"], cls["$classname"], ",".join(cls["$classes"]), objects[record["job_id"].data], record["resultType"])
)", exported});
    ASSERT_TRUE(python.waitForFinished(30000));
    EXPECT_EQ(QString::fromUtf8(python.readAllStandardOutput()).trimmed(),
              "NSKeyedArchiver RequestEntry RequestEntry,WebServiceEntry,NSObject J-1 7")
        << python.readAllStandardError().toStdString();
}

TEST(WebServiceStore, FieldsOfAnotherTypeReadAsMissing) {
    const Record read = RequestEntry::decodedRecord(KeyedRecord{"RequestEntry",
                                                                {"WebServiceEntry"},
                                                                {{"guid", "G-1"},
                                                                 {"job_id", qint64(5)},
                                                                 {"created", "yesterday"},
                                                                 {"resultType", "7"},
                                                                 {"duration", 2.9},
                                                                 {"headers", QVariantMap{{"qv_trace", qint64(1)}}},
                                                                 {"parameters", "none"},
                                                                 {"started_at_local", QVariantList{}}}});
    EXPECT_EQ(read->guid(), QString("G-1"));
    EXPECT_FALSE(read->jobId());
    EXPECT_FALSE(read->created());
    EXPECT_EQ(read->resultType(), 0);
    EXPECT_EQ(read->duration(), 2);
    EXPECT_FALSE(read->headers());
    EXPECT_FALSE(read->parameters());
    EXPECT_FALSE(read->startedAtLocal());
    EXPECT_FALSE(read->data());
    EXPECT_EQ(read->sequence(), 0);
}

TEST(WebServiceStore, RecordsOfOneRunAreNumberedInOrder) {
    const Record first = RequestEntry::requestEntry();
    const Record second = RequestEntry::requestEntry();
    const Record copy = RequestEntry::requestEntry(*first);
    EXPECT_GT(first->sequence(), 0);
    EXPECT_EQ(second->sequence(), first->sequence() + 1);
    EXPECT_EQ(copy->sequence(), first->sequence() + 2);
    EXPECT_EQ(copy->guid(), first->guid());
    EXPECT_NE(second->guid(), first->guid());
}

TEST(WebServiceStore, LoadDropsStaleRecordsAndKeepsTheRestInOrder) {
    ScopedRoot root;
    const QString path = storePath(root);
    {
        WebServiceStore store(path);
        store.add(makeRecord("event.agent.start", 7, "J1"));
        store.add(makeRecord("event.unknown", 0, "J2"));
        store.add(makeRecord("event.agent.start", 7, "J3"));
        store.add(makeRecord("event.command.success", 7, "J4"));
        store.add(makeRecord("event.agent.start", 7, "J5"));
    }
    {
        LogCapture log;
        WebServiceStore store(path);
        EXPECT_EQ(eventsOf(store.getAllEntries()),
                  QStringList({"event.agent.start/", "event.command.success/J4", "event.agent.start/"}));
        EXPECT_EQ(store.entries().size(), 3);
        EXPECT_EQ(log.linesWith("WebServiceStore: Requests: 5").size(), 1);
    }
    // Saved at once, with the job ids cleared.
    EXPECT_EQ(eventsOf(WebServiceStore(path).getAllEntries()),
              QStringList({"event.agent.start/", "event.command.success/J4", "event.agent.start/"}));

    // Nothing more to drop: a reload keeps the same records in their order.
    EXPECT_EQ(eventsOf(WebServiceStore(path).getAllEntries()),
              QStringList({"event.agent.start/", "event.command.success/J4", "event.agent.start/"}));
}

TEST(WebServiceStore, RemovalTable) {
    ScopedRoot root;
    const QString path = storePath(root);
    const Record a = makeRecord("a");
    const Record b = makeRecord("b");
    const Record sameGuid = RequestEntry::requestEntry(*a);
    const Record stranger = makeRecord("stranger");
    // Each case starts from an empty store, adds the records, sets the mark, removes the ones
    // before the last one with removeEntry, then asks about the last one.
    const struct {
        const char* name;
        QList<Record> queued;
        QList<Record> removals;
        bool removed;
        QList<Record> left;
    } cases[] = {
        {"indexed", {a, b}, {a}, true, {b}},
        {"not queued: nothing else leaves", {a, b}, {stranger}, false, {a, b}},
        {"empty store", {}, {a}, false, {}},
        {"same-guid copy queued last: the copy leaves", {a, b, sameGuid}, {sameGuid}, true, {a, b}},
        {"then the unindexed first copy: it alone leaves", {a, b, sameGuid}, {sameGuid, a}, true, {b}},
        {"unindexed but queued front record", {sameGuid, a, b}, {a, sameGuid}, true, {b}},
    };
    for (const auto& c : cases) {
        removeDatabase(root);
        WebServiceStore store(path);
        for (const Record& record : c.queued) store.add(record);
        store.setProcessing(true);
        for (qsizetype i = 0; i + 1 < c.removals.size(); ++i) store.removeEntry(c.removals.at(i));
        EXPECT_EQ(store.remove(c.removals.last()), c.removed) << c.name;
        EXPECT_EQ(guidsOf(store.getAllEntries()), guidsOf(c.left)) << c.name;
        EXPECT_EQ(store.getAllEntries(), c.left) << c.name;
        EXPECT_EQ(guidsInFile(path), guidsOf(c.left)) << c.name;
        EXPECT_EQ(store.processing(), !c.left.isEmpty()) << c.name;
    }
}

TEST(WebServiceStore, UpdateSavesQueuedRecordsOnly) {
    ScopedRoot root;
    const QString path = storePath(root);
    WebServiceStore store(path);
    const Record kept = makeRecord("kept");
    const Record gone = makeRecord("gone");
    store.add(kept);
    store.add(gone);
    // A copy taken before does not follow the store.
    const QList<Record> before = store.getAllEntries();
    ASSERT_TRUE(store.remove(gone));
    EXPECT_EQ(before.size(), 2);

    kept->setData("{\"n\":1}");
    store.update(kept);
    gone->setData("{\"n\":2}");
    store.update(gone);
    EXPECT_EQ(store.getAllEntries(), QList<Record>{kept});
    EXPECT_FALSE(store.entries().contains(*gone->guid()));

    // A removed record stays gone after a reload, and the update reached the file.
    WebServiceStore reloaded(path);
    ASSERT_EQ(reloaded.count(), 1);
    EXPECT_EQ(reloaded.front()->guid(), kept->guid());
    EXPECT_EQ(reloaded.front()->data(), QString("{\"n\":1}"));

    // The last removal leaves no row and clears the mark.
    reloaded.setProcessing(true);
    EXPECT_TRUE(reloaded.remove(reloaded.front()));
    EXPECT_EQ(guidsInFile(path), QStringList());
    EXPECT_FALSE(reloaded.processing());
    EXPECT_TRUE(reloaded.entries().isEmpty());
    EXPECT_EQ(reloaded.front(), nullptr);
}

TEST(WebServiceStore, ConcurrentAddsLoseNothing) {
    ScopedRoot root;
    const QString path = storePath(root);
    WebServiceStore store(path);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    std::vector<QStringList> added(kThreads);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&store, &added, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const Record record = makeRecord("event.command.success");
                store.add(record);
                added[t].append(*record->guid());
            }
        });
    for (std::thread& thread : threads) thread.join();

    const QList<Record> all = store.getAllEntries();
    ASSERT_EQ(all.size(), kThreads * kPerThread);
    EXPECT_EQ(store.count(), kThreads * kPerThread);
    QSet<QString> expected;
    for (const QStringList& guids : added) expected.unite(QSet<QString>(guids.begin(), guids.end()));
    const QStringList queued = guidsOf(all);
    EXPECT_EQ(QSet<QString>(queued.begin(), queued.end()), expected);
    // Each thread's records keep the order it added them in.
    for (const QStringList& guids : added) {
        qsizetype last = -1;
        for (const QString& guid : guids) {
            const qsizetype at = queued.indexOf(guid);
            EXPECT_GT(at, last);
            last = at;
        }
    }
    EXPECT_EQ(store.entries().size(), kThreads * kPerThread);
    EXPECT_EQ(guidsInFile(path), queued);
}

TEST(WebServiceStore, APostingTurnStartsOnePostAtATime) {
    ScopedRoot root;
    WebServiceStore store(storePath(root));
    store.setProcessing(true);
    WebServiceStore::PostingTurn turn = store.beginPosting(false);
    EXPECT_EQ(turn.count, 0);
    EXPECT_EQ(turn.first, nullptr);
    EXPECT_FALSE(turn.started);
    EXPECT_FALSE(store.processing());  // an empty queue clears the mark

    const Record first = makeRecord("event.agent.start");
    store.add(first);
    store.add(makeRecord("event.command.success"));
    turn = store.beginPosting(false);
    EXPECT_EQ(turn.count, 2);
    EXPECT_EQ(turn.first, first);
    EXPECT_TRUE(turn.started);
    EXPECT_TRUE(store.processing());
    turn = store.beginPosting(false);
    EXPECT_EQ(turn.first, first);
    EXPECT_FALSE(turn.started);
    EXPECT_TRUE(store.beginPosting(true).started);

    // Callers racing on many threads: exactly one of them starts.
    store.setProcessing(false);
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                if (store.beginPosting(false).started) ++started;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(started.load(), 1);
}

TEST(WebServiceStore, AKilledWriterLeavesEveryAddedRecord) {
    ScopedRoot root;
    const QString path = storePath(root);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("KELVORA_ROOT", root.path());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(TestSupport::binaryDir() + "/tests/helpers/kelvora_request_store_child", {path, "100000"});
    ASSERT_TRUE(child.waitForStarted());
    QStringList printed;
    QByteArray pending;
    ASSERT_TRUE(TestSupport::waitUntil(
        [&] {
            pending += child.readAllStandardOutput();
            return pending.count('\n') >= 40;
        },
        30000));
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    ASSERT_TRUE(child.waitForFinished(10000));
    pending += child.readAllStandardOutput();
    // Whole lines only: a guid cut short by the kill was not printed after its add returned.
    for (const QByteArray& line : pending.left(pending.lastIndexOf('\n')).split('\n')) printed.append(QString::fromLatin1(line));

    const QStringList loaded = guidsInFile(path);
    ASSERT_GE(loaded.size(), printed.size());
    EXPECT_EQ(loaded.mid(0, printed.size()), printed);
}

TEST(WebServiceStore, ALargeQueueLoadsWhole) {
    ScopedRoot root;
    const QString path = storePath(root);
    QList<KeyedRecord> records;
    const QString data = "{\"d\":\"" + QString(2048, 'x') + "\"}";
    QStringList guids;
    for (int i = 0; i < 3000; ++i) {
        const Record record = makeRecord("event.command.success", 3, QString::number(i));
        record->setData(data);
        guids.append(*record->guid());
        records.append(record->encodedRecord());
    }
    writeRecords(path, records);
    WebServiceStore store(path);
    EXPECT_EQ(guidsOf(store.getAllEntries()), guids);
    EXPECT_EQ(store.front()->data(), data);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(guidsInFile(path), guids);
}

TEST(WebServiceStore, ADamagedFileIsKeptAsideAndTheQueueStartsEmpty) {
    ScopedRoot root;
    const QString path = storePath(root);
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"not an archive", "garbage"},
        {"root not an array", KeyedArchive::archivedData(QVariantMap{{"a", "b"}})},
        {"a record without a guid",
         KeyedArchive::archivedData(QVariantList{QVariant::fromValue(KeyedRecord{"RequestEntry", {"WebServiceEntry"}, {{"resultType", qint64(7)}}})})},
        {"a class outside the allow-list",
         KeyedArchive::archivedData(QVariantList{QVariant::fromValue(KeyedRecord{"Intruder", {}, {{"guid", "G"}}})})},
    };
    for (const auto& c : cases) {
        QFile::remove(path + ".corrupt");
        removeDatabase(root);
        ASSERT_TRUE(TestSupport::writeFile(path, c.bytes));
        LogCapture log;
        WebServiceStore store(path);
        EXPECT_EQ(store.count(), 0) << c.name;
        EXPECT_EQ(log.linesWith("WebServiceStore: load: exception: ").size(), 1) << c.name;
        EXPECT_EQ(TestSupport::readFile(path + ".corrupt"), c.bytes) << c.name;
        EXPECT_FALSE(QFileInfo::exists(path)) << c.name;
        // The next add is stored and leaves the kept file alone.
        store.add(makeRecord("event.command.success"));
        EXPECT_EQ(guidsInFile(path).size(), 1) << c.name;
        EXPECT_EQ(TestSupport::readFile(path + ".corrupt"), c.bytes) << c.name;
    }
}

TEST(WebServiceStore, ARecordTheFileCannotHoldIsQueuedButNotSaved) {
    ScopedRoot root;
    const QString path = storePath(root);
    const struct {
        const char* name;
        std::function<void(RequestEntry&)> spoil;
        const char* field;
    } cases[] = {
        {"U+0000 in the job id", [](RequestEntry& r) { r.setJobId(QString("secret") + QChar(0) + "id"); }, "job_id"},
        {"a lone surrogate in a header", [](RequestEntry& r) { r.setOtherHeaders(QVariantMap{{"qv_trace", QString("secret") + QChar(0xD800)}}); }, "otherHeaders"},
        {"a date out of range", [](RequestEntry& r) { r.setStartedAtLocal(QDateTime::fromSecsSinceEpoch(qint64(4e14), Qt::UTC)); }, "started_at_local"},
        {"a value the load would refuse", [](RequestEntry& r) { r.setParameters(QVariantMap{{"data", QVariant::fromValue(nullptr)}}); }, "parameters"},
    };
    for (const auto& c : cases) {
        removeDatabase(root);
        WebServiceStore store(path);
        const Record spoilt = makeRecord("event.command.success");
        c.spoil(*spoilt);
        LogCapture log;
        store.add(spoilt);
        const Record other = makeRecord("event.command.failure");
        store.add(other);
        EXPECT_EQ(store.getAllEntries(), QList<Record>({spoilt, other})) << c.name;
        EXPECT_EQ(guidsInFile(path), QStringList{*other->guid()}) << c.name;
        const QStringList lines = log.linesWith(QString("the record's %1 cannot be stored").arg(c.field));
        EXPECT_EQ(lines.size(), 1) << c.name << "\n" << log.lines().join('\n').toStdString();
        EXPECT_EQ(log.linesWith("secret").size(), 0) << c.name;
        EXPECT_TRUE(store.remove(spoilt));
        EXPECT_EQ(guidsInFile(path), QStringList{*other->guid()}) << c.name;
        // A queued record spoilt by a later change keeps its last stored form, and the mended
        // record is stored again.
        c.spoil(*other);
        store.update(other);
        EXPECT_EQ(guidsInFile(path), QStringList{*other->guid()}) << c.name;
        other->setJobId("J");
        other->setOtherHeaders(std::nullopt);
        other->setStartedAtLocal(std::nullopt);
        other->setParameters(std::nullopt);
        store.update(other);
        EXPECT_EQ(guidsInFile(path), QStringList{*other->guid()}) << c.name;
        const QList<Record> stored = WebServiceStore(path).getAllEntries();
        ASSERT_EQ(stored.size(), 1) << c.name;
        EXPECT_EQ(stored.first()->jobId(), QString("J")) << c.name;
    }
}

TEST(WebServiceStore, TheSharedStoreKeepsItsDatabaseInTheDataFolder) {
    ScopedRoot root;
    WebServiceStore store;
    EXPECT_EQ(store.dataFilePath(), StateFile::dataFilePath("queuedRequests.dat"));
    EXPECT_TRUE(store.dataFilePath().startsWith(root.path()));
    store.add(makeRecord("event.command.success"));
    const struct stat database = fileStatus(StateFile::dataFilePath(QueueDatabase::kFileName));
    EXPECT_TRUE(S_ISREG(database.st_mode));
    EXPECT_EQ(database.st_mode & 0777, 0600u);
}

TEST(WebServiceStore, AnOlderFileIsTakenOverExactlyOnce) {
    ScopedRoot root;
    const QString path = storePath(root);
    {
        WebServiceStore store(path);
        store.add(makeRecord("event.command.success", 7, "A"));
    }
    const Record b = makeRecord("event.command.success", 7, "B");
    const Record c = makeRecord("event.command.failure", 7, "C");
    writeRecords(path, {b->encodedRecord(), c->encodedRecord()});
    const QByteArray file = TestSupport::readFile(path);
    {
        // Appended after the rows already held, in the file's order; the file is gone.
        WebServiceStore store(path);
        EXPECT_EQ(eventsOf(store.getAllEntries()),
                  QStringList({"event.command.success/A", "event.command.success/B", "event.command.failure/C"}));
        EXPECT_FALSE(QFileInfo::exists(path));
    }
    // A kill after the commit and before the file's removal leaves the file: it is not taken
    // over again.
    ASSERT_TRUE(TestSupport::writeFile(path, file));
    EXPECT_EQ(WebServiceStore(path).count(), 3);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(WebServiceStore(path).count(), 3);

    // Another file (written by an older daemon run since) is taken over in its turn.
    const Record d = makeRecord("event.command.success", 7, "D");
    writeRecords(path, {d->encodedRecord()});
    EXPECT_EQ(eventsOf(WebServiceStore(path).getAllEntries()).last(), QString("event.command.success/D"));
}

TEST(WebServiceStore, ACorruptDatabaseIsSetAsideWithItsJournal) {
    ScopedRoot root;
    const QString path = storePath(root);
    const QString database = databasePath(root);
    const QByteArray garbage = QByteArray("not a database at all ").repeated(200);
    ASSERT_TRUE(TestSupport::writeFile(database, garbage));
    ASSERT_TRUE(TestSupport::writeFile(database + "-wal", "stale journal"));
    LogCapture log;
    {
        WebServiceStore store(path);
        EXPECT_EQ(store.count(), 0);
        const QStringList lines = log.linesWith("it is kept as " + database + ".corrupt-");
        ASSERT_EQ(lines.size(), 1) << log.lines().join('\n').toStdString();
        const QString aside = lines.first().section("it is kept as ", 1).chopped(1);
        EXPECT_EQ(TestSupport::readFile(aside), garbage);
        EXPECT_EQ(TestSupport::readFile(aside + "-wal"), QByteArray("stale journal"));
        // A new database takes its place.
        store.add(makeRecord("event.command.success"));
    }
    EXPECT_EQ(WebServiceStore(path).count(), 1);
}

TEST(WebServiceStore, ARowThatDoesNotDecodeIsLoggedAndRemoved) {
    ScopedRoot root;
    const QString path = storePath(root);
    const Record first = makeRecord("event.command.success", 7, "1");
    const Record last = makeRecord("event.command.success", 7, "3");
    {
        WebServiceStore store(path);
        store.add(first);
        const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath(root));
        ASSERT_TRUE(database->write([](QueueDatabase::Transaction& transaction) {
            return bool(transaction.insert("INSERT INTO requests(guid, record) VALUES('G', ?)", {QByteArray("secret bytes")}));
        }));
        store.add(last);
    }
    LogCapture log;
    EXPECT_EQ(guidsInFile(path), QStringList({*first->guid(), *last->guid()}));
    EXPECT_EQ(log.linesWith("WebServiceStore: load: the stored record 2 cannot be read").size(), 1)
        << log.lines().join('\n').toStdString();
    EXPECT_EQ(log.linesWith("secret").size(), 0);
    EXPECT_EQ(guidsInFile(path), QStringList({*first->guid(), *last->guid()}));
    EXPECT_EQ(log.linesWith("cannot be read").size(), 1);
}

TEST(WebServiceStore, TheFileFormHoldsTheQueueInOrder) {
    ScopedRoot root;
    const QString path = storePath(root);
    WebServiceStore store(path);
    const Record a = makeRecord("event.command.received", 7, "A");
    const Record b = makeRecord("event.command.success", 7, "B");
    store.add(a);
    store.add(b);
    const QString target = root.path() + "/exported.dat";
    ASSERT_TRUE(WebServiceStore::writeFileForm(databasePath(root), target));
    const StateFile::Contents contents = StateFile::readPlain(target, {"NSArray", "NSDictionary", "NSString", "NSNumber", "NSDate", "RequestEntry"});
    ASSERT_TRUE(contents.ok()) << contents.reason.toStdString();
    QStringList guids;
    for (const QVariant& item : contents.root.toList()) guids.append(*RequestEntry::decodedRecord(item.value<KeyedRecord>())->guid());
    EXPECT_EQ(guids, QStringList({*a->guid(), *b->guid()}));
    // An empty queue writes nothing.
    store.emptyStore();
    EXPECT_FALSE(WebServiceStore::writeFileForm(databasePath(root), root.path() + "/none.dat"));
}

namespace {


// Takes every record off the front, as the posting loop does; their event names and job ids.
// An older file of three records at the path: what draining them gives.
QStringList writeOlderFile(const QString& path) {
    QList<KeyedRecord> older;
    QStringList expected;
    for (int i = 0; i < 3; ++i) {
        older.append(makeRecord("event.command.success", 7, "older-" + QString::number(i))->encodedRecord());
        expected.append("event.command.success/older-" + QString::number(i));
    }
    writeRecords(path, older);
    return expected;
}

QStringList drain(WebServiceStore& store) {
    QStringList drained;
    while (const Record record = store.front()) {
        drained.append(record->eventName().value_or("(none)") + "/" + record->jobId().value_or("(none)"));
        if (!store.remove(record)) break;
    }
    return drained;
}

}  // namespace

// The store holds the front of the queue; the rest is read from the database as the front is
// taken, with the clean-up of the stored records made as it reaches them.
TEST(WebServiceStore, TheFrontIsReadFromTheDatabaseAsTheQueueDrains) {
    ScopedRoot root;
    const QString path = storePath(root);
    QStringList expected;
    {
        WebServiceStore store(path);
        for (int i = 0; i < 300; ++i) {
            const QString job = QString::number(i);
            if (i % 50 == 10) {
                // Stale: a record of type 0, and a second start with only that between.
                store.add(makeRecord("event.agent.start", 7, "S" + job));
                store.add(makeRecord("event.unknown", 0, job));
                store.add(makeRecord("event.agent.start", 7, "T" + job));
                expected.append("event.agent.start/");
            }
            store.add(makeRecord("event.command.success", 7, job));
            expected.append("event.command.success/" + job);
        }
    }
    WebServiceStore store(path);
    EXPECT_EQ(eventsOf(store.getAllEntries()), expected);
    const QStringList drained = drain(store);
    EXPECT_EQ(drained, expected);
    EXPECT_EQ(store.count(), 0);
    EXPECT_FALSE(store.processing());
    EXPECT_TRUE(guidsInFile(path).isEmpty());
}

// A change the disk refuses goes with the next write that can be made: an add whose commit failed
// never takes another record's row, and a record whose removal failed is not posted again.
TEST(WebServiceStore, ChangesTheDiskRefusesGoWithTheNextWrite) {
    ScopedRoot root;
    const QString path = storePath(root);
    WebServiceStore store(path);
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath(root));
    database->setRetryWaitForTesting(0);
    const Record a = makeRecord("a");
    const Record b = makeRecord("b");
    const Record c = makeRecord("c");

    // While the disk refuses (the database's own retries are refused too).
    database->setFaultForTesting("COMMIT", SQLITE_FULL);
    store.add(a);
    EXPECT_TRUE(TestSupport::committedGuids(databasePath(root)).isEmpty());
    EXPECT_EQ(store.getAllEntries(), QList<Record>{a});
    database->setFaultForTesting({}, 0);
    store.add(b);
    EXPECT_EQ(TestSupport::committedGuids(databasePath(root)), QStringList({*a->guid(), *b->guid()}));
    ASSERT_TRUE(store.remove(a));
    EXPECT_EQ(TestSupport::committedGuids(databasePath(root)), QStringList{*b->guid()});

    database->setFaultForTesting("DELETE FROM requests", SQLITE_IOERR_WRITE);
    ASSERT_TRUE(store.remove(b));
    // Its row waits; this process never posts it again.
    EXPECT_EQ(TestSupport::committedGuids(databasePath(root)), QStringList{*b->guid()});
    EXPECT_EQ(store.front(), nullptr);
    EXPECT_EQ(store.count(), 0);
    EXPECT_FALSE(store.contains(b));
    database->setFaultForTesting({}, 0);
    store.add(c);
    EXPECT_EQ(TestSupport::committedGuids(databasePath(root)), QStringList{*c->guid()});
    EXPECT_EQ(guidsInFile(path), QStringList{*c->guid()});
}

// Started on a full disk, the store keeps the file and works from memory; once a write can be made
// the stored records come first, then those of this run, and every one is delivered.
TEST(WebServiceStore, AStartOnAFullDiskKeepsTheFileAndDeliversEveryRecordLater) {
    ScopedRoot root;
    const QString path = storePath(root);
    QStringList expected;
    LogCapture log;
    {
        WebServiceStore store(path);
        for (int i = 0; i < 31; ++i) {
            store.add(makeRecord("event.command.success", 7, QString::number(i)));
            expected.append("event.command.success/" + QString::number(i));
        }
    }
    std::unique_ptr<WebServiceStore> store;
    const Record first = makeRecord("event.command.failure", 7, "new-1");
    {
        TestSupport::FileSizeLimit full(1024);
        store = std::make_unique<WebServiceStore>(path);
        EXPECT_EQ(store->count(), 0);
        store->add(first);
        EXPECT_EQ(store->front(), first);
    }
    EXPECT_EQ(log.linesWith("cannot be opened now").size(), 1) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.linesWith(".corrupt").isEmpty());
    QueueDatabase::open(databasePath(root))->setRetryWaitForTesting(0);
    store->add(makeRecord("event.command.failure", 7, "new-2"));
    expected << "event.command.failure/new-1" << "event.command.failure/new-2";
    EXPECT_EQ(store->count(), 33);
    EXPECT_EQ(drain(*store), expected);
    store.reset();
    EXPECT_TRUE(guidsInFile(path).isEmpty());
}

// A damaged page costs only the records it held: the rest are delivered in order.
TEST(WebServiceStore, ADamagedPageKeepsTheRecordsThatRead) {
    ScopedRoot root;
    const QString path = storePath(root);
    QStringList written;
    {
        WebServiceStore store(path);
        for (int i = 0; i < 60; ++i) {
            const Record record = makeRecord("event.command.success", 7, QString::number(i));
            record->setData(QString(2048, 'x'));
            store.add(record);
            written.append("event.command.success/" + QString::number(i));
        }
    }
    ASSERT_TRUE(TestSupport::damageMiddlePage(databasePath(root)));
    LogCapture log;
    WebServiceStore store(path);
    EXPECT_EQ(log.linesWith("rows were kept").size(), 1) << log.lines().join('\n').toStdString();
    const QStringList delivered = drain(store);
    EXPECT_GE(delivered.size(), 50);
    EXPECT_LT(delivered.size(), 60);
    qsizetype at = 0;
    for (const QString& record : delivered) {
        at = written.indexOf(record, at);
        ASSERT_GE(at, 0) << record.toStdString();
    }
}

// Damage found while the queue drains (not at the start): the file is repaired, the store reads its
// view again at once, and every record that still reads is delivered, in order, without waiting for
// a new record.
TEST(WebServiceStore, DamageFoundWhileDrainingIsRepairedAndTheDrainGoesOn) {
    ScopedRoot root;
    const QString path = storePath(root);
    QStringList written;
    {
        WebServiceStore store(path);
        for (int i = 0; i < 400; ++i) {
            const Record record = makeRecord("event.command.success", 7, QString::number(i));
            record->setData(QString(2048, 'x'));
            store.add(record);
            written.append("event.command.success/" + QString::number(i));
        }
    }
    WebServiceStore store(path);
    ASSERT_EQ(store.count(), 400);
    ASSERT_NE(store.front(), nullptr);
    // The pages the front has not reached yet are damaged behind the store's back.
    ASSERT_TRUE(TestSupport::damageMiddlePage(databasePath(root)));
    const QStringList readable = TestSupport::rowsThatReadById(databasePath(root), 400);
    LogCapture log;
    QStringList delivered;
    for (int turns = 0; turns < 1000; ++turns) {
        const WebServiceStore::PostingTurn turn = store.beginPosting(true);
        if (turn.count == 0) break;
        ASSERT_TRUE(turn.started) << "stalled with " << turn.count << " queued after " << delivered.size();
        delivered.append(turn.first->eventName().value_or("") + "/" + turn.first->jobId().value_or(""));
        ASSERT_TRUE(store.remove(turn.first));
    }
    EXPECT_EQ(log.linesWith("rows were kept").size(), 1) << log.lines().join('\n').toStdString();
    EXPECT_GE(delivered.size(), 380);
    EXPECT_LT(delivered.size(), 400);
    // Every record that reads by its id, the one after a damaged page too.
    EXPECT_EQ(delivered.size(), readable.size());
    qsizetype at = -1;
    for (const QString& record : delivered) {
        const qsizetype found = written.indexOf(record);
        ASSERT_GT(found, at) << record.toStdString();
        at = found;
    }
    EXPECT_EQ(store.count(), 0);
    EXPECT_TRUE(guidsInFile(path).isEmpty());
}

// A long run of stored records that the clean-up drops is judged a slice per call, each slice's
// rows deleted in one change: the caller gets its turn back and comes again.
TEST(WebServiceStore, ALongRunOfDroppedRecordsIsJudgedASliceAtATime) {
    ScopedRoot root;
    const QString path = storePath(root);
    Record kept;
    {
        WebServiceStore store(path);
        const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath(root));
        for (int i = 0; i < 5000; ++i) {
            const Record stale = makeRecord("event.unknown", 0, QString::number(i));
            const QByteArray archive = KeyedArchive::archivedData(QVariant::fromValue(stale->encodedRecord()));
            ASSERT_TRUE(database->write([&](QueueDatabase::Transaction& transaction) {
                return bool(transaction.insert("INSERT INTO requests(guid, record) VALUES(?, ?)", {*stale->guid(), archive}));
            }));
        }
        kept = makeRecord("event.command.success", 7, "kept");
        store.add(kept);
    }
    // The start itself judges one slice; each call another, its rows deleted before it returns.
    WebServiceStore store(path);
    qsizetype rowsLeft = TestSupport::committedGuids(databasePath(root)).size();
    EXPECT_GE(rowsLeft, 5001 - 2048);
    EXPECT_LT(rowsLeft, 5001);
    WebServiceStore::PostingTurn turn;
    int calls = 0;
    for (; calls < 5001; ++calls) {
        turn = store.beginPosting(false);
        const qsizetype left = TestSupport::committedGuids(databasePath(root)).size();
        EXPECT_LT(left, rowsLeft);
        EXPECT_GE(left, rowsLeft - 2048);
        rowsLeft = left;
        if (turn.wait != WebServiceStore::PostingTurn::Wait::NextTurn) break;
        EXPECT_EQ(turn.first, nullptr);
        EXPECT_FALSE(turn.started);
    }
    EXPECT_GE(calls, 1);
    EXPECT_EQ(rowsLeft, 1);
    ASSERT_TRUE(turn.started);
    EXPECT_EQ(turn.first->guid(), kept->guid());
    EXPECT_EQ(turn.count, 1);
}

// While the deletions of posted records wait for the disk, one window of records is posted, then
// posting waits; once the deletions are stored, it goes on.
TEST(WebServiceStore, PostingStopsAfterOneWindowWhileDeletionsWaitForTheDisk) {
    ScopedRoot root;
    const QString path = storePath(root);
    WebServiceStore store(path);
    for (int i = 0; i < 100; ++i) store.add(makeRecord("event.command.success", 7, QString::number(i)));
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath(root));
    database->setRetryWaitForTesting(60);
    database->setFaultForTesting("DELETE FROM requests", SQLITE_FULL);
    int posted = 0;
    WebServiceStore::PostingTurn turn;
    while (true) {
        turn = store.beginPosting(true);
        if (!turn.started) break;
        ++posted;
        ASSERT_TRUE(store.remove(turn.first));
    }
    EXPECT_EQ(posted, 64);
    EXPECT_EQ(turn.wait, WebServiceStore::PostingTurn::Wait::Storage);
    EXPECT_FALSE(store.processing());
    EXPECT_EQ(turn.count, 36);

    database->setFaultForTesting({}, 0);
    database->setRetryWaitForTesting(0);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return database->allStored(); }, 10000));
    EXPECT_EQ(TestSupport::committedGuids(databasePath(root)).size(), 36);
    turn = store.beginPosting(false);
    EXPECT_TRUE(turn.started);
    EXPECT_EQ(turn.first->jobId(), QString("64"));
}

// An older file that the database cannot take now stays where it is and its records wait in it:
// taken over once the database takes writes, never posted from memory and again at the next start.
TEST(WebServiceStore, AnOlderFileTheDatabaseCannotTakeWaitsInItsFile) {
    ScopedRoot root;
    const QString path = storePath(root);
    const QStringList expected = writeOlderFile(path);
    std::unique_ptr<WebServiceStore> store;
    {
        TestSupport::FileSizeLimit full(1024);
        store = std::make_unique<WebServiceStore>(path);
        EXPECT_EQ(store->count(), 0);
        EXPECT_EQ(store->front(), nullptr);
    }
    EXPECT_TRUE(QFileInfo::exists(path));
    // The database opens on its own; the store's next look takes the file over.
    QueueDatabase::open(databasePath(root))->setRetryWaitForTesting(0);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return store->count() == 3; }, 10000));
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(drain(*store), expected);
    store.reset();
    EXPECT_EQ(WebServiceStore(path).count(), 0);
}

// A record whose row the disk refused is not posted until it is stored (a kill would take it back
// after the console had it); a record the archive cannot hold at all is posted all the same.
TEST(WebServiceStore, ARecordNotYetOnTheDiskIsNotPostedWhileTheDiskRefuses) {
    ScopedRoot root;
    WebServiceStore store(storePath(root));
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath(root));
    database->setRetryWaitForTesting(60);
    database->setFaultForTesting("COMMIT", SQLITE_FULL);
    const Record refused = makeRecord("event.command.success", 7, "refused");
    store.add(refused);
    WebServiceStore::PostingTurn turn = store.beginPosting(false);
    EXPECT_FALSE(turn.started);
    EXPECT_EQ(turn.wait, WebServiceStore::PostingTurn::Wait::Storage);
    EXPECT_EQ(turn.count, 1);

    database->setFaultForTesting({}, 0);
    database->setRetryWaitForTesting(0);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return database->allStored(); }, 10000));
    turn = store.beginPosting(false);
    ASSERT_TRUE(turn.started);
    EXPECT_EQ(turn.first, refused);
    ASSERT_TRUE(store.remove(refused));

    const Record unstorable = makeRecord(QString("event.with.nul") + QChar(0), 7, "unstorable");
    store.add(unstorable);
    database->setRetryWaitForTesting(60);
    database->setFaultForTesting("COMMIT", SQLITE_FULL);
    database->writeKept([](QueueDatabase::Transaction& transaction) { return transaction.exec("DELETE FROM meta"); });
    turn = store.beginPosting(false);
    EXPECT_TRUE(turn.started);
    EXPECT_EQ(turn.first, unstorable);
    database->setFaultForTesting({}, 0);
}

namespace {

// Copies the database's log back into it through a connection of the test's own, so that the
// file holds every page as the store's connections see it.
void copyLogBack(const QString& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// Posts the front until the queue is empty or `most` were posted: the job ids of what was posted.
QStringList post(WebServiceStore& store, int most = std::numeric_limits<int>::max()) {
    QStringList posted;
    for (int turns = 0; turns < 100000 && posted.size() < most; ++turns) {
        const WebServiceStore::PostingTurn turn = store.beginPosting(true);
        if (turn.count == 0 || !turn.started) break;
        posted.append(turn.first->jobId().value_or(""));
        if (!store.remove(turn.first)) break;
    }
    return posted;
}

}  // namespace

// A stale copy of a page (a leaf of records the queue has posted, written over a later leaf, or
// over the first) never hands the drain a record it has passed: rows out of order are damage and
// repaired, rows the queue had passed are removed, and no record is posted twice.
TEST(WebServiceStore, AStaleLeafNeverHandsTheDrainARecordItHasPassed) {
    // As in a file too large to be checked whole at open.
    QueueDatabase::setWholeCheckBytesForTesting(0);
    for (const bool overTheFirst : {false, true}) {
        SCOPED_TRACE(overTheFirst ? "over the first leaf" : "over a later leaf");
        ScopedRoot root;
        const QString path = storePath(root);
        const QString database = databasePath(root);
        WebServiceStore store(path);
        QStringList written;
        for (int i = 0; i < 300; ++i) {
            const Record record = makeRecord("event.command.success", 7, QString::number(i));
            record->setData(QString(200, 'x'));
            store.add(record);
            written.append(QString::number(i));
        }
        copyLogBack(database);
        const QByteArray stale = TestSupport::readPage(database, TestSupport::leafPagesOf(database).first());
        LogCapture log;
        QStringList posted = post(store, 100);
        ASSERT_EQ(posted.size(), 100);
        copyLogBack(database);
        const QList<qint64> leaves = TestSupport::leafPagesOf(database);
        ASSERT_GE(leaves.size(), 8);
        const qint64 later = leaves.at(leaves.size() * 3 / 4);
        if (overTheFirst) {
            // And damage further on, which the drain finds: the repair's copy takes the stale rows.
            ASSERT_TRUE(TestSupport::writePage(database, leaves.first(), stale));
            ASSERT_TRUE(TestSupport::damagePage(database, later));
        } else {
            ASSERT_TRUE(TestSupport::writePage(database, later, stale));
        }
        // A commit makes the store's connections read the file anew.
        store.add(makeRecord("event.command.success", 7, "after"));
        written.append("after");
        posted += post(store);
        EXPECT_EQ(store.count(), 0);
        EXPECT_EQ(log.linesWith("rows were kept").size(), 1) << log.lines().join('\n').toStdString();
        // In order, each once; what the stale page took the place of is lost, nothing more.
        qsizetype at = -1;
        for (const QString& job : posted) {
            const qsizetype found = written.indexOf(job);
            ASSERT_GT(found, at) << job.toStdString() << " posted twice or out of order";
            at = found;
        }
        EXPECT_EQ(posted.last(), "after");
        EXPECT_GE(posted.size(), 280);
    }
    QueueDatabase::setWholeCheckBytesForTesting(32 * 1024 * 1024);
}

// An older file whose take-over the disk refused at the start is taken over once the disk takes
// writes again, with no other change to show it: the database tries again on its own.
TEST(WebServiceStore, AnOlderFileRefusedAtTheStartIsTakenOverOnceTheDiskTakesWrites) {
    ScopedRoot root;
    const QString path = storePath(root);
    const QStringList expected = writeOlderFile(path);
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath(root));
    ASSERT_TRUE(database->isOpen());
    database->setRetryWaitForTesting(0.05);
    database->setFaultForTesting("COMMIT", SQLITE_FULL);
    WebServiceStore store(path);
    EXPECT_EQ(store.count(), 0);
    EXPECT_TRUE(QFileInfo::exists(path));
    ASSERT_TRUE(TestSupport::takeCommitsAgainAndWaitUntilStored(*database));
    EXPECT_EQ(store.count(), 3);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_EQ(drain(store), expected);
}

// A record taken out from deep in the queue (by its guid) while the front holds nothing leaves the
// records before it queued: only the front's leaving passes them.
TEST(WebServiceStore, ARecordRemovedFromDeepInTheQueuePassesNothingBeforeIt) {
    ScopedRoot root;
    WebServiceStore store(storePath(root));
    QList<Record> records;
    for (int i = 0; i < 200; ++i) {
        records.append(makeRecord("event.command.success", 7, QString::number(i)));
        store.add(records.last());
    }
    // The front's records posted, until the front holds none.
    ASSERT_EQ(post(store, 64).size(), 64);
    ASSERT_TRUE(store.remove(records.at(150)));
    QStringList expected;
    for (int i = 64; i < 200; ++i) {
        if (i != 150) expected.append(QString::number(i));
    }
    EXPECT_EQ(post(store), expected);
    EXPECT_EQ(store.count(), 0);
}

// An older file taken over by a change made while the thread joins its writes (a job's dispatch)
// is only gone once its records are on the disk: when the joint's commit is refused, they are still
// in the file, or stored, at the next start.
TEST(WebServiceStore, AnOlderFileTakenOverInsideAJointRefusedAtItsCommitIsNotLost) {
    ScopedRoot root;
    const QString path = storePath(root);
    const QStringList expected = writeOlderFile(path);
    const std::shared_ptr<QueueDatabase> database = QueueDatabase::open(databasePath(root));
    ASSERT_TRUE(database->isOpen());
    database->setRetryWaitForTesting(0.05);
    {
        database->setFaultForTesting("COMMIT", SQLITE_FULL);
        WebServiceStore store(path);
        ASSERT_TRUE(QFileInfo::exists(path));
        ASSERT_TRUE(TestSupport::takeCommitsAgainAndWaitUntilStored(*database));
        // The disk takes writes: the next change, inside a joint, takes the file over.
        QueueDatabase::Joint joint(database);
        store.count();
        database->setFaultForTesting("COMMIT", SQLITE_FULL);
        joint.commit();
        database->setFaultForTesting({}, 0);
        store.close();
    }
    // The next start.
    WebServiceStore restarted(path);
    EXPECT_EQ(drain(restarted), expected) << "file there: " << QFileInfo::exists(path);
}
