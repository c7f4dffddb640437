// The machine is bound to no directory that holds computer records: every query answers at once
// that there is no record.
#pragma once

#include "platform/DirectoryService.h"

class LinuxDirectoryService : public DirectoryService {
public:
    QList<QStringList> computerRecordGUIDs(const QString& accountName) override;
};
