/*
 * Checks which paths the lookup cache tells its callers to scan, and how long it keeps an answer.
 * The paths come from a ListingFixture tree built anew for each test. The first test asks a cache
 * object of its own, while the other two share the instance of the whole process and so reset it
 * before use and again at the end.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <atomic>
#include <thread>
#include <vector>

#include "foundation/FileLookupCache.h"
#include "ListingFixture.h"
#include "support/TestSupport.h"

TEST(FileLookupCache, LinksPipesAndSocketsAreNotScanned) {
    ListingFixture f;
    ASSERT_TRUE(f.ok());
    FileLookupCache cache;
    const struct {
        const char* entry;
        bool scan;
    } cases[] = {
        {"file.txt", true},  {"folder", true},     {".hidden", true},
        {"link-file", false}, {"link-folder", false}, {"link-folder/inner.txt", false},
        {"fifo", false},      {"socket", false},
        {"missing", true},    {"broken", true},  // not there: nothing to tell it by
    };
    for (const auto& c : cases) EXPECT_EQ(cache.shouldScanFile(f.at(c.entry)), c.scan) << c.entry;
    // Every path asked about leaves one entry, the missing ones included: ten cases, ten entries.
    EXPECT_EQ(cache.cacheDictionary().size(), qsizetype(std::size(cases)));
    EXPECT_EQ(cache.cacheDictionary().value(f.at("socket")), QVariant(false));
}

TEST(FileLookupCache, RemembersTheFirstAnswerUntilReset) {
    ListingFixture f;
    ASSERT_TRUE(f.ok());
    FileLookupCache& cache = FileLookupCache::instance();
    cache.reset();
    const QString socket = f.at("socket");
    EXPECT_FALSE(cache.shouldScanFile(socket));
    // A regular file now takes the socket's path, so a fresh look would answer true. The false
    // that still comes back can only be the remembered answer.
    ASSERT_TRUE(QFile::remove(socket));
    ASSERT_TRUE(TestSupport::writeFile(socket, "now a file"));
    EXPECT_FALSE(cache.shouldScanFile(socket));
    cache.reset();
    EXPECT_TRUE(cache.shouldScanFile(socket));

    cache.setCacheDictionary({{f.at("file.txt"), false}});
    EXPECT_FALSE(cache.shouldScanFile(f.at("file.txt")));
    EXPECT_EQ(cache.cacheDictionary(), QVariantMap({{f.at("file.txt"), false}}));
    cache.reset();
    EXPECT_TRUE(cache.cacheDictionary().isEmpty());
}

TEST(FileLookupCache, SharedInstanceTakesCallsFromManyThreads) {
    ListingFixture f;
    ASSERT_TRUE(f.ok());
    FileLookupCache& cache = FileLookupCache::instance();
    cache.reset();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // No two threads or rounds share a name, so these calls keep adding entries, while
                // the pipe is one key that all threads read. Each thread also empties the cache at
                // i = 99, 199 and 299, in the midst of the others' calls.
                if (!cache.shouldScanFile(f.at(QString("file-%1-%2").arg(t).arg(i)))) ++wrong;
                if (cache.shouldScanFile(f.at("fifo"))) ++wrong;
                if (i % 100 == 99) cache.reset();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    cache.reset();
}
