// The directory that may hold a computer record for this machine.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

class DirectoryService {
public:
    virtual ~DirectoryService() = default;

    // The GUID attribute values of every computer record whose name equals the account name, one
    // list per record in the directory's order. Blocks until the directory answers; empty when
    // there is no directory, no binding, no match or the query fails.
    virtual QList<QStringList> computerRecordGUIDs(const QString& accountName) = 0;

    // The service in use: the Linux one unless a test has set another.
    static std::shared_ptr<DirectoryService> current();
    // nullptr brings the Linux one back.
    static void setCurrentForTesting(std::shared_ptr<DirectoryService> service);
};
