// A small file system of the test's own (tmpfs) mounted on a folder, in a mount namespace of the
// test process's own, which ends with it: a disk the test fills to its last byte (or to a given
// room) and empties again. The namespace can be made only while the process has one thread (each
// test runs in a process of its own); elsewhere skipReason() says why.
#pragma once

#include <QString>
#include <optional>

namespace TestSupport {

class SmallDisk {
public:
    SmallDisk(const QString& folder, qint64 bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    std::optional<QString> skipReason() const { return why_; }
    const QString& folder() const { return folder_; }

    // Writes a file until the file system takes not one byte more, or, with `room`, until no more
    // than that much is left free.
    bool fill(qint64 room = 0);
    // Removes what fill() wrote.
    void empty();
    // The bytes the file system has free now.
    qint64 freeBytes() const;

private:
    std::optional<QString> why_;
    QString folder_;
    QString filler_;
};

}  // namespace TestSupport

#define SKIP_UNLESS_SMALL_DISK(disk)                                   \
    if (const std::optional<QString> reason = (disk).skipReason()) {  \
        GTEST_SKIP() << reason->toStdString();                        \
    }
