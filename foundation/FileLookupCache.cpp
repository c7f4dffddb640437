/*
 * Answers whether a path should be searched from a hash guarded by a mutex, and tests the file
 * itself only when the path is not in the hash yet. The file tests and the reading of a
 * replacement dictionary run outside the lock, so slow work in one thread does not hold up the
 * others.
 */
#include "foundation/FileLookupCache.h"
#include "foundation/ValueReading.h"

#include "foundation/Utility.h"

FileLookupCache& FileLookupCache::instance() {
    // Never deleted, so no destructor runs at exit while another thread may still be using the
    // cache.
    static FileLookupCache* cache = new FileLookupCache;
    return *cache;
}

FileLookupCache::FileLookupCache() = default;

void FileLookupCache::reset() {
    std::lock_guard lock(mutex_);
    answers_.clear();
}

bool FileLookupCache::shouldScanFile(const QString& path) {
    {
        std::lock_guard lock(mutex_);
        const auto it = answers_.constFind(path);
        if (it != answers_.constEnd()) return it.value();
    }
    // The file tests run outside the lock; when another thread answered meanwhile, its answer
    // stands, so that every caller sees the first one.
    const bool scan =
        !(Utility::isSymbolicLink(path) || Utility::isFIFOFile(path) || Utility::isSocketFile(path));
    std::lock_guard lock(mutex_);
    auto it = answers_.constFind(path);
    if (it == answers_.constEnd()) it = answers_.insert(path, scan);
    return it.value();
}

QVariantMap FileLookupCache::cacheDictionary() const {
    std::lock_guard lock(mutex_);
    QVariantMap dictionary;
    for (auto it = answers_.constBegin(); it != answers_.constEnd(); ++it) dictionary.insert(it.key(), it.value());
    return dictionary;
}

void FileLookupCache::setCacheDictionary(const QVariantMap& dictionary) {
    // Built aside and then moved in, so other threads see the old answers or the complete new set,
    // never a mix.
    QHash<QString, bool> answers;
    for (auto it = dictionary.constBegin(); it != dictionary.constEnd(); ++it) answers.insert(it.key(), ValueReading::boolValue(it.value()));
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
}
