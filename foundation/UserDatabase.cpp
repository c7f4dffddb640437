/*
 * Looks up a user or group by id or name: each overload wraps its reentrant system call in a
 * lambda, and one shared template retries it with a larger buffer.
 */
#include "foundation/UserDatabase.h"

#include <cerrno>

namespace {

template <typename Entry, typename Lookup>
bool lookUp(Entry& entry, QByteArray& buffer, const Lookup& lookup) {
    // Reusing a buffer overwrites the texts of an earlier entry, so two live entries need two
    // buffers.
    buffer.resize(16384);
    for (;;) {
        Entry* result = nullptr;
        const int error = lookup(&entry, buffer.data(), size_t(buffer.size()), &result);
        // Ten doublings take 16384 to the cap of 16777216; ERANGE there gives false.
        if (error == ERANGE && buffer.size() < (1 << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // An absent entry gives error 0 with a null result, so false covers both absence and
        // failure.
        return error == 0 && result != nullptr;
    }
}

}  // namespace

bool UserDatabase::userEntry(uid_t uid, passwd& entry, QByteArray& buffer) {
    return lookUp(entry, buffer, [uid](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); });
}

bool UserDatabase::userEntry(const char* name, passwd& entry, QByteArray& buffer) {
    return lookUp(entry, buffer, [name](passwd* e, char* b, size_t n, passwd** r) { return getpwnam_r(name, e, b, n, r); });
}

bool UserDatabase::groupEntry(gid_t gid, group& entry, QByteArray& buffer) {
    return lookUp(entry, buffer, [gid](group* e, char* b, size_t n, group** r) { return getgrgid_r(gid, e, b, n, r); });
}

bool UserDatabase::groupEntry(const char* name, group& entry, QByteArray& buffer) {
    return lookUp(entry, buffer, [name](group* e, char* b, size_t n, group** r) { return getgrnam_r(name, e, b, n, r); });
}
