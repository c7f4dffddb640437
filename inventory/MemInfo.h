// Memory figures of the machine, in bytes.
#pragma once

#include <QtGlobal>

// Carries one set of memory figures from MachineInfo::getSystemMemoryInfo to its readers as plain
// values. Each setter stores its own field without checking it or deriving another, so the
// relations between total, free and used are up to the code that fills the record. Every figure
// starts at 0, so one that was never set looks like a measured zero.
class MemInfo {
public:
    qint64 total() const { return total_; }
    void setTotal(qint64 value) { total_ = value; }
    qint64 free() const { return free_; }
    void setFree(qint64 value) { free_ = value; }
    qint64 used() const { return used_; }
    void setUsed(qint64 value) { used_ = value; }
    qint64 physMemTotal() const { return physMemTotal_; }
    void setPhysMemTotal(qint64 value) { physMemTotal_ = value; }
    qint64 physMemFree() const { return physMemFree_; }
    void setPhysMemFree(qint64 value) { physMemFree_ = value; }
    qint64 userMemFree() const { return userMemFree_; }
    void setUserMemFree(qint64 value) { userMemFree_ = value; }
    qint64 virtMemTotal() const { return virtMemTotal_; }
    void setVirtMemTotal(qint64 value) { virtMemTotal_ = value; }
    qint64 virtMemFree() const { return virtMemFree_; }
    void setVirtMemFree(qint64 value) { virtMemFree_ = value; }

private:
    qint64 total_ = 0;
    qint64 free_ = 0;
    qint64 used_ = 0;
    qint64 physMemTotal_ = 0;
    qint64 physMemFree_ = 0;
    qint64 userMemFree_ = 0;
    qint64 virtMemTotal_ = 0;
    qint64 virtMemFree_ = 0;
};
