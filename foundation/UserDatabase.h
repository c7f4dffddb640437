// Entries of the user and group databases, through the reentrant lookups. The texts of an entry
// live in the caller's buffer, which grows until the entry fits.
#pragma once

#include <QByteArray>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

namespace UserDatabase {

bool userEntry(uid_t uid, passwd& entry, QByteArray& buffer);
bool userEntry(const char* name, passwd& entry, QByteArray& buffer);
bool groupEntry(gid_t gid, group& entry, QByteArray& buffer);
bool groupEntry(const char* name, group& entry, QByteArray& buffer);

}  // namespace UserDatabase
