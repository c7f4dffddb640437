// The computer's objectGUID from the directory the machine is bound to.
#pragma once

#include <QString>

class ActiveDirectory {
public:
    // The GUID of the computer record named after the host's localized name (its first 15
    // characters in lower case when longer, then "$"); when several records match, the last
    // one's. "" when there is no directory, no match or no GUID. Blocks until the directory answers.
    static QString machineUUID();
};
