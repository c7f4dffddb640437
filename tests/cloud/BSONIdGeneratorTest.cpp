/*
 * Checks the layout of generated ids: 12 bytes holding seconds, a machine part, the process id and
 * a counter, printed as 24 hex digits. The table gives objectId fixed inputs, and the next tests
 * look at generate() with the live clock and counter, from one thread and then from eight. The
 * last test checks what HTTPTransientRequestException carries when it is caught as a
 * std::exception.
 */
#include <gtest/gtest.h>

#include <QSet>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cloud/BSONIdGenerator.h"
#include "cloud/HTTPTransientRequestException.h"

TEST(BSONIdGenerator, ObjectIdTable) {
    const struct {
        const char* name;
        qint64 seconds;
        QString serial;
        qint64 pid;
        quint32 counter;
        const char* id;
    } cases[] = {
        {"a minute after 1970, no serial, first id", 60, "", 0, 0, "0000003c" "313464" "0000" "000000"},
        {"a serial number", 0x65f1a2b3, "C02XYZ", 0x1234, 0xabcdef, "65f1a2b3" "653664" "1234" "abcdef"},
        {"the low bits of each number", 0x1'0000'0001LL, "C02XYZ", 0x5'4321, 0x0100'0002, "00000001" "653664" "4321" "000002"},
        {"the counter wraps after 2^24 ids", 1, "", 1, 1u << 24, "00000001" "313464" "0001" "000000"},
    };
    for (const auto& c : cases) {
        // Each number is cut to the low bits that fit its field and written with the highest byte
        // first: process id 0x54321 leaves 4321, and counter 0x1000002 leaves 000002.
        const QByteArray oid = BSONIdGenerator::objectId(c.seconds, c.serial, c.pid, c.counter);
        EXPECT_EQ(oid.size(), 12) << c.name;
        EXPECT_EQ(BSONIdGenerator::bson_oid_to_string(oid), c.id) << c.name;
    }

    EXPECT_EQ(BSONIdGenerator::bson_oid_to_string(QByteArray(12, '\0')), QString(24, '0'));
    // The text follows the length of the input instead of assuming 12 bytes, and a small byte such
    // as 0x0a keeps its leading zero.
    EXPECT_EQ(BSONIdGenerator::bson_oid_to_string(QByteArray("\x0a\xff", 2)), "0aff");
    EXPECT_EQ(BSONIdGenerator::md5HashFromString(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(BSONIdGenerator::md5HashFromString("é"), "66ddcd97cfdeabb2f6fb8a999b4bc76f");

    const unsigned char source[] = {1, 2, 3, 4, 5};
    unsigned char destination[5] = {};
    EXPECT_EQ(bson_swap_endian_len(destination, source, 5), 5);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(destination), 5), QByteArray("\x05\x04\x03\x02\x01", 5));
    EXPECT_EQ(bson_swap_endian_len(destination, source, 0), 0);
    // A negative length gives 0 and is not handed back as the count.
    EXPECT_EQ(bson_swap_endian_len(destination, source, -3), 0);
}

TEST(BSONIdGenerator, GeneratedIdsCountUp) {
    // Two ids of one second share time, machine and process and differ by one in the counter.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const QString first = BSONIdGenerator::generate();
        const QString second = BSONIdGenerator::generate();
        ASSERT_EQ(first.size(), 24);
        if (first.left(8) != second.left(8)) continue;  // a second began between them
        // Digits 0 to 7 hold the time, 8 to 13 the machine, 14 to 17 the process id and 18 to 23
        // the counter.
        EXPECT_EQ(first.left(18), second.left(18));
        EXPECT_EQ(first.mid(14, 4), QStringLiteral("%1").arg(::getpid() & 0xffff, 4, 16, QChar('0')));
        // The mask allows for the counter stepping from ffffff to 000000 between the two calls.
        EXPECT_EQ((first.mid(18).toUInt(nullptr, 16) + 1) & 0xffffff, second.mid(18).toUInt(nullptr, 16));
        return;
    }
    FAIL() << "no two ids in one second";
}

TEST(BSONIdGenerator, ThreadsGetDistinctIds) {
    std::mutex mutex;
    QSet<QString> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // Each thread collects into its own list and takes the mutex just for the merge, so
            // the lock does not force the generate() calls to take turns.
            QStringList mine;
            for (int i = 0; i < 1000; ++i) mine.append(BSONIdGenerator::generate());
            std::lock_guard lock(mutex);
            for (const QString& id : mine) ids.insert(id);
        });
    for (std::thread& thread : threads) thread.join();
    // A set drops repeats, so a single id made twice leaves fewer than 8 times 1000. Reading it
    // without the lock is fine once the threads are joined.
    EXPECT_EQ(ids.size(), 8000);
}

TEST(BSONIdGenerator, TransientRequestExceptionCarriesItsStatus) {
    try {
        throw HTTPTransientRequestException(503, std::nullopt);
    } catch (const std::exception& caught) {
        const auto* exception = dynamic_cast<const HTTPTransientRequestException*>(&caught);
        ASSERT_NE(exception, nullptr);
        EXPECT_EQ(exception->statusCode(), 503);
        EXPECT_FALSE(exception->jsonResponse());
        EXPECT_FALSE(exception->userInfo());
        EXPECT_STREQ(caught.what(), "An HTTPTransientRequestException has occurred");
        EXPECT_EQ(HTTPTransientRequestException::name(), "HTTPTransientRequestException");
    }
    const HTTPTransientRequestException withAnswer(429, QVariantMap{{"error", "busy"}});
    EXPECT_EQ(withAnswer.jsonResponse(), QVariantMap({{"error", "busy"}}));
    EXPECT_EQ(withAnswer.userInfo(), withAnswer.jsonResponse());
}
