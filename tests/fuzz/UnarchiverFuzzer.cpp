// The tar, cpio and gzip unpacker against arbitrary bytes: it must never crash, hang or run away
// with memory; nothing may land beside the folder it unpacks into; and what it unpacks holds only
// regular files and folders, never a link, a device or a FIFO.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "FuzzScratch.h"
#include "foundation/UserFolderWalk.h"
#include "plugins/Unarchiver.h"

namespace {

std::string base;

void checkTree(const std::string& folder) {
    for (const std::string& name : FuzzScratch::entriesOf(folder)) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) std::abort();
        if (S_ISDIR(st.st_mode)) {
            checkTree(path);
        } else if (!S_ISREG(st.st_mode) || (st.st_mode & (S_ISUID | S_ISGID))) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    base = FuzzScratch::makeFolder("unpack");
    if (::mkdir((base + "/sentinel").c_str(), 0700) != 0) std::abort();
    const int fd = ::open((base + "/sentinel/sentinel.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "sentinel", 8) != 8) std::abort();
    ::close(fd);
    // Small caps keep each run short; the caps themselves are tested with the same code.
    Unarchiver::setLimitsForTesting(2000, 8 * 1024 * 1024);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string out = base + "/out";
    Unarchiver::unpackArchive(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)),
                              QString::fromStdString(out));

    // The folder is made whatever the bytes; nothing else appears beside it.
    if (FuzzScratch::entriesOf(base) != std::set<std::string>{"out", "sentinel"}) std::abort();
    if (FuzzScratch::entriesOf(base + "/sentinel") != std::set<std::string>{"sentinel.txt"}) std::abort();
    struct stat st {};
    if (::stat((base + "/sentinel/sentinel.txt").c_str(), &st) != 0 || st.st_size != 8) std::abort();
    if (::lstat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) std::abort();
    checkTree(out);
    if (!UserFolderWalk::removeTree(QString::fromStdString(out))) std::abort();
    return 0;
}
