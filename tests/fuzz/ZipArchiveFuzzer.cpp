// The zip unpacker against arbitrary bytes: it must never crash, hang or run away with memory;
// nothing may land beside the folder it unpacks into; a refused archive leaves no folder; and
// what it unpacks holds only plain files and folders of the safe modes and links that stay inside.
#include <QByteArray>
#include <QString>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "FuzzScratch.h"
#include "foundation/UserFolderWalk.h"
#include "foundation/ZipArchive.h"

namespace {

std::string base;

void writeAll(const std::string& path, const uint8_t* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written <= 0) std::abort();
        data += written;
        size -= size_t(written);
    }
    ::close(fd);
}

// Every item below the folder: a file 0644 or 0755, a folder 0755, a link whose target (when it
// resolves at all) lies inside the unpacked tree.
void checkTree(const std::string& root, const std::string& folder) {
    for (const std::string& name : FuzzScratch::entriesOf(folder)) {
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) std::abort();
        const mode_t permissions = st.st_mode & 07777;
        if (S_ISREG(st.st_mode)) {
            if (permissions != 0644 && permissions != 0755) std::abort();
        } else if (S_ISDIR(st.st_mode)) {
            if (permissions != 0755) std::abort();
            checkTree(root, path);
        } else if (S_ISLNK(st.st_mode)) {
            char resolved[PATH_MAX];
            if (::realpath(path.c_str(), resolved)) {
                const std::string target(resolved);
                if (target != root && target.rfind(root + "/", 0) != 0) std::abort();
            }
        } else {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    base = FuzzScratch::makeFolder("unpack");
    if (::mkdir((base + "/sentinel").c_str(), 0700) != 0) std::abort();
    const char sentinel[] = "sentinel";
    writeAll(base + "/sentinel/sentinel.txt", reinterpret_cast<const uint8_t*>(sentinel), sizeof sentinel - 1);
    // Small caps keep each run short; the caps themselves are tested with the same code.
    ZipArchive::setLimitsForTesting(2000, 8 * 1024 * 1024);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string archive = base + "/archive.zip";
    const std::string out = base + "/out";
    writeAll(archive, data, size);
    const ZipArchive::Result result = ZipArchive::unpack(QString::fromStdString(archive), QString::fromStdString(out));

    std::set<std::string> expected{"archive.zip", "sentinel"};
    if (result == ZipArchive::Result::Ok) expected.insert("out");
    if (FuzzScratch::entriesOf(base) != expected) std::abort();
    if (FuzzScratch::entriesOf(base + "/sentinel") != std::set<std::string>{"sentinel.txt"}) std::abort();
    struct stat st {};
    if (::stat((base + "/sentinel/sentinel.txt").c_str(), &st) != 0 || st.st_size != 8) std::abort();
    if (ZipArchive::resultText(result).isEmpty()) std::abort();

    if (result == ZipArchive::Result::Ok) {
        if (::lstat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700) std::abort();
        checkTree(out, out);
        if (!UserFolderWalk::removeTree(QString::fromStdString(out))) std::abort();
    }
    return 0;
}
